#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked gnome-keyring, so the secret
# store is the real Secret Service yet nothing touches the user's own keyring: HOME and
# XDG_RUNTIME_DIR point at fresh folders that are removed afterwards. A TERM or INT is passed
# on to the session, and the command's status is the script's.
set -uo pipefail
scratch=$(mktemp -d)
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  echo -n keyring-test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring-session "$@" &
session=$!
trap 'kill -TERM "$session" 2>/dev/null' TERM INT
wait "$session"
status=$?
# A signal ends the first wait early; the second collects the session's own end.
wait "$session" 2>/dev/null
rm -rf "$scratch"
exit "$status"
