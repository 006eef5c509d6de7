// Sleeps and timed waits begun while the clock stands still (StillClock, where
// a platform second lasts about 17 real minutes): they end where the test
// moves the clock past their end, or once the clock runs at its old scale
// again, never after a real length fixed from the scale they began under.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/sys/MDLock.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/threads/ZrSemaphore.h"
#include "platform/time/ZrClockWait.h"
#include "platform/time/ZrTime.h"
#include "tests/platform/RealWait.h"
#include "tests/platform/StillClock.h"
#include "tests/platform/TempDir.h"

namespace {

const unsigned long kWaitMs = 1000;

// Holds the lock `name` in a child process for the object's life.
class OtherProcessHolds {
 public:
  explicit OtherProcessHolds(const std::string& name) {
    int fds[2];
    if (pipe(fds) != 0) return;
    int ready[2];
    if (pipe(ready) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[1]);
      MDLock lock(name);
      char held = lock.set(0) != 0 ? '1' : '0';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      char c;
      while (read(fds[0], &c, 1) > 0) {
      }
      _exit(0);  // the lock goes with the process
    }
    close(fds[0]);
    close(ready[1]);
    m_fd = fds[1];
    char held = '0';
    m_held = read(ready[0], &held, 1) == 1 && held == '1';
    close(ready[0]);
  }
  ~OtherProcessHolds() {
    if (m_fd >= 0) close(m_fd);  // the child ends at end of file
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  OtherProcessHolds(const OtherProcessHolds&) = delete;
  OtherProcessHolds& operator=(const OtherProcessHolds&) = delete;
  bool Held() const { return m_held; }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  bool m_held = false;
};

// A wait of kWaitMs of platform time that nothing but the clock ends; true
// when it ran out. It holds what it waits on, so that a wait outliving a
// failed test still has it.
typedef std::function<bool()> TimedWait;

struct WaitCase {
  const char* name;
  std::function<TimedWait()> make;
  bool polls = false;  // looks again after pauses rather than sleeping to its end
};

std::vector<WaitCase> Cases() {
  return {
      {"KASLEEP", [] { return TimedWait([] {
         KASLEEP(kWaitMs);
         return true;
       }); }},
      {"ZrSemaphore", [] {
         auto sem = std::make_shared<ZrSemaphore>(0);
         return TimedWait([sem] { return !sem->wait(kWaitMs); });
       }},
      {"ZrEvent", [] {
         auto ev = std::make_shared<ZrEvent>(true);
         return TimedWait([ev] { return !ev->wait(kWaitMs); });
       }},
      {"ZrMonitor", [] {
         auto monitor = std::make_shared<ZrMonitor>();
         return TimedWait([monitor] {
           ZrMonitorLock lock(monitor.get());
           return !monitor->wait(kWaitMs);
         });
       }},
      {"ZrNamedSemaphore", [] {
         const std::string name = "zr-test-clockwait-" + std::to_string(getpid());
         auto sem = std::make_shared<ZrNamedSemaphore>(name, 0, nullptr, false);
         ZrNamedSemaphore::Unlink(name);  // the open handle keeps it
         return TimedWait([sem] { return !sem->wait(kWaitMs); });
       }},
      {"MDLock", [] {
         auto holder = std::make_shared<MDLock>("ZrClockWaitLock");
         EXPECT_EQ(1, holder->set(0));
         auto other = std::make_shared<MDLock>("ZrClockWaitLock");
         return TimedWait([holder, other] { return other->set(kWaitMs) == 0; });
       }},
      {"MDLock held by another process", [] {
         auto holder = std::make_shared<OtherProcessHolds>("ZrClockWaitLock");
         EXPECT_TRUE(holder->Held());
         auto mine = std::make_shared<MDLock>("ZrClockWaitLock");
         return TimedWait([holder, mine] { return mine->set(kWaitMs) == 0; });
       },
       true},
  };
}

// A wait run on a thread of its own.
class Waiter {
 public:
  // Returns once the thread runs; with `race`, the moment it is about to
  // begin the wait rather than some time later.
  explicit Waiter(const TimedWait& wait, bool race = false) : m_state(std::make_shared<State>()) {
    std::shared_ptr<State> state = m_state;
    m_thread = std::thread([state, wait] {
      state->started = true;
      state->ranOut = wait();
      state->done = true;
    });
    if (!race) {
      realwait::Until([&] { return state->started.load(); });
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(realwait::kSeconds);
    while (!state->started.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }
  // A wait that did not return is left running.
  ~Waiter() {
    if (m_state->done) m_thread.join();
    else m_thread.detach();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool Done() const { return m_state->done; }
  // Calls `nudge` until the wait returns, for at most half a minute of real
  // time; true when it returned and had run out.
  bool EndsWhen(const std::function<void()>& nudge) {
    return realwait::Until(
               [&] {
                 nudge();
                 return m_state->done.load();
               },
               30) &&
           m_state->ranOut;
  }

 private:
  struct State {
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<bool> ranOut{false};
  };
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

class ClockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZR_LOCK_DIR", m_dir.path().c_str(), 1); }
  TempDir m_dir;
};

TEST_F(ClockWaitTest, MovingTheStillClockPastTheEndEndsTheWait) {
  for (const WaitCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    StillClock still;
    Waiter waiter(c.make());
    // Half way the wait goes on, however long the test pauses.
    ZrTime::Advance(kWaitMs / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiter.Done()) << "ended before the clock reached its end";
    EXPECT_TRUE(waiter.EndsWhen([] { ZrTime::Advance(kWaitMs); }));
  }
}

TEST_F(ClockWaitTest, TheOldScaleBackEndsTheWait) {
  for (const WaitCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ZrTime::SetScale(1000);
    TimedWait wait = c.make();
    std::unique_ptr<StillClock> still(new StillClock());
    Waiter waiter(wait);
    EXPECT_TRUE(waiter.EndsWhen([&] { still.reset(); }));
  }
}

// The one change of the clock races the waiter's first look at it: a change
// that lands between the look and the sleep must still wake the sleeper,
// which otherwise sleeps the still clock's 17 minutes.
TEST_F(ClockWaitTest, OneChangeRacingTheStartOfAWaitEndsIt) {
  const int kRounds = 100;
  for (const WaitCase& c : Cases()) {
    if (c.polls) continue;  // nothing to lose: it looks again within a pause
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      ZrTime::SetScale(StillClock::kStill);
      Waiter waiter(c.make(), true);
      ZrTime::SetScale(1000);
      ASSERT_TRUE(waiter.EndsWhen([] {})) << "round " << round;
    }
  }
}

// Threads hand counts to each other through each kind of platform wait while
// another thread changes the clock over and over: every count given is taken
// once, and every thread ends.
struct Handover {
  const char* name;
  // Gives one count; takes one within `ms` of platform time (true when taken).
  std::function<void()> give;
  std::function<bool(unsigned long ms)> take;
};

std::vector<Handover> Handovers() {
  auto sem = std::make_shared<ZrSemaphore>(0);
  const std::string name = "zr-test-clockhand-" + std::to_string(getpid());
  auto named = std::make_shared<ZrNamedSemaphore>(name, 0, nullptr, false);
  ZrNamedSemaphore::Unlink(name);
  struct Counted {
    ZrMonitor monitor;
    int count = 0;  // guarded by the monitor
  };
  auto counted = std::make_shared<Counted>();
  return {
      {"ZrSemaphore", [sem] { sem->release(1); }, [sem](unsigned long ms) { return sem->wait(ms); }},
      {"ZrNamedSemaphore", [named] { named->release(1); }, [named](unsigned long ms) { return named->wait(ms); }},
      {"ZrMonitor",
       [counted] {
         ZrMonitorLock l(&counted->monitor);
         ++counted->count;
         counted->monitor.broadcast();
       },
       [counted](unsigned long ms) {
         ZrMonitorLock l(&counted->monitor);
         if (counted->count == 0) counted->monitor.wait(ms);
         if (counted->count == 0) return false;
         --counted->count;
         return true;
       }},
  };
}

// Changes the clock over and over on a thread of its own, from before the
// constructor returns until the object goes; then leaves it fast, so that
// waits still running end soon.
class ClockChanger {
 public:
  ClockChanger()
      : m_thread([this] {
          while (!m_stop) {
            ZrTime::SetScale(StillClock::kStill);
            ZrTime::Advance(3);
            ZrTime::SetScale(1);
            ZrTime::SetScale(1000);
            ++m_changes;
          }
        }) {
    realwait::Until([this] { return m_changes.load() > 0; });
  }
  ~ClockChanger() {
    m_stop = true;
    m_thread.join();
    ZrTime::SetScale(1000);
  }
  ClockChanger(const ClockChanger&) = delete;
  ClockChanger& operator=(const ClockChanger&) = delete;

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_changes{0};
  std::thread m_thread;
};

TEST_F(ClockWaitTest, CountsHandedOverWhileTheClockChangesAreTakenOnce) {
  const int kGivers = 3, kTakers = 3, kEach = 300;
  for (const Handover& h : Handovers()) {
    SCOPED_TRACE(h.name);
    std::atomic<int> taken{0};
    std::atomic<int> endedThreads{0};
    std::vector<std::thread> threads;
    {
      ClockChanger changer;
      for (int i = 0; i < kGivers; ++i) {
        threads.emplace_back([&] {
          for (int n = 0; n < kEach; ++n) h.give();
          ++endedThreads;
        });
      }
      for (int i = 0; i < kTakers; ++i) {
        threads.emplace_back([&] {
          while (taken.load() < kGivers * kEach) {
            if (h.take(20)) ++taken;
          }
          ++endedThreads;
        });
      }
      EXPECT_TRUE(realwait::Until([&] { return endedThreads.load() == kGivers + kTakers; }));
    }
    for (std::thread& t : threads) {
      if (endedThreads.load() == kGivers + kTakers) t.join();
      else t.detach();  // the verdict is already failed; do not hang
    }
    EXPECT_EQ(kGivers * kEach, taken.load());
    EXPECT_FALSE(h.take(0)) << "a count was taken twice or given twice";
  }
}

TEST_F(ClockWaitTest, ALockWaitedForWhileTheClockChangesIsHeldByOneAtATime) {
  const int kThreads = 4, kEach = 100;
  std::atomic<int> inside{0}, overlaps{0}, entries{0}, endedThreads{0};
  std::vector<std::thread> threads;
  {
    ClockChanger changer;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < kEach;) {
          MDLock lock("ZrClockChangeLock");
          if (lock.set(20) == 0) continue;
          if (++inside != 1) ++overlaps;
          --inside;
          lock.unset();
          ++entries;
          ++n;
        }
        ++endedThreads;
      });
    }
    EXPECT_TRUE(realwait::Until([&] { return endedThreads.load() == kThreads; }));
  }
  for (std::thread& t : threads) {
    if (endedThreads.load() == kThreads) t.join();
    else t.detach();
  }
  EXPECT_EQ(kThreads * kEach, entries.load());
  EXPECT_EQ(0, overlaps.load());
}

