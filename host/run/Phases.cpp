#include "host/run/Phases.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/run/StopSignals.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"

std::string TokenWithPhase(const std::string& token, int phase) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t colon = token.find(':', from);
    fields.push_back(token.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (fields.size() < 2) fields.push_back("");
  if (fields.size() < 3) fields.push_back("1");
  fields[1] = std::to_string(phase);
  std::string out = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) out += ":" + fields[i];
  return out;
}

Scenario PhaseScenario(const Scenario& scenario, size_t index) {
  Scenario one = scenario;
  one.job.phases.clear();
  one.job.token = TokenWithPhase(scenario.job.token, scenario.job.phases[index]);
  // Later phases work on the store and database the earlier ones left.
  if (index > 0) one.dedupStore.keep = true;
  return one;
}

namespace {

// In a phase's child process, where it tells the run that the job is
// complete; -1 elsewhere.
int g_reportFd = -1;

}  // namespace

namespace {

// One report to the run: its kind, its text and the end of the line (a
// report's text is one line).
void Report(char kind, const std::string& text) {
  if (g_reportFd < 0) return;
  std::string line = kind + OneLine(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(g_reportFd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

const char kJobComplete = 'C';
const char kLeft = 'L';
// The phase's run was stopped by a signal (its name), sent to it by the
// host or directly.
const char kStopped = 'S';
const char kEndedEarly = 'E';

}  // namespace

void ReportJobComplete(const std::string& why) {
  Report(kJobComplete, why.empty() ? std::string("the phase reported it") : why);
}

void ReportPhaseLeft(const std::string& left) { Report(kLeft, left); }

std::string StoppingRun() { return g_reportFd >= 0 ? "the phase's run" : "the host"; }

void ReportJobEndedEarly(const std::string& why) { Report(kEndedEarly, why); }

namespace {

// One phase in a child process; its exit status. `jobComplete` gets what
// the phase reported through ReportJobComplete, `left` what it reported
// through ReportPhaseLeft (empty: nothing), `endedEarly` what it reported
// through ReportJobEndedEarly, `stoppedBy` the signal that stopped it.
int RunChild(const Scenario& one, size_t index, const std::function<int(const Scenario&, size_t)>& runOne,
             std::string* how, std::string* jobComplete, std::string* left, std::string* endedEarly,
             std::string* stoppedBy) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *how = "could not be started";
    return 2;
  }
  const pid_t parent = ::getpid();
  PauseStopSignals();
  const pid_t pid = fork();
  if (pid != 0) ResumeStopSignals();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    *how = "could not be started";
    return 2;
  }
  if (pid == 0) {
    // The phase's run never outlives the host: the host waits for it, and,
    // should the host be killed, it is killed with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    TakeStopSignals(parent);
    ::close(fds[0]);
    g_reportFd = fds[1];
    const int rc = runOne(one, index);
    if (const int signal = StopSignal()) Report(kStopped, StopSignalName(signal));
    std::fflush(stdout);
    std::exit(rc);
  }
  ::close(fds[1]);
  // A stop the host takes while the phase runs is the phase's: it stops its
  // job as a run of its own would, within its bounds.
  PassStopSignalsTo(pid);
  // Read to the end before waiting, so that the child never blocks on a
  // full pipe; the end comes when the child is gone.
  char buffer[512];
  std::string reports;
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reports.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  for (size_t from = 0; from < reports.size();) {
    size_t end = reports.find('\n', from);
    if (end == std::string::npos) end = reports.size();
    const std::string text = reports.substr(from + 1, end - from - 1);
    if (reports[from] == kJobComplete) *jobComplete = text;
    if (reports[from] == kLeft) *left = text;
    if (reports[from] == kStopped) *stoppedBy = text;
    if (reports[from] == kEndedEarly) *endedEarly = text;
    from = end + 1;
  }
  // The child is waited for without being reaped first: its pid is not
  // free for another process while signals may still be passed on to it.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      PassStopSignalsTo(0);
      *how = "was lost";
      return 2;
    }
  }
  PassStopSignalsTo(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A phase the host was asked to stop ends with status 3, or by the signal
  // sent twice; so does one sent a signal directly, which it tells the host.
  const bool stopped = StopSignal() != 0 || !stoppedBy->empty();
  if (WIFSIGNALED(status)) {
    *how = stopped ? "ended by " + StopSignalName(WTERMSIG(status)) : "ended by signal " + std::to_string(WTERMSIG(status));
    return stopped ? 3 : 1;
  }
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  // The phase sent the job manager its success, which runs the next phase,
  // and left what it found for the run's exit status.
  if (rc == 1 && !left->empty()) {
    *how = "failed (" + *left + ", though the phase reported success)";
    return rc;
  }
  left->clear();
  *how = rc == 0               ? "succeeded"
         : stopped && rc == 3 ? (StopSignal() != 0 ? "stopped" : "stopped by " + *stoppedBy + " sent to it")
         : rc == 3            ? "did not end in time"
         : rc == 2            ? "could not run"
                              : "failed";
  return rc;
}

}  // namespace

