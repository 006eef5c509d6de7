/*
 * Builds events from typed arguments, writes each raised one as a log line and keeps a copy in a
 * process-wide list. The stream operators feed addArgument; Raise moves the collected arguments
 * into a record, sends its text through the inherited Emit and stores it with
 * EvEventRecorder::Record. The same Recorder object holds the switches that make initialize wait
 * or fail. Its mutex guards the event list, while the failure switch and the initialize counter
 * are atomics.
 */
#include "platform/log/EvEvent.h"

#include <endian.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sys/ZrCallHolds.h"

namespace {

struct Recorder {
  std::mutex mu;
  std::vector<EvEventRecord> events;
  std::atomic<bool> failInitialize{false};
  // Initializations so far; a hold is set on the next one.
  std::atomic<int> initializes{0};
  ZrCallHolds holds;
  std::once_flag fromEnvironment;
};

Recorder& TheRecorder() {
  static Recorder* r = new Recorder();  // never destroyed: events may be raised at exit
  return *r;
}

const char kInitialize[] = "initialize";
const int kNumberArgument = 10;
const int kTextArgument = 11;

}  // namespace

EvEvent::EvEvent() = default;
EvEvent::EvEvent(EvDebugFileInstance* instance) : EvDebug(instance) {}

namespace {

// Waits out the hold of this initialize, if one is set.
void TakeHold() {
  Recorder& r = TheRecorder();
  // The environment is read before the counter goes up, so the hold it sets lands on this very
  // call: with the counter at 0, HoldInitializeUntil aims at number 1, and the increment below
  // takes number 1.
  std::call_once(r.fromEnvironment, [] {
    const char* path = std::getenv("ZR_HOLD_SERVICE_START");
    if (path != nullptr && *path != '\0') EvEventRecorder::HoldInitializeUntil(path);
  });
  r.holds.Take(kInitialize, ++r.initializes);
}

}  // namespace

int EvEvent::initialize(int /*kind*/, uint64_t logId, int64_t jobId, EvEventCallback /*callback*/, const char* name) {
  TakeHold();
  // Read after the hold, so a switch changed during the wait still counts.
  if (EvEventRecorder::InitializeFails()) return 0;
  return EvDebug::initialize(logId, jobId, false, name) != 0 ? 1 : 0;
}

void EvEvent::addArgument(const void* value, int kind) {
  // A null value or another kind is still appended, with number 0 and empty text, so argument
  // positions stay as called. A number must point to 8 readable bytes, and a text must end in a
  // zero byte.
  EvEventArgument arg{kind, 0, std::string()};
  if (kind == kNumberArgument && value != nullptr) {
    std::memcpy(&arg.number, value, sizeof arg.number);  // kept as given: little-endian
  } else if (kind == kTextArgument && value != nullptr) {
    arg.text = static_cast<const char*>(value);
  }
  m_args.push_back(std::move(arg));
}

EvEvent& EvEvent::operator<<(uint64_t value) {
  uint64_t copy = htole64(value);
  addArgument(&copy, kNumberArgument);
  return *this;
}

EvEvent& EvEvent::operator<<(const char* text) {
  addArgument(text, kTextArgument);
  return *this;
}

int EvEvent::CriticalEvent(uint32_t code, int64_t jobId, uint32_t flags) {
  return Raise("critical", code, jobId, flags);
}

int EvEvent::MajorEvent(uint32_t code, int64_t jobId, uint32_t flags) { return Raise("major", code, jobId, flags); }

void EvEvent::disconnect() {
  m_connected = false;
  m_args.clear();
}

int EvEvent::Raise(const char* severity, uint32_t code, int64_t jobId, uint32_t flags) {
  m_connected = true;
  EvEventRecord record{severity, code, jobId, flags, std::move(m_args)};
  m_args.clear();
  // A major event with code 0x1A and the arguments 5 and db reads: Raised major event 0x0000001A
  // with 2 argument(s): 5 [db]
  std::string text = std::string("Raised ") + severity + " event 0x";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", code);
  text += hex;
  text += " with " + std::to_string(record.args.size()) + " argument(s):";
  for (const EvEventArgument& a : record.args) {
    if (a.kind == kNumberArgument) text += " " + std::to_string(le64toh(a.number));
    else text += " [" + a.text + "]";
  }
  Emit(1, "[EVENT]", jobId, text);
  // Recorded after the line is written, so a capture's hook called for that line does not yet find
  // this event in Events.
  EvEventRecorder::Record(record);
  return 0;
}

std::vector<EvEventRecord> EvEventRecorder::Events() {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> l(r.mu);
  return r.events;
}

void EvEventRecorder::Clear() {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> l(r.mu);
  r.events.clear();
}

void EvEventRecorder::FailInitialize(bool fail) { TheRecorder().failInitialize = fail; }
bool EvEventRecorder::InitializeFails() { return TheRecorder().failInitialize; }

void EvEventRecorder::HoldInitializeUntil(const std::string& path) {
  Recorder& r = TheRecorder();
  r.holds.HoldAt(kInitialize, r.initializes + 1, path, true);
}

int EvEventRecorder::InitializeHolds() { return static_cast<int>(TheRecorder().holds.Taken().size()); }

void EvEventRecorder::Record(const EvEventRecord& record) {
  Recorder& r = TheRecorder();
  std::lock_guard<std::mutex> l(r.mu);
  r.events.push_back(record);
}
