// Thread primitives and the platform clock.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/threads/ZrCriticalSection.h"
#include "platform/threads/ZrSemaphore.h"
#include "platform/threads/ZrThread.h"
#include "platform/time/ZrTime.h"
#include "platform/time/ZrTimeAdvance.h"
#include "tests/platform/TempDir.h"

namespace {

// Bound for waits that must succeed: long enough never to be hit.
const unsigned long kLongWaitMs = 600000;

// Whether another thread can take `cs` right now (without waiting).
bool OtherThreadCanEnter(ZrCriticalSection& cs) {
  bool taken = false;
  std::thread t([&] {
    taken = cs.enter(false);
    if (taken) cs.leave();
  });
  t.join();
  return taken;
}

TEST(ZrCriticalSectionTest, HolderReentersThroughTwoGuardsOthersWaitForBoth) {
  ZrCriticalSection cs;
  EXPECT_FALSE(cs.locked());
  {
    ZrCriticalSectionLock outer(&cs);
    {
      ZrCriticalSectionLock inner(&cs);  // must not block its own holder
      EXPECT_TRUE(cs.locked());
      EXPECT_FALSE(OtherThreadCanEnter(cs));
    }
    EXPECT_TRUE(cs.locked());
    EXPECT_FALSE(OtherThreadCanEnter(cs));  // one guard is still alive
  }
  EXPECT_FALSE(cs.locked());
  EXPECT_TRUE(OtherThreadCanEnter(cs));
}

TEST(ZrCriticalSectionTest, BlockedEnterProceedsOnceHolderLeaves) {
  ZrCriticalSection cs;
  std::atomic<bool> inside{false};
  cs.enter(true);
  std::thread t([&] {
    ZrCriticalSectionLock guard(&cs);
    inside = true;
  });
  EXPECT_FALSE(inside.load());
  cs.leave();
  t.join();
  EXPECT_TRUE(inside.load());
}

TEST(ZrCriticalSectionTest, NullGuardDoesNothing) {
  { ZrCriticalSectionLock guard(nullptr); }
  SUCCEED();
}

TEST(ZrSemaphoreTest, ZeroWaitTestsWithoutWaiting) {
  ZrSemaphore empty(0);
  EXPECT_FALSE(empty.wait(0));

  ZrSemaphore one(1);
  EXPECT_TRUE(one.wait(0));
  EXPECT_FALSE(one.wait(0));

  one.release(2);
  EXPECT_TRUE(one.wait(0));
  EXPECT_TRUE(one.wait(0));
  EXPECT_FALSE(one.wait(0));
}

TEST(ZrSemaphoreTest, TimedWaitRunsOutWithoutRelease) {
  ZrTime::SetScale(1000);
  ZrSemaphore sem(0);
  EXPECT_FALSE(sem.wait(5000));
}

TEST(ZrSemaphoreTest, ReleaseBeforeOrDuringAWaitEndsIt) {
  ZrSemaphore sem(0);
  sem.release(1);
  EXPECT_TRUE(sem.wait(kLongWaitMs));

  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = sem.wait(kLongWaitMs); });
  sem.release(1);
  waiter.join();
  EXPECT_TRUE(taken.load());
}

TEST(ZrSemaphoreTest, EachReleaseWakesOneUnlimitedWait) {
  ZrSemaphore sem(0);
  std::atomic<int> woken{0};
  std::thread a([&] { sem.wait(); ++woken; });
  std::thread b([&] { sem.wait(); ++woken; });
  sem.release(1);
  sem.release(1);
  a.join();
  b.join();
  EXPECT_EQ(2, woken.load());
  EXPECT_FALSE(sem.wait(0));  // both counts were taken
}

