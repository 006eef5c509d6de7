// Nothing outside a run holds it for ever. A stream of a reconstruction
// waits without limit for the named lock of the mount paths' registry, which
// another process (a child of the test) holds on the lock file in the work
// folder's `locks`: once the job was asked to quit, the host gives its threads
// 60 s of real time, then ends with status 3 without unloading the library;
// when the other process lets go after the "Stopping" line, the job's threads
// end and the host waits for the service's next look at them, slow as it is,
// and stops the service as usual. A plug-in folder holding a FIFO in place of
// the plug-in is taken as one without it: the job runs as usual.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/EarlierRun.h"
#include "tests/host/LockHolder.h"

namespace {

using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::RunHostArgs;
namespace fs = std::filesystem;
typedef std::chrono::steady_clock Clock;

const char kStopping[] = "Stopping   : waiting for the job's threads to end before the library is unloaded";
const char kNotEnded[] =
    "Stopping   : the job's threads did not end within 60 s; the host ends without unloading the library";
// What the host says every 10 s while it waits: for the job's threads, then
// for the service to see that they ended; or, after a job that ended, for
// the service to stop.
const char kStillRunning[] = "Stopping   : the job's threads still run after ";
const char kThreadsEnded[] = "Stopping   : the job's threads ended; after ";
const char kNotStopped[] = "Stopping   : the service has not stopped after ";

// zr-ods-host running as a child, its output read as it comes. The test's
// ZR_TIME_SCALE and ZR_LOCK_DIR never reach it, as in RunHost: its locks are
// the work folder's. A host that is to end with the library's threads still
// running (`threadsLeft`) leaves them unjoined by design: ThreadSanitizer,
// when the host is built with it, is told not to report that at the exit.
class HostChild {
 public:
  // `env`: settings ("NAME=VALUE") of the host's environment.
  HostChild(const std::string& scenario, const std::string& work, bool threadsLeft = false,
            const std::vector<std::string>& env = {}) {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string tsanOptions = (tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : std::string()) +
                                    "report_thread_leaks=0";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::unsetenv("ZR_TIME_SCALE");
      ::unsetenv("ZR_LOCK_DIR");
      if (threadsLeft) ::setenv("TSAN_OPTIONS", tsanOptions.c_str(), 1);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execl(ZR_HOST_PROGRAM, ZR_HOST_PROGRAM, "run", scenario.c_str(), "--work", work.c_str(), "--lib",
              ZR_SYSTEM_LIBRARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    m_out = out[0];
  }
  ~HostChild() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }

