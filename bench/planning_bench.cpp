// How long the host plans a rerun over a deduplicated store of many chunk
// folders, on a relative mount path (inside the work folder, emptied whole)
// and on an absolute one (outside it, where the plan checks each chunk
// folder against the record of which work folder made it): 10,000 and
// 100,000 chunk folders each. The time should grow with the chunks, not
// with their square.
//
// Per case a first run generates the store (not measured); the rerun, which
// generates it afresh over the first's, is timed from its "Scenario" line to
// the first line after its plan (the write step's), on the real clock, and
// then stopped: what follows is generation and the job, not the plan. Beside
// the time it reports the longest silence between two lines of the plan (a
// plan line is due at least every 5 s).
//
// Run: scripts/bench-build.sh; build-bench/bench_planning_bench
// The 100,000-chunk cases need some GiB under /tmp and take minutes (most of
// it the first run's generation); --benchmark_filter=/10000/ runs the small
// ones. ZR_BENCH_KEEP=1 keeps the folders and each run's output for a look.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/HostProcess.h"
#include "bench/OwnLockFolder.h"

namespace fs = std::filesystem;

namespace {

// A phase-3 verification over one store of `chunks` chunk folders in two
// volumes, each of one container of one block: the least the generator
// writes per chunk folder, so that the first run is as short as it can be.
std::string ScenarioText(const std::string& mountPath, long chunks) {
  return R"({
  "mediaServers": ["ma-alpha"],
  "timeScale": 1,
  "timeoutSeconds": 3600,
  "copies": [{"id": 1, "name": "Dedup", "mountPath": ")" +
         mountPath + R"(", "drivePoolType": 0, "mediaServer": "ma-alpha"}],
  "job": {"id": 2003, "type": 106, "token": "2003:3:0", "storagePolicy": {"id": 7, "name": "SP-Dedup"},
          "storeId": 31, "flags": 8},
  "streams": [{"reader": 1, "source": 1, "destinations": [], "mediaServer": "ma-alpha"}],
  "data": {"dedupStore": {"copy": 1, "seed": 3, "volumes": [1, 2], "chunksPerVolume": )" +
         std::to_string(chunks / 2) + R"(,
                          "containersPerChunk": 1, "blocksPerContainer": 1}},
  "jobManager": {"answerWhileRunning": 2, "answerWhenDone": 4, "answerWhenDataLeft": 12}
}
)";
}

double Seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Plan {
  bool ended = false;     // the line after the plan was seen
  double seconds = 0;     // from the Scenario line to the line after the plan
  double longestGap = 0;  // between two lines within that span
  std::string afterGap;   // the line that ended it
  std::string output;
};

// Runs the host on `scenario` in `work` with its output on a pipe, noting
// when each line comes, and stops it (SIGKILL) once its plan ended.
Plan TimePlan(const std::string& scenario, const std::string& work) {
  Plan plan;
  int out[2];
  if (pipe(out) != 0) return plan;
  const pid_t pid = fork();
  if (pid < 0) return plan;
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execl(ZR_HOST_PROGRAM, ZR_HOST_PROGRAM, "run", scenario.c_str(), "--work", work.c_str(), "--lib",
          ZR_SYSTEM_LIBRARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  bool planning = false;
  std::chrono::steady_clock::time_point start, last;
  char* line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, in) > 0) {
    const auto now = std::chrono::steady_clock::now();
    const std::string text = line;
    plan.output += text;
    // The scenario's description follows its line, indented.
    const bool ofPlan = text.rfind("Planning   :", 0) == 0 || text.rfind("             ", 0) == 0;
    if (planning) {
      if (Seconds(last, now) > plan.longestGap) {
        plan.longestGap = Seconds(last, now);
        plan.afterGap = text;
      }
      last = now;
      if (!ofPlan) {
        plan.ended = true;
        plan.seconds = Seconds(start, now);
        break;
      }
    } else if (text.rfind("Scenario   :", 0) == 0) {
      planning = true;
      start = last = now;
    }
  }
  free(line);
  kill(pid, SIGKILL);
  fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  return plan;
}

// A fresh folder under /tmp holding the scenario `text` makes of the
// folder's path as scenario.json; its path, or "" (the case then skipped)
// when none can be made.
std::string BenchFolder(benchmark::State& state, const std::function<std::string(const std::string&)>& text) {
  char tmpl[] = "/tmp/zr-planning-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return "";
  }
  const std::string root = tmpl;
  std::ofstream(root + "/scenario.json") << text(root);
  return root;
}

