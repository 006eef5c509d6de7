#include "host/run/ServiceStop.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/time/ZrTime.h"

namespace {

typedef std::chrono::steady_clock Clock;

// How often KillAllJobs looks whether the job's threads have ended, in
// platform seconds (the service's contract).
const double kServiceLookSeconds = 120;

// Whether KillAllJobs has returned; shared with its thread, which may outlive
// the host's wait.
struct Killing {
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
};

// Real seconds KillAllJobs has, once the job's threads ended, to see it.
double LookSeconds() { return kServiceLookSeconds / ZrTime::Scale() + kThreadsEndSeconds; }

}  // namespace

int StopBoundSeconds(int* look) {
  *look = static_cast<int>(std::ceil(LookSeconds()));
  return kThreadsEndSeconds + *look;
}

ServiceStop StopServiceWithinBound(IOnDemandSvcInterface* service, ZrNamedSemaphore* idle, int* bound) {
  std::shared_ptr<Killing> killing = std::make_shared<Killing>();
  const Clock::time_point start = Clock::now();
  std::thread thread([service, killing] {
    service->KillAllJobs();
    {
      std::lock_guard<std::mutex> lock(killing->mu);
      killing->returned = true;
    }
    killing->cv.notify_all();
  });
  auto returned = [&killing] {
    std::lock_guard<std::mutex> lock(killing->mu);
    return killing->returned;
  };

  // The job's threads: the idle signal, looked for in real slices of 200 ms
  // (the semaphore's waits are in platform time).
  const unsigned long sliceMs = static_cast<unsigned long>(200 * ZrTime::Scale());
  const Clock::time_point threadsEnd = start + std::chrono::seconds(kThreadsEndSeconds);
  bool ended = false;
  if (idle == nullptr) {
    std::unique_lock<std::mutex> lock(killing->mu);
    killing->cv.wait_until(lock, threadsEnd, [&killing] { return killing->returned; });
  }
  while (idle != nullptr && !returned() && Clock::now() < threadsEnd) {
    if (idle->wait(sliceMs)) {
      ended = true;
      break;
    }
  }
  if (ended) {
    // KillAllJobs sees it at its next look.
    const auto look = std::chrono::duration<double>(LookSeconds());
    std::unique_lock<std::mutex> lock(killing->mu);
    killing->cv.wait_for(lock, look, [&killing] { return killing->returned; });
  }
  if (returned()) {
    thread.join();
    return ServiceStop::kStopped;
  }
  thread.detach();
  *bound = ended ? static_cast<int>(std::ceil(std::chrono::duration<double>(Clock::now() - start).count()))
                 : kThreadsEndSeconds;
  return ServiceStop::kThreadsRunning;
}