// True when thread `tid` of this process is in system call `call`.
bool InSystemCall(pid_t tid, long call) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == call;
}

// True when it sleeps in a futex (a semaphore wait).
bool SleepsInFutex(pid_t tid) { return InSystemCall(tid, SYS_futex); }

// A child forked while another thread waits on a named semaphore (the host
// runs each phase in a forked child, which sets its clock's scale) has no such
// thread: a change of its clock must not wait for it to look at the clock.
TEST_F(ClockWaitTest, AChildForkedWhileAThreadWaitsChangesItsClock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not follow a threaded process into fork()";
#endif
  const std::string name = "zr-test-clockfork-" + std::to_string(getpid());
  ZrNamedSemaphore sem(name, 0, nullptr, false);
  ZrNamedSemaphore::Unlink(name);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    taken = sem.wait(600000);
  });
  ASSERT_TRUE(realwait::Until([&] { return tid.load() != 0 && SleepsInFutex(tid.load()); }));
  const pid_t pid = fork();
  if (pid == 0) {
    ZrTime::SetScale(ZrTime::Scale() * 2);
    ZrTime::Advance(1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  const bool ended = realwait::Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  sem.release(1);
  waiter.join();
  EXPECT_TRUE(ended) << "the child's change of its clock hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(taken.load());
}

// What the process may do to the clock's wake signal after the platform
// installed its handler.
struct WakeSignalCase {
  const char* name;
  struct sigaction action;
};

void ProcessHandler(int) {}
void ProcessInfoHandler(int, siginfo_t*, void*) {}

std::vector<WakeSignalCase> WakeSignalCases() {
  std::vector<WakeSignalCase> cases(4);
  for (WakeSignalCase& c : cases) {
    c.action = {};
    sigemptyset(&c.action.sa_mask);
  }
  cases[0].name = "set back to ignored";
  cases[0].action.sa_handler = SIG_IGN;
  cases[1].name = "set back to its default (ignore)";
  cases[1].action.sa_handler = SIG_DFL;
  cases[2].name = "replaced by a handler of the process that restarts calls";
  cases[2].action.sa_handler = ProcessHandler;
  cases[2].action.sa_flags = SA_RESTART;
  cases[3].name = "replaced by a handler of the process taking the signal's details";
  cases[3].action.sa_sigaction = ProcessInfoHandler;
  cases[3].action.sa_flags = SA_SIGINFO;
  return cases;
}

// Sets the wake signal's action for the object's life.
class WakeSignalSet {
 public:
  explicit WakeSignalSet(const struct sigaction& action) { sigaction(ZrTime::WakeSignal(), &action, &m_old); }
  ~WakeSignalSet() { sigaction(ZrTime::WakeSignal(), &m_old, nullptr); }
  WakeSignalSet(const WakeSignalSet&) = delete;
  WakeSignalSet& operator=(const WakeSignalSet&) = delete;

 private:
  struct sigaction m_old;
};

// A wait on a named semaphore, on a thread of its own.
class NamedSemaphoreWaiter {
 public:
  NamedSemaphoreWaiter(const std::shared_ptr<ZrNamedSemaphore>& sem, unsigned long ms)
      : m_state(std::make_shared<State>()) {
    std::shared_ptr<State> state = m_state;
    m_thread = std::thread([state, sem, ms] {
      state->tid = static_cast<pid_t>(syscall(SYS_gettid));
      state->taken = sem->wait(ms);
      state->done = true;
    });
  }
  // A wait that did not return is left running.
  ~NamedSemaphoreWaiter() {
    if (m_state->done) m_thread.join();
    else m_thread.detach();
  }
  NamedSemaphoreWaiter(const NamedSemaphoreWaiter&) = delete;
  NamedSemaphoreWaiter& operator=(const NamedSemaphoreWaiter&) = delete;

  // True once the thread sleeps in the semaphore's wait.
  bool Sleeps() const {
    return realwait::Until([&] { return m_state->tid.load() != 0 && SleepsInFutex(m_state->tid.load()); });
  }
  // True when the wait returned within half a minute of real time.
  bool Ends() const { return realwait::Until([&] { return m_state->done.load(); }, 30); }
  bool Taken() const { return m_state->taken; }

 private:
  struct State {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::atomic<bool> taken{false};
  };
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

// Runs `change` on a thread of its own; true when it returned within half a
// minute of real time (else it is left running).
bool Returns(const std::function<void()>& change) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([done, change] {
    change();
    *done = true;
  });
  if (!realwait::Until([&] { return done->load(); }, 30)) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// A waiter that the process made deaf to the signal cannot answer it: a change
// of the clock must not wait for an answer, which would come only at the
// wait's old end (ten minutes here).
TEST_F(ClockWaitTest, AChangeOfTheClockReturnsWhateverTheProcessDidToTheWakeSignal) {
  const unsigned long kLongMs = 600000;
  const std::string name = "zr-test-clocksignal-" + std::to_string(getpid());
  auto sem = std::make_shared<ZrNamedSemaphore>(name, 0, nullptr, false);
  ZrNamedSemaphore::Unlink(name);
  EXPECT_FALSE(sem->wait(1));  // installs the platform's handler
  for (const WakeSignalCase& c : WakeSignalCases()) {
    SCOPED_TRACE(c.name);
    ZrTime::SetScale(1);
    {
      // A wait begun after the process set the signal ends at the new scale.
      WakeSignalSet set(c.action);
      NamedSemaphoreWaiter waiter(sem, kLongMs);
      ASSERT_TRUE(waiter.Sleeps());
      ASSERT_TRUE(Returns([] { ZrTime::SetScale(1000); })) << "the change of the clock did not return";
      ASSERT_TRUE(waiter.Ends()) << "the wait did not end at the new scale";
      EXPECT_FALSE(waiter.Taken());
    }
    ZrTime::SetScale(1);
    {
      // A wait asleep when the process set the signal: the change returns,
      // and a release still ends the wait.
      NamedSemaphoreWaiter waiter(sem, kLongMs);
      ASSERT_TRUE(waiter.Sleeps());
      WakeSignalSet set(c.action);
      ASSERT_TRUE(Returns([] { ZrTime::SetScale(StillClock::kStill); })) << "the change of the clock did not return";
      sem->release(1);
      ASSERT_TRUE(waiter.Ends()) << "the released wait did not end";
      EXPECT_TRUE(waiter.Taken());
    }
  }
  EXPECT_FALSE(sem->wait(0)) << "a count was left or made";
}

// A wait asleep when the process set the signal ignored, or to its default,
// is told of no change by the signal: it still sees one within a slice of its
// sleep and ends at the new scale (ten minutes of platform time, 0.6 s at
// scale 1000), rather than at the real end it had when it fell asleep.
TEST_F(ClockWaitTest, AWaitAsleepWhenTheProcessIgnoredTheWakeSignalSeesAChangeOfTheClock) {
  const unsigned long kLongMs = 600000;
  const std::string name = "zr-test-clockdeaf-" + std::to_string(getpid());
  auto sem = std::make_shared<ZrNamedSemaphore>(name, 0, nullptr, false);
  ZrNamedSemaphore::Unlink(name);
  EXPECT_FALSE(sem->wait(1));  // installs the platform's handler
  const std::vector<WakeSignalCase> cases = WakeSignalCases();
  for (size_t i = 0; i < 2; ++i) {  // ignored; its default (ignore)
    SCOPED_TRACE(cases[i].name);
    ZrTime::SetScale(1);
    NamedSemaphoreWaiter waiter(sem, kLongMs);
    ASSERT_TRUE(waiter.Sleeps());
    WakeSignalSet set(cases[i].action);
    ZrTime::SetScale(1000);
    ASSERT_TRUE(waiter.Ends()) << "the wait did not see the change of the clock";
    EXPECT_FALSE(waiter.Taken());
  }
  ZrTime::SetScale(1);
}

// The platform's handler of the wake signal lets calls restart: a SIGURG sent
// from outside to a thread blocked reading a pipe does not end its read.
TEST_F(ClockWaitTest, AStrayWakeSignalCutsNoOtherThreadsSlowCallShort) {
  const std::string name = "zr-test-clockstray-" + std::to_string(getpid());
  ZrNamedSemaphore sem(name, 0, nullptr, false);
  ZrNamedSemaphore::Unlink(name);
  EXPECT_FALSE(sem.wait(1));  // installs the platform's handler
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::atomic<pid_t> tid{0};
  std::atomic<ssize_t> got{-2};
  std::atomic<int> err{0};
  std::thread reader([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    err = errno;
    got = n;
  });
  auto inRead = [&] { return tid.load() != 0 && InSystemCall(tid.load(), SYS_read); };
  ASSERT_TRUE(realwait::Until(inRead)) << "the reader never blocked in read()";
  ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), tid.load(), ZrTime::WakeSignal()));
  // Once the signal is no longer pending for the thread its handler ran: the
  // read then ended, or went on.
  auto pending = [&] {
    std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ShdPnd:", 0) == 0)
        return ((std::stoull(line.substr(7), nullptr, 16) >> (ZrTime::WakeSignal() - 1)) & 1) != 0;
    return false;
  };
  ASSERT_TRUE(realwait::Until([&] { return !pending() && (got.load() != -2 || inRead()); }));
  ASSERT_EQ(1, write(fds[1], "x", 1));
  reader.join();
  EXPECT_EQ(1, got.load()) << "read() ended with " << std::strerror(err.load());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

