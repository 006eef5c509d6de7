// Throughput of a whole auxiliary-copy job, run by the host program from a
// scenario (service object, coordinator, controller, copy workers, data
// movers reading CHUNK_DATA, copy pipelines, destination chunks written to
// disk), with 1 and 4 streams over about 1 GiB of generated source data, each
// as a ratio to a plain copy of the same CHUNK_DATA files (read and write
// whole files) in the same run.
//
// The source data is generated once into a temporary folder as four volumes;
// the scenarios name it as existing data, so the host only lists it and the
// time measured is the job's. A single stream reads all four volumes; with
// four streams each reads one. Two times are reported per job: the host
// process from start to exit (loading the library, listing the source,
// running the job, tearing down), and the job alone from the launch request
// to the idle signal as the host prints it.
//
// Run: cmake -DZR_BENCH=ON -DZR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release ...; ./bench_job_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"

namespace fs = std::filesystem;

namespace {

const uint64_t kTotalBytes = 1ull << 30;
const int kVolumes = 4;

struct Data {
  std::string root;
  std::string source;  // mount path of the source copy
  std::vector<SampleChunk> chunks;
  uint64_t bytes = 0;
};

Data* g_data = nullptr;

Data& Source() {
  if (g_data != nullptr) return *g_data;
  Data* d = g_data = new Data();
  char tmpl[] = "/tmp/zr-job-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  d->root = tmpl;
  d->source = d->root + "/src";
  for (int v = 0; v < kVolumes; ++v) {
    SampleDataOptions o;
    o.seed = 300 + static_cast<uint64_t>(v);
    o.volumeId = 101 + static_cast<uint64_t>(v);
    o.firstChunkId = 1 + static_cast<uint64_t>(v) * 100000;
    o.firstArchFileId = 1 + static_cast<uint32_t>(v) * 100000;
    o.numChunks = 1;
    o.archFilesPerChunk = 2;
    o.tagsPerArchFile = 128;
    o.maxPayload = 128 * 1024;
    o.compressedPercent = 20;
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

uint64_t TreeBytes(const std::string& path) {
  uint64_t n = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(path, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

double g_plainSeconds = 0;

// Reads every CHUNK_DATA file whole and writes it to a folder of its own.
void BM_PlainCopy(benchmark::State& state) {
  Data& d = Source();
  std::vector<char> buf(1 << 20);
  const std::string dst = d.root + "/plain";
  for (auto _ : state) {
    fs::create_directories(dst);
    const auto t0 = std::chrono::steady_clock::now();
    for (const SampleChunk& c : d.chunks) {
      FILE* in = std::fopen(ZRChunkStore::ChunkDataPath(d.source, c.volumeId, c.chunkId).c_str(), "rb");
      FILE* out = std::fopen((dst + "/" + std::to_string(c.chunkId)).c_str(), "wb");
      if (in == nullptr || out == nullptr) {
        state.SkipWithError("cannot open a chunk file");
        if (in != nullptr) std::fclose(in);
        if (out != nullptr) std::fclose(out);
        break;
      }
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) std::fwrite(buf.data(), 1, n, out);
      std::fclose(in);
      std::fclose(out);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    g_plainSeconds = s;
    fs::remove_all(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
  state.counters["GiB"] = static_cast<double>(d.bytes) / (1 << 30);
  std::printf("plain copy : %.3f GiB in %.2f s, %.1f MiB/s\n", static_cast<double>(d.bytes) / (1 << 30), g_plainSeconds,
              g_plainSeconds > 0 ? static_cast<double>(d.bytes) / (1 << 20) / g_plainSeconds : 0.0);
}

// An auxiliary copy of the source copy (1) to one destination copy (2) on one
// media server, with `streams` streams; the source volumes are dealt out to
// the streams by the host.
std::string WriteScenario(const Data& d, int streams) {
  std::ostringstream s;
  s << "{\n"
    << "  \"description\": \"benchmark: auxiliary copy with " << streams << " stream(s)\",\n"
    << "  \"mediaServers\": [\"ma-bench\"],\n"
    << "  \"timeScale\": 50,\n"
    << "  \"timeoutSeconds\": 1200,\n"
    << "  \"copies\": [\n"
    << "    { \"id\": 1, \"name\": \"Primary\", \"mountPath\": \"" << d.source
    << "\", \"drivePoolType\": 0, \"mediaServer\": \"ma-bench\" },\n"
    << "    { \"id\": 2, \"name\": \"Secondary\", \"mountPath\": \"mp-secondary\", \"drivePoolType\": 0,"
    << " \"mediaServer\": \"ma-bench\" }\n"
    << "  ],\n"
    << "  \"job\": { \"id\": 2001, \"type\": 104, \"token\": \"2001:1:1\","
    << " \"storagePolicy\": { \"id\": 7, \"name\": \"SP-Bench\" }, \"storeId\": 0 },\n"
    << "  \"streams\": [\n";
  for (int i = 1; i <= streams; ++i)
    s << "    { \"reader\": " << i << ", \"source\": 1, \"destinations\": [2], \"mediaServer\": \"ma-bench\" }"
      << (i < streams ? ",\n" : "\n");
  s << "  ],\n"
    << "  \"data\": { \"existing\": { \"chunksPerList\": 2 } },\n"
    << "  \"registry\": { \"ZRJobReplicator_MAXTHREADCOUNT\": 100 },\n"
    << "  \"jobManager\": { \"answerWhileRunning\": 2, \"answerWhenDone\": 4, \"answerWhenDataLeft\": 12 }\n"
    << "}\n";
  const std::string path = d.root + "/job-" + std::to_string(streams) + ".json";
  std::ofstream(path, std::ios::trunc) << s.str();
  return path;
}

// Runs the host program with its output in `logPath`; its exit status, or -1.
int RunHost(const std::string& scenario, const std::string& work, const std::string& logPath) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execl(ZR_HOST_PROGRAM, ZR_HOST_PROGRAM, "run", scenario.c_str(), "--work", work.c_str(), "--lib",
          ZR_SYSTEM_LIBRARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The job's own seconds from the host's "Total" line; 0 when missing.
double JobSeconds(const std::string& logPath) {
  std::ifstream in(logPath);
  std::string line;
  double seconds = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "Total ") != 0) continue;
    const size_t at = line.find(" in ");
    if (at != std::string::npos) seconds = std::strtod(line.c_str() + at + 4, nullptr);
  }
  return seconds;
}

void BM_WholeJob(benchmark::State& state) {
  Data& d = Source();
  const int streams = static_cast<int>(state.range(0));
  const std::string scenario = WriteScenario(d, streams);
  const std::string work = d.root + "/work";
  const std::string log = d.root + "/job-" + std::to_string(streams) + ".log";
  double processSeconds = 0;
  double jobSeconds = 0;
  uint64_t copied = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = RunHost(scenario, work, log);
    processSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      std::ifstream in(log);
      std::fprintf(stderr, "zr-ods-host exited with %d:\n%s\n", rc,
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
      state.SkipWithError("the job did not succeed");
      break;
    }
    state.SetIterationTime(processSeconds);
    jobSeconds = JobSeconds(log);
    copied = TreeBytes(work + "/mp-secondary");
    fs::remove_all(work);
  }
  if (processSeconds <= 0 || jobSeconds <= 0) return;
  const double mib = static_cast<double>(d.bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
  // 1.0 is as fast as copying the files; the job's share leaves out the
  // host's start, listing and teardown.
  state.counters["ratio_to_plain"] = g_plainSeconds / processSeconds;
  state.counters["job_s"] = jobSeconds;
  state.counters["job_ratio_to_plain"] = g_plainSeconds / jobSeconds;
  state.counters["dest_GiB"] = static_cast<double>(copied) / (1 << 30);
  std::printf("job, %d stream(s): process %.2f s, %.1f MiB/s, ratio %.2f; job alone %.2f s, %.1f MiB/s, ratio %.2f;"
              " destination holds %.3f GiB\n",
              streams, processSeconds, mib / processSeconds, g_plainSeconds / processSeconds, jobSeconds,
              mib / jobSeconds, g_plainSeconds / jobSeconds, static_cast<double>(copied) / (1 << 30));
}

BENCHMARK(BM_PlainCopy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeJob)->Arg(1)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_data != nullptr) {
    std::error_code ec;
    fs::remove_all(g_data->root, ec);
    delete g_data;
  }
  return 0;
}
