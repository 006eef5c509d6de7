// Timing counters of the platform.
//
// CStopWatch accumulates platform-clock milliseconds (ZrTime::NowMs) over
// Start/Stop pairs and counts the pairs; Time() is the mean of a pair in
// milliseconds (0.0 before the first Stop). CAverageCounter times an operation
// with one stop watch; CMediaSpeedCounter also adds up bytes moved. Counters
// are named with Init and may log their state through the "counters" log
// every so many seconds of platform time (CCounterBase::EnableLogging).
// One thread runs a counter (Start/Stop/Add); any thread may read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class CStopWatch {
 public:
  CStopWatch();
  void Start();
  // Ends the current sample; returns its milliseconds (0 without a Start).
  uint64_t Stop();
  // Ends the current sample without counting it (an operation that moved
  // nothing or failed).
  void Cancel();
  // Starts made while the watch was still running, process-wide: a sample
  // that was neither stopped nor cancelled (tests).
  static uint64_t AbandonedSamples();
  static void ResetAbandonedSamples();
  void Reset();
  // Accumulated milliseconds divided by the samples; 0.0 without samples.
  double Time() const;
  // The same in seconds.
  double TimeSeconds() const { return Time() / 1000.0; }
  uint64_t Samples() const { return m_ullSamples.load(); }
  uint64_t TotalMs() const { return m_ullTotalMs.load(); }

 private:
  std::atomic<uint64_t> m_ullTotalMs;
  std::atomic<uint64_t> m_ullSamples;
  int64_t m_llStartMs;
  bool m_bRunning;
};

class CCounterBase {
 public:
  enum LogTarget { DefaultLog = 0 };

  CCounterBase();
  virtual ~CCounterBase();
  CCounterBase(const CCounterBase&) = delete;
  CCounterBase& operator=(const CCounterBase&) = delete;

  void Init(const char* name, int64_t jobId);
  const std::string& Name() const { return m_strName; }
  int64_t JobId() const { return m_llJobId; }
  // After a sample ends, log the counter at most once per `intervalSeconds`
  // of platform time; 0 turns logging off.
  void EnableLogging(LogTarget target, uint32_t intervalSeconds);

 protected:
  // Called by subclasses when a sample ends.
  void SampleEnded();
  virtual std::string Describe() const = 0;

 private:
  std::string m_strName;
  int64_t m_llJobId;
  uint32_t m_uIntervalSec;
  int64_t m_llLastLogMs;
};

class CAverageCounter : public CCounterBase {
 public:
  void Start() { m_watch.Start(); }
  void Stop();
  double Time() const { return m_watch.Time(); }
  uint32_t Samples() const { return static_cast<uint32_t>(m_watch.Samples()); }

 protected:
  std::string Describe() const override;

 private:
  CStopWatch m_watch;
};

class CMediaSpeedCounter : public CCounterBase {
 public:
  CMediaSpeedCounter() : m_ullBytes(0) {}
  void Start() { m_watch.Start(); }
  void Stop();
  // Ends the current read without counting it.
  void Cancel() { m_watch.Cancel(); }
  void Add(uint64_t bytes) { m_ullBytes += bytes; }
  double Time() const { return m_watch.Time(); }
  uint64_t Size() const { return m_ullBytes.load(); }

 protected:
  std::string Describe() const override;

 private:
  CStopWatch m_watch;
  std::atomic<uint64_t> m_ullBytes;
};
