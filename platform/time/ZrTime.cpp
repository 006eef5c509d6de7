#include "platform/time/ZrTime.h"
#include "platform/time/ZrTimeAdvance.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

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
  std::mutex mu;  // serialises SetScale
  std::deque<Setting> settings;
  std::atomic<const Setting*> current{nullptr};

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
};

Clock& TheClock() {
  static Clock* clock = new Clock();  // never destroyed: used by threads at exit
  return *clock;
}

}  // namespace

namespace ZrTime {

double Scale() { return TheClock().Now().scale; }

void SetScale(double scale) {
  if (!(scale > 0)) return;
  Clock& c = TheClock();
  std::lock_guard<std::mutex> l(c.mu);
  const Setting& old = c.Now();
  const double anchorMs = old.NowMs();
  c.settings.push_back(Setting{scale, std::chrono::steady_clock::now(), anchorMs});
  c.current.store(&c.settings.back(), std::memory_order_release);
}

void Advance(uint64_t ms) {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> l(c.mu);
  const Setting& old = c.Now();
  const double anchorMs = old.NowMs() + static_cast<double>(ms);
  c.settings.push_back(Setting{old.scale, std::chrono::steady_clock::now(), anchorMs});
  c.current.store(&c.settings.back(), std::memory_order_release);
}

int64_t NowMs() { return static_cast<int64_t>(TheClock().Now().NowMs()); }

time_t Now() { return static_cast<time_t>(NowMs() / 1000); }

int64_t RealMs(uint64_t ms) {
  double real = static_cast<double>(ms) / Scale();
  if (real > 9.0e15) return INT64_MAX / 2;
  return static_cast<int64_t>(std::ceil(real));
}

}  // namespace ZrTime

void KASLEEP_InTeRnAl(unsigned long milliseconds, const char*, int) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ZrTime::RealMs(milliseconds)));
}
