#include "host/simulation/StoreChunkLists.h"

#include "host/scenario/ScenarioFacts.h"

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
    // Container headers and blocks, as the generator wrote them.
    s.physSize = 128 * static_cast<int64_t>(c.containers);
    for (const DedupBlock& b : c.blocks) s.physSize += static_cast<int64_t>(b.size);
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
