// Throughput of a whole data-verification job, run by the host program from
// a scenario (service object, coordinator, controller, verification workers,
// data movers' verification reads of CHUNK_DATA in 64 KiB blocks, the content
// checker decoding every tag), with 1 and 4 streams over about 1 GiB of
// generated data, as a ratio to a plain read of the same CHUNK_DATA files in
// the same run. Two data sets: plain tags only, and compressed tags only; for
// the compressed set the decompressor's own speed on the same tags (every
// tag decompressed once in this process, no job) stands beside the job.
//
// The data is generated once per set into a temporary folder as four
// volumes; the scenarios name it as existing data. A single stream reads all
// four volumes; with four streams each reads one. Per job: the host process
// from start to exit, the job alone from launch to the idle signal, and the
// CPU seconds of the host process (a loaded machine shows as wall time well
// above them).
//
// The job runs on the real clock. The controller hands a stream one chunk
// list per idle step, and every idle step ends with a 100 ms pause; with the
// media manager's lists of two chunks, chunks of a few MiB would measure that
// pace (about 20 chunks a second per stream) rather than reading and checking.
// The chunks here hold 4096 tags each (over 100 MiB of plain tags), so that
// the pace costs a few tenths of a second per GiB.
//
// Run: cmake -DZR_BENCH=ON -DZR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release ...; ./bench_verify_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/OwnLockFolder.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "bench/HostProcess.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"

namespace fs = std::filesystem;

