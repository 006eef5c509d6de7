#!/bin/bash
# A set-aside whose note names another, standing work folder (W2), with an
# empty journal beside it, is taken by a run in M for its own and deleted.
# usage: empty-journal.sh BUILD_DIR SCRATCH
set -u
H=$1; B=$2; E=$(cd "$(dirname "$0")/../.." && pwd)/examples/auxcopy.json
rm -rf "$B"; mkdir -p "$B"
run() { "$H/zr-ods-host" run "$E" --work "$1" --lib "$H/libZRJobReplicatorODS.so" > "$B/out" 2>&1; echo "rc=$?"; grep -E 'Recovered|zr-ods-host:' "$B/out"; }
run "$B/W2" > /dev/null
id=$(grep -o 'w[0-9a-f]\{32\}' "$B/W2/.zr-ods-host-id")
A="$B/M/.zr-ods-host-aside"
mkdir -p "$A/1/CHUNK_10001"; echo "W2's only copy" > "$A/1/CHUNK_10001/CHUNK_DATA"
printf 'The next run of zr-ods-host in this work folder puts this folder back as it was:\n%s\nwork folder id %s\n' \
  "$(realpath "$B/W2")" "$id" > "$A/.zr-ods-host-unfinished"
: > "$A/journal"; chmod 700 "$A"; chmod 600 "$A/journal"
run "$B/M"
[ -e "$A/1/CHUNK_10001/CHUNK_DATA" ] && echo "HELD: W2's set-aside stays" || echo "FAULT: W2's set-aside is gone"
