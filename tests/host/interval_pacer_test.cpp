// When a long wait or a long generation says how it stands, on a clock the
// test gives: once the interval passed since the start or the last line,
// never sooner, whatever the times the caller looks at.
#include <gtest/gtest.h>

#include "host/run/ServiceStop.h"
#include "host/util/IntervalPacer.h"

namespace {

TEST(IntervalPacer, SaysALineOnceTheIntervalPassedSinceTheStartOrTheLastLine) {
  struct Step {
    double now;
    bool due;
  };
  // The stop's pacing, looked at in 200 ms slices and after a stall.
  const Step steps[] = {
      {0.0, false},   // the start says nothing
      {0.2, false},
      {29.8, false},
      {30.0, true},   // the interval since the start
      {30.2, false},
      {59.9, false},
      {60.1, true},   // the interval since the last line, late as it came
      {90.0, false},  // not 30 s after the last line
      {125.0, true},  // a stall: one line, not one per interval missed
      {154.9, false},
      {155.0, true},
  };
  IntervalPacer pacer(kStopLineSeconds);
  for (const Step& s : steps) EXPECT_EQ(s.due, pacer.Due(s.now)) << "at " << s.now;
  EXPECT_EQ(185.0, pacer.NextAt()) << "a caller sleeping until the next line wakes 30 s after the last";
}

}  // namespace