namespace {

// A child forked while other threads change the clock (its lock held at the
// fork) changes its own clock. Several threads change it in a loop, so that a
// change is under way at every fork, though its lock is held at only a few of
// them; the changes are bounded, since each keeps a setting for the process's
// life.
TEST(ClockForkTest, AChildForkedWhileOtherThreadsChangeTheClockChangesItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not follow a threaded process into fork()";
#endif
  const int kForks = 100;
  std::atomic<int> changesLeft{1000000};
  std::atomic<bool> stop{false};
  std::vector<std::thread> changers;
  for (int t = 0; t < 4; ++t) {
    changers.emplace_back([&] {
      while (!stop && --changesLeft > 0) ZrTime::SetScale(ZrTime::Scale());
    });
  }
  int hung = 0, failed = 0;
  for (int i = 0; i < kForks && hung == 0 && failed == 0; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const double want = ZrTime::Scale() * 2;
      ZrTime::SetScale(want);
      _exit(ZrTime::Scale() == want ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    if (!realwait::Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30)) {
      hung = i + 1;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed = i + 1;
    }
  }
  stop = true;
  for (std::thread& t : changers) t.join();
  EXPECT_EQ(0, hung) << "the change of its clock hung in child " << hung;
  EXPECT_EQ(0, failed) << "child " << failed << " did not end with its own clock changed";
}

}  // namespace
