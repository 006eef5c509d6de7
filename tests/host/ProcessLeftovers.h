// What a test process of the host's tests leaves in /dev/shm: the idle
// signals of the host runs it killed. A run that ends removes its idle
// semaphore itself; one killed cannot. Such entries are found by a listing
// before and after, on the prefix of their name alone: an entry that came
// meanwhile and that no live process maps is a killed run's; one a process
// maps is a run's still going (another test's, in parallel) and stays.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace process_leftovers {

const char kShm[] = "/dev/shm";
const char kIdlePrefix[] = "sem.zr-ods-idle-";

inline std::set<std::string> IdleEntries() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kShm, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, sizeof(kIdlePrefix) - 1, kIdlePrefix) == 0) names.insert(name);
  }
  return names;
}

// Whether a live process maps /dev/shm/`name`, as a named semaphore open in
// it is.
inline bool MappedByAProcess(const std::string& name) {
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

// Removes the idle entries that came after the listing `before` and that no
// run uses any more.
inline void RemoveNewIdleLeftovers(const std::set<std::string>& before) {
  std::error_code ec;
  for (const std::string& name : IdleEntries())
    if (before.count(name) == 0 && !MappedByAProcess(name))
      std::filesystem::remove(std::string(kShm) + "/" + name, ec);
}

}  // namespace process_leftovers
