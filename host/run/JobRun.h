// Runs one prepared job through the system library, as a media-server host
// and the job manager would: through the library the plan loaded (knowing
// it only through its interface header), initialises it as the first media
// server, serves every simulated media server's sessions with the one service object,
// submits the job, delivers the coordinator's launch request over a session
// from the job manager, answers stream reservations, shows progress, waits
// (bounded) for the idle signal and prints the summary.
//
// The job manager's answer follows the streams: the scenario's running answer
// while any stream is out, then "done" when every destination stream
// completed and no chunk was reported failed, else "data left".
#pragma once

#include <functional>
#include <string>

#include "host/run/IdleSignal.h"
#include "host/plan/ServiceLibrary.h"
#include "host/scenario/Scenario.h"
#include "host/simulation/JobPlan.h"

// `idle` is the service's idle signal, made by the caller before the run's
// write step (IdleSignal.h); RunJob removes it once the service is gone.
// Exit status: 0 only when the phase completed with success and the job
// left nothing (no chunk failed or found bad, no work of its streams left
// undone); 1 when the job ran and failed or left something, whatever the job
// manager answered, which the Result line tells beside it, or when the
// service rejected the job (then `submitted` is not called); 2 when the
// service could not be started; 3 when the job did not end in time, or a stop
// signal came before it was submitted (then without a Result line, and
// `submitted` is never called) or while it was submitted, before it started
// (then with a Result line, and `submitted` is not called either), or while
// `submitted` ran (then with a Result line; the job is not launched). The
// service is stopped within a bound (ServiceStop.h); when a thread of it
// still runs after that, RunJob does not return: `abandoned` is called with
// the exit status, then the process ends with it (3 for a job that did not
// end, else the job's) without the library being cleaned up or unloaded.
// `submitted` is called once SubmitJob returned, the job accepted, and its
// line is out (but for the stop above): from then on the job runs and what
// the run set aside is no longer put back. A job that never started wrote
// nothing in place of the earlier output: when `submitted` was not called,
// the caller puts back what the run set aside, once RunJob returns or in
// `abandoned`.
int RunJob(const Scenario& scenario, const JobPlan& plan, const ServiceLibrary& library, IdleSignal* idle,
           const std::function<void()>& submitted, const std::function<void(int)>& abandoned);
