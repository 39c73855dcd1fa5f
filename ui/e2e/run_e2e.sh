#!/bin/sh
# Runs an end-to-end script under its own X server, which stays up between
# the windows it shows (no reset when the last one closes). As root it also gets a network
# namespace of its own, so the service port 50051 it binds is not shared with
# anything else running on the machine.
set -eu
script="$1"
shift
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" /usr/bin/python3 "$@"' sh "$script" "$@"
fi
exec xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" /usr/bin/python3 "$script" "$@"
