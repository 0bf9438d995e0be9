#!/bin/sh
# Runs a command in a network namespace of its own with its loopback up, so
# that the chat server's port 8080 is free whatever else runs on the machine
# (needs root).
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
