#!/bin/sh
# Runs a command in a network namespace of its own where it can (as root, with
# unshare and ip), so that the fixed service port 50051 that it binds is
# shared with nothing else on the machine: another test run, a running copy of
# the program. Elsewhere the command runs as it is (CTest's port50051 lock
# still keeps the suite's own users of the port apart).
set -eu
if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
