// Throughput of a whole auxiliary-copy job, run by the host program from a
// scenario (service object, coordinator, controller, copy workers, data
// movers reading CHUNK_DATA, copy pipelines, destination chunks written to
// disk), on the real clock (time scale 1), against a plain copy of the same
// CHUNK_DATA files in the same run, the two taking turns for
// ZR_BENCH_ROUNDS rounds (default 3) and their medians compared:
//   - one stream over all four volumes against a one-thread plain copy, and
//     four streams, one volume each, against a four-thread plain copy, each
//     on 1 GiB (all in the page cache) and on 4 GiB of data;
//   - the host's peak resident memory for a 1 GiB and a 4 GiB job, which must
//     stay flat as the job grows, each with its ratio to a one-thread plain
//     copy of its data.
//
// The source data is generated once per size into a temporary folder as four
// volumes of chunks of about 100 MiB; the scenarios name it as existing data,
// so the host only lists it. The controller fetches at most one chunk list
// per stream per idle step and every idle step ends with a 100 ms sleep, so a
// stream is fed at most one list (here 4 chunks, as the media manager answers)
// per 100 ms: with realistic chunk and list sizes that pace stays above the
// disk's. Every job also pays about 0.3 s that no wake shortens: the
// controller's 100 ms sleep after the handshake (before it takes the stream
// assignment), after the assignment (before its first feeding step) and
// after the quit request; each further stream of the same controller starts
// one idle step (100 ms) after the one before, since the controller takes
// one assignment per step; and the coordinator's last reservation check
// waits for a new whole second since its previous one (up to 1 s). Two times
// are reported per job: the host process from start to exit, and the job
// alone from the launch request to the idle signal as the host prints it;
// then the job's own log splits it into the waits before the first chunk
// list, the copy, and the waits after the last chunk, and the copy alone is
// set against the plain copy.
//
// Run: cmake -DZR_BENCH=ON -DZR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release ...; ./bench_job_bench
// Needs about 11 GiB free under /tmp (4 GiB source and its copy at most at a
// time); ZR_BENCH_KEEP=1 keeps the data and the job folders for a look.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/OwnLockFolder.h"
#include "bench/HostProcess.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"

namespace fs = std::filesystem;

namespace {

const int kVolumes = 4;
const int kChunksPerList = 4;

struct Data {
  std::string root;
  std::string source;  // mount path of the source copy
  std::vector<SampleChunk> chunks;
  uint64_t bytes = 0;
};

// Source data of `gib` GiB, made on first use and kept for the run.
Data* g_data[5] = {};

Data& Source(int gib) {
  if (g_data[gib] != nullptr) return *g_data[gib];
  Data* d = g_data[gib] = new Data();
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
    o.tagsPerArchFile = 1024;
    o.maxPayload = 128 * 1024;
    o.compressedPercent = 20;
    o.targetBytes = (static_cast<uint64_t>(gib) << 30) / kVolumes;
    std::vector<SampleChunk> chunks;
    std::string error;
    if (SampleDataGenerator::Generate(d->source, o, &chunks, &error) != 0) {
      std::fprintf(stderr, "sample data: %s\n", error.c_str());
      std::abort();
    }
    for (const SampleChunk& c : chunks) d->bytes += static_cast<uint64_t>(c.physSize);
    d->chunks.insert(d->chunks.end(), chunks.begin(), chunks.end());
  }
  std::printf("data of %d GiB: %zu chunks of %.0f MiB on average in %d volumes (one volume per stream with %d"
              " streams); the media manager answers chunk lists of %d chunks\n",
              gib, d->chunks.size(), static_cast<double>(d->bytes) / (1 << 20) / static_cast<double>(d->chunks.size()),
              kVolumes, kVolumes, kChunksPerList);
  return *d;
}

