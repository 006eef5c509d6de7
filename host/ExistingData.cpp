#include "host/ExistingData.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/pipeline/PipeLineTagHeader.h"

namespace fs = std::filesystem;

namespace {

// Walks one CHUNK_DATA file into its archive-file parts. Only the tag
// headers are read, each with one positioned read: a job's data is listed
// before it starts, so the listing is part of what a user waits for.
bool ReadChunk(const std::string& path, SampleChunk* chunk, std::map<uint32_t, int64_t>* offsets, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path;
    return false;
  }
  bool ok = true;
  unsigned char header[96];
  for (;;) {
    const ssize_t got = ::pread(fd, header, sizeof(header), static_cast<off_t>(chunk->physSize));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header);
    if (got != ssize_t(sizeof(header)) || !h.HasSignature()) {
      *error = path + ": not a pipeline tag at byte " + std::to_string(chunk->physSize);
      ok = false;
      break;
    }
    const int64_t length = int64_t(h.PayloadLength());
    const uint32_t af = h.ArchFileId();
    if (chunk->parts.empty() || chunk->parts.back().archFileId != af) {
      SampleArchFilePart p;
      p.archFileId = af;
      p.physOffset = (*offsets)[af];
      p.logicalOffset = p.physOffset;
      chunk->parts.push_back(p);
    }
    SampleArchFilePart& p = chunk->parts.back();
    p.physSize += 96 + length;
    p.logicalSize = p.physSize;
    ++p.numTags;
    (*offsets)[af] += 96 + length;
    chunk->physSize += 96 + length;
  }
  ::close(fd);
  // A payload cut at the very end passes the end of the file: the sizes
  // then outrun the file.
  std::error_code ec;
  if (ok && int64_t(fs::file_size(path, ec)) != chunk->physSize) {
    *error = path + ": cut payload";
    ok = false;
  }
  chunk->logicalSize = chunk->physSize;
  return ok;
}

}  // namespace

bool ReadExistingChunks(const std::string& mountPath, std::map<uint64_t, std::vector<SampleChunk>>* volumes,
                        std::string* error) {
  std::error_code ec;
  std::map<uint64_t, std::map<uint64_t, std::string>> files;  // volume -> chunk id -> CHUNK_DATA
  for (const fs::directory_entry& v : fs::directory_iterator(mountPath, ec)) {
    const std::string vname = v.path().filename().string();
    if (vname.compare(0, 2, "V_") != 0 || !v.is_directory()) continue;
    const uint64_t volume = std::strtoull(vname.c_str() + 2, nullptr, 10);
    for (const fs::directory_entry& c : fs::directory_iterator(v.path(), ec)) {
      const std::string cname = c.path().filename().string();
      const std::string data = (c.path() / "CHUNK_DATA").string();
      if (cname.compare(0, 6, "CHUNK_") != 0 || !fs::exists(data, ec)) continue;
      files[volume][std::strtoull(cname.c_str() + 6, nullptr, 10)] = data;
    }
  }
  if (ec) {
    *error = "cannot read " + mountPath + ": " + ec.message();
    return false;
  }
  for (const auto& v : files) {
    std::map<uint32_t, int64_t> offsets;  // archive-file offsets run across the volume's chunks
    for (const auto& c : v.second) {
      SampleChunk chunk;
      chunk.volumeId = v.first;
      chunk.chunkId = c.first;
      if (!ReadChunk(c.second, &chunk, &offsets, error)) return false;
      (*volumes)[v.first].push_back(chunk);
    }
  }
  return true;
}
