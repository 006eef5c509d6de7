// The lines a removal before the job prints, so that removing what a run
// replaced or made (tens of thousands of chunk folders take minutes on a
// busy machine) is never done in silence: once it knows how much there is,
// a removal of many entries says so before it starts ("Removing   : what
// the stopped run made in W/mp-primary: 15000 entries"); then, whenever a
// line is due (LastLine.h: 5 s after the host's last line), how far it got
// ("...: 6000 of 15000 entries removed"), also while it is still listing
// them. A removal of few entries says nothing before it starts, and nothing
// at all when it is quick: under kQuickSeconds, even when a line is due (a
// removal right after a long job, the job's lines paced on a clock of their
// own, would else tell of one entry).
#pragma once

#include <cstdio>
#include <string>

#include "host/util/LastLine.h"
#include "host/util/Words.h"

class RemovalProgress {
 public:
  // A removal of fewer entries takes well under a second on any disk; one
  // quicker than a fifth of the interval between lines is not worth one.
  static constexpr size_t kAnnounceEntries = 1000;
  static constexpr double kQuickSeconds = LastLine::kLineSeconds / 5;

  // Begins a removal: what is removed and where, up to the counts
  // ("Removing   : what was set aside in W/.zr-ods-host-aside"). Each
  // removal names its own and is timed from then: one progress tells
  // several removals in a row, and a quick one after a long one is quick all
  // the same.
  void What(const std::string& head) {
    m_head = head;
    m_start = LastLine::Now();
  }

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
    if (Due())
      Say(": " + std::to_string(removed) + " of " + Count(static_cast<long long>(total), "entry", "entries") +
          " removed");
  }

 private:
  bool Due() const { return LastLine::Due(m_start, kQuickSeconds); }
  void Say(const std::string& tail) {
    std::printf("Removing   : %s%s\n", OneLine(m_head).c_str(), tail.c_str());
    LastLine::Said();
  }

  double m_start = 0;  // of the removal What began
  std::string m_head;
};
