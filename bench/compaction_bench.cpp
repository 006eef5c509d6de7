// Compaction throughput against a plain copy of the same kept bytes, measured
// in the same run; prints the ratio (plain copy time / compaction time).
// The compaction makes its result durable, so the fair baseline is a plain
// copy made durable the same way (fsync of the copy); the ratio against a
// copy left in the page cache is printed too, to show what durability costs.
// The two are measured in alternating rounds so that the load of other
// processes on the machine falls on both alike, once with the container just
// written (still dirty in the page cache, its blocks not yet allocated) and
// once with it on disk, as a container to compact usually is: then the
// switch to the compacted copy frees the old container's blocks, which costs
// what the file system charges for freeing (a synchronous discard on a
// file system mounted with discard); the platform does that release on a
// background thread, so it overlaps the next round rather than adding to the
// compaction's time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "AuxCopy/DedupChunksCompactor.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"

namespace {

const uint32_t kMP = 31, kVol = 1;
const uint64_t kBlock = 64 * 1024;
const int kBlocks = 512;  // 32 MiB container, every other block dead

std::string g_root;
uint64_t g_chunk = 1;

std::string ChunkDir() { return g_root + "/V_1/CHUNK_" + std::to_string(g_chunk); }

// Builds the chunk; returns the kept bytes' ranges for the plain copy.
void BuildChunk(bool onDisk = true) {
  std::filesystem::remove_all(g_root + "/V_1");
  std::filesystem::create_directories(ChunkDir());
  std::vector<char> file(128, 0);
  memcpy(file.data(), "SFILHDR", 8);
  file[11] = 1;
  CFSInitParams params;
  CSFileIndexFile idx(nullptr, &params);
  idx.Create(ChunkDir() + "/SFILE_CONTAINER.idx");
  std::vector<char> block(kBlock, 'd');
  memcpy(block.data(), "TAGHD01", 8);
  for (int i = 0; i < kBlocks; ++i) {
    SSfileContainerIndexEntry e;
    e.ObjectNumber = i + 1;
    e.PrimaryId = i + 1;
    e.DataFileOffset = file.size();
    e.Size = kBlock;
    e.SFileNumber = 1;
    e.Flags = i % 2 == 0 ? 1 : 0;
    idx.AddEntry(&e);
    file.insert(file.end(), block.begin(), block.end());
  }
  idx.Close();
  const std::string container = ChunkDir() + "/SFILE_CONTAINER_001";
  std::ofstream(container, std::ios::binary).write(file.data(), file.size());
  if (!onDisk) return;
  int fd = ::open(container.c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
}

void PlainCopy(bool durable) {
  std::ifstream in(ChunkDir() + "/SFILE_CONTAINER_001", std::ios::binary);
  std::ofstream out(ChunkDir() + "/plain_copy", std::ios::binary | std::ios::trunc);
  std::vector<char> buf(kBlock);
  for (int i = 0; i < kBlocks; i += 2) {
    in.seekg(static_cast<std::streamoff>(128 + i * kBlock));
    in.read(buf.data(), kBlock);
    out.write(buf.data(), kBlock);
  }
  out.flush();
  out.close();
  if (!durable) return;
  int fd = ::open((ChunkDir() + "/plain_copy").c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
}

double Compact() {
  auto t0 = std::chrono::steady_clock::now();
  SCompactWorkItem item;
  item.uMPId = kMP;
  item.uVolId = kVol;
  item.ullChunkId = g_chunk;
  CDedupChunksCompactor c(1, 10, 0);
  benchmark::DoNotOptimize(c.CompactChunk(item));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double TimedCopy(bool durable) {
  auto t0 = std::chrono::steady_clock::now();
  PlainCopy(durable);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Compaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BuildChunk();
    state.ResumeTiming();
    Compact();
  }
  state.SetBytesProcessed(state.iterations() * (kBlocks / 2) * kBlock);
}

void BM_PlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BuildChunk();
    state.ResumeTiming();
    PlainCopy(true);
  }
  state.SetBytesProcessed(state.iterations() * (kBlocks / 2) * kBlock);
}

BENCHMARK(BM_Compaction)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zr-cmpct-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  // The compactor's named locks lie in the scratch folder, which goes at the
  // end, not in the platform's lock folder.
  setenv("ZR_LOCK_DIR", (g_root + "/locks").c_str(), 1);
  g_chunk = 900000 + static_cast<uint64_t>(getpid());
  ZRMagneticMountPathRecord rec;
  rec.strPath = g_root;
  rec.uMountPathType = 4;
  ZRPI_FileSystemAgent::SetMountPath(kMP, rec);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Alternating rounds: compaction, durable copy, copy left in the cache.
  const int kRounds = 15;
  for (bool onDisk : {false, true}) {
    std::vector<double> compact, durable, cached;
    for (int r = 0; r < kRounds; ++r) {
      BuildChunk(onDisk);
      compact.push_back(Compact());
      BuildChunk(onDisk);
      durable.push_back(TimedCopy(true));
      BuildChunk(onDisk);
      cached.push_back(TimedCopy(false));
    }
    const double c = Median(compact), d = Median(durable), p = Median(cached);
    printf("Container %s; medians of %d alternating rounds: compaction %.1f ms, durable plain copy %.1f ms, "
           "cached plain copy %.1f ms\n",
           onDisk ? "on disk" : "just written (dirty in the page cache)", kRounds, c * 1e3, d * 1e3, p * 1e3);
    printf("  Compaction throughput / durable plain copy of the kept bytes (with fsync): %.2f\n", d / c);
    printf("  Compaction throughput / plain copy left in the page cache (no fsync):    %.2f\n", p / c);
  }
  std::filesystem::remove_all(g_root);
  return 0;
}
