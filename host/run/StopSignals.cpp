#include "host/run/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

// The signals are read from a signalfd, by the thread that waits on it and
// by StopSignal itself, so that a signal sent before StopSignal is called is
// never missed: either StopSignal reads it, or the thread did and is noting
// it (`g_taking`), which StopSignal waits out.
int g_fd = -1;
// Ends the taking thread (PauseStopSignals); its thread.
int g_wake = -1;
pthread_t g_thread;
bool g_running = false;
std::atomic<int> g_taking{0};
std::atomic<int> g_first{0};
pid_t g_parent = 0;
std::atomic<int> g_fromParent{0};
std::atomic<int> g_fromOthers{0};
std::atomic<pid_t> g_passTo{0};
// Taken by the thread that ends the host on a second signal while a phase's
// run is passed the signals, and never let go: PassStopSignalsTo, which the
// run calls once that phase's run has ended, then waits for the end, so that
// the host never goes on to end by another status meanwhile.
std::mutex g_passMu;
std::atomic<bool> g_firstPassed{false};
// Set once the job has ended: a stop then has nothing left to stop.
std::atomic<bool> g_jobEnded{false};
// While the run is in a step whose own line is still to come
// (HoldStopLines), the lines of the signals taken wait here for it.
std::mutex g_linesMu;
bool g_holdLines = false;
std::string g_heldLines;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// One line straight to the output, past stdio: the main thread may hold the
// stream's lock.
void Say(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A line of a signal taken, told in the order things happen: after the line
// of a step the run was in when it came (HoldStopLines).
void SayInTurn(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_linesMu);
  if (g_holdLines) {
    g_heldLines += line;
    return;
  }
  Say(line);
}

// Tells the lines held, before a line that ends the process.
void SayHeld() {
  std::lock_guard<std::mutex> lock(g_linesMu);
  Say(g_heldLines);
  g_heldLines.clear();
  g_holdLines = false;
}

// Ends the process by `signal` itself, as it would have ended uncaught.
[[noreturn]] void EndBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// Ends the process by `signal` once the process `child` has ended (waited
// for without being reaped, as the run waits for it too), killing it when it
// has not ended within a bound: a phase's run may take a second signal late.
[[noreturn]] void EndAfter(pid_t child, int signal) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    siginfo_t info = {};
    const int rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc < 0 && errno != EINTR) break;  // reaped already by the run: it has ended
    if (rc == 0 && info.si_pid == child) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(child, SIGKILL);
      while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(10 * 1000);
  }
  EndBy(signal);
}

void Note(const signalfd_siginfo& info) {
  const int signal = static_cast<int>(info.ssi_signo);
  const bool fromParent = g_parent != 0 && static_cast<pid_t>(info.ssi_pid) == g_parent;
  int none = 0;
  const bool first = g_first.compare_exchange_strong(none, signal);
  const int fromSame = ++(fromParent ? g_fromParent : g_fromOthers);
  const pid_t child = g_passTo.load();
  if (child != 0 && !first && fromSame >= 2) {
    std::unique_lock<std::mutex> ending(g_passMu);
    if (const pid_t still = g_passTo.load()) {
      // The phase's run takes it as its second too and ends at once; the
      // host ends once it is gone, so that nothing of the run outlives it.
      SayHeld();
      Say("Signal     : " + StopSignalName(signal) +
          " again: the phase's run ends at once and the host once it is gone, as a kill would\n");
      ::kill(still, signal);
      EndAfter(still, signal);
    }
    ending.unlock();
  } else if (child != 0) {
    // Told before it is passed on: the phase's run tells what it does next.
    if (first) SayInTurn("Signal     : " + StopSignalName(signal) + ": passed on to the phase's run; no later phase runs\n");
    if (!first || !g_firstPassed.exchange(true)) ::kill(child, signal);
    return;
  }
  // A phase's run is not the host: its lines say what it does.
  const std::string who = g_parent != 0 ? "the phase's run" : "the host";
  if (first && g_jobEnded) {
    SayInTurn("Signal     : " + StopSignalName(signal) + ": the job has ended, nothing is left to stop; " + who +
        " ends as it would have (a second signal ends it at once)\n");
  } else if (first) {
    SayInTurn("Signal     : " + StopSignalName(signal) + ": " + (g_parent != 0 ? "the phase's run stops" : "the host stops the run") +
        " (a second signal ends it at once)\n");
  } else if (fromSame >= 2) {
    SayHeld();
    Say("Signal     : " + StopSignalName(signal) + " again: " + who + " ends at once, as a kill would\n");
    EndBy(signal);
  }
}

// Reads and notes every signal pending now; false when none was.
bool TakePending() {
  bool any = false;
  for (;;) {
    signalfd_siginfo info;
    const ssize_t n = ::read(g_fd, &info, sizeof(info));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(info))) return any;
    any = true;
    Note(info);
  }
}

// The taking thread. Started with pthread_create, holding nothing on the
// heap: a phase's child has a copy of it that never runs.
void* Wait(void*) {
  for (;;) {
    struct pollfd p[2] = {{g_fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents != 0) return nullptr;
    g_taking = 1;
    TakePending();
    g_taking = 0;
  }
}

}  // namespace

namespace {

bool StartTaking() {
  uint64_t drained = 0;
  while (::read(g_wake, &drained, sizeof(drained)) > 0) {
  }
  g_running = pthread_create(&g_thread, nullptr, Wait, nullptr) == 0;
  return g_running;
}

}  // namespace

void TakeStopSignals(pid_t parent) {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A phase's child has its parent's descriptors but not its thread.
  if (g_fd >= 0) ::close(g_fd);
  if (g_wake >= 0) ::close(g_wake);
  g_running = false;
  g_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  g_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_parent = parent;
  g_fromParent = 0;
  g_fromOthers = 0;
  g_passTo = 0;
  g_firstPassed = false;
  g_jobEnded = false;
  g_holdLines = false;
  g_heldLines.clear();
  // Without them, the signals end the host as they would uncaught.
  if (g_fd < 0 || g_wake < 0 || !StartTaking()) {
    if (g_fd >= 0) ::close(g_fd);
    if (g_wake >= 0) ::close(g_wake);
    g_fd = g_wake = -1;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void PauseStopSignals() {
  if (!g_running) return;
  const uint64_t one = 1;
  while (::write(g_wake, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  pthread_join(g_thread, nullptr);
  g_running = false;
}

void ResumeStopSignals() {
  if (g_fd >= 0 && !g_running) StartTaking();
}

int StopSignal() {
  if (g_fd >= 0 && g_first == 0 && !TakePending())
    while (g_taking != 0) sched_yield();
  return g_first;
}

std::string StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal " + std::to_string(signal);
}

void PassStopSignalsTo(pid_t child) {
  {
    // Waits out a host that is ending on a second signal (for ever: it ends).
    std::lock_guard<std::mutex> lock(g_passMu);
    g_passTo = child;
  }
  const int first = g_first;
  if (child != 0 && first != 0 && !g_firstPassed.exchange(true)) ::kill(child, first);
}

void StopSignalsJobEnded() { g_jobEnded = true; }

void HoldStopLines() {
  std::lock_guard<std::mutex> lock(g_linesMu);
  g_holdLines = true;
}

void ReleaseStopLines() {
  std::fflush(stdout);
  SayHeld();
}
