// What a test process of the host's tests leaves in /dev/shm: the idle
// signals of the host runs it killed. A run that ends removes its idle signal
// itself; one killed cannot. Such entries are found by a listing before and
// after: one that came meanwhile goes when its lock is free, as the next run
// of its user would judge it. Whether a process maps the semaphore tells
// nothing: the C library maps it under a temporary name of its own, so a run
// still going (another test's in parallel, or a person's) looks unmapped.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "tests/host/StartedHost.h"

namespace process_leftovers {

const char kShm[] = "/dev/shm";
const char kIdlePrefix[] = "sem.zr-ods-idle-";

// The idle entries in /dev/shm: semaphores and lock files.
inline std::set<std::string> IdleEntries() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kShm, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, sizeof(kIdlePrefix) - 1, kIdlePrefix) == 0 || name.compare(0, 12, "zr-ods-idle-") == 0)
      names.insert(name);
  }
  return names;
}

// Removes the idle signals that came after the listing `before` and that no
// run holds any more. The earlier form ("sem.zr-ods-idle-<pid>") is made by
// no run now; the tests that plant one remove it themselves.
inline void RemoveNewIdleLeftovers(const std::set<std::string>& before) {
  for (const std::string& name : earlier_run::IdleSignalNames()) {
    if (before.count("sem." + name) != 0 || before.count(name + ".lock") != 0) continue;
    earlier_run::RemoveIdleSignalIfStale(name);
  }
}

}  // namespace process_leftovers
