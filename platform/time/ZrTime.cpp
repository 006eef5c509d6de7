#include "platform/time/ZrTime.h"

#include "platform/time/ZrClockWait.h"
#include "platform/time/ZrTimeAdvance.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

namespace {

// One setting of the clock: platform time is anchored at the moment the
// scale last changed, so that a change never makes the clock jump backwards.
struct Setting {
  double scale;
  std::chrono::steady_clock::time_point realAnchor;
  double platformAnchorMs;  // wall-clock ms at the anchor, as platform time

  double NowMs() const {
    double real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realAnchor).count();
    return platformAnchorMs + real * scale;
  }
};

// Every stream reads the clock several times per tag it copies, so a read
// takes no lock: it loads the current setting, which is never changed or
// freed once published. A new scale (tests only, a handful per process)
// publishes a new setting; the old ones stay for readers still holding them.
struct Clock {
  std::mutex mu;  // serialises SetScale and Advance
  std::deque<Setting> settings;
  std::atomic<const Setting*> current{nullptr};
  // A ZR_TIME_SCALE the clock did not take is said on stderr when the clock
  // is first used, not when the library loads: a program that checks the
  // setting itself (zr-ods-host) refuses it before it uses the clock, in
  // its own words alone, and the clock it would have told of never runs.
  std::string unsaid;
  std::atomic<bool> toSay{false};

  Clock() {
    double scale = 1.0;
    const char* env = std::getenv("ZR_TIME_SCALE");
    if (env != nullptr && !ZrTime::ParseScaleSetting(env, &scale)) {
      scale = 1.0;
      // No log is set up while the library loads.
      std::string shown;
      for (const char* p = env; *p != '\0' && shown.size() < 64; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        char hex[8];
        std::snprintf(hex, sizeof(hex), "\\x%02x", c);
        shown += c < 0x20 || c == 0x7f ? std::string(hex) : std::string(1, *p);
      }
      char range[64];
      std::snprintf(range, sizeof(range), "%g to %g", ZrTime::kMinScaleSetting, ZrTime::kMaxScaleSetting);
      unsaid = std::string("platform clock: ZR_TIME_SCALE must be a number from ") + range + ", but is \"" + shown +
               "\"; the clock runs at scale 1\n";
      toSay.store(true, std::memory_order_release);
    }
    const double wallMs = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
    settings.push_back(Setting{scale, std::chrono::steady_clock::now(), wallMs});
    current.store(&settings.back(), std::memory_order_release);
  }

  const Setting& Now() const { return *current.load(std::memory_order_acquire); }

  // Says once what the clock did not take, if anything.
  void SayUnsaid() {
    if (toSay.load(std::memory_order_relaxed) && toSay.exchange(false, std::memory_order_acquire))
      std::fputs(unsaid.c_str(), stderr);
  }

  // Publishes a setting made from the current one; `mu` is held.
  void Publish(const Setting& s) {
    settings.push_back(s);
    current.store(&settings.back(), std::memory_order_release);
  }
};

Clock* MakeClock();

Clock& TheClock() {
  static Clock* clock = MakeClock();  // never destroyed: used by threads at exit
  return *clock;
}

// The clock as its users have it: the first use says what it did not take.
Clock& UsedClock() {
  Clock& c = TheClock();
  c.SayUnsaid();
  return c;
}

// A child made by fork() has only the thread that forked: a change of the
// setting that another thread was making at the fork would hold `mu` in the
// child for ever, and the child's own change would wait for it. The lock is
// held across the fork, so the settings are whole in the child, and the
// forking thread gives it up on both sides.
void LockForFork() { TheClock().mu.lock(); }
void UnlockAfterFork() { TheClock().mu.unlock(); }

Clock* MakeClock() {
  Clock* c = new Clock();
  pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
  return c;
}

// Made when the library is loaded, before any of its code runs on a thread: a
// fork while another thread was still making it would leave the child waiting
// for that making to end, for ever.
[[maybe_unused]] const Clock& g_clockAtLoad = TheClock();

// The longest single real wait (a wait is woken by every change of the
// setting anyway); it keeps a wait's end far from where a time point overflows.
const int64_t kLongestRealWaitMs = 3600 * 1000;

}  // namespace

namespace ZrTime {

double Scale() { return UsedClock().Now().scale; }

void SetScale(double scale) {
  if (!(scale > 0 && scale <= kMaxScale)) return;
  Clock& c = UsedClock();
  {
    std::lock_guard<std::mutex> l(c.mu);
    const Setting& old = c.Now();
    c.Publish(Setting{scale, std::chrono::steady_clock::now(), old.NowMs()});
  }
  ZrTime::WakeWaiters();
}

bool ParseScaleSetting(const char* text, double* scale) {
  if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= kMinScaleSetting && v <= kMaxScaleSetting)) return false;
  *scale = v;
  return true;
}

void Advance(uint64_t ms) {
  Clock& c = UsedClock();
  {
    std::lock_guard<std::mutex> l(c.mu);
    const Setting& old = c.Now();
    c.Publish(Setting{old.scale, std::chrono::steady_clock::now(), old.NowMs() + static_cast<double>(ms)});
  }
  ZrTime::WakeWaiters();
}

int64_t NowMs() { return static_cast<int64_t>(UsedClock().Now().NowMs()); }

time_t Now() { return static_cast<time_t>(NowMs() / 1000); }

Deadline::Deadline(uint64_t ms) : m_endMs(UsedClock().Now().NowMs() + static_cast<double>(ms)) {}

int64_t Deadline::LeftMs() const {
  const double left = m_endMs - UsedClock().Now().NowMs();
  return left > 0 ? static_cast<int64_t>(std::ceil(left)) : 0;
}

int64_t Deadline::RealLeftMs() const {
  const Setting& s = UsedClock().Now();
  const double left = m_endMs - s.NowMs();
  if (!(left > 0)) return 0;
  const double real = std::ceil(left / s.scale);
  if (!(real < static_cast<double>(kLongestRealWaitMs))) return kLongestRealWaitMs;
  return std::max<int64_t>(1, static_cast<int64_t>(real));
}

}  // namespace ZrTime

void KASLEEP_InTeRnAl(unsigned long milliseconds, const char*, int) {
  if (milliseconds == 0) return;
  // A wait for nothing but the clock: nothing else notifies `cv`.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  ZrTime::WaitUntil(cv, l, ZrTime::Deadline(milliseconds), [] { return false; });
}
