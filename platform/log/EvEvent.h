// Events: an EvEvent is also a log. Arguments accumulate in call order through
// the two stream operators and are raised with a code by CriticalEvent or
// MajorEvent, which clears them. Every raised event is recorded in a
// process-wide call log (EvEventRecorder) for tests, and written as one line
// with the tag "[EVENT]" to the event's log. Arguments are not locked: one
// thread at a time fills and raises an event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"

typedef void (*EvEventCallback)(void*);

// One event argument: kind 10 a 64-bit integer stored little-endian, kind 11 a text.
struct EvEventArgument {
  int kind;
  uint64_t number;
  std::string text;
};

struct EvEventRecord {
  std::string severity;  // "critical" or "major"
  uint32_t code;
  int64_t jobId;
  uint32_t flags;
  std::vector<EvEventArgument> args;
};

class EvEvent : public EvDebug {
 public:
  EvEvent();
  explicit EvEvent(EvDebugFileInstance* instance);

  // Initialises the event side and the log. Returns 0 on failure (also when a
  // failure was injected with EvEventRecorder::FailInitialize).
  int initialize(int kind, uint64_t logId, int64_t jobId, EvEventCallback callback, const char* name);

  void addArgument(const void* value, int kind);
  EvEvent& operator<<(uint64_t value);
  EvEvent& operator<<(const char* text);
  const std::vector<EvEventArgument>& arguments() const { return m_args; }

  // Raise the accumulated arguments with a code; return 0 on success. The
  // first raise connects the event to the event server.
  int CriticalEvent(uint32_t code, int64_t jobId, uint32_t flags);
  int MajorEvent(uint32_t code, int64_t jobId, uint32_t flags);

  // Ends the link to the event server and drops arguments not yet raised; a
  // later raise connects again. Safe to repeat.
  void disconnect();
  bool connected() const { return m_connected; }

 private:
  int Raise(const char* severity, uint32_t code, int64_t jobId, uint32_t flags);
  std::vector<EvEventArgument> m_args;
  bool m_connected = false;
};

// The process-wide log of raised events, and the failure switch of initialize.
class EvEventRecorder {
 public:
  static std::vector<EvEventRecord> Events();
  static void Clear();
  static void FailInitialize(bool fail);
  static bool InitializeFails();
  // The next initialize waits until the file `path` exists, after saying so
  // on the standard error ("zr-platform: initialize is held until PATH
  // exists"); empty: none. A host process makes one initialize, the
  // service's start: its tests hold a run there by naming the file in the
  // environment (ZR_HOLD_SERVICE_START), which the first initialize reads.
  static void HoldInitializeUntil(const std::string& path);
  // How many initializations were held so far.
  static int InitializeHolds();
  static void Record(const EvEventRecord& record);
};
