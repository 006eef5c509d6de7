#include "platform/time/ZrTime.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

struct Clock {
  std::mutex mu;
  double scale = 1.0;
  // Platform time is anchored at the moment the scale last changed, so that a
  // change never makes the clock jump backwards.
  std::chrono::steady_clock::time_point realAnchor;
  double platformAnchorMs = 0;  // wall-clock ms at the anchor, as platform time

  Clock() {
    const char* env = std::getenv("ZR_TIME_SCALE");
    if (env != nullptr) {
      double v = std::atof(env);
      if (v > 0) scale = v;
    }
    realAnchor = std::chrono::steady_clock::now();
    platformAnchorMs = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  }

  double NowMsLocked() const {
    double real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - realAnchor).count();
    return platformAnchorMs + real * scale;
  }
};

Clock& TheClock() {
  static Clock* clock = new Clock();  // never destroyed: used by threads at exit
  return *clock;
}

}  // namespace

namespace ZrTime {

double Scale() {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> l(c.mu);
  return c.scale;
}

void SetScale(double scale) {
  if (!(scale > 0)) return;
  Clock& c = TheClock();
  std::lock_guard<std::mutex> l(c.mu);
  c.platformAnchorMs = c.NowMsLocked();
  c.realAnchor = std::chrono::steady_clock::now();
  c.scale = scale;
}

int64_t NowMs() {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> l(c.mu);
  return static_cast<int64_t>(c.NowMsLocked());
}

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
