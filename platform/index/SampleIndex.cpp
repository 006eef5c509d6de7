#include "platform/index/SampleIndex.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/fs/ZrRegularFile.h"
#include "platform/index/IdxBrowseClient.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/storage/ZRChunkStore.h"

int IndexSampleChunks(const std::string& mountPath, const std::vector<SampleChunk>& chunks, uint32_t ostrCellId,
                      std::string* error) {
  std::map<uint32_t, std::vector<IndexObject>> objects;
  for (const SampleChunk& c : chunks) {
    const std::string path = ZRChunkStore::ChunkDataPath(mountPath, c.volumeId, c.chunkId);
    std::unique_ptr<FILE, int (*)(FILE*)> in(ZrOpenRegularStream(path), &std::fclose);
    if (!in) {
      if (error != nullptr) *error = "cannot read " + path + ": " + ZrOpenFailureText(errno);
      return -1;
    }
    int64_t fileStart = 0;
    for (const SampleArchFilePart& p : c.parts) {
      RestoreSimulator::Instance().AddArchFilePart(p.archFileId, path, p.physOffset, p.physSize, fileStart);
      int64_t at = 0;
      while (at < p.physSize) {
        unsigned char header[_PIPE_LINE_TAG_HEADER::kSize];
        if (std::fseek(in.get(), static_cast<long>(fileStart + at), SEEK_SET) != 0 ||
            std::fread(header, 1, sizeof(header), in.get()) != sizeof(header)) {
          if (error != nullptr) *error = path + ": a part ends inside a tag header";
          return -1;
        }
        const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header);
        std::vector<IndexObject>& list = objects[p.archFileId];
        IndexObject o;
        o.offset = static_cast<uint64_t>(p.physOffset + at);
        o.ostrCellId = ostrCellId;
        o.name = std::to_string(p.archFileId) + "/item" + std::to_string(list.size() + 1);
        o.value = h.DataSize();
        list.push_back(o);
        at += static_cast<int64_t>(_PIPE_LINE_TAG_HEADER::kSize) + h.PayloadLength();
      }
      fileStart += p.physSize;
    }
  }
  for (const auto& a : objects) IndexSimulator::Instance().SetObjects(a.first, a.second);
  return 0;
}
