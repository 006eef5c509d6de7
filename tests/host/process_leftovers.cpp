// What a test process of the host's tests leaves goes when its tests end,
// failed ones too: its scratch folder (ProcessScratch), and what the host
// runs it killed left in /dev/shm. A run that ends removes its idle
// semaphore itself; one killed cannot. Such entries are found by a listing
// before and after, on the prefix of their name alone: an entry that came
// meanwhile and that no live process maps is a killed run's; one a process
// maps is a run's still going (another test's, in parallel) and stays.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"

namespace {

namespace fs = std::filesystem;

const char kShm[] = "/dev/shm";
const char kIdlePrefix[] = "sem.zr-ods-idle-";

std::set<std::string> IdleEntries() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kShm, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, sizeof(kIdlePrefix) - 1, kIdlePrefix) == 0) names.insert(name);
  }
  return names;
}

// Whether a live process maps /dev/shm/`name`, as a named semaphore open in
// it is.
bool MappedByAProcess(const std::string& name) {
  const std::string path = std::string(kShm) + "/" + name + "\n";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: left alone
  bool mapped = false;
  while (!mapped) {
    const struct dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    mapped = text.str().find(path) != std::string::npos;
  }
  ::closedir(proc);
  return mapped;
}

class ProcessLeftovers : public ::testing::Environment {
 public:
  void SetUp() override { m_before = IdleEntries(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ProcessScratch(), ec);
    for (const std::string& name : IdleEntries())
      if (m_before.count(name) == 0 && !MappedByAProcess(name)) fs::remove(std::string(kShm) + "/" + name, ec);
  }

 private:
  std::set<std::string> m_before;
};

::testing::Environment* const kProcessLeftovers = ::testing::AddGlobalTestEnvironment(new ProcessLeftovers);

}  // namespace
