// zr-ods-host: plays the media-server host for one job of a scenario file. It
// loads the system library with dlopen and knows it only through its interface
// header, as a host built apart would.
//
//   zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "DataPipe/Shared/ZROnDemandSvcInterface.h"
#include "host/Scenario.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sys/ZrNamedSemaphore.h"

namespace {

int g_acceptedJobs = 0;
int OnJobAccepted() { return ++g_acceptedJobs; }

void Usage() { std::fprintf(stderr, "usage: zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]\n"); }

std::string DefaultLibraryPath(const char* argv0) {
  if (const char* env = std::getenv("ZR_SYSTEM_LIBRARY")) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir = ".";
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

bool MakeDirs(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < path.size()) partial += path[i];
  }
  return true;
}

// The work folder holds the registry, the logs and the mount paths of one run.
bool PrepareWorkFolder(const Scenario& scenario, const std::string& work) {
  if (!MakeDirs(work + "/logs")) return false;
  std::string registry = work + "/registry.ini";
  std::ofstream ini(registry, std::ios::trunc);
  ini << "[RovarUreru]\n";
  for (const auto& kv : scenario.registry) ini << kv.first << "=" << kv.second << "\n";
  ini.close();
  if (!ini) return false;
  setenv("ZR_REGISTRY", registry.c_str(), 1);
  setenv("ZR_LOG_DIR", (work + "/logs").c_str(), 1);
  ZRPlatformInfo::Reload();
  for (const ScenarioCopy& copy : scenario.copies) {
    if (copy.mountPath.empty()) continue;
    std::string mp = copy.mountPath[0] == '/' ? copy.mountPath : work + "/" + copy.mountPath;
    if (!MakeDirs(mp)) return false;
  }
  return true;
}

std::string JobParametersXml(const Scenario& scenario) {
  JobManager::VeskReplicatorODSParam param;
  param.setint64(1, 1, scenario.job.id, param.getTagID(), 0x9A9B8);
  std::string xml;
  param.serialize(xml, false);
  return xml;
}

int Run(const std::string& scenarioPath, const std::string& work, const std::string& libraryPath) {
  Scenario scenario;
  std::string error;
  if (!Scenario::Load(scenarioPath, &scenario, &error)) {
    std::fprintf(stderr, "zr-ods-host: %s\n", error.c_str());
    return 2;
  }
  if (!PrepareWorkFolder(scenario, work)) {
    std::fprintf(stderr, "zr-ods-host: cannot prepare work folder %s\n", work.c_str());
    return 2;
  }

  void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "zr-ods-host: cannot load %s: %s\n", libraryPath.c_str(), dlerror());
    return 2;
  }
  typedef void* (*EntryFn)();
  EntryFn entry = reinterpret_cast<EntryFn>(dlsym(library, "GetOnDemandSvcLibInstance"));
  if (entry == nullptr) {
    std::fprintf(stderr, "zr-ods-host: GetOnDemandSvcLibInstance not exported: %s\n", dlerror());
    return 2;
  }
  IOnDemandSvcInterface* service = static_cast<IOnDemandSvcInterface*>(entry());

  std::string idleName = "zr-ods-idle-" + std::to_string(getpid());
  ZrNamedSemaphore::Unlink(idleName);
  IOnDemandSvcApp table = {};
  table.pfnJobAccepted = &OnJobAccepted;
  std::vector<std::string> args = {"zr-ods-host", "-cn", scenario.mediaServers.front()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int hostValue = 0;

  std::printf("Scenario   : %s\n", scenarioPath.c_str());
  if (!scenario.description.empty()) std::printf("             %s\n", scenario.description.c_str());
  CKaError rc = service->Initialize(static_cast<int>(args.size()), argv.data(), idleName, hostValue, &table);
  if (rc.IsError()) {
    std::printf("Initialize : failed %s\n", rc.AsString().c_str());
    return 1;
  }
  std::printf("Initialize : ok (client %s, host value %d)\n", scenario.mediaServers.front().c_str(), hostValue);

  std::string xml = JobParametersXml(scenario);
  TqSession::OnDemandServiceStatusType status = static_cast<TqSession::OnDemandServiceStatusType>(0);
  rc = service->SubmitJob(xml, status, static_cast<TqSession::OnDemandServiceMode>(0));
  int statusValue = static_cast<int>(status);
  bool accepted = !rc.IsError() && statusValue == 0 && g_acceptedJobs == 1;
  std::printf("SubmitJob  : job %lld type %lld %s (status %d%s%s)\n", static_cast<long long>(scenario.job.id),
              static_cast<long long>(scenario.job.type), accepted ? "accepted" : "rejected", statusValue,
              rc.IsError() ? ", " : "", rc.IsError() ? rc.AsString().c_str() : "");

  service->KillAllJobs();
  service->CleanUp();
  delete service;
  ZrNamedSemaphore::Unlink(idleName);
  std::printf("Result     : %s\n", accepted ? "job accepted" : "job rejected");
  return accepted ? 0 : 1;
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
    if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--lib" && i + 1 < argc) library = argv[++i];
    else {
      Usage();
      return 2;
    }
  }
  return Run(scenario, work, library);
}
