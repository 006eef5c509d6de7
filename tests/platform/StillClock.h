// Stops the platform clock for the object's life: it then moves only where
// the test moves it (ZrTime::Advance), so that a timer fires exactly at the
// test's steps, never between two of them on a slow machine. The clock's
// scale before is restored at the end, so that what the fixture tears down
// runs on its own clock again. A sleep or timed wait a thread begins while
// the clock stands still ends where the test moves the clock past its end, or
// at the restored scale once the object goes.
#pragma once

#include "platform/time/ZrTime.h"
#include "platform/time/ZrTimeAdvance.h"

class StillClock {
 public:
  // A platform second lasts about 17 real minutes.
  static constexpr double kStill = 0.001;

  StillClock() : m_scale(ZrTime::Scale()) { ZrTime::SetScale(kStill); }
  ~StillClock() { ZrTime::SetScale(m_scale); }
  StillClock(const StillClock&) = delete;
  StillClock& operator=(const StillClock&) = delete;

 private:
  double m_scale;
};
