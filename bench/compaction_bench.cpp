// Compaction throughput against a plain copy of the same kept bytes, measured
// in the same run; prints the ratio (compaction time / plain copy time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>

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
void BuildChunk() {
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
  std::ofstream(ChunkDir() + "/SFILE_CONTAINER_001", std::ios::binary).write(file.data(), file.size());
}

void PlainCopy() {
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
  int fd = ::open((ChunkDir() + "/plain_copy").c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
}

double g_compactSecs = 0, g_copySecs = 0;

void BM_Compaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BuildChunk();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    SCompactWorkItem item;
    item.uMPId = kMP;
    item.uVolId = kVol;
    item.ullChunkId = g_chunk;
    CDedupChunksCompactor c(1, 10, 0);
    benchmark::DoNotOptimize(c.CompactChunk(item));
    g_compactSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(state.iterations() * (kBlocks / 2) * kBlock);
}

void BM_PlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BuildChunk();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    PlainCopy();
    g_copySecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(state.iterations() * (kBlocks / 2) * kBlock);
}

BENCHMARK(BM_Compaction)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zr-cmpct-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  g_chunk = 900000 + static_cast<uint64_t>(getpid());
  ZRMagneticMountPathRecord rec;
  rec.strPath = g_root;
  rec.uMountPathType = 4;
  ZRPI_FileSystemAgent::SetMountPath(kMP, rec);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_copySecs > 0)
    printf("Compaction throughput / plain copy of the kept bytes: %.2f (compaction %.3fs, copy %.3fs)\n",
           g_copySecs / g_compactSecs, g_compactSecs, g_copySecs);
  std::filesystem::remove_all(g_root);
  return 0;
}
