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

#include <unistd.h>

#include "platform/sys/MDLock.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/threads/ZrSemaphore.h"
#include "platform/time/ZrTime.h"
#include "tests/platform/RealWait.h"
#include "tests/platform/StillClock.h"
#include "tests/platform/TempDir.h"

namespace {

const unsigned long kWaitMs = 1000;

// A wait of kWaitMs of platform time that nothing but the clock ends; true
// when it ran out. It holds what it waits on, so that a wait outliving a
// failed test still has it.
typedef std::function<bool()> TimedWait;

struct WaitCase {
  const char* name;
  std::function<TimedWait()> make;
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
  };
}

// A wait run on a thread of its own.
class Waiter {
 public:
  explicit Waiter(const TimedWait& wait) : m_state(std::make_shared<State>()) {
    std::shared_ptr<State> state = m_state;
    m_thread = std::thread([state, wait] {
      state->started = true;
      state->ranOut = wait();
      state->done = true;
    });
    realwait::Until([&] { return state->started.load(); });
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

}  // namespace
