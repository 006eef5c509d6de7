// The phases of a deduplication-database verification run one after another
// in one command (`job.phases`). Each phase is a run of its own, as the job
// manager starts one per phase: the host runs it in a child process with the
// job token's phase field set to it, so that no state of one phase's service,
// simulators or chunk cache reaches the next; what carries over is what a
// real store keeps, the store on its mount path and its database in the
// work folder (the first phase generates them unless the scenario keeps
// them, later ones keep them). Every phase prints its own summary. The run
// stops at the first phase that does not send the job manager its success,
// as the job would (one that did but found chunks bad fails, and the job
// goes on), and,
// as the job manager ends the job, after a phase that succeeded and
// reported the job complete (ReportJobComplete): the phases left are not
// needed; and after a phase the job manager ended while its streams were
// out (ReportJobEndedEarly): the job is over, and no later phase runs on the
// work that phase did not finish.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "host/scenario/Scenario.h"

// `token` ("job:phase:attempt") with its phase field set to `phase`; missing
// fields are added (attempt 1).
std::string TokenWithPhase(const std::string& token, int phase);

// The run of the phase scenario.job.phases[index]: its token's phase field
// set, no phases of its own, and the store kept after the first phase.
Scenario PhaseScenario(const Scenario& scenario, size_t index);

// Called by a phase's run, in its child process, when the phase reported
// the whole job complete on its own; `why` says what made it so. Does
// nothing in a run that is not a phase of `job.phases`.
void ReportJobComplete(const std::string& why);

// Called by a phase's run, in its child process, when the phase sent the
// job manager its success (so the job goes on to its next phase) but left
// something, told by `left` ("1 of 8 chunks found bad (3)"): its exit status
// is 1. Does nothing in a run that is not a phase of `job.phases`.
void ReportPhaseLeft(const std::string& left);

// Who stops in the lines of a stop: "the phase's run" in a phase's child
// process, else "the host".
std::string StoppingRun();

// Called by a phase's run, in its child process, when the job manager
// answered a job-completed answer while the phase's streams were out, told
// by `why` ("it answered 4, job completed with success"): the job ended
// there. Does nothing in a run that is not a phase of `job.phases`.
void ReportJobEndedEarly(const std::string& why);

// Runs `runOne` for each phase of scenario.job.phases in a child process
// (with the phase's index in the list)
// and returns the exit status of the first phase that did not succeed (1
// for a phase ended by a signal), else 1 when a phase left something
// (ReportPhaseLeft) or when the job manager ended a phase early with phases
// of the list left to run (their work stays undone: a Result line names
// them), else 0; a phase that succeeded and reported the job complete, or
// that the job manager ended early, ends the list. A stop signal the host
// takes meanwhile (StopSignals.h) is passed on to the phase's run, no later
// phase runs, and the status is 3; so is a phase's run sent a signal directly
// told as stopped by it. The phase's run is killed when the host
// is (PR_SET_PDEATHSIG).
int RunPhases(const Scenario& scenario, const std::function<int(const Scenario&, size_t)>& runOne);
