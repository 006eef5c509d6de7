#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for
# a bounded time over a small seed corpus that the script writes itself: the
# index-file reader, the copy content checker, the chunk metadata (link)
# reader (for at most 15 seconds) and the chunk content checker. Builds with
# CMAKE_BUILD_PARALLEL_LEVEL jobs, else one per core.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60, for each target)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="$here/build-fuzz"
bash "$here/scripts/setup.sh"
# clang links the sanitizer runtime into executables only; the two shared
# libraries (linked with --no-undefined) need it as a shared library.
rtdir=$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DZR_FUZZ=ON -DZR_SANITIZE=ON -DZR_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_SHARED_LINKER_FLAGS="-shared-libasan" \
  -DCMAKE_EXE_LINKER_FLAGS="-shared-libasan -Wl,-rpath,$rtdir" >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target fuzz_index_fuzz fuzz_copy_checker_fuzz fuzz_link_reader_fuzz fuzz_chunk_checker_fuzz
corpus="$build/index_corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
def crc(b): return zlib.crc32(b) & 0xffffffff
def header(version, alignment, total):
    h = bytearray(128)
    h[0:7] = b"SFILIDX"
    struct.pack_into(">IIQQII", h, 8, version, 0, 0, total, alignment, 0)
    struct.pack_into(">I", h, 124, crc(bytes(h[:124])))
    return bytes(h)
def record(key, deleted=0):
    r = bytearray(56)
    struct.pack_into(">QQQQQII", r, 0, key * 7, key, key * 4096, 100, key * 11, 1, 0)
    struct.pack_into(">I", r, 48, crc(bytes(r[:48])))
    struct.pack_into(">I", r, 52, deleted)
    return bytes(r)
