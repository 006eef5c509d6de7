// Append and lookup throughput of the container index file, each as a ratio to
// plain pwrite/pread of the same bytes at the same offsets in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/OwnLockFolder.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"

namespace {

// Measures how fast index entries are appended and read back through CSFileIndexFile, next to bare
// pwrite and pread loops moving 56 bytes per record. The append benchmark leaves append.idx in a
// temporary folder that all the benchmarks share, and both lookup benchmarks open that file, so an
// append has to run first. RatioReporter copies the byte rates into globals as results arrive, and
// main divides them once every run has finished, then removes the folder.
constexpr int64_t kRecords = 200000;

// The folder is made on the first call and its path kept in a static, so later calls return the
// same one.
std::string Dir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/zr-idx-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  return dir;
}

CFSInitParams Params() {
  CFSInitParams p;
  p.m_host.m_strPath = Dir();
  return p;
}

SSfileContainerIndexEntry Record(uint64_t key) {
  SSfileContainerIndexEntry e;
  e.ObjectNumber = key;
  e.DataFileOffset = key * 4096;
  e.Size = 4096;
  e.PrimaryId = key * 3;
  e.SFileNumber = 1;
  return e;
}

double g_appendIndex = 0, g_appendPlain = 0, g_lookupIndex = 0, g_lookupPlain = 0;

void BM_IndexAppend(benchmark::State& state) {
  const bool aligned = state.range(0) != 0;
  CFSInitParams params = Params();
  for (auto _ : state) {
    CSFileIndexFile idx(nullptr, &params);
    idx.Create(Dir() + "/append.idx", CSFileIndexFile::Options(false, aligned));
    for (int64_t k = 1; k <= kRecords; ++k) {
      SSfileContainerIndexEntry e = Record(static_cast<uint64_t>(k));
      idx.AddEntry(&e);
    }
    idx.Close();
  }
  // Only the 56 record bytes count, not header or padding: 200000 records make 11,200,000 bytes
  // per iteration.
  state.SetBytesProcessed(state.iterations() * kRecords * 56);
}

void BM_PlainPwrite(benchmark::State& state) {
  const bool aligned = state.range(0) != 0;
  char buf[56] = {};
  for (auto _ : state) {
    int fd = open((Dir() + "/plain.idx").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (int64_t p = 0; p < kRecords; ++p) {
      // Aligned, nine records (504 bytes) fill a 512-byte block after a 512-byte header, so none
      // straddles a block: p = 10 lands at 512 + 56 + 512 = 1080. Packed, it lands at 128 + 560 =
      // 688.
      off_t at = aligned ? 512 * (p / 9) + 56 * (p % 9) + 512 : 128 + 56 * p;
      if (pwrite(fd, buf, sizeof(buf), at) != sizeof(buf)) state.SkipWithError("pwrite");
    }
    // Inside the timed loop, so the rate includes flushing the data to disk.
    fsync(fd);
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kRecords * 56);
}

void BM_IndexLookup(benchmark::State& state) {
  CFSInitParams params = Params();
  CSFileIndexFile idx(nullptr, &params);
  idx.Open(Dir() + "/append.idx", 1);
  std::mt19937_64 rng(7);
  SSfileContainerIndexEntry e;
  for (auto _ : state) {
    int64_t p = static_cast<int64_t>(rng() % kRecords);
    benchmark::DoNotOptimize(idx.GetEntry(p, &e));
  }
  state.SetBytesProcessed(state.iterations() * 56);
}

void BM_PlainPread(benchmark::State& state) {
  int fd = open((Dir() + "/append.idx").c_str(), O_RDONLY);
  // The same seed as in BM_IndexLookup gives both loops the same sequence of positions.
  std::mt19937_64 rng(7);
  char buf[56];
  for (auto _ : state) {
    int64_t p = static_cast<int64_t>(rng() % kRecords);
    benchmark::DoNotOptimize(pread(fd, buf, sizeof(buf), 512 * (p / 9) + 56 * (p % 9) + 512));
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * 56);
}

BENCHMARK(BM_IndexAppend)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPwrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLookup);
BENCHMARK(BM_PlainPread);

// Collects the rates of the runs above and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const double rate = r.counters.count("bytes_per_second") ? double(r.counters.at("bytes_per_second")) : 0;
      const std::string name = r.benchmark_name();
      // The suffix is the Arg value, so the /0 runs are printed but enter no ratio.
      if (name == "BM_IndexAppend/1") g_appendIndex = rate;
      if (name == "BM_PlainPwrite/1") g_appendPlain = rate;
      if (name == "BM_IndexLookup") g_lookupIndex = rate;
      if (name == "BM_PlainPread") g_lookupPlain = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The plain rate stays 0 when a filter leaves that benchmark out; the check then drops the line
  // instead of dividing by zero.
  if (g_appendPlain > 0) printf("append (aligned) / plain pwrite: %.2f\n", g_appendIndex / g_appendPlain);
  if (g_lookupPlain > 0) printf("lookup / plain pread: %.2f\n", g_lookupIndex / g_lookupPlain);
  (void)!system(("rm -rf '" + Dir() + "'").c_str());
  return 0;
}