// Times, each iteration, the plan of a run of the scenario of BenchFolder's
// `root` with root/work as its work folder; the last iteration's plan.
Plan TimePlans(benchmark::State& state, const std::string& root) {
  Plan plan;
  for (auto _ : state) {
    plan = TimePlan(root + "/scenario.json", root + "/work");
    state.SetIterationTime(plan.seconds);
  }
  return plan;
}

// Args: chunk folders, 1 for an absolute mount path (else relative).
void BM_RerunPlan(benchmark::State& state) {
  const long chunks = state.range(0);
  const bool absolute = state.range(1) != 0;
  const std::string root = BenchFolder(state, [&](const std::string& folder) {
    return ScenarioText(absolute ? folder + "/store" : "mp-dedup", chunks);
  });
  if (root.empty()) return;
  const std::string work = root + "/work";
  const std::string scenario = root + "/scenario.json";
  const std::string firstLog = root + "/first.log";
  struct rusage usage;
  const auto generated = std::chrono::steady_clock::now();
  const int first = RunHostProcess(scenario, work, firstLog, &usage);
  const double firstSeconds = Seconds(generated, std::chrono::steady_clock::now());
  if (first != 0) {
    state.SkipWithError(("the first run ended with " + std::to_string(first) + ", see " + firstLog).c_str());
    return;
  }
  const Plan plan = TimePlans(state, root);
  if (!plan.ended) {
    std::ofstream(root + "/rerun.log") << plan.output;
    state.SkipWithError(("the rerun's plan did not end; see " + root + "/rerun.log").c_str());
    return;
  }
  state.counters["longest_gap_s"] = plan.longestGap;
  state.counters["first_run_s"] = firstSeconds;
  std::printf("%ld chunk folders on a%s mount path: plan of the rerun %.1f s, longest silence %.1f s, before: %s",
              chunks, absolute ? "n absolute" : " relative", plan.seconds, plan.longestGap, plan.afterGap.c_str());
  if (std::getenv("ZR_BENCH_KEEP") != nullptr) {
    std::ofstream(root + "/rerun.log") << plan.output;
    return;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_RerunPlan)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The room check of sample data that passes the upper bound of its room:
// the plan works out from the seed what each of `streams` streams of 9999
// chunks (8 tags of up to 96 KiB each) writes, as the generation would make
// it, into a fresh work folder. Timed from the "Scenario" line to the first
// line after the plan (the generation's, or the refusal's); needs no room, as
// nothing is written.
std::string GeneratedText(long streams) {
  std::string list;
  for (long r = 1; r <= streams; ++r)
    list += std::string(r == 1 ? "" : ", ") + R"({"reader": )" + std::to_string(r) +
            R"(, "source": 1, "destinations": [2], "mediaServer": "ma-alpha"})";
  return R"({
  "mediaServers": ["ma-alpha"],
  "timeScale": 1,
  "timeoutSeconds": 3600,
  "copies": [{"id": 1, "name": "Primary", "mountPath": "mp-primary", "drivePoolType": 0, "mediaServer": "ma-alpha"},
             {"id": 2, "name": "Secondary", "mountPath": "mp-secondary", "drivePoolType": 0, "mediaServer": "ma-alpha"}],
  "job": {"id": 1001, "type": 104, "token": "1001:1:1", "storagePolicy": {"id": 7, "name": "SP-Gold"}, "storeId": 0},
  "streams": [)" + list + R"(],
  "data": {"generate": {"chunksPerStream": 9999, "archiveFilesPerChunk": 1, "tagsPerArchiveFile": 8,
                        "maxPayload": 98304, "compressedPercent": 50, "seed": 1}},
  "jobManager": {"answerWhileRunning": 2, "answerWhenDone": 4, "answerWhenDataLeft": 12}
}
)";
}

// Args: streams.
void BM_RoomCheckOfGeneratedData(benchmark::State& state) {
  const std::string root = BenchFolder(state, [&](const std::string&) { return GeneratedText(state.range(0)); });
  if (root.empty()) return;
  const Plan plan = TimePlans(state, root);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!plan.ended) {
    state.SkipWithError("the plan did not end");
    return;
  }
  state.counters["chunks_per_s"] = plan.seconds > 0 ? double(state.range(0)) * 9999 / plan.seconds : 0;
  std::printf("%ld streams of 9999 chunks: room check %.1f s, longest silence %.1f s, then: %s",
              static_cast<long>(state.range(0)), plan.seconds, plan.longestGap, plan.afterGap.c_str());
}

BENCHMARK(BM_RoomCheckOfGeneratedData)
    ->Arg(5)
    ->Arg(50)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
