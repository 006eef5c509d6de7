#!/usr/bin/env python3
"""The longest silence of a rerun before its job, on the real clock.

A first run generates a store of CHUNKS chunk folders (default 100,000) on a
relative or an absolute mount path; a rerun over it, which generates the
store afresh over the first's, is then watched from its start until the
job's first line ("SubmitJob"): each line with the seconds since the one
before, the longest gap last. The rerun is killed once its job began (what
follows is not measured, and its folders go with the probe's). Needs some
GiB under /tmp and minutes.

Usage: rerun_silence.py BUILD_DIR relative|absolute [CHUNKS]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCENARIO = """{"mediaServers": ["ma-alpha"], "timeScale": 1, "timeoutSeconds": 3600,
 "copies": [{"id": 1, "name": "Dedup", "mountPath": "%s", "drivePoolType": 0, "mediaServer": "ma-alpha"}],
 "job": {"id": 2003, "type": 106, "token": "2003:3:0", "storagePolicy": {"id": 7, "name": "SP-Dedup"},
         "storeId": 31, "flags": 8},
 "streams": [{"reader": 1, "source": 1, "destinations": [], "mediaServer": "ma-alpha"}],
 "data": {"dedupStore": {"copy": 1, "seed": 3, "volumes": [1, 2], "chunksPerVolume": %d,
                         "containersPerChunk": 1, "blocksPerContainer": 1}},
 "jobManager": {"answerWhileRunning": 2, "answerWhenDone": 4, "answerWhenDataLeft": 12}}
"""


def main():
    host = os.path.join(os.path.abspath(sys.argv[1]), "zr-ods-host")
    absolute = sys.argv[2] == "absolute"
    chunks = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    root = tempfile.mkdtemp(prefix="zr-probe-rerun-silence-")
    try:
        mount = os.path.join(root, "store") if absolute else "mp-dedup"
        scenario = os.path.join(root, "s.json")
        with open(scenario, "w") as f:
            f.write(SCENARIO % (mount, chunks // 2))
        work = os.path.join(root, "w")
        started = time.time()
        if subprocess.run([host, "run", scenario, "--work", work], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, cwd="/tmp").returncode != 0:
            print("the first run failed")
            return 1
        print("first run: %.0f s" % (time.time() - started))
        p = subprocess.Popen([host, "run", scenario, "--work", work], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, cwd="/tmp")
        last = start = time.time()
        longest, after, submitted = 0.0, "", False
        for raw in iter(p.stdout.readline, b""):
            now = time.time()
            line = raw.decode(errors="replace").rstrip()
            if not submitted and now - last > longest:
                longest, after = now - last, line
            print("+%6.2f %s" % (now - last, line[:150]))
            last = now
            if not submitted and "SubmitJob" in line:
                submitted = True
                print("until the job: %.1f s, longest silence %.1f s, before: %s" % (now - start, longest, after))
                os.kill(p.pid, signal.SIGKILL)
        p.wait()
        if not submitted:
            print("no SubmitJob line; longest silence %.1f s" % longest)
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
