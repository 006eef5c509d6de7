#include "platform/time/ZrTime.h"
#include "platform/time/ZrTimeAdvance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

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

  // Sleepers wait here: each new setting counts as a change and wakes them to
  // measure what is left on the changed clock.
  std::mutex sleepMu;
  std::condition_variable changed;
  uint64_t changes = 0;  // guarded by sleepMu

  Clock() {
    double scale = 1.0;
    const char* env = std::getenv("ZR_TIME_SCALE");
    if (env != nullptr) {
      double v = std::atof(env);
      if (v > 0) scale = v;
    }
    const double wallMs = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
    settings.push_back(Setting{scale, std::chrono::steady_clock::now(), wallMs});
    current.store(&settings.back(), std::memory_order_release);
  }

  const Setting& Now() const { return *current.load(std::memory_order_acquire); }

  // Publishes a setting made from the current one; `mu` is held.
  void Publish(const Setting& s) {
    settings.push_back(s);
    current.store(&settings.back(), std::memory_order_release);
  }

  // Wakes every sleeper after a new setting.
  void WakeSleepers() {
    {
      std::lock_guard<std::mutex> l(sleepMu);
      ++changes;
    }
    changed.notify_all();
  }
};

Clock& TheClock() {
  static Clock* clock = new Clock();  // never destroyed: used by threads at exit
  return *clock;
}

// The longest real slice of a wait on something other than the clock: a change
// of the clock's setting reaches such a wait within it.
const int64_t kSliceRealMs = 20;
// The longest single real wait of a sleep (it is woken by every change of the
// setting anyway); it keeps a wait's end far from where a time point overflows.
const int64_t kLongestSleepRealMs = 3600 * 1000;

// Real ms that `leftMs` of platform time lasts at `scale`, at least 1 while
// anything is left and at most `capMs`; 0 once nothing is left.
int64_t RealLeftMs(double leftMs, double scale, int64_t capMs) {
  if (!(leftMs > 0)) return 0;
  const double real = std::ceil(leftMs / scale);
  if (!(real < static_cast<double>(capMs))) return capMs;
  return std::max<int64_t>(1, static_cast<int64_t>(real));
}

}  // namespace

namespace ZrTime {

double Scale() { return TheClock().Now().scale; }

void SetScale(double scale) {
  if (!(scale > 0)) return;
  Clock& c = TheClock();
  {
    std::lock_guard<std::mutex> l(c.mu);
    const Setting& old = c.Now();
    c.Publish(Setting{scale, std::chrono::steady_clock::now(), old.NowMs()});
  }
  c.WakeSleepers();
}

void Advance(uint64_t ms) {
  Clock& c = TheClock();
  {
    std::lock_guard<std::mutex> l(c.mu);
    const Setting& old = c.Now();
    c.Publish(Setting{old.scale, std::chrono::steady_clock::now(), old.NowMs() + static_cast<double>(ms)});
  }
  c.WakeSleepers();
}

int64_t NowMs() { return static_cast<int64_t>(TheClock().Now().NowMs()); }

time_t Now() { return static_cast<time_t>(NowMs() / 1000); }

int64_t RealMs(uint64_t ms) {
  double real = static_cast<double>(ms) / Scale();
  if (real > 9.0e15) return INT64_MAX / 2;
  return static_cast<int64_t>(std::ceil(real));
}

Deadline::Deadline(uint64_t ms) : m_endMs(TheClock().Now().NowMs() + static_cast<double>(ms)) {}

int64_t Deadline::LeftMs() const {
  const double left = m_endMs - TheClock().Now().NowMs();
  return left > 0 ? static_cast<int64_t>(std::ceil(left)) : 0;
}

std::chrono::milliseconds Deadline::NextSlice() const {
  const Setting& s = TheClock().Now();
  return std::chrono::milliseconds(RealLeftMs(m_endMs - s.NowMs(), s.scale, kSliceRealMs));
}

}  // namespace ZrTime

void KASLEEP_InTeRnAl(unsigned long milliseconds, const char*, int) {
  if (milliseconds == 0) return;
  Clock& c = TheClock();
  const double endMs = c.Now().NowMs() + static_cast<double>(milliseconds);
  std::unique_lock<std::mutex> l(c.sleepMu);
  for (;;) {
    // Read under sleepMu: a setting published after this read wakes the wait.
    const uint64_t seen = c.changes;
    const Setting& s = c.Now();
    const int64_t real = RealLeftMs(endMs - s.NowMs(), s.scale, kLongestSleepRealMs);
    if (real == 0) return;
    c.changed.wait_for(l, std::chrono::milliseconds(real), [&] { return c.changes != seen; });
  }
}