int RunPhases(const Scenario& scenario, const std::function<int(const Scenario&, size_t)>& runOne) {
  const std::vector<int>& phases = scenario.job.phases;
  std::string done;
  int result = 0;
  // A phase that succeeded but left something (chunks found bad) makes the
  // run's exit status 1 once the job's phases have run.
  bool anyLeft = false;
  size_t ran = 0;
  std::string jobComplete;
  // The job manager ended the job while a phase's streams were out: the job
  // is over, and a later phase would work on what that one did not finish.
  std::string endedEarly;
  for (; ran < phases.size() && result == 0 && jobComplete.empty() && endedEarly.empty() && StopSignal() == 0;
       ++ran) {
    const Scenario one = PhaseScenario(scenario, ran);
    std::printf("=== Phase %d (%zu of %zu), token %s\n", phases[ran], ran + 1, phases.size(), one.job.token.c_str());
    LastLine::Said();
    std::string how, left, stoppedBy;
    result = RunChild(one, ran, runOne, &how, &jobComplete, &left, &endedEarly, &stoppedBy);
    done += (done.empty() ? "" : ", ") + std::to_string(phases[ran]) + " " + how;
    if (!left.empty()) {
      anyLeft = true;
      result = 0;
    }
    // A failed phase ends the job as failed, whatever it said of the job.
    if (result != 0) jobComplete.clear();
  }
  if (result == 0 && anyLeft) result = 1;
  // Every phase that runs has ended: a stop from now on has nothing to stop.
  StopSignalsJobEnded();
  std::string skipped;
  for (size_t i = ran; i < phases.size(); ++i) skipped += " " + std::to_string(phases[i]);
  std::string rest;
  // What the job left undone by the phases the job manager's ending kept
  // from running (the orphans to collect, the chunks to compact); empty when
  // none was.
  std::string undone;
  if (!skipped.empty() && !jobComplete.empty()) {
    rest = "; not needed:" + skipped + " (phase " + std::to_string(phases[ran - 1]) + " reported the job complete: " +
           jobComplete + ")";
  } else if (!skipped.empty() && !endedEarly.empty()) {
    const std::string why = "the job manager ended the job while phase " + std::to_string(phases[ran - 1]) +
                            "'s streams were out: " + endedEarly;
    rest = "; not run:" + skipped + " (" + why + ")";
    std::string named;
    for (size_t i = ran; i < phases.size(); ++i)
      named += (i == ran ? "" : i + 1 == phases.size() ? " and " : ", ") + std::to_string(phases[i]);
    undone = (phases.size() - ran == 1 ? "phase " : "phases ") + named + " not run (" + why + ")";
  } else if (!skipped.empty()) {
    rest = "; not run:" + skipped;
  }
  // A stopped host runs no later phase and ends as a stopped run does.
  const int signal = StopSignal();
  if (signal != 0 && !skipped.empty() && jobComplete.empty()) {
    rest += " (stopped by " + StopSignalName(signal) + ")";
    result = 3;
  }
  if (done.empty() && !rest.empty()) rest = rest.substr(2);
  std::printf("Phases     : %s%s\n", done.c_str(), rest.c_str());
  // Every phase that ran succeeded, and the job still has work undone: the
  // run's last Result line says so, after the one of the phase that ran last.
  if (result == 0 && !undone.empty()) {
    std::printf("Result     : job failed: %s\n", undone.c_str());
    result = 1;
  }
  return result;
}
