/*
 * Measures operations on the platform clock and turns the totals into averages, speeds and log
 * lines. A counter's Stop first closes the stop watch sample and then calls SampleEnded, so the
 * text built by Describe already includes that sample. Logging is driven by ended samples alone:
 * no timer runs, and an idle counter logs nothing.
 */
#include "platform/counters/ZrCounters.h"

#include <cstdio>
#include <mutex>

#include "platform/log/EvDebug.h"
#include "platform/time/ZrTime.h"

namespace {

EvDebug& CounterLog() {
  static EvDebug* log = nullptr;  // never destroyed: counters may end at exit
  static std::once_flag once;
  std::call_once(once, [] {
    log = new EvDebug();
    log->initialize(0, 0, false, "counters");
  });
  return *log;
}

}  // namespace

namespace {
// Shared by all stop watches in the process, hence atomic.
std::atomic<uint64_t> g_abandonedSamples{0};
}  // namespace

CStopWatch::CStopWatch() : m_ullTotalMs(0), m_ullSamples(0), m_llStartMs(0), m_bRunning(false) {}

uint64_t CStopWatch::AbandonedSamples() { return g_abandonedSamples.load(); }
void CStopWatch::ResetAbandonedSamples() { g_abandonedSamples = 0; }

void CStopWatch::Cancel() { m_bRunning = false; }

void CStopWatch::Start() {
  // Starting a running watch drops the earlier start time; that sample reaches neither the total
  // nor the count.
  if (m_bRunning) ++g_abandonedSamples;
  m_llStartMs = ZrTime::NowMs();
  m_bRunning = true;
}

uint64_t CStopWatch::Stop() {
  if (!m_bRunning) return 0;
  m_bRunning = false;
  int64_t elapsed = ZrTime::NowMs() - m_llStartMs;
  // A clock that stepped back would give a negative difference, which as unsigned would be huge.
  // It becomes 0 ms and still counts as a sample.
  uint64_t ms = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  m_ullTotalMs += ms;
  ++m_ullSamples;
  return ms;
}

void CStopWatch::Reset() {
  m_ullTotalMs = 0;
  m_ullSamples = 0;
  m_bRunning = false;
}

double CStopWatch::Time() const {
  // Loaded once, so the zero check and the division use the same value even while the owner thread
  // stops a sample.
  uint64_t samples = m_ullSamples.load();
  if (samples == 0) return 0.0;
  return static_cast<double>(m_ullTotalMs.load()) / static_cast<double>(samples);
}

CCounterBase::CCounterBase() : m_llJobId(0), m_uIntervalSec(0), m_llLastLogMs(0) {}
CCounterBase::~CCounterBase() = default;

void CCounterBase::Init(const char* name, int64_t jobId) {
  m_strName = name != nullptr ? name : "";
  m_llJobId = jobId;
}

void CCounterBase::EnableLogging(LogTarget /*target*/, uint32_t intervalSeconds) {
  m_uIntervalSec = intervalSeconds;
  // The interval runs from here, so the first line appears one full interval later at the
  // earliest.
  m_llLastLogMs = ZrTime::NowMs();
}

void CCounterBase::SampleEnded() {
  if (m_uIntervalSec == 0) return;
  int64_t now = ZrTime::NowMs();
  // Widened before multiplying so that long intervals do not wrap at 32 bits. With 5 seconds and a
  // last log at 10000, a sample ending at 14999 is silent and one at 15000 logs.
  if (now - m_llLastLogMs < static_cast<int64_t>(m_uIntervalSec) * 1000) return;
  m_llLastLogMs = now;
  CounterLog().DebugLvl(m_strName.c_str(), 2, m_llJobId, "%s", Describe().c_str());
}

void CAverageCounter::Stop() {
  m_watch.Stop();
  SampleEnded();
}

std::string CAverageCounter::Describe() const {
  char text[128];
  std::snprintf(text, sizeof text, "Samples [%u] Average [%.3f ms]", Samples(), Time());
  return text;
}

void CMediaSpeedCounter::Stop() {
  m_watch.Stop();
  SampleEnded();
}

std::string CMediaSpeedCounter::Describe() const {
  char text[160];
  double seconds = static_cast<double>(m_watch.TotalMs()) / 1000.0;
  // 10485760 bytes in 2000 ms give 5.00 MB/s; the check avoids dividing by zero when no time was
  // measured.
  double mbPerSec = seconds > 0 ? static_cast<double>(Size()) / (1024.0 * 1024.0) / seconds : 0.0;
  std::snprintf(text, sizeof text, "Bytes [%llu] Samples [%llu] Average [%.3f ms] Speed [%.2f MB/s]",
                static_cast<unsigned long long>(Size()), static_cast<unsigned long long>(m_watch.Samples()), Time(),
                mbPerSec);
  return text;
}
