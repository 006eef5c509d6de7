// Which progress lines the host prints, on a clock the test gives: a move at
// most once a second, a line at least every 5 s, and at the end the line that
// says where the job ended unless the last printed said as much.
#include <string>

#include <gtest/gtest.h>

#include "host/run/ProgressPacer.h"

namespace {

std::string Line(int read, double seconds) {
  return "Progress   : chunks read " + std::to_string(read) + "/10  bytes " + std::to_string(read * 4) +
         " KiB  rate " + std::to_string(static_cast<int>(seconds * 7)) + " KiB/s  (" + std::to_string(seconds) + " s)";
}

TEST(ProgressPacer, PrintsAMoveAtMostOnceASecondAndALineAtLeastEveryFive) {
  struct Step {
    double now;
    int read;
    bool printed;
  };
  const Step steps[] = {
      {0.0, 0, true},    // the first line
      {0.2, 1, false},   // moved, within a second of the last printed
      {0.8, 2, false},
      {1.0, 2, true},    // moved since the last printed, a second later
      {1.2, 2, false},   // only the time and rate differ
      {5.9, 2, false},   // no move, under 5 s
      {6.0, 2, true},    // no move, 5 s
      {6.5, 3, false},
      {7.0, 3, true},
  };
  ProgressPacer pacer;
  for (const Step& s : steps) EXPECT_EQ(s.printed, pacer.Due(Line(s.read, s.now), s.now)) << "at " << s.now;
  EXPECT_FALSE(pacer.DueAtEnd(Line(3, 7.1))) << "the last printed already says where the job ended";
  EXPECT_TRUE(pacer.DueAtEnd(Line(4, 7.1))) << "a move after the last printed line";
  EXPECT_TRUE(ProgressPacer().DueAtEnd(Line(0, 0.1))) << "a job that ended before the first look";
}

}  // namespace
