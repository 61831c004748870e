#!/bin/bash
# Runs a program on a virtual display of its own: Xvfb on a display number it picks itself,
# inside a session bus for the web engine, and, where the system allows, inside a private
# network namespace, so that the application's fixed port 51874 meets no other program.
# Exit 77 (a skip) only when no display server is installed.
set -u
if ! command -v Xvfb >/dev/null 2>&1 || ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "SKIP: no display server: Xvfb and dbus-run-session are missing (scripts/install-deps installs them)"
  exit 77
fi
if [ -z "${TAVRIN_DISPLAY_NAMESPACE:-}" ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
   unshare -rn true 2>/dev/null; then
  exec unshare -rn env TAVRIN_DISPLAY_NAMESPACE=1 "$0" "$@"
fi
if [ -n "${TAVRIN_DISPLAY_NAMESPACE:-}" ] && ip link set lo up 2>/dev/null; then
  export TAVRIN_PRIVATE_LOOPBACK=1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-display-XXXXXX")
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  kill "$xvfb" 2>/dev/null
  rm -rf "$work"
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
dbus-run-session -- "$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$work"
exit $rc
