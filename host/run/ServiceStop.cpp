#include "host/run/ServiceStop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host/util/IntervalPacer.h"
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

int ServiceLookSeconds() { return static_cast<int>(std::ceil(kServiceLookSeconds / ZrTime::Scale())); }

int StopBoundSeconds(int* look) {
  *look = static_cast<int>(std::ceil(LookSeconds()));
  return kThreadsEndSeconds + *look;
}

ServiceStop StopServiceWithinBound(IOnDemandSvcInterface* service, ZrNamedSemaphore* idle, int* bound,
                                   const std::function<void(const StopWait&)>& report) {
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
  // Tells how the stop stands when a line is due; `end` is the last moment
  // the host may still wait.
  IntervalPacer pacer(kStopLineSeconds);
  auto tell = [&](Clock::time_point end, bool threadsEnded) {
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (!report || !pacer.Due(waited)) return;
    StopWait w;
    w.waited = static_cast<int>(waited);
    w.mostLeft = static_cast<int>(std::ceil(std::max(0.0, std::chrono::duration<double>(end - Clock::now()).count())));
    w.threadsEnded = threadsEnded;
    report(w);
  };
  // Waits until KillAllJobs returned or `end`, telling how it stands.
  auto waitForReturn = [&](Clock::time_point end, bool threadsEnded) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(killing->mu);
        const Clock::time_point due =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pacer.NextAt()));
        const Clock::time_point slice = std::min(end, report ? due : end);
        if (killing->cv.wait_until(lock, slice, [&killing] { return killing->returned; })) return;
      }
      if (Clock::now() >= end) return;
      tell(end, threadsEnded);
    }
  };

  // The job's threads: the idle signal, looked for in real slices of 200 ms
  // (the semaphore's waits are in platform time).
  const unsigned long sliceMs = static_cast<unsigned long>(200 * ZrTime::Scale());
  const Clock::time_point threadsEnd = start + std::chrono::seconds(kThreadsEndSeconds);
  const auto lookTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(LookSeconds()));
  bool ended = false;
  if (idle == nullptr) waitForReturn(threadsEnd, false);
  while (idle != nullptr && !returned() && Clock::now() < threadsEnd) {
    if (idle->wait(sliceMs)) {
      ended = true;
      break;
    }
    tell(threadsEnd, false);
  }
  // KillAllJobs sees it at its next look.
  if (ended) waitForReturn(Clock::now() + lookTime, true);
  if (returned()) {
    thread.join();
    return ServiceStop::kStopped;
  }
  thread.detach();
  *bound = ended ? static_cast<int>(std::ceil(std::chrono::duration<double>(Clock::now() - start).count()))
                 : kThreadsEndSeconds;
  return ServiceStop::kThreadsRunning;
}
