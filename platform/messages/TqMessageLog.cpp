#include "platform/messages/TqMessageLog.h"

#include <mutex>

#include "platform/log/EvDebug.h"

EvDebug& TqMessageLog() {
  static EvDebug* log = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    log = new EvDebug();  // never destroyed: written until the process ends
    log->initialize(0, 0, false, "ZrMessages");
  });
  return *log;
}
