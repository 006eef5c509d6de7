// Decides when a long wait or a long piece of work says how it stands, so
// that the host is never silent for long and never chatty: a line once
// `interval` seconds passed since the start or since the last line it let
// through. A short wait says nothing.
//
// Times are seconds on any steady clock the caller reads, from the moment
// the wait or the work started; the pacer reads none itself.
#pragma once

class IntervalPacer {
 public:
  explicit IntervalPacer(double interval) : m_interval(interval) {}

  // True when a line is due at `now`; it then counts as said at `now`.
  bool Due(double now) {
    if (now < NextAt()) return false;
    m_saidAt = now;
    return true;
  }

  // When the next line is due, for a caller that sleeps until then.
  double NextAt() const { return m_saidAt + m_interval; }

 private:
  double m_interval;
  double m_saidAt = 0.0;  // the start, or the last line let through
};
