// The signals a person sends to stop the host: SIGINT (Ctrl-C), SIGTERM
// (`kill PID`) and SIGHUP (the terminal gone). The host takes them on a
// thread of its own, never in a handler, and only notes them: the run looks
// at StopSignal() where it can stop cleanly (between the steps before its
// job, or while it waits for the job) and stops there, putting back what it
// set aside or asking the job to quit as a time-out does.
//
// A second signal from the same sender ends the process at once, as that
// signal would without the host catching it (it says so in one line first):
// what a kill leaves, the next run in the work folder finishes. The parent
// of a phase's run (`job.phases`) passes every signal on to the phase's run;
// on a second one it waits for that run to end (killing it past a bound)
// before it ends by the signal, so that no run outlives it. A phase's run
// counts the signals its parent passes on apart from those it is sent
// directly (Ctrl-C at a terminal reaches both), so that one Ctrl-C is never
// taken as two.
#pragma once

#include <sys/types.h>

#include <string>

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts after (the system library's too), and starts the thread
// that takes them. Called first in main, before anything starts a thread,
// and in a phase's child process right after the fork (`parent`: the host's
// pid there, else 0), where no thread of the parent exists.
void TakeStopSignals(pid_t parent = 0);

// The first stop signal taken, 0 when none: a signal sent before this call
// returns is taken by it, whichever thread takes it.
int StopSignal();

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string StopSignalName(int signal);

// Around a fork: no thread but the caller may run while the process is
// copied (a sanitizer, or anything else that walks the threads, would find
// one in the child that is not there). Signals sent meanwhile wait, and are
// taken once taking resumes (or by StopSignal).
void PauseStopSignals();
void ResumeStopSignals();

// From now on every stop signal taken is passed on to the process `child`
// (0: no longer), including the first one when it came before this call and
// was not passed on yet; none ends the host at once.
void PassStopSignalsTo(pid_t child);

// The job has ended (or, in the parent of phases' runs, the last phase):
// a stop signal taken from now on is told as having nothing left to stop,
// and changes nothing of how the run ends.
void StopSignalsJobEnded();

// Around a step whose line the run prints once the step has ended (the
// job's submission): the line of a signal taken meanwhile is told after the
// step's own, in the order things happen. ReleaseStopLines flushes stdout
// first, then tells the lines held.
void HoldStopLines();
void ReleaseStopLines();
