// Ends a test's use of the service object as a host ends it: waits (bounded)
// for the job handlers still finishing, then KillAllJobs, which joins every
// job thread and the admin thread, so that no thread of the library outlives
// the test.
#pragma once

#include <chrono>
#include <thread>

#include "service/ZRJobReplicatorODS.h"

inline bool StopService(CZRJobReplicatorApp* app, int realMs = 30000) {
  for (int ms = 0; ms < realMs && app->HasJobHandlers(); ++ms)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (app->HasJobHandlers()) return false;
  app->KillAllJobs();
  return true;
}
