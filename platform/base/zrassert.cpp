#include "platform/base/zrassert.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/log/EvDebug.h"

namespace {

std::atomic<long> g_failures{0};

// The log of failed asserts: "zrassert.log" under the log folder, opened on the
// first failure; a log that cannot be opened still reaches EvDebugCapture.
EvDebug& AssertLog() {
  static EvDebug* log = nullptr;  // never destroyed: asserts may fail at exit
  static std::once_flag once;
  std::call_once(once, [] {
    log = new EvDebug();
    log->initialize(0, 0, false, "zrassert");
  });
  return *log;
}

}  // namespace

void zrassert_InTeRnAl(bool ok, const char* expression, const char* file, const char* function, int line) {
  if (ok) return;
  ++g_failures;
  const char* e = expression != nullptr ? expression : "?";
  const char* f = file != nullptr ? file : "?";
  const char* fn = function != nullptr ? function : "?";
  AssertLog().DebugLvl("zrassert", 0, 0, "Assertion failed: (%s) in %s at %s:%d", e, fn, f, line);
  std::fprintf(stderr, "zrassert: Assertion failed: (%s) in %s at %s:%d\n", e, fn, f, line);
}

namespace ZrAssert {
long Failures() { return g_failures; }
void Reset() { g_failures = 0; }
}  // namespace ZrAssert