def index(version, alignment, n):
    f = bytearray(header(version, alignment, n))
    if alignment:
        f += bytes(alignment - 128)
        for p in range(n):
            at = alignment * (p // (alignment // 56)) + 56 * (p % (alignment // 56)) + alignment
            f += bytes(at - len(f)) + record(p + 1)
    else:
        for p in range(n): f += record(p + 1, p % 4 == 3)
    return bytes(f)
def change(pages):
    body = struct.pack(">II", 2, len(pages))
    for no, data in pages: body += struct.pack(">QI", no, len(data)) + data
    return struct.pack(">I", crc(body)) + body
def seed(name, idx, chg=b""):
    open(f"{out}/{name}", "wb").write(struct.pack(">H", len(idx)) + idx + chg)
seed("v2", index(2, 0, 12))
seed("v4", index(4, 512, 20))
seed("v1", index(1, 0, 3))
small = index(2, 0, 10); bigger = index(2, 0, 12)
seed("v2-change", small, change([(0, bigger)]))
seed("v2-torn-change", small, change([(0, bigger)])[:-7])
PY
LD_PRELOAD="$rtdir/libclang_rt.asan-x86_64.so" ASAN_OPTIONS=detect_leaks=1 \
  "$build/fuzz_index_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 "$corpus"

corpus="$build/checker_corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
def tag(payload, compress=False, chunk=7, af=1, flags=0x42, enc=0):
    data = zlib.compress(payload) if compress else payload
    h = bytearray(96)
    h[0:8] = b"TAGHD01\0"
    struct.pack_into(">Q", h, 8, chunk)
    struct.pack_into(">IIII", h, 32, 0x10, len(payload), len(data) if compress else 0, af)
    struct.pack_into(">I", h, 60, (enc << 16) | (1 if compress else 7))
    struct.pack_into(">I", h, 72, flags)
    return bytes(h) + data
def padded(t): return t + bytes(-len(t) % 8)
text = b"verify these words again and again " * 40
seeds = {
    "plain": padded(tag(text[:300])) + padded(tag(b"")),
    "zlib": padded(tag(text, True)) + padded(tag(text[:50])),
    "encrypted": padded(tag(text[:200], enc=3, af=2)),
    "nodecode": padded(tag(text, True)),
    "unpadded": tag(text[:13]) + tag(text, True),
}
for name, body in seeds.items():
    open(f"{out}/{name}", "wb").write(bytes([1 if name == "nodecode" else 0]) + body)
PY
LD_PRELOAD="$rtdir/libclang_rt.asan-x86_64.so" ASAN_OPTIONS=detect_leaks=1 \
  "$build/fuzz_copy_checker_fuzz" -max_total_time="$seconds" -max_len=70000 -timeout=10 "$corpus"

corpus="$build/link_corpus"
mkdir -p "$corpus"
python3 - "$corpus" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
def link(n):
    body = struct.pack(">II", 1, 1)
    primary = struct.pack(">IIII", 0, 0x10, 3, 0) + bytes((n * 7 + k) & 255 for k in range(64))
    primary += struct.pack(">I", 9) + bytes(20) + struct.pack(">QQQQQQ", n + 1, 0, 5, 0, n << 32, 0)
    secondary = struct.pack(">IIII", n, 0, 0, 0) + struct.pack(">QQQQ", n, 0, 0, n + 1)
    return body + primary + secondary
def tag(payload, chunk=5):
    h = bytearray(96)
    h[0:8] = b"TAGHD01\0"
    struct.pack_into(">Q", h, 8, chunk)
    struct.pack_into(">II", h, 32, 0x8D, len(payload))
    struct.pack_into(">I", h, 60, 7)
    struct.pack_into(">I", h, 72, 2)
    struct.pack_into(">I", h, 92, zlib.crc32(bytes(h) + payload) & 0xffffffff)
    return bytes(h) + payload
def meta(header, links):
    return b"CHKMETA1" + bytes(header - 8) + b"".join(tag(link(n)) for n in range(links))
def seed(name, body, header, crc=1):
    open(f"{out}/{name}", "wb").write(bytes([crc]) + struct.pack(">H", header) + body)
good = meta(64, 3)
seed("good", good, 64)
seed("good-nocrc", good, 64, 0)
seed("empty", meta(64, 0), 64)
seed("bad-signature", good[:64 + 304] + b"X" + good[64 + 305:], 64)
seed("bad-crc", good[:64 + 304 + 150] + b"\xff" + good[64 + 305 + 150:], 64)
seed("cut-link", good[:-100], 64)
seed("cut-header", good[:40], 64)
PY
link_seconds=$(( seconds < 15 ? seconds : 15 ))
LD_PRELOAD="$rtdir/libclang_rt.asan-x86_64.so" ASAN_OPTIONS=detect_leaks=1 \
  "$build/fuzz_link_reader_fuzz" -max_total_time="$link_seconds" -max_len=4096 -timeout=10 "$corpus"

# The chunk content checker: primaries of tags with sizes, codings and flags
# that reach each of its steps.
ccorpus="$build/chunk_checker_corpus"
mkdir -p "$ccorpus"
python3 - "$ccorpus" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
def tag(payload, last=True, coding=7, flags=0x40, data=None, stored=0):
    h = bytearray(96)
    h[0:8] = b"TAGHD01\0"
    struct.pack_into(">Q", h, 8, 5)
    struct.pack_into(">IIII", h, 32, 0x8F if last else 0x10, len(payload) if data is None else data, stored, 700)
    struct.pack_into(">I", h, 60, coding)
    struct.pack_into(">I", h, 72, flags)
    return bytes(h) + payload
def seed(name, flags, prims):
    body = b"".join(prims)
    sizes = b"".join(struct.pack(">i", len(p)) for p in prims)
    open(f"{out}/{name}", "wb").write(bytes([flags, len(prims)]) + sizes + body)
plain = bytes(range(200))
packed = zlib.compress(plain)
seed("plain", 0, [tag(plain), tag(plain, False) + tag(plain)])
seed("zlib", 0, [tag(packed, coding=1, data=len(plain), stored=len(packed))])
seed("zlib-always", 1, [tag(packed, coding=1, data=len(plain), stored=len(packed)), tag(plain)])
seed("sealed", 0, [tag(plain, coding=(3 << 16) | 7)])
PY
LD_PRELOAD="$rtdir/libclang_rt.asan-x86_64.so" ASAN_OPTIONS=detect_leaks=1 \
  "$build/fuzz_chunk_checker_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 "$ccorpus"
