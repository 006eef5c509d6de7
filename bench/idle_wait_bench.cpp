// What N threads cost while they wait, with a long time-out, on a platform
// clock that nobody changes: each kind of platform wait beside the same
// threads in a plain std::condition_variable wait. For every kind it prints
// the process's CPU seconds and context switches over an idle window
// (getrusage), then ends the waits by their signal.
//
//   bench_idle_wait_bench [SECONDS [THREADS...]]   (default: 3 s, 100 and 400 threads)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/MDLock.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/threads/ZrSemaphore.h"
#include "platform/time/ZrClockWait.h"

namespace {

// Long enough that no wait runs out within the window.
const unsigned long kTimeoutMs = 120000;

// One kind of wait: `wait` is what each thread runs (it returns once woken),
// `end` wakes every thread.
struct Waits {
  std::function<void()> wait;
  std::function<void(int threads)> end;
};

struct Kind {
  const char* name;
  std::function<Waits()> make;
};

struct Usage {
  double cpuSeconds;
  long switches;
};

Usage Now() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return Usage{cpu, u.ru_nvcsw + u.ru_nivcsw};
}

std::vector<Kind> Kinds() {
  return {
      {"std::condition_variable (baseline)",
       [] {
         struct Plain {
           std::mutex mu;
           std::condition_variable cv;
           bool set = false;
         };
         auto p = std::make_shared<Plain>();
         return Waits{[p] {
                        std::unique_lock<std::mutex> l(p->mu);
                        p->cv.wait_for(l, std::chrono::milliseconds(kTimeoutMs), [&] { return p->set; });
                      },
                      [p](int) {
                        std::lock_guard<std::mutex> l(p->mu);
                        p->set = true;
                        p->cv.notify_all();
                      }};
       }},
      {"ZrEvent::wait",
       [] {
         auto ev = std::make_shared<ZrEvent>(true);
         return Waits{[ev] { ev->wait(kTimeoutMs); }, [ev](int) { ev->set(); }};
       }},
      {"ZrSemaphore::wait",
       [] {
         auto sem = std::make_shared<ZrSemaphore>(0);
         return Waits{[sem] { sem->wait(kTimeoutMs); }, [sem](int n) { sem->release(n); }};
       }},
      {"ZrMonitor::wait",
       [] {
         struct Flagged {
           ZrMonitor monitor;
           bool set = false;  // guarded by the monitor
         };
         auto f = std::make_shared<Flagged>();
         return Waits{[f] {
                        ZrMonitorLock l(&f->monitor);
                        while (!f->set && f->monitor.wait(kTimeoutMs)) {
                        }
                      },
                      [f](int) {
                        ZrMonitorLock l(&f->monitor);
                        f->set = true;
                        f->monitor.broadcast();
                      }};
       }},
      {"ZrNamedSemaphore::wait",
       [] {
         const std::string name = "zr-bench-idle-" + std::to_string(getpid());
         auto sem = std::make_shared<ZrNamedSemaphore>(name, 0, nullptr, false);
         ZrNamedSemaphore::Unlink(name);  // the open handle keeps it
         return Waits{[sem] { sem->wait(kTimeoutMs); }, [sem](int n) { sem->release(n); }};
       }},
      // The process has set the clock's wake signal ignored: each wait still
      // looks at the clock once a slice (a second), as it does with it.
      {"ZrNamedSemaphore::wait, SIGURG ignored",
       [] {
         const std::string name = "zr-bench-idle-ign-" + std::to_string(getpid());
         auto sem = std::make_shared<ZrNamedSemaphore>(name, 0, nullptr, false);
         ZrNamedSemaphore::Unlink(name);
         sem->wait(1);  // the platform's handler is installed before the process ignores the signal
         auto old = std::make_shared<struct sigaction>();
         struct sigaction ignore = {};
         ignore.sa_handler = SIG_IGN;
         sigemptyset(&ignore.sa_mask);
         sigaction(ZrTime::WakeSignal(), &ignore, old.get());
         return Waits{[sem] { sem->wait(kTimeoutMs); },
                      [sem, old](int n) {
                        sigaction(ZrTime::WakeSignal(), old.get(), nullptr);
                        sem->release(n);
                      }};
       }},
      {"MDLock::set (held in-process)",
       [] {
         auto holder = std::make_shared<MDLock>("ZrIdleWaitBench");
         holder->set(0);
         return Waits{[] {
                        MDLock mine("ZrIdleWaitBench");
                        mine.set(kTimeoutMs);
                      },
                      [holder](int) { holder->unset(); }};
       }},
  };
}

// Runs `threads` waits of `kind` and measures the idle window.
Usage Measure(const Kind& kind, int threads, double seconds) {
  Waits waits = kind.make();
  std::atomic<int> started{0};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      ++started;
      waits.wait();
    });
  }
  while (started.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Lets the last threads reach their wait before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Usage before = Now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Usage after = Now();
  waits.end(threads);
  for (std::thread& t : pool) t.join();
  return Usage{after.cpuSeconds - before.cpuSeconds, after.switches - before.switches};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<int> counts;
  if (argc > 1) seconds = std::atof(argv[1]);
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (!(seconds > 0)) seconds = 3;
  if (counts.empty()) counts = {100, 400};
  char dir[] = "/tmp/zr-idle-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("ZR_LOCK_DIR", dir, 1);

  std::printf("idle window %.1f s, time-out %lu ms, clock unchanged\n", seconds, kTimeoutMs);
  std::printf("%-38s %8s %10s %10s %12s\n", "wait", "threads", "cpu s", "% of core", "ctx switches");
  for (int threads : counts) {
    for (const Kind& kind : Kinds()) {
      const Usage u = Measure(kind, threads, seconds);
      std::printf("%-38s %8d %10.3f %10.2f %12ld\n", kind.name, threads, u.cpuSeconds, 100.0 * u.cpuSeconds / seconds,
                  u.switches);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
