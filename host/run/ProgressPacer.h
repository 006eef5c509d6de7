// Decides which of the progress lines a running job yields are printed, so
// that a long job prints a readable trail rather than a line per look: the
// first line at once; a line that says the job moved on, at most one a
// second; a line every 5 s whether the job moved or not; and the last line,
// when the job ended, unless the line printed before it already said as
// much. Only a line's moving part counts: what comes before "  rate" or
// "  (" (ProgressLine in Progress.h), so a new time or rate alone is no move.
//
// Times are seconds on any steady clock the caller reads; the pacer reads
// none itself.
#pragma once

#include <string>

class ProgressPacer {
 public:
  static constexpr double kMinGapSeconds = 1.0;  // between two lines that tell a move
  static constexpr double kMaxGapSeconds = 5.0;  // between two lines at most, moved or not

  // True when the line yielded at `now` is to be printed; it is then the
  // last printed.
  bool Due(const std::string& line, double now) {
    const double gap = now - m_printedAt;
    const bool moved = m_printed.empty() || Moving(line) != Moving(m_printed);
    if (!m_printed.empty() && !(moved && gap >= kMinGapSeconds) && gap < kMaxGapSeconds) return false;
    m_printed = line;
    m_printedAt = now;
    return true;
  }

  // True when `line`, where the job ended, says more than the last printed.
  bool DueAtEnd(const std::string& line) const { return m_printed.empty() || Moving(line) != Moving(m_printed); }

 private:
  static std::string Moving(const std::string& line) {
    size_t end = line.find("  rate");
    if (end == std::string::npos) end = line.find("  (");
    return line.substr(0, end);
  }

  std::string m_printed;  // empty: none yet
  double m_printedAt = 0.0;
};
