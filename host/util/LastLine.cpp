/*
 * One mutex guards the time of the last line, the clock and the count of Quiet objects. Due tests
 * and claims a line under one lock, so two threads asking at the same moment cannot both get true.
 */
#include "host/util/LastLine.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

double RealSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex g_mutex;
LastLine::Clock g_clock;  // empty: the real clock
// The start of the process counts as a line: the host is silent from then.
double g_saidAt = RealSeconds();
int g_quiet = 0;  // the Quiet objects alive

// The caller holds g_mutex, since UseClock may replace g_clock.
double NowLocked() { return g_clock ? g_clock() : RealSeconds(); }

}  // namespace

bool LastLine::Due() { return Due(-kLineSeconds, 0.0); }

bool LastLine::Due(double start, double quick) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_quiet > 0) return false;
  const double now = NowLocked();
  if (now - g_saidAt < kLineSeconds || now - start < quick) return false;
  g_saidAt = now;
  return true;
}

double LastLine::Now() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return NowLocked();
}

void LastLine::Said() {
  // Flushed before the lock is taken, so a slow pipe holds up no other thread's Due, and the time
  // noted is the one after the flush.
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_saidAt = NowLocked();
}

LastLine::Quiet::Quiet() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_quiet;
}

LastLine::Quiet::~Quiet() {
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_quiet;
}

void LastLine::UseClock(Clock clock) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock = std::move(clock);
  g_saidAt = NowLocked();
}
