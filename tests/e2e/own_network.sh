#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up.
# The console binds the first free port of a fixed range (4040-4049); on a
# machine where other clients run, the range can be full and the test would
# find no console. Where no namespace can be made, the command runs as it is.
if command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare --net --map-root-user true 2>/dev/null; then
  exec unshare --net --map-root-user sh -c 'ip link set lo up && exec "$@"' own_network "$@"
fi
echo "own_network.sh: no network namespace here, running on the shared loopback" >&2
exec "$@"
