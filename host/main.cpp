// zr-ods-host: plays the media-server hosts, the job manager and the media
// manager for one job of a scenario file, and runs the job end to end on
// local disk through the system library.
//
//   zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/Environment.h"
#include "host/JobPlan.h"
#include "host/JobRun.h"
#include "host/Phases.h"
#include "host/Progress.h"
#include "host/Scenario.h"
#include "host/ScenarioSpace.h"
#include "host/SimulatorSetup.h"
#include "host/Words.h"
#include "platform/time/ZrTime.h"

namespace {

void Usage() { std::fprintf(stderr, "usage: zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]\n"); }

std::string DefaultLibraryPath(const char* argv0) {
  if (const char* env = std::getenv("ZR_SYSTEM_LIBRARY")) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir;
  if (n > 0) {
    self[n] = '\0';
    dir = self;
  } else {
    dir = argv0;
  }
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "/libZRJobReplicatorODS.so";
}

// One job of the scenario, from the work folder's preparation to its summary.
int RunOne(const Scenario& scenario, const std::string& work, const std::string& libraryPath) {
  std::string error;
  // The environment's scale wins, so that a caller can slow a run down.
  if (std::getenv("ZR_TIME_SCALE") == nullptr) ZrTime::SetScale(scenario.timeScale);

  JobPlan plan;
  if (!PrepareWorkFolder(scenario, work, &plan, &error)) {
    std::fprintf(stderr, "zr-ods-host: %s\n", error.c_str());
    return 2;
  }
  if (!ScriptSimulators(scenario, work, &plan, &error)) {
    std::fprintf(stderr, "zr-ods-host: %s\n", error.c_str());
    return 2;
  }
  // A reconstruction and a verification of the store's database read the
  // generated store, never sample data of their streams: no such line.
  const JobKind kind = KindOf(scenario);
  const bool streamData = kind != JobKind::kReconstruction && kind != JobKind::kStoreVerification;
  for (const PlannedStream& p : plan.streams)
    if (streamData)
      std::printf("Data       : stream %llu: %s, %lld bytes in copy %llu\n",
                  static_cast<unsigned long long>(p.stream.reader),
                  Count(static_cast<long long>(p.chunks.size()), "chunk").c_str(), static_cast<long long>(p.bytes),
                  static_cast<unsigned long long>(p.stream.source));
  std::fflush(stdout);
  return RunJob(scenario, plan, libraryPath);
}

int Run(const std::string& scenarioPath, const std::string& work, const std::string& libraryPath) {
  if (std::string bad; !CheckEnvironment(&bad)) {
    std::fprintf(stderr, "zr-ods-host: %s\n", bad.c_str());
    return 2;
  }
  Scenario scenario;
  std::string error;
  if (!Scenario::Load(scenarioPath, &scenario, &error)) {
    std::fprintf(stderr, "zr-ods-host: %s\n", error.c_str());
    return 2;
  }
  if (!RoomForScenario(scenario, work, &error)) {
    std::fprintf(stderr, "zr-ods-host: %s\n", error.c_str());
    return 2;
  }
  std::printf("Scenario   : %s\n", scenarioPath.c_str());
  if (!scenario.description.empty()) std::printf("             %s\n", OneLine(scenario.description).c_str());
  if (scenario.job.phases.empty()) return RunOne(scenario, work, libraryPath);
  return RunPhases(scenario, [&](const Scenario& one) { return RunOne(one, work, libraryPath); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "run") {
    Usage();
    return 2;
  }
  std::string scenario = argv[2];
  std::string work = "./work";
  std::string library = DefaultLibraryPath(argv[0]);
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--work" && i + 1 < argc)
      work = argv[++i];
    else if (a == "--lib" && i + 1 < argc)
      library = argv[++i];
    else {
      Usage();
      return 2;
    }
  }
  return Run(scenario, work, library);
}
