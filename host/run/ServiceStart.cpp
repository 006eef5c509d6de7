#include "host/run/ServiceStart.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "host/run/StopSignals.h"
#include "host/util/IntervalPacer.h"

namespace {

typedef std::chrono::steady_clock Clock;

// How often the host looks for a stop signal while the service starts.
const std::chrono::milliseconds kLookForStop(100);

// Whether Initialize has returned, and what; shared with its thread, which
// may outlive the host's wait.
struct Starting {
  explicit Starting(std::function<CKaError()> call) : initialize(std::move(call)) {}
  std::function<CKaError()> initialize;
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  CKaError rc;
};

}  // namespace

ServiceStart StartServiceWithinBound(const std::function<CKaError()>& initialize, CKaError* rc,
                                     const std::function<void(const StopWait&)>& report) {
  std::shared_ptr<Starting> starting = std::make_shared<Starting>(initialize);
  std::thread thread([starting] {
    const CKaError result = starting->initialize();
    {
      std::lock_guard<std::mutex> lock(starting->mu);
      starting->rc = result;
      starting->returned = true;
    }
    starting->cv.notify_all();
  });
  // Waits until Initialize returned or `until`; whether it returned.
  auto returnedBy = [&starting](Clock::time_point until) {
    std::unique_lock<std::mutex> lock(starting->mu);
    return starting->cv.wait_until(lock, until, [&starting] { return starting->returned; });
  };
  bool returned = false;
  while (!returned && StopSignal() == 0) returned = returnedBy(Clock::now() + kLookForStop);
  if (!returned) {
    // A stop was taken: the start has kThreadsEndSeconds from now to end.
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(kThreadsEndSeconds);
    IntervalPacer pacer(kStopLineSeconds);
    auto tell = [&](double waited) {
      StopWait w;
      w.waited = static_cast<int>(waited);
      w.mostLeft = static_cast<int>(std::ceil(std::max(0.0, std::chrono::duration<double>(end - Clock::now()).count())));
      report(w);
    };
    tell(0);
    for (;;) {
      const Clock::time_point due =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pacer.NextAt()));
      returned = returnedBy(std::min(end, due));
      if (returned || Clock::now() >= end) break;
      const double waited = std::chrono::duration<double>(Clock::now() - start).count();
      if (pacer.Due(waited)) tell(waited);
    }
  }
  if (!returned) {
    thread.detach();
    return ServiceStart::kStillStarting;
  }
  thread.join();
  *rc = starting->rc;
  return ServiceStart::kReturned;
}
