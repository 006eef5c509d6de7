// Throughput of the content verification pass of a deduplication-database
// verification (the data mover's container reads, the chunk content checker
// on every tag, the range checksums and integrity records through the chunk
// cache and the database controller) over a generated store of about 1 GiB,
// with 1 and 4 reader threads, as a ratio to a plain read of the same
// container files with as many threads in the same run. Real clock. Each
// pass runs in a child process of its own (fork after the store is made).
//
// Run: cmake -DZR_BENCH=ON -DZR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release ...; ./bench_ddbverf_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/log/EvEvent.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"

namespace {

constexpr int kStore = 77;
std::string g_root;
DedupStore g_store;
uint64_t g_bytes = 0;
std::vector<std::string> g_files;
double g_passSecs[5] = {}, g_readSecs[5] = {};
long long g_job = 9000;

void Generate() {
  char tmpl[] = "/tmp/zr-ddbverf-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  setenv("ZR_SIDB_DIR", g_root.c_str(), 1);
  SIDBSimulator::Instance().Reset();
  DedupStoreOptions o;
  o.seed = 11;
  o.storeId = kStore;
  o.volumeIds = {1, 2, 3, 4};
  o.chunksPerVolume = 30;  // 120 chunks, about 1.1 GiB
  o.containersPerChunk = 4;
  o.blocksPerContainer = 64;
  o.maxTagsPerBlock = 2;
  o.maxTagPayload = 65536;
  o.compressedPercent = 30;
  o.encryptedPercent = 30;
  std::string error;
  if (DedupStoreGenerator::Generate(g_root + "/mp", o, &g_store, &error) != 0) {
    std::fprintf(stderr, "cannot generate the store: %s\n", error.c_str());
    std::abort();
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(g_root + "/mp")) {
    if (!e.is_regular_file() || e.path().filename().string().rfind("SFILE_CONTAINER_", 0) != 0) continue;
    g_files.push_back(e.path().string());
    g_bytes += e.file_size();
  }
}

// One content pass of the whole store by `readers` threads.
void ContentPass(int readers) {
  EvEvent log;
  CDedupChunksCache* cache = CDedupChunksCache::GetInstance(g_job, 1, 0);
  {
    CDedupChunksCtlrPool pool;
    pool.Initialize(&log, g_job, kStore, cache, false, 0);
    cache->InitializeEx(&log, kStore, 20, &pool, false);
    pool.GetDefaultCtlr()->ConnectRizi(1, false, -1);
    pool.GetDefaultCtlr()->Start(false, false, 0);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
      threads.emplace_back([&, r] {
        DataMoverSingleInstancer dm(true, false);
        ZRMADataVerification* checker = nullptr;
        std::list<AuxCopyDataInfo> files;
        unsigned long long blocks = 0;
        int status = 0, code = 0, sub = 0;
        std::string text;
        if (ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, r, checker, g_job, 0, files, kStore,
                                    20, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, log, blocks, status,
                                    code, sub, text))
          std::fprintf(stderr, "content pass failed: %s\n", text.c_str());
        delete checker;
      });
    for (std::thread& t : threads) t.join();
    pool.Stop();
  }
  CDedupChunksCache::DeleteInstance(cache);
}

// Each pass runs in a child process made after the store was generated, so
// that every pass starts from the same process state; the database file is
// shared, so the child first makes every chunk due for verification again.
void ContentPassInChild(int readers) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    SIDBSimulator::Instance().OpenStore(kStore, &code)->ClearValidated(0xFFFFFFFFu);
    ContentPass(readers);
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

void PlainRead(int readers) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      for (size_t i = next++; i < g_files.size(); i = next++) {
        int fd = ::open(g_files[i].c_str(), O_RDONLY);
        if (fd < 0) continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
      }
    });
  for (std::thread& t : threads) t.join();
}

void BM_ContentPass(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ContentPassInChild(readers);
    g_passSecs[readers] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_PlainRead(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    PlainRead(readers);
    g_readSecs[readers] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

BENCHMARK(BM_PlainRead)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContentPass)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Generate();
  std::printf("Store: %zu container files, %.1f MiB\n", g_files.size(), g_bytes / 1048576.0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int readers : {1, 4})
    if (g_passSecs[readers] > 0)
      std::printf("Content pass / plain read with %d stream(s): %.2f (pass %.3fs, read %.3fs)\n", readers,
                  g_readSecs[readers] / g_passSecs[readers], g_passSecs[readers], g_readSecs[readers]);
  std::filesystem::remove_all(g_root);
  return 0;
}