void Drop(int gib) {
  if (g_data[gib] == nullptr) return;
  if (std::getenv("ZR_BENCH_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(g_data[gib]->root, ec);
  }
  delete g_data[gib];
  g_data[gib] = nullptr;
}

uint64_t TreeBytes(const std::string& path) {
  uint64_t n = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(path, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

// Reads every CHUNK_DATA file whole and writes it to a folder of its own, the
// files dealt out to `threads` threads by volume as the streams are.
double PlainCopy(const Data& d, int threads) {
  const std::string dst = d.root + "/plain";
  fs::create_directories(dst);
  std::atomic<bool> failed{false};
  // Both sides start with nothing left to write back from earlier steps.
  sync();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&d, &dst, &failed, t, threads] {
      std::vector<char> buf(1 << 20);
      for (const SampleChunk& c : d.chunks) {
        if (threads > 1 && static_cast<int>((c.volumeId - 101) % static_cast<uint64_t>(threads)) != t) continue;
        FILE* in = std::fopen(ZRChunkStore::ChunkDataPath(d.source, c.volumeId, c.chunkId).c_str(), "rb");
        FILE* out = std::fopen((dst + "/" + std::to_string(c.chunkId)).c_str(), "wb");
        if (in == nullptr || out == nullptr) failed = true;
        size_t n;
        while (in != nullptr && out != nullptr && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
          std::fwrite(buf.data(), 1, n, out);
        if (in != nullptr) std::fclose(in);
        if (out != nullptr) std::fclose(out);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fs::remove_all(dst);
  return failed ? 0 : s;
}

// An auxiliary copy of the source copy (1) to one destination copy (2) on one
// media server, with `streams` streams; the source volumes are dealt out to
// the streams by the host.
std::string WriteScenario(const Data& d, int streams) {
  std::ostringstream s;
  s << "{\n"
    << "  \"description\": \"benchmark: auxiliary copy with " << streams << " stream(s)\",\n"
    << "  \"mediaServers\": [\"ma-bench\"],\n"
    << "  \"timeScale\": 1,\n"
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
    << "  \"data\": { \"existing\": { \"chunksPerList\": " << kChunksPerList << " } },\n"
    << "  \"registry\": { \"ZRJobReplicator_MAXTHREADCOUNT\": 100 },\n"
    << "  \"jobManager\": { \"answerWhileRunning\": 2, \"answerWhenDone\": 4, \"answerWhenDataLeft\": 12 }\n"
    << "}\n";
  const std::string path = d.root + "/job-" + std::to_string(streams) + ".json";
  std::ofstream(path, std::ios::trunc) << s.str();
  return path;
}

// Runs the host program with its output in `logPath`; its exit status, or -1.
// `peakKiB` receives the host's peak resident memory.
int RunHost(const std::string& scenario, const std::string& work, const std::string& logPath, long* peakKiB) {
  struct rusage usage {};
  const int rc = RunHostProcess(scenario, work, logPath, &usage);
  *peakKiB = usage.ru_maxrss;
  return rc;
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

// Seconds since midnight of a job log line's time stamp
// ("YYYY-MM-DD HH:MM:SS.mmm ..."); negative when the line has none.
double LogSeconds(const std::string& line) {
  int h = 0, m = 0;
  double sec = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &sec) != 3) return -1;
  return h * 3600.0 + m * 60.0 + sec;
}

// Where the job's time went, read from its log: from the launch request to
// the first chunk list, the copy (first chunk list to last chunk copied), and
// from the last chunk to the job's last log line. `streamCopy` is the mean
// over the streams of each stream's own first list to its last chunk.
struct Phases {
  double start = 0, copy = 0, end = 0, streamCopy = 0;
};

bool ReadPhases(const std::string& logDir, Phases* p) {
  std::error_code ec;
  double launch = -1, first = -1, last = -1, final = -1;
  std::map<std::string, std::pair<double, double>> streams;  // reader: first list, last chunk
  for (const fs::directory_entry& e : fs::directory_iterator(logDir, ec)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      const double t = LogSeconds(line);
      if (t < 0) continue;
      final = std::max(final, t);
      const size_t tag = line.find("[Reader_");
      const std::string reader = tag == std::string::npos ? "" : line.substr(tag, line.find(']', tag) - tag);
      if (launch < 0 && line.find("Mode[Coordinator]") != std::string::npos) launch = t;
      if (line.find("Posting Chunk Msg") != std::string::npos) {
        if (first < 0) first = t;
        if (!streams.count(reader)) streams[reader] = {t, t};
      }
      if (line.find("Reached EndOfChunk") != std::string::npos) {
        last = t;
        if (streams.count(reader)) streams[reader].second = t;
      }
    }
  }
  if (launch < 0 || first < launch || last < first || streams.empty()) return false;
  p->start = first - launch;
  p->copy = last - first;
  p->end = final - last;
  double sum = 0;
  for (const auto& s : streams) sum += s.second.second - s.second.first;
  p->streamCopy = sum / static_cast<double>(streams.size());
  return true;
}

struct JobRun {
  double processSeconds = 0;
  double jobSeconds = 0;
  uint64_t copied = 0;
  long peakKiB = 0;
  Phases phases;
  bool havePhases = false;
};

// One job of `streams` streams over the data; false when it did not succeed.
bool RunJob(const Data& d, int streams, JobRun* run) {
  const std::string scenario = WriteScenario(d, streams);
  const std::string work = d.root + "/work";
  const std::string log = d.root + "/job-" + std::to_string(streams) + ".log";
  sync();
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = RunHost(scenario, work, log, &run->peakKiB);
  run->processSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::ifstream in(log);
    std::fprintf(stderr, "zr-ods-host exited with %d:\n%s\n", rc,
                 std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
    return false;
  }
  run->jobSeconds = JobSeconds(log);
  run->havePhases = ReadPhases(work + "/logs", &run->phases);
  run->copied = TreeBytes(work + "/mp-secondary");
  if (std::getenv("ZR_BENCH_KEEP") != nullptr)
    fs::rename(work, work + "-" + std::to_string(streams));
  else
    fs::remove_all(work);
  return true;
}

// The job's time split as its log shows it. The start and end waits are
// the controller's and coordinator's pacing, not copying: a 100 ms sleep
// ends every controller idle step, and the controller takes one message per
// idle step, so the first chunk list comes two steps after the launch (the
// handshake, then the stream assignment) and each further stream of the
// same controller starts one step later; at the end the coordinator's
// reservation check runs only once a new whole second has begun since its
// last check (up to 1 s), and the controller stops one idle step after the
// quit request.
void PrintPhases(const JobRun& run, double plain, int streams) {
  if (!run.havePhases) {
    std::printf("  (no phase times: the job log lacks the expected lines)\n");
    return;
  }
  const Phases& p = run.phases;
  std::printf("  start waits %.3f s (launch to the first chunk list), copy %.3f s (first chunk list to the last"
              " chunk), end waits %.3f s (last chunk to the job's end)\n",
              p.start, p.copy, p.end);
  std::printf("  copy alone: ratio %.2f to the %d-thread plain copy; each stream's own copy took %.3f s on average"
              " (ratio %.2f)\n",
              p.copy > 0 ? plain / p.copy : 0.0, streams, p.streamCopy, p.streamCopy > 0 ? plain / p.streamCopy : 0.0);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of plain copy and job, ZR_BENCH_ROUNDS (default 3).
int Rounds() {
  const char* env = std::getenv("ZR_BENCH_ROUNDS");
  const int n = env != nullptr ? std::atoi(env) : 3;
  return n > 0 ? n : 3;
}

// The whole job with 1 or 4 streams against a plain copy with as many
// threads. The plain copy and the job take turns, round by round, so that
// both meet the machine (other load, the page cache, write-back of earlier
// rounds) in the same states, and the medians are compared. One untimed
// plain copy first settles the write-back of the freshly generated data,
// which otherwise falls on whichever copy runs first.
void BM_WholeJob(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int gib = static_cast<int>(state.range(1));
  Data& d = Source(gib);
  static bool settled[5] = {};
  if (!settled[gib]) {
    PlainCopy(d, streams);
    settled[gib] = true;
  }
  std::vector<double> plains, processes, jobs, starts, copies, ends, streamCopies;
  JobRun run;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const double plain = PlainCopy(d, streams);
      if (plain <= 0) {
        state.SkipWithError("cannot open a chunk file");
        return;
      }
      if (!RunJob(d, streams, &run) || run.jobSeconds <= 0) {
        state.SkipWithError("the job did not succeed");
        return;
      }
      std::printf("  round %d: plain %.3f s, process %.3f s, job alone %.3f s", r + 1, plain, run.processSeconds,
                  run.jobSeconds);
      if (run.havePhases)
        std::printf(" (start waits %.3f s, copy %.3f s, end waits %.3f s)", run.phases.start, run.phases.copy,
                    run.phases.end);
      std::printf("\n");
      plains.push_back(plain);
      processes.push_back(run.processSeconds);
      jobs.push_back(run.jobSeconds);
      if (run.havePhases) {
        starts.push_back(run.phases.start);
        copies.push_back(run.phases.copy);
        ends.push_back(run.phases.end);
        streamCopies.push_back(run.phases.streamCopy);
      }
    }
    state.SetIterationTime(Median(processes));
  }
  const double plain = Median(plains), process = Median(processes), job = Median(jobs);
  const double mib = static_cast<double>(d.bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
  // 1.0 is as fast as copying the files; the job's share leaves out the
  // host's start, listing and teardown.
  state.counters["ratio_to_plain"] = plain / process;
  state.counters["job_ratio_to_plain"] = plain / job;
  state.counters["dest_GiB"] = static_cast<double>(run.copied) / (1 << 30);
  std::printf("plain copy of the %d GiB data, %d thread(s): %.3f GiB in %.2f s (median of %zu, %.2f to %.2f),"
              " %.1f MiB/s\n",
              gib, streams, static_cast<double>(d.bytes) / (1 << 30), plain, plains.size(),
              *std::min_element(plains.begin(), plains.end()), *std::max_element(plains.begin(), plains.end()),
              mib / plain);
  std::printf("job of %d GiB, %d stream(s), medians: process %.2f s, %.1f MiB/s, ratio %.2f; job alone %.2f s, %.1f MiB/s,"
              " ratio %.2f to the %d-thread plain copy; destination holds %.3f GiB\n",
              gib, streams, process, mib / process, plain / process, job, mib / job, plain / job, streams,
              static_cast<double>(run.copied) / (1 << 30));
  if (copies.size() == plains.size()) {
    JobRun medians;
    medians.havePhases = true;
    medians.phases = Phases{Median(starts), Median(copies), Median(ends), Median(streamCopies)};
    PrintPhases(medians, plain, streams);
  } else {
    PrintPhases(JobRun(), plain, streams);
  }
}

long g_peakKiB[5] = {};

// The host's peak resident memory for a job of 1 and of 4 GiB (one stream).
void BM_JobMemory(benchmark::State& state) {
  const int gib = static_cast<int>(state.range(0));
  Data& d = Source(gib);
  // The same comparison on this size, where the disk rather than the page
  // cache sets the pace and the job's fixed waits weigh less. An untimed
  // plain copy first, as for the whole job: the first copy after the data
  // was generated pays for its write-back.
  PlainCopy(d, 1);
  const double plain = PlainCopy(d, 1);
  JobRun run;
  for (auto _ : state) {
    if (!RunJob(d, 1, &run)) {
      state.SkipWithError("the job did not succeed");
      break;
    }
    state.SetIterationTime(run.processSeconds);
  }
  Drop(gib);
  g_peakKiB[gib] = run.peakKiB;
  state.counters["peak_RSS_MiB"] = static_cast<double>(run.peakKiB) / 1024;
  std::printf("job of %d GiB: host peak resident memory %.1f MiB; job alone %.2f s, plain one-thread copy %.2f s,"
              " ratio %.2f\n",
              gib, static_cast<double>(run.peakKiB) / 1024, run.jobSeconds, plain,
              run.jobSeconds > 0 ? plain / run.jobSeconds : 0.0);
  PrintPhases(run, plain, 1);
  if (gib == 4 && g_peakKiB[1] > 0)
    std::printf("peak resident memory, 4 GiB job / 1 GiB job: %.3f\n",
                static_cast<double>(g_peakKiB[4]) / static_cast<double>(g_peakKiB[1]));
}

// Streams, GiB: the 4 GiB jobs, larger than what the machine holds dirty in
// its page cache, meet the disk's write-back as the plain copy does, and the
// job's fixed waits weigh less there.
BENCHMARK(BM_WholeJob)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 4})
    ->Args({4, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobMemory)->Arg(1)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int gib = 0; gib < 5; ++gib) Drop(gib);
  return 0;
}
