#!/bin/sh
# Runs an end-to-end script under its own X server, which stays up between
# the windows it shows (no reset when the last one closes), and in a network
# of its own where it can, so the service port 50051 it binds is not shared.
set -eu
script="$1"
shift
exec "$(dirname "$0")/../../scripts/own-network.sh" \
  xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" /usr/bin/python3 "$script" "$@"
