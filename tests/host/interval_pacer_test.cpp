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
      {9.8, false},
      {10.0, true},   // the interval since the start
      {10.2, false},
      {19.9, false},
      {20.1, true},   // the interval since the last line, late as it came
      {30.0, false},  // not 10 s after the last line
      {45.0, true},   // a stall: one line, not one per interval missed
      {54.9, false},
      {55.0, true},
  };
  IntervalPacer pacer(kStopLineSeconds);
  for (const Step& s : steps) EXPECT_EQ(s.due, pacer.Due(s.now)) << "at " << s.now;
  EXPECT_EQ(65.0, pacer.NextAt()) << "a caller sleeping until the next line wakes 10 s after the last";
}

}  // namespace
