#!/bin/sh
# Removes the entries of every epoch before the stream's last: the chat
# server that wrote them is gone, and no gateway reads them (a gateway reads
# the last epoch only). Safe to run at any time, from cron or a timer, against
# the primary; the trim reaches the replicas through replication.
#
#   trim-old-epochs.sh [HOST [PORT [KEY]]]   (default localhost 6379 velmorin:history)
#
# Prints how many entries it removed.
set -eu
host=${1:-localhost}
port=${2:-6379}
key=${3:-velmorin:history}

# The last entry's identifier, E-S.
last=$(redis-cli -h "$host" -p "$port" --raw XREVRANGE "$key" + - COUNT 1 | head -n 1)
if [ -z "$last" ]; then
  echo "trim-old-epochs: $key is empty or missing; nothing to trim"
  exit 0
fi
epoch=${last%%-*}
case $epoch in
  '' | *[!0-9]*)
    echo "trim-old-epochs: $key: the last entry $last is not an epoch's" >&2
    exit 1
    ;;
esac
# MINID keeps every entry from E-0 on: all of epoch E.
removed=$(redis-cli -h "$host" -p "$port" --raw XTRIM "$key" MINID "$epoch-0")
echo "trim-old-epochs: $key: $removed entries before epoch $epoch removed"
