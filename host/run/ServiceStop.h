// Stopping the service, within a bound, once its job was asked to quit.
//
// KillAllJobs returns only when every thread of the job has ended, and the
// service looks for that only every 120 s of platform time. A thread that
// never ends (a stream waiting without limit for a named lock that another
// process holds) would hold the host for ever, so KillAllJobs runs on a thread
// of its own while the host waits on the real clock: up to
// kThreadsEndSeconds for the job's threads to end, which the service's idle
// signal tells (it is raised once the last job handler has gone, its workers
// joined), and, once they have, up to one more look of KillAllJobs (120 s of
// platform time) and kThreadsEndSeconds more for it to return. A job that ends
// is never cut off for the service's slow look; a stuck one holds the host
// kThreadsEndSeconds.
#pragma once

#include <functional>

#include "DataPipe/Shared/ZROnDemandSvcInterface.h"
#include "platform/sys/ZrNamedSemaphore.h"

// Real seconds the job's threads have to end once the host stops the service.
constexpr int kThreadsEndSeconds = 60;

// Real seconds between two lines that tell how a stop stands, so that a
// long stop is never silent.
constexpr int kStopLineSeconds = 10;

// How a stop stands, told every kStopLineSeconds while the host waits.
struct StopWait {
  int waited = 0;             // real seconds since the host began to stop the service
  int mostLeft = 0;           // real seconds left, at most, of what it waits for now: the job's threads
                              // to end, or (once they have, or without a job) KillAllJobs to return
  bool threadsEnded = false;  // the idle signal came: only KillAllJobs's next look is awaited
};

enum class ServiceStop {
  kStopped,        // KillAllJobs returned: the service may be cleaned up and destroyed
  kThreadsRunning  // a thread of the job still runs the library's code
};

// Calls `service`->KillAllJobs and waits for it as above; `idle` is the
// semaphore the service raises when no job is left, null when no thread of a
// job runs any more (the job ended, or none ran): KillAllJobs then has
// kThreadsEndSeconds to return (it still shuts the data server down, which
// may hang). With kThreadsRunning,
// `bound` is the real seconds the host waited (kThreadsEndSeconds when the
// idle signal never came), and KillAllJobs is still running in the library:
// nothing of the library may be called, destroyed or unloaded after it, nor
// may its static destructors run, so the caller ends the process with _exit.
// `report`, when given, is called every kStopLineSeconds of the wait (on the
// waiting thread, never while a lock of the stop is held) with how it stands.
ServiceStop StopServiceWithinBound(IOnDemandSvcInterface* service, ZrNamedSemaphore* idle, int* bound,
                                   const std::function<void(const StopWait&)>& report = nullptr);

// The longest StopServiceWithinBound waits, in real seconds at the present
// time scale, once a job was asked to quit (`idle` given): kThreadsEndSeconds
// for the job's threads, then `*look` (one look of KillAllJobs and
// kThreadsEndSeconds more) for KillAllJobs to return. The host tells it
// before it waits, so that a long silence is announced.
int StopBoundSeconds(int* look);

// Real seconds, at the present time scale, from the moment the host calls
// KillAllJobs to the service's first look at the job's threads: how long a
// stop usually takes, since a job asked to quit usually ends its threads
// before that look, which is the first moment KillAllJobs can return.
int ServiceLookSeconds();
