// Deduplicated store reads and the deduplication database.
//
// BM_DedupRead reads every chunk of a generated store through the data
// mover's verification read (index, then one container file per call);
// BM_PlainRead reads the same container files whole. The ratio of the two is
// printed. BM_Enumerate walks every chunk of a file database in batches of
// 200; BM_SendIntegrity sends integrity records 100 at a time, as the session
// controller does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/OwnLockFolder.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/CSIDBClientApi.h"
#include "platform/sidb/SIDBStore.h"

namespace {

constexpr int kStore = 1;
constexpr uint32_t kMp = 3;
std::string g_root;
DedupStore g_store;
uint64_t g_storeBytes = 0;
double g_dedupSecs = 0, g_plainSecs = 0;

void BM_DedupRead(benchmark::State& state) {
  // One 4 MiB buffer serves all reads, so its allocation stays outside the timing.
  std::vector<char> buf(4 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    for (const DedupChunk& c : g_store.chunks) {
      // A new data mover is made for each chunk, so its construction, setup and closing count
      // towards the deduplicated time.
      DataMoverSingleInstancer dm(true, false);
      dm.InitPrimaryFile(c.chunkId, c.volumeId, kMp, 1, nullptr, kStore);
      // sfile and end live outside the call loop, so their values carry from one read to the next
      // within a chunk and start afresh for the next chunk.
      uint32_t sfile = 0;
      bool end = false;
      // The cap of 100000 calls ends the loop even if end is never set.
      for (int i = 0; i < 100000 && !end; ++i) {
        uint64_t req = 0, maxOffset = 0;
        std::vector<ReadPrimary> primaries;
        const int r = dm.ReadPrimaryFiles(0x100, false, ~0u, buf.data(), static_cast<uint32_t>(buf.size()), req,
                                          sfile, primaries, maxOffset, nullptr, end);
        if (r > 0) bytes += static_cast<uint64_t>(r);
        // Results -5 and -6 let the loop go on with the next call; any other negative result gives
        // up on this chunk only. Just positive results count as bytes.
        if (r < 0 && r != -5 && r != -6) break;
      }
      dm.ClosePrimaryFile();
    }
    benchmark::DoNotOptimize(bytes);
    g_dedupSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Both read benchmarks report the generated block bytes rather than the bytes they counted, so
  // their rates share one base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_storeBytes));
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    for (const DedupChunk& c : g_store.chunks) {
      for (uint32_t n = 1; n <= c.containers; ++n) {
        char name[64];
        // Containers are numbered from 1 and padded to three digits: 7 gives /SFILE_CONTAINER_007.
        snprintf(name, sizeof(name), "/SFILE_CONTAINER_%03u", n);
        std::ifstream in(c.folder + name, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += all.size();
      }
    }
    benchmark::DoNotOptimize(bytes);
    g_plainSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_storeBytes));
}

// The engine and job ids are set before the group is connected.
void Connect(CSIDBClientApi& c) {
  c.InitializeByEngineId(kStore);
  c.SetJobId(1);
  c.ConnectGroup(0);
}

void BM_Enumerate(benchmark::State& state) {
  int64_t records = 0;
  for (auto _ : state) {
    CSIDBClientApi c(nullptr);
    Connect(c);
    // Start receives the address of this handle; the batch calls and the closing call then use it.
    SIDBHandle_t h = nullptr;
    bool wait = false;
    c.GetDedupChunkRecsStart(&h, 1, 0, 6 | SIDBEnumFlags::kIncremental, wait);
    // The walk ends at the first nonzero return, with the count as an upper bound. Only batches
    // returned with 0 are added to records.
    for (int i = 0; i < 1000000; ++i) {
      std::vector<SDedupChunkRecordCore> got;
      if (c.GetDedupChunkRecs(h, 1, 200, 0, &got, wait, 8, 6, 4) != 0) break;
      records += static_cast<int64_t>(got.size());
    }
    c.GetDedupChunkRecsEnd(h);
  }
  state.SetItemsProcessed(records);
}

void BM_SendIntegrity(benchmark::State& state) {
  CSIDBClientApi c(nullptr);
  Connect(c);
  std::vector<SChunkIntegrityRecord> recs(100);
  // Ids run on across iterations: the first batch sends 1 to 100, the second 101 to 200. The
  // library may call this function several times to settle the iteration count, and each call
  // starts again at 1.
  uint64_t chunk = 1;
  for (auto _ : state) {
    for (SChunkIntegrityRecord& r : recs) {
      r.m_ullChunkId = chunk++;
      r.m_uFlags = ChunkIntegrityFlags::kValidated;
    }
    c.SendChunkIntegrityRecs(1, &recs, 60);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// Both reads run five times, so their summed seconds can be divided directly in main.
BENCHMARK(BM_DedupRead)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enumerate)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendIntegrity)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zr-sidb-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  // The database path is set before the store is generated and before any client connects.
  SIDBSimulator::Instance().SetStorePath(kStore, g_root + "/store.db");
  DedupStoreOptions o;
  o.storeId = kStore;
  o.mountPathId = kMp;
  // These options ask for 4 * 50 = 200 chunks, 800 containers and 800 * 16 = 12800 blocks.
  o.volumeIds = {1, 2, 3, 4};
  o.chunksPerVolume = 50;
  o.containersPerChunk = 4;
  o.blocksPerContainer = 16;
  o.maxTagPayload = 16384;
  std::string error;
  if (DedupStoreGenerator::Generate(g_root + "/mp", o, &g_store, &error) != 0) {
    fprintf(stderr, "cannot generate the store: %s\n", error.c_str());
    return 1;
  }
  for (const DedupChunk& c : g_store.chunks)
    for (const DedupBlock& b : c.blocks) g_storeBytes += b.size;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Plain time is divided by deduplicated time, so 0.50 means the deduplicated read took twice as
  // long.
  if (g_dedupSecs > 0)
    printf("Deduplicated verification read / plain read of the containers: %.2f (dedup %.3fs, plain %.3fs)\n",
           g_plainSecs / g_dedupSecs, g_dedupSecs, g_plainSecs);
  // The simulator is reset before the folder holding its database file is deleted.
  SIDBSimulator::Instance().Reset();
  std::filesystem::remove_all(g_root);
  return 0;
}