  // Reads until the output holds `text` (empty: until it ends) or `seconds`
  // of real time passed; whether it came.
  bool ReadUntil(const std::string& text, int seconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    while (text.empty() || m_output.find(text) == std::string::npos) {
      if (m_out < 0 || Clock::now() >= deadline) return false;
      struct pollfd p = {m_out, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(m_out);
        m_out = -1;
        return text.empty();
      }
      m_output.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // Its exit status once its output ended; -1 (and killed) when it is still
  // running after `seconds`.
  int Wait(int seconds) {
    if (!ReadUntil("", seconds)) return -1;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  const std::string& output() const { return m_output; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_output;
};

class BoundedStopTest : public earlier_run::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    m_work = m_base + "/work";
    fs::create_directories(m_work + "/locks");
  }

  // The reconstruction example, which asks for its job to end within 1 s, on
  // a clock of `timeScale`.
  std::string Scenario(const char* timeScale) {
    const std::string path = m_base + "/reconstruction.json";
    std::ofstream(path) << Edited(Example("reconstruction.json"), {{"/timeoutSeconds", "1"}, {"/timeScale", timeScale}})
                               .dump(2);
    return path;
  }

  // The lock file of the mount paths' registry, which every stream of a
  // reconstruction takes without a time limit.
  std::string RegistryLockFile() const { return m_work + "/locks/ZRMAMntPathRegLock.lock"; }

  std::string m_work;
};

// The job's threads never end: after 60 s of real time the host says so and
// ends with status 3, the library's code still running in it.
TEST_F(BoundedStopTest, ThreadsThatNeverEndHoldTheHostOnlyItsBound) {
  LockHolder other(RegistryLockFile());
  ASSERT_TRUE(other.held());
  HostChild host(Scenario("1"), m_work, /*threadsLeft=*/true);
  // The bound is 60 s after the summary; generously more for a loaded machine.
  const int status = host.Wait(240);
  EXPECT_EQ(3, status) << (status == -1 ? "the host was still running after 240 s\n" : "") << host.output();
  EXPECT_NE(std::string::npos, host.output().find("Wait       : the job did not end within 1 s (timeoutSeconds)"))
      << host.output();
  const size_t stopping = host.output().find(kStopping);
  const size_t notEnded = host.output().find(kNotEnded);
  ASSERT_NE(std::string::npos, stopping) << host.output();
  ASSERT_NE(std::string::npos, notEnded) << host.output();
  EXPECT_LT(stopping, notEnded) << host.output();
  // Its 60 s are not silent: a line every 10 s says how many streams have
  // not ended and how long the host still gives them. Lines due at 10, 20,
  // 30, 40 and 50 s; a loaded machine may delay one, but hardly by 20 s, nor
  // all of them.
  const size_t still = host.output().find(kStillRunning, stopping);
  ASSERT_LT(still, notEnded) << host.output();
  const std::string line = host.output().substr(still, host.output().find('\n', still) - still);
  EXPECT_NE(std::string::npos, line.find(" streams not ended); the host gives them at most ")) << line;
  EXPECT_NE(std::string::npos, line.find(" s more, then up to 180 s for the service to see it")) << line;
  EXPECT_LT(std::atoi(line.c_str() + std::strlen(kStillRunning)), 30) << line;
  int lines = 0;
  for (size_t at = still; at < notEnded; at = host.output().find(kStillRunning, at + 1)) ++lines;
  EXPECT_GE(lines, 3) << host.output();
  // At time scale 1 the service looks every 120 s: the line says how long
  // the host usually waits, and at most, before it waits.
  EXPECT_NE(std::string::npos,
            host.output().find(std::string(kStopping) +
                               ", usually about 120 s (the service looks for that every 120 s), at most 240 s (60 s "
                               "for them to end, then up to 180 s for the service to see it)\n"))
      << host.output();
  EXPECT_NE(std::string::npos, host.output().find("Result     : job did not end", notEnded)) << host.output();
  EXPECT_EQ(std::string::npos, host.output().find("Sanitizer")) << host.output();
}

// The other process lets go once the host stops the service: the job's
// threads end at once, and the host waits for KillAllJobs, which looks for
// them every 120 s of platform time (about 69 s of real time at scale 1.75,
// from the moment the host stops it, as the threads' 60 s are), longer than
// the threads' 60 s: the service is stopped, cleaned up and unloaded as
// usual, and the status is the time-out's. A scale nearer 2 would bring the
// service's look too near the host's bound to tell them apart.
TEST_F(BoundedStopTest, ThreadsThatEndAreWaitedForUntilTheServiceSeesIt) {
  LockHolder other(RegistryLockFile());
  ASSERT_TRUE(other.held());
  HostChild host(Scenario("1.75"), m_work);
  // 120 s of platform time is about 69 s at scale 1.75.
  ASSERT_TRUE(host.ReadUntil(std::string(kStopping) +
                                 ", usually about 69 s (the service looks for that every 69 s), at most 189 s (60 s "
                                 "for them to end, then up to 129 s for the service to see it)\n",
                             120))
      << host.output();
  other.Release();
  const int status = host.Wait(240);
  EXPECT_EQ(3, status) << (status == -1 ? "the host was still running after 240 s\n" : "") << host.output();
  EXPECT_EQ(std::string::npos, host.output().find("did not end within 60 s")) << host.output();
  // The service's look is more than 10 s away: the wait for it says so.
  const size_t ended = host.output().find(kThreadsEnded);
  ASSERT_NE(std::string::npos, ended) << host.output();
  EXPECT_NE(std::string::npos, host.output().find(" s the host waits for the service to see it, at most ", ended))
      << host.output();
  EXPECT_NE(std::string::npos, host.output().find("Result     : job did not end", ended)) << host.output();
  EXPECT_EQ(std::string::npos, host.output().find("Sanitizer")) << host.output();
}

// A job that ends, but whose service does not stop (its data-server library's
// shutdown never returns): the host says so after 60 s and ends with the
// job's status, the library's code still running in it.
TEST_F(BoundedStopTest, AServiceThatDoesNotStopHoldsTheHostOnlyItsBound) {
  const std::string scenario = std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json";
  HostChild host(scenario, m_work, /*threadsLeft=*/true, {"ZR_DATASERVER_LIB=" ZR_HANGING_DATASERVER});
  const int status = host.Wait(240);
  EXPECT_EQ(0, status) << (status == -1 ? "the host was still running after 240 s\n" : "") << host.output();
  const size_t stopped = host.output().find(
      "Stopping   : the service did not stop within 60 s; the host ends without unloading the library");
  ASSERT_NE(std::string::npos, stopped) << host.output();
  EXPECT_NE(std::string::npos, host.output().find("Result     : job succeeded", stopped)) << host.output();
  // Its 60 s are not silent.
  EXPECT_LT(host.output().find(kNotStopped), stopped) << host.output();
  EXPECT_EQ(std::string::npos, host.output().find("Sanitizer")) << host.output();
}

// A service that did not start (a media server whose name the service takes
// for an option, so that it finds no client name) and then does not stop:
// the host ends after the stop's bound, before any job was submitted, so
// what the run set aside in the work folder is put back first, as for any
// run that fails before its job; the earlier run's data is where it was.
TEST_F(BoundedStopTest, AServiceThatDidNotStartAndDoesNotStopLeavesTheWorkFolderAsItWas) {
  const std::string example = std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json";
  const HostRun earlier = RunHostArgs({"run", example, "--work", m_work, "--lib", ZR_SYSTEM_LIBRARY}, {}, "");
  ASSERT_EQ(0, earlier.exitCode) << earlier.output;
  std::string text = Example("auxcopy.json").dump(2);
  for (size_t at = 0; (at = text.find("\"ma-alpha\"", at)) != std::string::npos; at += 2)
    text.replace(at, 10, "\"-ma-alpha\"");
  const std::string scenario = m_base + "/dash.json";
  std::ofstream(scenario) << text;
  const auto files = [this] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(m_work + "/mp-secondary"))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = files();
  ASSERT_FALSE(before.empty());
  HostChild host(scenario, m_work, /*threadsLeft=*/true, {"ZR_DATASERVER_LIB=" ZR_HANGING_DATASERVER});
  const int status = host.Wait(240);
  EXPECT_EQ(2, status) << (status == -1 ? "the host was still running after 240 s\n" : "") << host.output();
  ASSERT_NE(std::string::npos, host.output().find("Initialize : failed")) << host.output();
  EXPECT_NE(std::string::npos, host.output().find("Stopping   : the service did not stop within 60 s")) << host.output();
  EXPECT_FALSE(fs::exists(m_work + "/.zr-ods-host-aside")) << host.output();
  EXPECT_EQ(before, files()) << host.output();
}

// A FIFO in the plug-in folder in place of the virtual-tape plug-in: the
// controller does not wait on it and runs the job without the plug-in.
TEST_F(BoundedStopTest, APlugInThatIsAFifoIsTakenAsNoPlugIn) {
  const std::string plugins = m_base + "/plugins";
  fs::create_directories(plugins);
  ASSERT_EQ(0, ::mkfifo((plugins + "/libZrIBMTape.so").c_str(), 0644));
  const HostRun r = RunHostArgs({"run", std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json", "--work", m_work,
                                 "--lib", ZR_SYSTEM_LIBRARY},
                                {"ZR_PLUGIN_DIR=" + plugins}, m_base + "/cwd");
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Result     : job succeeded")) << r.output;
}

}  // namespace
