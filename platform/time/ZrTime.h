// The platform clock. Every wait, sleep and time of day the system uses goes
// through here, so that tests can run time faster: the platform multiplies time
// by a scale read from ZR_TIME_SCALE (default 1) and settable in-process.
// With scale 1000 a 300-second wait ends after 0.3 seconds of real time, and
// the time of day advances 1000 seconds per real second.
//
// A sleep or timed wait ends when the platform clock reaches its end, also
// when the clock's setting changes while it runs (a new scale, or the clock
// moved by hand: ZrTimeAdvance.h): its real length is never fixed from the
// scale it started under.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace ZrTime {

// The largest scale the clock takes: platform milliseconds stay far inside 64
// bits for months of real time (a larger scale would overflow them within a
// run, and time would stop or run back).
constexpr double kMaxScale = 1e9;
// The range of ZR_TIME_SCALE, as a scenario's timeScale has it.
constexpr double kMinScaleSetting = 0.01;
constexpr double kMaxScaleSetting = 100;

// The current scale (> 0). Read from ZR_TIME_SCALE when the library is loaded;
// a value that ParseScaleSetting refuses leaves scale 1, said once on stderr
// when the clock is first read or set, so that a program that refuses the
// setting itself before it uses the clock says only that.
double Scale();
// Sets the scale for the rest of the process (tests). A value that is not
// above 0 and at most kMaxScale (NaN included) is ignored.
void SetScale(double scale);
// A ZR_TIME_SCALE text: a whole number from kMinScaleSetting to
// kMaxScaleSetting (no other characters); false for anything else.
bool ParseScaleSetting(const char* text, double* scale);

// The platform time of day in seconds (scaled since the library was loaded).
time_t Now();
// The same in milliseconds.
int64_t NowMs();

// The end of a timed wait, `ms` of platform time from when it is made. A wait
// on something other than the clock (a semaphore, an event, a lock) sleeps
// RealLeftMs() at a time through ZrClockWait.h, which wakes it to measure
// again whenever the clock's setting changes.
class Deadline {
 public:
  explicit Deadline(uint64_t ms);
  // Platform milliseconds left; 0 once the end is reached.
  int64_t LeftMs() const;
  // Real milliseconds until the end at the clock's current setting: at least
  // 1 while anything is left, 0 once the end is reached, and at most an hour
  // (a longer wait measures again then).
  int64_t RealLeftMs() const;

 private:
  double m_endMs;
};

}  // namespace ZrTime

// Sleeps `milliseconds` of platform time. A sleeper is woken by every change
// of the clock's setting and measures again, so it ends where the changed
// clock reaches its end; on an unchanged clock it sleeps once to its end.
void KASLEEP_InTeRnAl(unsigned long milliseconds, const char* source, int line);
#define KASLEEP(ms) KASLEEP_InTeRnAl((ms), __FILE__, __LINE__)
