// When the host last printed a line before its job, whichever step printed
// it. Every step before the job (the plan's looks, the set-aside, a
// generation, the removals) paces its progress lines on this one clock, so
// that steps of a few seconds each, one after another, are never silent
// together for long: a step's first line is due kLineSeconds after the
// host's last line, not after the step's own start. Each line before the
// job is noted (Said), also those no pacer lets through (a step's
// announcement, "Scenario   : ..."), so that a step never speaks right after
// another line.
//
// A step made of many small ones (the plan's check of each chunk folder it
// replaces, each a look through that folder) tells how far it got itself:
// while it holds a Quiet, the small ones say nothing of their own.
//
// One clock for the process, read under a lock, so that any thread may tell;
// the real steady clock unless a test steps its own.
#pragma once

#include <functional>

class LastLine {
 public:
  // Half the longest silence the host allows itself before its job (5 s):
  // a step looks whether a line is due only between two pieces of its work,
  // and on a loaded machine one piece (a slow entry, a flush) may take a
  // good part of a second or more, which the other half leaves room for.
  static constexpr double kLineSeconds = 2.5;

  typedef std::function<double()> Clock;  // seconds from any start

  // True when kLineSeconds passed since the host's last line; the caller
  // then prints one, which counts as said now.
  static bool Due();
  // As Due, for a step begun at `start` (Now): also false until the step
  // has taken `quick` seconds, as a quick step is not what kept the host
  // silent.
  static bool Due(double start, double quick);

  // Flushes stdout, so that the line just printed is seen as it is made
  // (also into a pipe), and notes it said now.
  static void Said();

  // Seconds on the clock Due reads, from any start.
  static double Now();

  // While one lives, Due is false: the step around tells how far it got.
  class Quiet {
   public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
  };

  // For a test: the clock read from now on (nullptr: the real one), with a
  // line taken as said at its present time.
  static void UseClock(Clock clock);
};