TEST(ZrTimeTest, LongPlatformWaitsEndQuicklyAtRaisedScale) {
  ZrTime::SetScale(1000);
  ZrSemaphore sem(0);
  // 300 s of platform time is 0.3 s of real time at scale 1000; unscaled it
  // would be five minutes. The bound is far from both, whatever the load.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.wait(300000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  start = std::chrono::steady_clock::now();
  KASLEEP(300000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ZrTimeTest, ClockAdvancesScaled) {
  ZrTime::SetScale(1000);
  EXPECT_EQ(1000.0, ZrTime::Scale());
  int64_t before = ZrTime::NowMs();
  time_t beforeSecs = ZrTime::Now();
  KASLEEP(5000);  // 5 ms of real time
  EXPECT_GE(ZrTime::NowMs() - before, 5000);
  EXPECT_GE(ZrTime::Now() - beforeSecs, 4);  // whole seconds: allow the cut

  // A clock that all but stands still moves where it is moved, at once.
  ZrTime::SetScale(0.001);
  before = ZrTime::NowMs();
  ZrTime::Advance(3600 * 1000);
  const int64_t moved = ZrTime::NowMs() - before;
  EXPECT_GE(moved, 3600 * 1000);
  EXPECT_LT(moved, 3601 * 1000);
  EXPECT_EQ(0.001, ZrTime::Scale());
}

TEST(ZrTimeTest, ScaleRefusesNonPositiveValuesAndNeverRunsBack) {
  ZrTime::SetScale(1000);
  int64_t before = ZrTime::NowMs();
  ZrTime::SetScale(0);
  ZrTime::SetScale(-3);
  EXPECT_EQ(1000.0, ZrTime::Scale());
  ZrTime::SetScale(1);
  EXPECT_GE(ZrTime::NowMs(), before);
}

// A scale beyond what the clock's 64-bit milliseconds hold for a long run
// (the time of day would overflow and stop) is refused like a non-positive one.
TEST(ZrTimeTest, ScaleRefusesValuesTheClockCannotHold) {
  ZrTime::SetScale(1000);
  for (double bad : {1e20, ZrTime::kMaxScale * 2, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
    ZrTime::SetScale(bad);
  EXPECT_EQ(1000.0, ZrTime::Scale());
  ZrTime::SetScale(ZrTime::kMaxScale);
  EXPECT_EQ(ZrTime::kMaxScale, ZrTime::Scale());
  ZrTime::SetScale(1);
}

// ZR_TIME_SCALE is a whole number text from 0.01 to 100, as a scenario's
// timeScale.
TEST(ZrTimeTest, ScaleSettingTakesOnlyANumberInItsRange) {
  struct Case {
    const char* text;
    bool taken;
    double scale;
  };
  const Case cases[] = {{"1", true, 1},       {"0.01", true, 0.01},   {"100", true, 100},  {"2.5", true, 2.5},
                        {"1e2", true, 100},   {"1e20", false, 0},     {"100.5", false, 0}, {"0.001", false, 0},
                        {"0", false, 0},      {"-1", false, 0},       {"nan", false, 0},   {"inf", false, 0},
                        {"abc", false, 0},    {"", false, 0},         {"2x", false, 0},    {" 2", false, 0},
                        {"2 ", false, 0}};
  for (const Case& c : cases) {
    double scale = -7;
    EXPECT_EQ(c.taken, ZrTime::ParseScaleSetting(c.text, &scale)) << "\"" << c.text << "\"";
    EXPECT_EQ(c.taken ? c.scale : -7, scale) << "\"" << c.text << "\"";
  }
}

// The child half of the bad-setting test: a program of its own that reads
// the clock under a ZR_TIME_SCALE the clock does not take.
TEST(ZrTimeSettingChild, ReadsTheClock) {
  if (std::getenv("ZR_TIME_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of the bad-setting test";
  EXPECT_EQ(1.0, ZrTime::Scale());
  ZrTime::NowMs();
  ZrTime::Deadline(10).LeftMs();
}

// A program that uses the clock under a ZR_TIME_SCALE it does not take is
// told once, on stderr, that the clock runs at scale 1. (That it is told only
// once the clock is used, so that a program that checks the setting first
// can refuse it in its own words alone, the host's tests show: this program
// reads the clock while it loads.)
TEST(ZrTimeTest, ABadScaleSettingIsSaidOnceWhenTheClockIsFirstUsed) {
  TempDir dir;
  const std::string log = dir.file("child.log");
  const std::string cmd = "ZR_TIME_TEST_CHILD=1 ZR_TIME_SCALE=abc /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=ZrTimeSettingChild.* > " + log + " 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string said =
      "platform clock: ZR_TIME_SCALE must be a number from 0.01 to 100, but is \"abc\"; the clock runs at scale 1\n";
  const size_t first = text.find(said);
  EXPECT_NE(std::string::npos, first) << text;
  EXPECT_EQ(std::string::npos, text.find(said, first == std::string::npos ? 0 : first + 1)) << text;
  EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test")) << text;
}

TEST(ZrEventTest, ManualResetStaysSetUntilReset) {
  ZrEvent ev(true);
  EXPECT_FALSE(ev.wait(0));
  ev.set();
  EXPECT_TRUE(ev.wait(0));
  EXPECT_TRUE(ev.wait(0));
  ev.reset();
  EXPECT_FALSE(ev.wait(0));
}

TEST(ZrEventTest, AutoResetLetsOneWaitPass) {
  ZrEvent ev(false);
  ev.set();
  EXPECT_TRUE(ev.wait(0));
  EXPECT_FALSE(ev.wait(0));
}

TEST(ZrEventTest, SetWakesEveryWaiterOfAManualEvent) {
  ZrEvent ev(true);
  std::atomic<int> passed{0};
  std::thread a([&] { passed += ev.wait(kLongWaitMs) ? 1 : 0; });
  std::thread b([&] { passed += ev.wait(kLongWaitMs) ? 1 : 0; });
  ev.set();
  a.join();
  b.join();
  EXPECT_EQ(2, passed.load());
}

TEST(ZrEventTest, TimedWaitRunsOutWhenNotSet) {
  ZrTime::SetScale(1000);
  ZrEvent ev(false);
  EXPECT_FALSE(ev.wait(2000));
}

TEST(ZrMonitorTest, WaitGivesTheMonitorUpUntilBroadcast) {
  ZrMonitor monitor;
  bool ready = false;  // guarded by the monitor
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    ZrMonitorLock lock(&monitor);
    waiting = true;
    while (!ready) monitor.wait();
  });
  // The waiter holds the monitor except while waiting: entering it here means
  // wait() gave it up.
  while (!waiting) std::this_thread::yield();
  {
    ZrMonitorLock lock(&monitor);
    ready = true;
    monitor.broadcast();
  }
  waiter.join();
  EXPECT_TRUE(ready);
}

TEST(ZrMonitorTest, TimedWaitTellsBroadcastFromTimeOut) {
  ZrTime::SetScale(1000);
  ZrMonitor monitor;
  {
    ZrMonitorLock lock(&monitor);
    EXPECT_FALSE(monitor.wait(2000));
  }
  ZrTime::SetScale(1);
  std::atomic<bool> woken{false};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    ZrMonitorLock lock(&monitor);
    waiting = true;
    woken = monitor.wait(kLongWaitMs);
  });
  while (!waiting) std::this_thread::yield();
  {
    ZrMonitorLock lock(&monitor);  // taken only once the waiter is inside wait()
    monitor.broadcast();
  }
  waiter.join();
  EXPECT_TRUE(woken.load());
}

TEST(ZrMonitorTest, NullLockDoesNothing) {
  { ZrMonitorLock lock(nullptr); }
  SUCCEED();
}

TEST(ZrSafeFlagsTest, GuardsAddAndSubtractAndResetMovesTheAmount) {
  ZrSafeFlags flags(0);
  ZrSafeFlags other(10);
  {
    ZrSafeFlagsInc a(&flags, 3);
    EXPECT_EQ(3, static_cast<int>(flags));
    {
      ZrSafeFlagsInc b(&flags, 2);
      EXPECT_EQ(5, static_cast<int>(flags));
      b.reset(&other, 4);  // leaves `flags`, joins `other`
      EXPECT_EQ(3, static_cast<int>(flags));
      EXPECT_EQ(14, static_cast<int>(other));
      b.reset(nullptr, 9);  // leaves `other`, joins nothing
      EXPECT_EQ(10, static_cast<int>(other));
    }
    EXPECT_EQ(3, static_cast<int>(flags));
    EXPECT_EQ(10, static_cast<int>(other));
  }
  EXPECT_EQ(0, static_cast<int>(flags));

  ZrSafeFlagsInc none(nullptr, 5);  // a null counter is allowed
  none.reset(&flags, 1);
  EXPECT_EQ(1, static_cast<int>(flags));
  none.reset(nullptr, 0);
  EXPECT_EQ(0, static_cast<int>(flags));
}

TEST(ZrSafeFlagsTest, ChangesWakeAWaiterOnTheMonitor) {
  ZrSafeFlags busy(0);
  std::atomic<bool> sawZero{false};
  auto guard = std::make_unique<ZrSafeFlagsInc>(&busy, 1);
  std::thread waiter([&] {
    ZrMonitorLock lock(&busy);
    while (static_cast<int>(busy) != 0) busy.wait();
    sawZero = true;
  });
  guard.reset();  // subtracts and broadcasts
  waiter.join();
  EXPECT_TRUE(sawZero.load());
}

void* RecordArgument(void* arg) {
  *static_cast<int*>(arg) = 42;
  return nullptr;
}

TEST(ZrThreadTest, RunsTheRoutineWithItsArgumentAndJoinsOnce) {
  int value = 0;
  ZrThread t;
  EXPECT_EQ(-1, t.join());  // nothing started
  ASSERT_EQ(0, t.create(RecordArgument, &value));
  EXPECT_TRUE(t.started());
  EXPECT_EQ(-1, t.create(RecordArgument, &value));  // one routine per object at a time
  EXPECT_EQ(0, t.join());
  EXPECT_EQ(42, value);
  EXPECT_FALSE(t.started());
  EXPECT_EQ(-1, t.join());
}

TEST(ZrThreadTest, DestructorJoinsARunningThread) {
  std::atomic<int> value{0};
  {
    ZrThread t;
    ASSERT_EQ(0, t.create(
                     [](void* arg) -> void* {
                       static_cast<std::atomic<int>*>(arg)->store(7);
                       return nullptr;
                     },
                     &value));
  }
  EXPECT_EQ(7, value.load());
}

TEST(ZrThreadTest, DetachedThreadRunsOnItsOwn) {
  ZrSemaphore done(0);
  ZrThread t;
  ASSERT_EQ(0, t.create(
                   [](void* arg) -> void* {
                     static_cast<ZrSemaphore*>(arg)->release(1);
                     return nullptr;
                   },
                   &done));
  EXPECT_EQ(0, t.detach());
  EXPECT_FALSE(t.started());
  EXPECT_TRUE(done.wait(kLongWaitMs));
}

}  // namespace
