// Reconstruction throughput: links read from chunk metadata files and added
// to the deduplication database per second, against a plain read of the same
// metadata files in the same run; prints the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/OwnLockFolder.h"
#include "platform/fs/CFSInterface.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sis/CLinkReader.h"
#include "replicators/DDBReconController.h"
#include "replicators/DDBReconReplicator.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {

// kHeader is the header size written into each metadata file, handed to the worker with the
// volume, and taken off again in BM_PlainRead, so all three uses must agree.
const uint32_t kMP = 41, kVolume = 1, kHeader = 512;
const int kStore = 77;
const uint64_t kChunks = 200, kLinksPerChunk = 5000;  // one million links

std::string g_root;
// Seconds and links add up over all iterations. main divides one by the other, so the two
// benchmarks may run a different number of times and still compare.
double g_reconSecs = 0, g_readSecs = 0;
uint64_t g_reconLinks = 0, g_readLinks = 0;

// The folder V_1 is spelled out and has to match kVolume.
std::string MetaPath(uint64_t chunk) {
  return g_root + "/V_1/CHUNK_" + std::to_string(chunk) + "/CHUNK_META_DATA_" + std::to_string(chunk);
}

void WriteStore() {
  for (uint64_t c = 1; c <= kChunks; ++c) {
    std::filesystem::create_directories(g_root + "/V_1/CHUNK_" + std::to_string(c));
    std::vector<SILinkHdr> links(kLinksPerChunk);
    for (uint64_t i = 0; i < kLinksPerChunk; ++i) {
      SILinkHdr& l = links[i];
      // The chunk number sits above bit 24 and the link number below it, so ids stay unique while
      // a chunk has fewer than 2^24 links. Chunk 2, first link: 2 * 16777216 + 1 = 33554433.
      l.m_primary.m_ullPrimaryId = (c << 24) | (i + 1);
      l.m_primary.m_ullChunkId = c;
      l.m_primary.m_uVolumeId = kVolume;
      // Each byte is one more than the byte before, modulo 256: chunk 1, link 0 starts 131, 132,
      // 133. Links 256 apart in a chunk get the same signature and differ only by id.
      for (size_t k = 0; k < sizeof(l.m_primary.m_bySignature); ++k)
        l.m_primary.m_bySignature[k] = static_cast<unsigned char>(c * 131 + i * 17 + k);
    }
    WriteChunkMetaDataFile(MetaPath(c), c, kHeader, links);
  }
}

// A worker connected to the store, outside a running job.
class BenchWorker : public DDBReconReplicator {
 public:
  BenchWorker(CZRJobReplicatorController* c, CZRRepJobCtrlWrapper* w) : DDBReconReplicator(c, w) {
    // The sub-store and the engine id carry the same kStore number that BM_Reconstruct gives a
    // database path.
    m_CorruptSubStores.push_back(MMIdxRIZISubStoreInfo{kStore, 1, 0});
    m_uEngineId = kStore;
    m_bMediaCRC = true;
  }
};

void BM_Reconstruct(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The store is reset and its file removed before the path is set again, so an iteration does
    // not start on the links of the previous one. On the first pass there is no file, and remove
    // simply returns false.
    SIDBSimulator::Instance().Reset();
    std::filesystem::remove(g_root + "/store.db");
    SIDBSimulator::Instance().SetStorePath(kStore, g_root + "/store.db");
    DDBReconController controller;
    CZRRepJobCtrlWrapper wrapper;
    BenchWorker worker(&controller, &wrapper);
    if (worker.ConnectToRIZI() != 0) state.SkipWithError("cannot connect to the database");
    AM_ChunkHandler_VolMsg volume;
    volume.m_ullVolumeId = kVolume;
    volume.m_ullMountPathId = kMP;
    volume.m_ullChunkHeaderSize = kHeader;
    SDDBReconWorkItem item;
    // The item holds plain pointers to locals. The volume outlives the chunk loop, while m_pChunk
    // is set anew on each pass because the chunk it points to ends with that pass.
    item.m_pVolume = &volume;
    worker.GetFSInitParamsForMP(&volume, item.m_FSInitParams);
    item.m_pFS = CFSInterface::GetFSInterfaceInstance(item.m_FSInitParams);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t c = 1; c <= kChunks; ++c) {
      AM_ChunkHandler_VolChunkMsg chunk;
      chunk.chunkId = c;
      chunk.m_ullPhysicalSize = 1;
      item.m_pChunk = &chunk;
      if (worker.ProcessChunk(item) != 0) state.SkipWithError("a chunk failed");
    }
    g_reconSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_reconLinks += worker.LinksAdded();
  }
  // kIsRate divides by the library's own elapsed time; the ratio printed by main uses g_reconSecs
  // instead.
  state.counters["links/s"] = benchmark::Counter(static_cast<double>(g_reconLinks), benchmark::Counter::kIsRate);
}

void BM_PlainRead(benchmark::State& state) {
  std::vector<unsigned char> buf(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    for (uint64_t c = 1; c <= kChunks; ++c) {
      int fd = ::open(MetaPath(c).c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<uint64_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
    g_readSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Links are derived from the byte count: 200 * 512 = 102400 header bytes come off per pass,
    // and the rest is divided by the size of one link tag.
    g_readLinks += (bytes - kChunks * kHeader) / kChunkMetaLinkTagSize;
  }
}

BENCHMARK(BM_Reconstruct)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/zr-recon-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  setenv("ZR_LOG_DIR", (g_root + "/logs").c_str(), 1);
  ZRMagneticMountPathRecord rec;
  rec.strPath = g_root;
  rec.uMountPathType = 4;
  // The mount path is registered under the id the volume message carries, before any benchmark
  // runs.
  ZRPI_FileSystemAgent::SetMountPath(kMP, rec);
  WriteStore();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Either total stays zero when a benchmark filter leaves that benchmark out, and then there is
  // no ratio to print.
  if (g_reconSecs > 0 && g_readSecs > 0) {
    const double recon = g_reconLinks / g_reconSecs, read = g_readLinks / g_readSecs;
    std::printf("Links added per second: %.0f; plain read of the metadata files: %.0f links/s; ratio %.4f\n", recon,
                read, recon / read);
  }
  SIDBSimulator::Instance().Reset();
  std::filesystem::remove_all(g_root);
  return 0;
}
