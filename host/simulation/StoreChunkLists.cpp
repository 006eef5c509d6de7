#include "host/simulation/StoreChunkLists.h"

#include <sys/stat.h>

#include "host/scenario/ScenarioFacts.h"
#include "platform/sis/SingleInstancerFS.h"

namespace {

// The bytes of the chunk's container files as they stand on disk: a missing
// one holds none, a compacted one its size after compaction, whatever the
// store was generated with.
int64_t ContainerBytesOnDisk(const DedupChunk& c) {
  int64_t bytes = 0;
  for (uint32_t n = 1; n <= c.containers; ++n) {
    struct stat st;
    const std::string path = c.folder + "/" + SingleInstancer_FS::GetSFileContainerName(n);
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<int64_t>(st.st_size);
  }
  return bytes;
}

}  // namespace

bool ReadsStoreChunks(const Scenario& scenario) {
  return IsDDBVerfScenario(scenario) && scenario.dedupStore.present && TokenPhase(scenario.job.token) == 2;
}

std::vector<std::vector<SampleChunk>> StoreChunksPerStream(const Scenario& scenario, const DedupStore& store) {
  std::vector<std::vector<SampleChunk>> perStream(scenario.streams.size());
  size_t turn = 0;
  for (const DedupChunk& c : store.chunks) {
    if (!c.inDatabase) continue;
    SampleChunk s;
    s.volumeId = c.volumeId;
    s.chunkId = c.chunkId;
    s.physSize = ContainerBytesOnDisk(c);
    s.logicalSize = s.physSize;
    // Each archive file's part of the chunk: the whole chunk is read for any
    // of them, so each names the chunk's bytes from the start.
    for (uint32_t af : c.archFiles) {
      SampleArchFilePart p;
      p.archFileId = af;
      p.physSize = s.physSize;
      p.logicalSize = s.physSize;
      s.parts.push_back(p);
    }
    perStream[turn++ % perStream.size()].push_back(s);
  }
  return perStream;
}
