#include "platform/index/SampleIndex.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "platform/fs/ZrRegularFile.h"
#include "platform/index/IdxBrowseClient.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/storage/ZRChunkStore.h"

namespace {

// One tag of a part, as the index names it.
struct WalkedTag {
  uint32_t archFileId;
  int64_t offset;  // in its archive file
  uint32_t dataSize;
};

// Walks the tags of every part of `chunks`, calling `part` for each part
// (its chunk file's path and where in it the part starts) and `tag` for
// each tag; false with `error` set when a chunk file cannot be read or a
// part's bytes do not hold whole tag headers where its tags start, or,
// with `needSignature`, one of those headers is not a tag's (its signature
// broken, or bytes that are no header at all).
bool Walk(const std::string& mountPath, const std::vector<SampleChunk>& chunks, bool needSignature,
          const std::function<void(const SampleArchFilePart&, const std::string&, int64_t)>& part,
          const std::function<void(const WalkedTag&)>& tag, std::string* error) {
  for (const SampleChunk& c : chunks) {
    const std::string path = ZRChunkStore::ChunkDataPath(mountPath, c.volumeId, c.chunkId);
    std::unique_ptr<FILE, int (*)(FILE*)> in(ZrOpenRegularStream(path), &std::fclose);
    if (!in) {
      if (error != nullptr) *error = path + " cannot be read: " + ZrOpenFailureText(errno);
      return false;
    }
    int64_t fileStart = 0;
    for (const SampleArchFilePart& p : c.parts) {
      if (part) part(p, path, fileStart);
      int64_t at = 0;
      while (at < p.physSize) {
        unsigned char header[_PIPE_LINE_TAG_HEADER::kSize];
        if (std::fseek(in.get(), static_cast<long>(fileStart + at), SEEK_SET) != 0 ||
            std::fread(header, 1, sizeof(header), in.get()) != sizeof(header)) {
          if (error != nullptr) *error = path + " holds no whole tag header at byte " + std::to_string(fileStart + at);
          return false;
        }
        const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header);
        if (needSignature && !h.HasSignature()) {
          if (error != nullptr) *error = path + " holds no tag header at byte " + std::to_string(fileStart + at);
          return false;
        }
        if (tag) tag(WalkedTag{p.archFileId, p.physOffset + at, h.DataSize()});
        at += static_cast<int64_t>(_PIPE_LINE_TAG_HEADER::kSize) + h.PayloadLength();
      }
      fileStart += p.physSize;
    }
  }
  return true;
}

}  // namespace

bool SampleChunksIndexable(const std::string& mountPath, const std::vector<SampleChunk>& chunks, std::string* error) {
  return Walk(mountPath, chunks, true, nullptr, nullptr, error);
}

int IndexSampleChunks(const std::string& mountPath, const std::vector<SampleChunk>& chunks, uint32_t ostrCellId,
                      std::string* error) {
  std::map<uint32_t, std::vector<IndexObject>> objects;
  const auto part = [](const SampleArchFilePart& p, const std::string& path, int64_t fileStart) {
    RestoreSimulator::Instance().AddArchFilePart(p.archFileId, path, p.physOffset, p.physSize, fileStart);
  };
  const auto tag = [&objects, ostrCellId](const WalkedTag& t) {
    std::vector<IndexObject>& list = objects[t.archFileId];
    IndexObject o;
    o.offset = static_cast<uint64_t>(t.offset);
    o.ostrCellId = ostrCellId;
    o.name = std::to_string(t.archFileId) + "/item" + std::to_string(list.size() + 1);
    o.value = t.dataSize;
    list.push_back(o);
  };
  if (!Walk(mountPath, chunks, false, part, tag, error)) return -1;
  for (const auto& a : objects) IndexSimulator::Instance().SetObjects(a.first, a.second);
  return 0;
}
