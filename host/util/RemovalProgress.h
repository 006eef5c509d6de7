// The lines a removal before the job prints, so that removing what a run
// replaced or made (tens of thousands of chunk folders take minutes on a
// busy machine) is never done in silence: once it knows how much there is,
// a removal of many entries says so before it starts ("Removing   : what
// the stopped run made in W/mp-primary: 15000 entries"); then, every
// kLineSeconds of real time from its start, how far it got ("...: 6000 of
// 15000 entries removed"), also while it is still listing them. A removal
// of few entries says nothing before it starts, and nothing at all when
// it is quick.
//
// The clock is the caller's choice (a test steps it), seconds from any
// start; by default the real clock.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "host/util/IntervalPacer.h"
#include "host/util/Words.h"

class RemovalProgress {
 public:
  static constexpr double kLineSeconds = 5.0;
  // A removal of fewer entries takes well under a second on any disk.
  static constexpr size_t kAnnounceEntries = 1000;

  typedef std::function<double()> Clock;

  explicit RemovalProgress(Clock clock = RealClock()) : m_clock(std::move(clock)), m_start(m_clock()) {}

  // What is removed and where, up to the counts ("Removing   : what was set
  // aside in W/.zr-ods-host-aside"); each removal names its own.
  void What(const std::string& head) { m_head = head; }

  // `listed` entries are found to remove so far.
  void Listed(size_t listed) {
    if (Due()) Say(": listing, " + Count(static_cast<long long>(listed), "entry", "entries") + " so far");
  }

  // All `total` entries are listed; said when they are many.
  void Starts(size_t total) {
    if (total >= kAnnounceEntries) Say(": " + Count(static_cast<long long>(total), "entry", "entries"));
  }

  // `removed` entries of `total` are removed.
  void Removed(size_t removed, size_t total) {
    if (Due()) Say(": " + std::to_string(removed) + " of " + Count(static_cast<long long>(total), "entry", "entries") +
                   " removed");
  }

 private:
  static Clock RealClock() {
    return [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  bool Due() { return m_pacer.Due(m_clock() - m_start); }
  void Say(const std::string& tail) {
    std::printf("Removing   : %s%s\n", OneLine(m_head).c_str(), tail.c_str());
    std::fflush(stdout);
  }

  Clock m_clock;
  double m_start;
  std::string m_head;
  IntervalPacer m_pacer{kLineSeconds};
};
