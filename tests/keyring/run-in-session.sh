#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked gnome-keyring, so the secret
# store is the real Secret Service yet nothing touches the user's own keyring: HOME and
# XDG_RUNTIME_DIR point at fresh folders that are removed afterwards.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- bash -c '
  echo -n keyring-test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring-session "$@"