namespace {

const uint64_t kTotalBytes = 1ull << 30;
const int kVolumes = 4;

struct Data {
  std::string root;
  std::string source;
  std::vector<SampleChunk> chunks;
  uint64_t bytes = 0;
  double plainReadSeconds = 0;
};

Data* g_sets[2] = {nullptr, nullptr};  // 0 plain tags, 1 compressed tags

Data& Source(int set) {
  if (g_sets[set] != nullptr) return *g_sets[set];
  Data* d = g_sets[set] = new Data();
  char tmpl[] = "/tmp/zr-verify-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  d->root = tmpl;
  d->source = d->root + "/src";
  for (int v = 0; v < kVolumes; ++v) {
    SampleDataOptions o;
    o.seed = 500 + static_cast<uint64_t>(v);
    o.volumeId = 101 + static_cast<uint64_t>(v);
    o.firstChunkId = 1 + static_cast<uint64_t>(v) * 100000;
    o.firstArchFileId = 1 + static_cast<uint32_t>(v) * 100000;
    o.numChunks = 1;
    o.archFilesPerChunk = 2;
    o.tagsPerArchFile = 2048;
    // Tags as a backup pipeline writes them: each fits one 64 KiB read.
    o.maxPayload = 60000;
    o.compressedPercent = set == 0 ? 0 : 100;
    o.targetBytes = kTotalBytes / kVolumes;
    std::vector<SampleChunk> chunks;
    std::string error;
    if (SampleDataGenerator::Generate(d->source, o, &chunks, &error) != 0) {
      std::fprintf(stderr, "sample data: %s\n", error.c_str());
      std::abort();
    }
    for (const SampleChunk& c : chunks) d->bytes += static_cast<uint64_t>(c.physSize);
    d->chunks.insert(d->chunks.end(), chunks.begin(), chunks.end());
  }
  return *d;
}

const char* SetName(int set) { return set == 0 ? "plain tags" : "compressed tags"; }

// Reads every CHUNK_DATA file whole, in 64 KiB reads.
void BM_PlainRead(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  Data& d = Source(set);
  std::vector<char> buf(65536);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const SampleChunk& c : d.chunks) {
      FILE* in = std::fopen(ZRChunkStore::ChunkDataPath(d.source, c.volumeId, c.chunkId).c_str(), "rb");
      if (in == nullptr) {
        state.SkipWithError("cannot open a chunk file");
        break;
      }
      while (std::fread(buf.data(), 1, buf.size(), in) > 0) {
      }
      std::fclose(in);
    }
    d.plainReadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(d.plainReadSeconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
  std::printf("plain read, %s: %.3f GiB in %.2f s, %.1f MiB/s\n", SetName(set), static_cast<double>(d.bytes) / (1 << 30),
              d.plainReadSeconds, static_cast<double>(d.bytes) / (1 << 20) / d.plainReadSeconds);
}

// Decompresses every compressed tag of the set once, in this process.
void BM_Decompress(benchmark::State& state) {
  Data& d = Source(1);
  std::vector<unsigned char> file;
  std::vector<unsigned char> out;
  double seconds = 0;
  uint64_t tags = 0;
  for (auto _ : state) {
    seconds = 0;
    tags = 0;
    for (const SampleChunk& c : d.chunks) {
      std::ifstream in(ZRChunkStore::ChunkDataPath(d.source, c.volumeId, c.chunkId), std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      const auto t0 = std::chrono::steady_clock::now();
      size_t at = 0;
      while (file.size() - at >= _PIPE_LINE_TAG_HEADER::kSize) {
        const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(&file[at]);
        const size_t payload = h.PayloadLength();
        if (h.StoredSize() != 0) {
          out.resize(h.DataSize());
          uLongf n = h.DataSize();
          uncompress(out.data(), &n, &file[at + _PIPE_LINE_TAG_HEADER::kSize], h.StoredSize());
          ++tags;
        }
        at += _PIPE_LINE_TAG_HEADER::kSize + payload;
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
  state.counters["ratio_to_plain_read"] = d.plainReadSeconds > 0 ? d.plainReadSeconds / seconds : 0;
  std::printf("decompressor alone, compressed tags: %llu tags in %.2f s, %.1f MiB/s of stored bytes\n",
              static_cast<unsigned long long>(tags), seconds, static_cast<double>(d.bytes) / (1 << 20) / seconds);
}

std::string WriteScenario(const Data& d, int set, int streams) {
  std::ostringstream s;
  s << "{\n"
    << "  \"description\": \"benchmark: data verification with " << streams << " stream(s)\",\n"
    << "  \"mediaServers\": [\"ma-bench\"],\n"
    << "  \"timeScale\": 1,\n"
    << "  \"timeoutSeconds\": 1200,\n"
    << "  \"copies\": [ { \"id\": 1, \"name\": \"Primary\", \"mountPath\": \"" << d.source
    << "\", \"drivePoolType\": 0, \"mediaServer\": \"ma-bench\" } ],\n"
    << "  \"job\": { \"id\": 2106, \"type\": 106, \"token\": \"2106:1:1\","
    << " \"storagePolicy\": { \"id\": 7, \"name\": \"SP-Bench\" }, \"storeId\": 0 },\n"
    << "  \"streams\": [\n";
  for (int i = 1; i <= streams; ++i)
    s << "    { \"reader\": " << i << ", \"source\": 1, \"mediaServer\": \"ma-bench\" }" << (i < streams ? ",\n" : "\n");
  s << "  ],\n"
    << "  \"data\": { \"existing\": { \"chunksPerList\": 2 } },\n"
    << "  \"registry\": { \"ZRJobReplicator_MAXTHREADCOUNT\": 100 },\n"
    << "  \"jobManager\": { }\n"
    << "}\n";
  const std::string path = d.root + "/verify-" + std::to_string(set) + "-" + std::to_string(streams) + ".json";
  std::ofstream(path, std::ios::trunc) << s.str();
  return path;
}

// The host's exit code, or -1; *cpuSeconds receives its user and system time.
int RunHost(const std::string& scenario, const std::string& work, const std::string& logPath, double* cpuSeconds) {
  struct rusage usage {};
  const int rc = RunHostProcess(scenario, work, logPath, &usage);
  *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return rc;
}

// The job's own seconds from the host's "Total" line, and whether every
// chunk checked clean; 0 when missing.
double JobSeconds(const std::string& logPath, bool* clean) {
  std::ifstream in(logPath);
  std::string line;
  double seconds = 0;
  *clean = true;
  while (std::getline(in, line)) {
    if (line.find("bad chunk") != std::string::npos) *clean = false;
    if (line.compare(0, 6, "Total ") != 0) continue;
    const size_t at = line.find(" in ");
    if (at != std::string::npos) seconds = std::strtod(line.c_str() + at + 4, nullptr);
  }
  return seconds;
}

void BM_Verify(benchmark::State& state) {
  const int set = static_cast<int>(state.range(0));
  const int streams = static_cast<int>(state.range(1));
  Data& d = Source(set);
  const std::string scenario = WriteScenario(d, set, streams);
  const std::string work = d.root + "/work";
  const std::string log = d.root + "/verify-" + std::to_string(streams) + ".log";
  double processSeconds = 0;
  double jobSeconds = 0;
  double cpuSeconds = 0;
  bool clean = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = RunHost(scenario, work, log, &cpuSeconds);
    processSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      std::ifstream in(log);
      std::fprintf(stderr, "zr-ods-host exited with %d:\n%s\n", rc,
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
      state.SkipWithError("the job did not succeed");
      break;
    }
    state.SetIterationTime(processSeconds);
    jobSeconds = JobSeconds(log, &clean);
    fs::remove_all(work);
  }
  if (processSeconds <= 0 || jobSeconds <= 0) return;
  const double mib = static_cast<double>(d.bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
  // 1.0 is as fast as reading the files.
  state.counters["ratio_to_plain_read"] = d.plainReadSeconds / processSeconds;
  state.counters["job_s"] = jobSeconds;
  state.counters["job_ratio_to_plain_read"] = d.plainReadSeconds / jobSeconds;
  state.counters["process_cpu_s"] = cpuSeconds;
  std::printf("verification, %s, %d stream(s): process %.2f s, %.1f MiB/s, ratio %.2f; job alone %.2f s, %.1f MiB/s,"
              " ratio %.2f; process CPU %.2f s; %s\n",
              SetName(set), streams, processSeconds, mib / processSeconds, d.plainReadSeconds / processSeconds,
              jobSeconds, mib / jobSeconds, d.plainReadSeconds / jobSeconds, cpuSeconds,
              clean ? "every chunk clean" : "BAD CHUNKS FOUND");
}

BENCHMARK(BM_PlainRead)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decompress)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (Data* d : g_sets) {
    if (d == nullptr) continue;
    std::error_code ec;
    fs::remove_all(d->root, ec);
    delete d;
  }
  return 0;
}
