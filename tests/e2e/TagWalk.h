// An independent reader of stored chunks, for checking what a copy holds
// without the code that wrote it: walks every V_<volume>/CHUNK_<id>/CHUNK_DATA
// under a mount path, tag by tag, from the byte format alone (96-byte
// big-endian headers: signature "TAGHD01\0" at 0, chunk id at 8, data size at
// 36, stored size at 40, archive-file id at 44, next-header word at 56; the
// payload length is the stored size when it is not 0, else the data size).
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct StoredTag {
  std::vector<unsigned char> bytes;  // header and payload, next-header word zeroed
  uint64_t chunkId = 0;              // the chunk id field of the header
};

struct ChunkFile {
  uint64_t volumeId = 0;
  uint64_t chunkId = 0;
  std::string path;
};

inline uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t Be64(const unsigned char* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// Every chunk file under a mount path, ordered by chunk id.
inline std::vector<ChunkFile> ChunkFiles(const std::string& mountPath) {
  std::vector<ChunkFile> out;
  DIR* top = opendir(mountPath.c_str());
  if (top == nullptr) return out;
  while (dirent* v = readdir(top)) {
    if (std::strncmp(v->d_name, "V_", 2) != 0) continue;
    const std::string vol = mountPath + "/" + v->d_name;
    DIR* d = opendir(vol.c_str());
    if (d == nullptr) continue;
    while (dirent* c = readdir(d)) {
      if (std::strncmp(c->d_name, "CHUNK_", 6) != 0) continue;
      ChunkFile f;
      f.volumeId = std::strtoull(v->d_name + 2, nullptr, 10);
      f.chunkId = std::strtoull(c->d_name + 6, nullptr, 10);
      f.path = vol + "/" + c->d_name + "/CHUNK_DATA";
      out.push_back(f);
    }
    closedir(d);
  }
  closedir(top);
  std::sort(out.begin(), out.end(), [](const ChunkFile& a, const ChunkFile& b) { return a.chunkId < b.chunkId; });
  return out;
}

// The tags of one CHUNK_DATA file; false (with the reason) when the file is
// not a clean run of tags: a bad signature, a cut header or payload.
inline bool ReadTags(const std::string& path, std::vector<StoredTag>* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  bool ok = true;
  for (;;) {
    StoredTag t;
    t.bytes.resize(96);
    const size_t got = std::fread(t.bytes.data(), 1, 96, f);
    if (got == 0) break;
    if (got != 96 || std::memcmp(t.bytes.data(), "TAGHD01\0", 8) != 0) {
      *error = path + ": bad or cut tag header";
      ok = false;
      break;
    }
    t.chunkId = Be64(&t.bytes[8]);
    const uint32_t stored = Be32(&t.bytes[40]);
    const uint32_t length = stored != 0 ? stored : Be32(&t.bytes[36]);
    std::memset(&t.bytes[56], 0, 4);
    t.bytes.resize(96 + size_t(length));
    if (length != 0 && std::fread(&t.bytes[96], 1, length, f) != length) {
      *error = path + ": cut payload";
      ok = false;
      break;
    }
    out->push_back(std::move(t));
  }
  std::fclose(f);
  return ok;
}

// Every tag under a mount path, in chunk order; `volumes`, when not empty,
// keeps only chunks of those volumes.
inline bool ReadCopy(const std::string& mountPath, std::vector<StoredTag>* out, std::string* error,
                     const std::vector<uint64_t>& volumes = {}) {
  for (const ChunkFile& f : ChunkFiles(mountPath)) {
    if (!volumes.empty() && std::find(volumes.begin(), volumes.end(), f.volumeId) == volumes.end()) continue;
    if (!ReadTags(f.path, out, error)) return false;
  }
  return true;
}

// Compares what a destination holds with the source, stream by stream: the
// tags of each source volume (one stream's data) must appear in the
// destination exactly, byte for byte but for the next-header word, in the
// same order, and nothing else may be there. A destination tag's chunk-id
// field names the source chunk it came from. Empty when they match, else
// what differs.
inline std::string CompareCopies(const std::string& sourceMount, const std::string& destMount) {
  std::string error;
  std::map<uint64_t, uint64_t> volumeOfChunk;
  std::map<uint64_t, std::vector<StoredTag>> expected;  // by source volume
  for (const ChunkFile& f : ChunkFiles(sourceMount)) {
    volumeOfChunk[f.chunkId] = f.volumeId;
    if (!ReadTags(f.path, &expected[f.volumeId], &error)) return "source: " + error;
  }
  std::vector<StoredTag> held;
  if (!ReadCopy(destMount, &held, &error)) return "destination: " + error;
  std::map<uint64_t, size_t> next;
  for (size_t i = 0; i < held.size(); ++i) {
    auto v = volumeOfChunk.find(held[i].chunkId);
    if (v == volumeOfChunk.end()) return "destination tag " + std::to_string(i) + " comes from no source chunk";
    const std::vector<StoredTag>& want = expected[v->second];
    size_t& n = next[v->second];
    if (n >= want.size()) return "destination holds more tags of volume " + std::to_string(v->second);
    if (held[i].bytes != want[n].bytes)
      return "tag " + std::to_string(n) + " of volume " + std::to_string(v->second) + " differs";
    ++n;
  }
  for (const auto& e : expected) {
    if (next[e.first] != e.second.size())
      return "destination holds " + std::to_string(next[e.first]) + " of " + std::to_string(e.second.size()) +
             " tags of volume " + std::to_string(e.first);
  }
  if (held.empty() && !expected.empty()) return "destination holds nothing";
  return "";
}

}  // namespace e2e
