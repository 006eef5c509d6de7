// Starting the service so that a stop taken meanwhile is never waited for
// without a word nor without a bound.
//
// The service's Initialize returns once the service has started, which may
// take long (the platform's first event-log initialisation can be held). It
// runs on a thread of its own while the host waits on the real clock: without
// a stop signal, as long as it takes; once one is taken (StopSignals.h), the
// host tells every kStopLineSeconds that it waits for the start and gives it
// at most kThreadsEndSeconds from the signal. A start that has not ended by
// then leaves a thread in the library's code: the caller ends the process
// without unloading it, as after a stop whose threads do not end.
#pragma once

#include <functional>

#include "host/run/ServiceStop.h"
#include "platform/base/CKaError.h"

enum class ServiceStart {
  kReturned,      // Initialize returned: `*rc` is what it returned
  kStillStarting  // a stop came and Initialize did not return within its bound
};

// Calls `initialize` as above. `report`, on the waiting thread, is called
// once when the stop is taken (`waited` 0) and then every kStopLineSeconds
// with how the wait stands, `waited` counted from the signal. With
// kStillStarting, `initialize` still runs: nothing it refers to may go away,
// so the caller ends the process with _exit.
ServiceStart StartServiceWithinBound(const std::function<CKaError()>& initialize, CKaError* rc,
                                     const std::function<void(const StopWait&)>& report);
