#!/bin/bash
# Root, in its own mount namespace: unshare -m numbered-name.sh BUILD_DIR SCRATCH
# Two disks on absolute destinations A1, A2 of W; a rerun killed before its
# job; a person's file named as the entry the run set aside on the OTHER disk
# is put in A1's set-aside. Nothing moved, yet every later run of W says the
# disks were swapped and to mount them back where they already are.
set -u
H=$1; B=$2; E=$(cd "$(dirname "$0")/../.." && pwd)/examples/auxcopy.json
rm -rf "$B"; mkdir -p "$B"; mount --make-rprivate /
for i in 1 2; do truncate -s 64M $B/d$i.img; mkfs.ext4 -q -F $B/d$i.img; mkdir -p $B/A$i; mount -o loop $B/d$i.img $B/A$i; done
python3 - "$E" "$B" <<'PY'
import json,sys
d=json.load(open(sys.argv[1])); b=sys.argv[2]
d['data']['generate']['chunksPerStream']=2
d['copies'][1]['mountPath']=b+'/A1'; d['copies'][2]['mountPath']=b+'/A2'
json.dump(d,open(b+'/s.json','w'))
d['copies'][0]['mountPath']='logs'; json.dump(d,open(b+'/refused.json','w'))
PY
go() { exec "$H/zr-ods-host" run "$1" --work $B/W --lib "$H/libZRJobReplicatorODS.so"; }
(go $B/s.json) > $B/o1 2>&1
(ZR_HOLD_JOB_SUBMIT=$B/never go $B/s.json) > $B/o2 2>&1 & p=$!
for i in $(seq 300); do grep -q 'held until' $B/o2 && break; sleep 0.1; done; kill -9 $p; wait $p 2>/dev/null
other=$(ls $B/A2/.zr-ods-host-aside | grep -E '^[0-9]+$' | head -1)
echo "a person's note" > $B/A1/.zr-ods-host-aside/$other
for n in 1 2; do (go $B/refused.json) > $B/o3 2>&1; echo "rc=$?"; grep -E 'Recovered|zr-ods-host:' $B/o3 | cut -c1-600; done
umount $B/A1 $B/A2
