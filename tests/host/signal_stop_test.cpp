// A host asked to stop, by SIGINT, SIGTERM or SIGHUP alike, stops its job
// and its child processes within its bounds and says so: before its job it
// puts back what it set aside; while its job runs it asks the job to quit as
// at a time-out; during a phase of `job.phases` it passes the signal on to
// the phase's run and runs no later phase. A second signal ends it at once.
// No process of a run outlives the host, a host killed included, and the
// work folder is free for the next run. Each signal is sent once the host
// said it reached the moment (a line), and the job that is to be running is
// held by a named lock another process holds, so that no case depends on
// how quick the machine is.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/host/LockHolder.h"
#include "tests/host/LoopDisks.h"
#include "tests/host/StartedHost.h"

namespace {

namespace fs = std::filesystem;
using earlier_run::Edited;
using earlier_run::Example;

struct Signal {
  int number;
  const char* name;
};
const Signal kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// A process as /proc tells it: its pid and start time, so that a pid used
// again by another process is never taken for it.
struct Process {
  pid_t pid = -1;
  std::string start;
};

// Field 22 of /proc/PID/stat (the start time), "" when there is no such
// process; `parent` gets field 4.
std::string StartTimeOf(pid_t pid, pid_t* parent = nullptr) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 20) return "";
  if (parent != nullptr) *parent = static_cast<pid_t>(std::stol(fields[1]));
  // A zombie has ended: only its parent's wait is left.
  return fields[0] == "Z" ? "" : fields[19];
}

// The processes whose parent is `pid`.
std::vector<Process> ChildrenOf(pid_t pid) {
  std::vector<Process> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const struct dirent* e = ::readdir(dir)) {
    const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
    pid_t parent = 0;
    if (p <= 0) continue;
    const std::string start = StartTimeOf(p, &parent);
    if (!start.empty() && parent == pid) out.push_back({p, start});
  }
  ::closedir(dir);
  return out;
}

// Whether `p` is gone, waited for up to `seconds` of real time (generously:
// a process killed ends at once, but a loaded machine may take its time).
bool GoneWithin(const Process& p, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (StartTimeOf(p.pid) == p.start) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the process `pid` has the file `path` open, waited for up to
// `seconds` of real time: a process waiting for a named lock keeps its file
// open while it waits.
bool OpensWithin(pid_t pid, const std::string& path, int seconds) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fds, ec)) {
      std::error_code gone;
      if (fs::read_symlink(e.path(), gone) == path) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether the process `pid` has taken `signal` sent to it (no longer pending
// for the process as a whole), waited for up to `seconds` of real time: the
// host reads its stop signals on a thread of its own, which may lag.
bool TakenWithin(pid_t pid, int signal, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("ShdPnd:\t");
    if (at == std::string::npos) return false;
    const unsigned long long pending = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    if ((pending & (1ull << (signal - 1))) == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads `host`'s output until `text` came after `after` (true) or it ended.
bool WaitForAfter(earlier_run::Started* host, const std::string& after, const std::string& text) {
  if (!host->WaitFor(after)) return false;
  const size_t from = host->output.find(after);
  char buffer[4096];
  while (host->output.find(text, from) == std::string::npos) {
    const ssize_t n = ::read(host->out, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    host->output.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Starts the host with `args` (and `how`), reads its output until `at` came
// and sends it `signal` there; false when `at` never came (the host's output
// tells why) or the signal could not be sent.
bool SignalAt(earlier_run::Started* host, const std::vector<std::string>& args, const std::string& at, int signal,
              const earlier_run::Start& how = earlier_run::Start()) {
  *host = earlier_run::StartHost(args, how);
  return host->WaitFor(at) && ::kill(host->pid, signal) == 0;
}

// A host that ends with a library's thread still running, by design:
// ThreadSanitizer, when the host is built with it, is told not to report
// that at the exit; `more` sets up the rest.
earlier_run::Start LeavingLibraryThreads(const std::function<bool()>& more) {
  earlier_run::Start how;
  how.setUp = [more] {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string options =
        (tsan != nullptr && *tsan != '\0' ? std::string(tsan) + ":" : std::string()) + "report_thread_leaks=0";
    return ::setenv("TSAN_OPTIONS", options.c_str(), 1) == 0 && more();
  };
  return how;
}

class SignalStopTest : public earlier_run::ScratchTest {
 protected:
  std::string Write(const std::string& name, const nlohmann::json& doc) {
    const std::string path = m_base + "/" + name;
    std::ofstream(path) << doc.dump(2);
    return path;
  }
  std::vector<std::string> Args(const std::string& scenario) const {
    return {"run", scenario, "--work", m_base + "/work", "--lib", earlier_run::kLib};
  }
  // What the work folder holds, but for the run's logs, which each run adds to.
  std::map<std::string, std::string> WorkFolder() const {
    std::map<std::string, std::string> out = earlier_run::ListTree(m_base + "/work");
    for (auto it = out.begin(); it != out.end();)
      it = it->first.compare(0, 4, "logs") == 0 ? out.erase(it) : std::next(it);
    return out;
  }
  // The mount paths' registry lock, which a reconstruction's streams and a
  // store verification's phase 3 wait for without a limit.
  std::string RegistryLock() const { return m_base + "/work/locks/ZRMAMntPathRegLock.lock"; }
};

// Before its job: a rerun over a store sets the earlier run's store aside
// and generates it again (1600 entries: it says so before it starts);
// stopped there, it finishes the step it is in, puts back what it set aside
// and removes what it made, and ends with status 3. The work folder is then
// as the earlier run left it, and the next run runs.
TEST_F(SignalStopTest, BeforeItsJobTheRunPutsBackWhatItSetAside) {
  const std::string scenario =
      Write("store.json", Edited(Example("ddbverf-phase3.json"), {{"/data/dedupStore/chunksPerVolume", "200"},
                                                                 {"/data/dedupStore/containersPerChunk", "2"},
                                                                 {"/data/dedupStore/blocksPerContainer", "2"},
                                                                 {"/data/dedupStore/damage", ""}}));
  fs::create_directories(m_base + "/work/locks");
  const HostRun first = RunHost(scenario, m_base + "/work", 240);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::map<std::string, std::string> before = WorkFolder();
  for (const Signal& s : kSignals) {
    SCOPED_TRACE(s.name);
    earlier_run::Started host;
    ASSERT_TRUE(SignalAt(&host, Args(scenario), "Generating : store 31 on copy 1: ", s.number)) << host.output;
    EXPECT_EQ(3, host.Finish()) << host.output;
    const std::string name = s.name;
    EXPECT_NE(std::string::npos,
              host.output.find("Signal     : " + name + ": the host stops the run (a second signal ends it at once)\n"))
        << host.output;
    EXPECT_NE(std::string::npos, host.output.find("Stopped    : by " + name +
                                                  " before the job started; the work folder and the folders "
                                                  "the run writes are as they were before it\n"))
        << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("SubmitJob  :")) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("zr-ods-host:")) << host.output;
    EXPECT_EQ("", earlier_run::Changes(before, WorkFolder())) << host.output;
    EXPECT_TRUE(ChildrenOf(host.pid).empty());
  }
  const HostRun next = RunHost(scenario, m_base + "/work", 240);
  EXPECT_EQ(0, next.exitCode) << next.output;
  EXPECT_EQ(std::string::npos, next.output.find("Recovered  :")) << next.output;
}

// A long generation (sample data, a store) is stopped at the chunk it is at,
// not once it ends: the run makes no more, says nothing of a generation
// done (no "Data" or "Store" line, which a generation that ran to its end
// prints before the stop is taken), removes what it made and ends with
// status 3, the work folder as it was.
TEST_F(SignalStopTest, ALongGenerationStopsAtTheChunkItIsAt) {
  struct Case {
    const char* what;
    const char* example;
    std::vector<earlier_run::Edit> edits;
    const char* done;  // what only a generation that ended prints
  };
  const Case cases[] = {
      {"sample data", "verification.json",
       {{"/streams", R"([{"reader": 1, "source": 1, "mediaServer": "ma-alpha"}])"},
        {"/data/damage", ""},
        {"/data/generate", R"({"chunksPerStream": 3000, "archiveFilesPerChunk": 1, "tagsPerArchiveFile": 8,
                              "maxPayload": 60000, "compressedPercent": 0, "seed": 3})"}},
       "Data       :"},
      {"a store", "ddbverf-phase3.json",
       {{"/data/dedupStore/chunksPerVolume", "20000"},
        {"/data/dedupStore/containersPerChunk", "1"},
        {"/data/dedupStore/blocksPerContainer", "1"},
        {"/data/dedupStore/damage", ""}},
       "Store      :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_base + "/work");
    fs::create_directories(m_base + "/work/locks");
    const std::map<std::string, std::string> before = WorkFolder();
    const std::string scenario = Write("long.json", Edited(Example(c.example), c.edits));
    earlier_run::Started host = earlier_run::StartHost(Args(scenario));
    // The first line of how far the generation got: it is under way.
    ASSERT_TRUE(WaitForAfter(&host, "Generating : ", "iB\n")) << host.output;
    ASSERT_EQ(0, ::kill(host.pid, SIGTERM));
    EXPECT_EQ(3, host.Finish()) << host.output;
    const size_t signal = host.output.find("Signal     : SIGTERM: the host stops the run");
    ASSERT_NE(std::string::npos, signal) << host.output;
    EXPECT_NE(std::string::npos,
              host.output.find("Stopped    : by SIGTERM before the job started; the work folder and the "
                               "folders the run writes are as they were before it\n",
                               signal))
        << host.output;
    EXPECT_EQ(std::string::npos, host.output.find(c.done)) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("zr-ods-host:")) << host.output;
    EXPECT_EQ("", earlier_run::Changes(before, WorkFolder())) << host.output;
  }
}

// The plan's count of the room that sample data takes works its data out
// from the seed, which for data far beyond the room takes a minute or more:
// a stop taken meanwhile ends it at the next line it could print, not once
// it has ended in a refusal. The run says it was stopped before its job,
// having written nothing, and ends with status 3. The copies lie on a
// tmpfs of the test's own (in a mount namespace of its own) that their
// largest data outgrows, so that the plan counts their room from the seed.
TEST_F(SignalStopTest, AStopDuringThePlansCountOfTheRoomEndsThePlan) {
  if (::geteuid() != 0 || !earlier_run::OwnMountNamespace())
    GTEST_SKIP() << "no mount namespace of the test's own (needs root)";
  const std::string small = m_base + "/small";
  fs::create_directories(small);
  ASSERT_EQ(0, ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4g")) << std::strerror(errno);
  // Gone before the scratch folder is removed, however the test ends.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  std::vector<earlier_run::Edit> edits = {{"/data/generate/chunksPerStream", "499"},
                                          {"/data/generate/tagsPerArchiveFile", "400"}};
  for (int i = 0; i < 3; ++i)
    edits.push_back({"/copies/" + std::to_string(i) + "/mountPath",
                     nlohmann::json(small + "/c" + std::to_string(i + 1)).dump()});
  const std::string scenario = Write("beyond.json", Edited(Example("auxcopy.json"), edits));
  for (const Signal& s : {kSignals[0], kSignals[1]}) {
    SCOPED_TRACE(s.name);
    const std::string name = s.name;
    fs::remove_all(m_base + "/work");
    fs::create_directories(m_base + "/work/locks");
    const std::map<std::string, std::string> before = WorkFolder();
    const std::string counting = "Planning   : sample data, to count its room: ";
    earlier_run::Started host = earlier_run::StartHost(Args(scenario));
    // The first line of how far the count got: it is under way.
    ASSERT_TRUE(WaitForAfter(&host, counting, "iB\n")) << host.output;
    ASSERT_EQ(0, ::kill(host.pid, s.number));
    EXPECT_EQ(3, host.Finish()) << host.output;
    const size_t signal = host.output.find("Signal     : " + name + ": the host stops the run");
    ASSERT_NE(std::string::npos, signal) << host.output;
    EXPECT_NE(std::string::npos,
              host.output.find("Stopped    : by " + name + " before the job started; nothing was written\n", signal))
        << host.output;
    // A line the count was printing as the signal came may follow it; no
    // more than that one.
    size_t after = 0;
    for (size_t at = host.output.find(counting, signal); at != std::string::npos;
         at = host.output.find(counting, at + 1))
      ++after;
    EXPECT_LE(after, 1u) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("zr-ods-host:")) << host.output;
    EXPECT_EQ("", earlier_run::Changes(before, WorkFolder())) << host.output;
    EXPECT_TRUE(fs::is_empty(small)) << host.output;
  }
}

// While the service starts (the run held in the service's start until a
// file appears): the stop waits for the start, saying so at once and every
// 10 s while it lasts. Once the service has started, the job is not
// submitted and the run puts back what it set aside, as a stop before its
// job does; a start that has not ended 60 s after the signal leaves a thread
// in the library's code, and the host ends without unloading it, putting
// back what it set aside all the same. Either way the earlier run's output
// is whole, and the next run runs.
TEST_F(SignalStopTest, AStopWhileTheServiceStartsWaitsForTheStartWithinItsBound) {
  const std::string scenario =
      Write("store.json", Edited(Example("ddbverf-phase3.json"), {{"/data/dedupStore/chunksPerVolume", "20"},
                                                                 {"/data/dedupStore/damage", ""}}));
  fs::create_directories(m_base + "/work/locks");
  const HostRun first = RunHost(scenario, m_base + "/work", 240);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::map<std::string, std::string> before = WorkFolder();
  const std::string release = m_base + "/release";
  struct Case {
    Signal signal;
    bool started;  // the start ends (the file appears) once the host said it waits
  };
  for (const Case& c : {Case{kSignals[0], true}, Case{kSignals[1], true}, Case{kSignals[2], true},
                        Case{kSignals[1], false}}) {
    const std::string name = c.signal.name;
    SCOPED_TRACE(name + (c.started ? "" : ", the start never ending"));
    fs::remove(release);
    const earlier_run::Start how =
        LeavingLibraryThreads([&release] { return ::setenv("ZR_HOLD_SERVICE_START", release.c_str(), 1) == 0; });
    earlier_run::Started host;
    ASSERT_TRUE(SignalAt(&host, Args(scenario), "zr-platform: initialize is held until " + release + " exists\n",
                         c.signal.number, how))
        << host.output;
    const std::string waits =
        "Signal     : " + name + ": the host stops the run (a second signal ends it at once)\n"
        "Stopping   : waiting for the service's start to end before the library is unloaded, at most 60 s\n";
    ASSERT_TRUE(host.WaitFor(waits)) << host.output;
    if (c.started) std::ofstream(release) << "go\n";
    EXPECT_EQ(3, host.Finish()) << host.output;
    const std::string stopped = "Stopped    : by " + name +
                                " before the job started; the work folder and the folders the run writes are "
                                "as they were before it\n";
    if (c.started) {
      const size_t started = host.output.find("Initialize : ok", host.output.find(waits));
      ASSERT_NE(std::string::npos, started) << host.output;
      EXPECT_NE(std::string::npos, host.output.find(stopped, started)) << host.output;
    } else {
      EXPECT_EQ(std::string::npos, host.output.find("Initialize :")) << host.output;
      // Every 10 s a line, then the bound.
      const size_t later = host.output.find("Stopping   : the service is still starting after ");
      ASSERT_NE(std::string::npos, later) << host.output;
      EXPECT_NE(std::string::npos, host.output.find("; the host waits at most ", later)) << host.output;
      const size_t bound = host.output.find(
          "Stopping   : the service did not start within 60 s; the host ends without unloading the library\n", later);
      EXPECT_NE(std::string::npos, bound) << host.output;
      EXPECT_NE(std::string::npos, host.output.find(stopped, bound)) << host.output;
    }
    EXPECT_EQ(std::string::npos, host.output.find("SubmitJob  :")) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("Result     :")) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("zr-ods-host:")) << host.output;
    EXPECT_EQ("", earlier_run::Changes(before, WorkFolder())) << host.output;
  }
  const HostRun next = RunHost(scenario, m_base + "/work", 240);
  EXPECT_EQ(0, next.exitCode) << next.output;
  EXPECT_EQ(std::string::npos, next.output.find("Recovered  :")) << next.output;
}

// While its job is being submitted (the run held in the service's reading
// of the job's parameters until a file appears): the signal is told after
// the SubmitJob line, and the job is never started. The host asks it to
// quit, stops the service at once (no thread of the job is there to wait
// for), puts back the earlier run's output it had set aside (no job wrote
// anything in its place) and ends with status 3, its idle signal gone, no
// process left; the next run in the work folder runs.
TEST_F(SignalStopTest, AStopWhileTheJobIsSubmittedNeverStartsIt) {
  const std::string scenario = std::string(ZR_SOURCE_DIR) + "/examples/auxcopy.json";
  const std::string release = m_base + "/release";
  for (const Signal& s : kSignals) {
    const std::string name = s.name;
    SCOPED_TRACE(name);
    fs::remove_all(m_base + "/work");
    fs::remove(release);
    const HostRun earlier = RunHost(scenario, m_base + "/work", 240);
    ASSERT_EQ(0, earlier.exitCode) << earlier.output;
    const std::map<std::string, std::string> before = WorkFolder();
    earlier_run::Start how;
    how.setUp = [&release] { return ::setenv("ZR_HOLD_JOB_SUBMIT", release.c_str(), 1) == 0; };
    earlier_run::Started host;
    ASSERT_TRUE(
        SignalAt(&host, Args(scenario), "zr-platform: job submission is held until " + release + " exists\n", s.number, how))
        << host.output;
    ASSERT_TRUE(TakenWithin(host.pid, s.number, 60)) << host.output;
    const std::string idle = IdleSemaphoreOf(host.pid);
    std::ofstream(release) << "go\n";
    EXPECT_EQ(3, host.Finish()) << host.output;
    const size_t submitted = host.output.find("SubmitJob  : job 1001 type 104 accepted");
    ASSERT_NE(std::string::npos, submitted) << host.output;
    const size_t signal =
        host.output.find("Signal     : " + name + ": the host stops the run (a second signal ends it at once)\n");
    EXPECT_LT(submitted, signal) << host.output;
    const size_t wait = host.output.find("Wait       : stopped by " + name + " before the job started; asking the job to quit\n");
    EXPECT_LT(signal, wait) << host.output;
    EXPECT_NE(std::string::npos, wait) << host.output;
    EXPECT_NE(std::string::npos,
              host.output.find("Result     : job not started: the host was stopped by " + name + "\n", wait))
        << host.output;
    for (const char* never : {"Launch     :", "Progress   :", "Stopping   : waiting for the job", "zr-ods-host:"})
      EXPECT_EQ(std::string::npos, host.output.find(never)) << never << "\n" << host.output;
    EXPECT_NE(std::string::npos, host.output.find("Stopped    : by " + name +
                                                  " before the job started; the work folder and the folders "
                                                  "the run writes are as they were before it\n",
                                                  wait))
        << host.output;
    EXPECT_EQ("", earlier_run::Changes(before, WorkFolder())) << host.output;
    EXPECT_FALSE(idle.empty() || fs::exists(idle)) << idle;
    EXPECT_TRUE(ChildrenOf(host.pid).empty());
  }
  const HostRun next = RunHost(scenario, m_base + "/work", 240);
  EXPECT_EQ(0, next.exitCode) << next.output;
}

// A rerun over a store removes what the earlier run's store held once its
// job is submitted: its lines say so in that order, SubmitJob first, also
// when the run is stopped while it removes. A stop taken during that
// removal finds the job not yet launched: it is never launched.
TEST_F(SignalStopTest, TheRemovalAfterTheJobWasSubmittedIsToldAfterSubmitJob) {
  const std::string scenario =
      Write("store.json", Edited(Example("ddbverf-phase3.json"), {{"/data/dedupStore/chunksPerVolume", "200"},
                                                                 {"/data/dedupStore/containersPerChunk", "2"},
                                                                 {"/data/dedupStore/blocksPerContainer", "2"},
                                                                 {"/data/dedupStore/damage", ""}}));
  const HostRun first = RunHost(scenario, m_base + "/work", 240);
  ASSERT_EQ(0, first.exitCode) << first.output;
  earlier_run::Started host;
  ASSERT_TRUE(SignalAt(&host, Args(scenario), "Removing   : what ", SIGTERM)) << host.output;
  EXPECT_EQ(3, host.Finish()) << host.output;
  const size_t submitted = host.output.find("SubmitJob  : job ");
  ASSERT_NE(std::string::npos, submitted) << host.output;
  EXPECT_LT(submitted, host.output.find("Removing   : what ")) << host.output;
  // The signal's line comes as the stop is taken, mostly during the removal
  // (some 1600 entries). Taken once the job was launched (the removal had
  // ended by then), the run stops as a job's.
  const size_t signal = host.output.find("Signal     : SIGTERM: the host stops the run");
  ASSERT_NE(std::string::npos, signal) << host.output;
  const size_t launch = host.output.find("Launch     :");
  if (launch != std::string::npos && launch < signal) return;
  EXPECT_EQ(std::string::npos, launch) << host.output;
  const size_t wait =
      host.output.find("Wait       : stopped by SIGTERM before the job started; asking the job to quit\n", signal);
  EXPECT_NE(std::string::npos, wait) << host.output;
  EXPECT_NE(std::string::npos, host.output.find("Result     : job not started: the host was stopped by SIGTERM\n", wait))
      << host.output;
  // The job was submitted: the run's own output stays as the work folder's,
  // and the next run runs over it.
  const HostRun next = RunHost(scenario, m_base + "/work", 240);
  EXPECT_EQ(0, next.exitCode) << next.output;
}

// A signal that comes once the job has ended (the host then waits for a
// service whose data-server library never stops) has nothing left to stop:
// the host says so, and the run ends as it would have; a phase's run says
// so in its own words, and the host runs no later phase.
TEST_F(SignalStopTest, ASignalAfterTheJobEndedHasNothingToStop) {
  struct Case {
    const char* example;
    const char* said;
    int status;
    const char* last;
  };
  const Case cases[] = {
      {"auxcopy.json", "the host ends as it would have", 0, "Result     : job succeeded\n"},
      {"ddbverf-all-phases.json", "the phase's run ends as it would have", 3,
       "Phases     : 1 failed (1 of 8 chunks found bad (3), though the phase reported success); not run: 2 3 4 (stopped by SIGTERM)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    fs::remove_all(m_base + "/work");
    const earlier_run::Start how =
        LeavingLibraryThreads([] { return ::setenv("ZR_DATASERVER_LIB", ZR_HANGING_DATASERVER, 1) == 0; });
    earlier_run::Started host;
    ASSERT_TRUE(SignalAt(&host, Args(std::string(ZR_SOURCE_DIR) + "/examples/" + c.example),
                         "Stopping   : the service has not stopped after ", SIGTERM, how))
        << host.output;
    EXPECT_EQ(c.status, host.Finish()) << host.output;
    EXPECT_NE(std::string::npos,
              host.output.find(std::string("Signal     : SIGTERM: the job has ended, nothing is left to stop; ") +
                               c.said + " (a second signal ends it at once)\n"))
        << host.output;
    EXPECT_EQ(std::string::npos, host.output.find(" stops the run")) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("Wait       : stopped")) << host.output;
    EXPECT_NE(std::string::npos, host.output.find(c.last)) << host.output;
  }
}

// While its job runs (a reconstruction whose streams wait for the registry
// lock another process holds): the host asks the job to quit, as at a
// time-out, tells the job as it stood, stops the service once the threads
// ended (the other process lets go once the host says it is stopping) and
// ends with status 3, its idle signal removed. A second signal while it
// stops ends it at once, by that signal, leaving what a kill leaves. Either
// way the next run in the work folder runs.
TEST_F(SignalStopTest, WhileItsJobRunsTheHostAsksTheJobToQuit) {
  const std::string held = Write("held.json", Edited(Example("reconstruction.json"),
                                                     {{"/timeScale", "20"}, {"/timeoutSeconds", "900"}}));
  const std::string free = Write("free.json", Edited(Example("reconstruction.json"), {{"/timeScale", "20"}}));
  struct Case {
    Signal signal;
    bool twice;
  };
  for (const Case& c : {Case{kSignals[0], false}, Case{kSignals[1], false}, Case{kSignals[2], false},
                        Case{kSignals[1], true}}) {
    const std::string name = c.signal.name;
    SCOPED_TRACE(name + (c.twice ? " twice" : ""));
    fs::remove_all(m_base + "/work");
    fs::create_directories(m_base + "/work/locks");
    LockHolder other(RegistryLock());
    ASSERT_TRUE(other.held());
    earlier_run::Started host = earlier_run::StartHost(Args(held));
    ASSERT_TRUE(host.WaitFor("Launch     : ")) << host.output;
    const std::string idle = IdleSemaphoreOf(host.pid);
    ASSERT_NE("", idle);
    ASSERT_EQ(0, ::kill(host.pid, c.signal.number));
    ASSERT_TRUE(host.WaitFor("Stopping   : waiting for the job's threads to end")) << host.output;
    if (c.twice) {
      ASSERT_EQ(0, ::kill(host.pid, c.signal.number));
      EXPECT_EQ(128 + c.signal.number, host.Finish()) << host.output;
      EXPECT_NE(std::string::npos,
                host.output.find("Signal     : " + name + " again: the host ends at once, as a kill would\n"))
          << host.output;
      EXPECT_EQ(std::string::npos, host.output.find("Result     :")) << host.output;
      other.Release();
    } else {
      other.Release();
      EXPECT_EQ(3, host.Finish()) << host.output;
      EXPECT_FALSE(fs::exists(idle)) << idle;
      EXPECT_NE(std::string::npos, host.output.find("Result     : job did not end\n")) << host.output;
    }
    const size_t wait = host.output.find("Wait       : stopped by " + name + " after ");
    EXPECT_NE(std::string::npos, wait) << host.output;
    EXPECT_NE(std::string::npos, host.output.find("; asking the job to quit; the lines up to \"Stopping\" tell it as it "
                                                  "stood then\n",
                                                  wait))
        << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("timeoutSeconds")) << host.output;
    const HostRun next = RunHost(free, m_base + "/work", 240);
    EXPECT_EQ(1, next.exitCode) << next.output;  // the example's two failed chunks
    EXPECT_NE(std::string::npos, next.output.find("Result     : job failed: 2 chunks failed")) << next.output;
  }
}

// A reconstruction stopped while a stream is inside a chunk (held there),
// by its time-out or a signal: the stream gives that chunk up once asked to
// quit, but it had not failed when the job was stopped, so neither the
// summary nor the Result line names it; the store's chunks are all sound,
// so none failed by then.
TEST_F(SignalStopTest, AChunkAReconstructionGaveUpOnTheQuitDidNotFailByThen) {
  const std::string release = m_base + "/release";
  struct Case {
    const char* what;
    const char* timeoutSeconds;
    int signal;  // 0: the time-out stops the job
    const char* stopped;
  };
  const Case cases[] = {
      // Long enough for a machine loaded many times over its cores to reach
      // the first chunk before it (the chunk is held: the job never ends first).
      {"time-out", "60", 0, "Wait       : the job did not end within 60 s (timeoutSeconds)"},
      {"SIGTERM", "900", SIGTERM, "Wait       : stopped by SIGTERM after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_base + "/work");
    fs::remove(release);
    const std::string scenario =
        Write("recon.json", Edited(Example("reconstruction.json"), {{"/reconstruction/damage", "[]"},
                                                                    {"/timeScale", "20"},
                                                                    {"/timeoutSeconds", c.timeoutSeconds}}));
    earlier_run::Start how;
    how.setUp = [&release] { return ::setenv("ZR_HOLD_RECON_CHUNK", release.c_str(), 1) == 0; };
    earlier_run::Started host = earlier_run::StartHost(Args(scenario), how);
    ASSERT_TRUE(host.WaitFor("zr-platform: a reconstruction's chunk is held until " + release + " exists\n"))
        << host.output;
    if (c.signal != 0) {
      ASSERT_EQ(0, ::kill(host.pid, c.signal));
    }
    // The job is asked to quit with the chunk still held; let go, its stream
    // gives the chunk up.
    const bool stopped = host.WaitFor(c.stopped);
    std::ofstream(release) << "go\n";
    ASSERT_TRUE(stopped) << host.output;
    EXPECT_EQ(3, host.Finish()) << host.output;
    EXPECT_NE(std::string::npos, host.output.find(", chunks failed 0\n")) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find(" failed: class ")) << host.output;
    EXPECT_NE(std::string::npos, host.output.find("Result     : job did not end\n")) << host.output;
  }
}

// The signal `c` sent while phase 3 of examples/ddbverf-all-phases.json
// runs its job, which waits for the registry lock another process holds;
// with `rerun`, the next run in the work folder runs every phase after it.
enum class SentTo {
  kHost,
  kGroup,     // the host's process group, as a terminal sends Ctrl-C
  kPhaseRun,  // the phase's run alone
};
struct PhaseCase {
  Signal s;
  SentTo to;
};
void SignalStopTest_StopDuringPhase3(const std::string& base, const PhaseCase& c, bool rerun) {
  const std::string scenario = std::string(ZR_SOURCE_DIR) + "/examples/ddbverf-all-phases.json";
  const std::string work = base + "/work";
  const Signal& s = c.s;
  const std::string name = s.name;
  const bool group = c.to == SentTo::kGroup;
  SCOPED_TRACE(name + (group ? " to the process group" : c.to == SentTo::kPhaseRun ? " to the phase's run" : ""));
  fs::remove_all(work);
  fs::create_directories(work + "/locks");
  LockHolder other(work + "/locks/ZRMAMntPathRegLock.lock");
  ASSERT_TRUE(other.held());
  earlier_run::Start how;
  if (group) how.setUp = [] { return ::setpgid(0, 0) == 0; };
  earlier_run::Started host =
      earlier_run::StartHost({"run", scenario, "--work", work, "--lib", earlier_run::kLib}, how);
  ASSERT_TRUE(WaitForAfter(&host, "=== Phase 3 (3 of 4)", "Launch     : ")) << host.output;
  const std::vector<Process> children = ChildrenOf(host.pid);
  ASSERT_EQ(1u, children.size()) << host.output;
  // Signalled alone, the phase's run is stopped while its job waits for the
  // lock, so that its stop lasts until the lock is let go.
  if (c.to == SentTo::kPhaseRun) {
    ASSERT_TRUE(OpensWithin(children[0].pid, fs::canonical(work + "/locks/ZRMAMntPathRegLock.lock").string(), 60))
        << "the phase's job never waited for the registry lock\n"
        << host.output;
  }
  ASSERT_EQ(0, ::kill(group ? -host.pid : c.to == SentTo::kPhaseRun ? children[0].pid : host.pid, s.number));
  if (s.number == SIGKILL) {
    EXPECT_EQ(128 + SIGKILL, host.Finish()) << host.output;
    EXPECT_TRUE(GoneWithin(children[0], 60)) << "the phase's run outlived the host\n" << host.output;
    other.Release();
  } else if (c.to == SentTo::kPhaseRun) {
    // The phase's run alone stopped: the host tells it so, runs no later
    // phase, and the phase's lines of its stop name the phase's run.
    const std::string late = "Stopping   : the job's threads still run after ";
    ASSERT_TRUE(host.WaitFor(late)) << host.output;
    other.Release();
    EXPECT_EQ(3, host.Finish()) << host.output;
    EXPECT_TRUE(GoneWithin(children[0], 60)) << "the phase's run outlived the host\n" << host.output;
    const size_t line = host.output.find(late);
    EXPECT_NE(std::string::npos,
              host.output.substr(line, host.output.find('\n', line) - line).find("; the phase's run gives them at most "))
        << host.output;
    EXPECT_NE(std::string::npos,
              host.output.find("Signal     : " + name + ": the phase's run stops (a second signal ends it at once)\n"))
        << host.output;
    EXPECT_NE(std::string::npos, host.output.find(", 3 stopped by " + name + " sent to it; not run: 4\n"))
        << host.output;
    for (const char* wrong : {"did not end in time", "passed on", "=== Phase 4", "the host gives", "the host waits"})
      EXPECT_EQ(std::string::npos, host.output.find(wrong)) << wrong << "\n" << host.output;
  } else {
    ASSERT_TRUE(host.WaitFor("Stopping   : waiting for the job's threads to end")) << host.output;
    other.Release();
    EXPECT_EQ(3, host.Finish()) << host.output;
    EXPECT_TRUE(GoneWithin(children[0], 60)) << "the phase's run outlived the host\n" << host.output;
    const size_t passed = host.output.find("Signal     : " + name + ": passed on to the phase's run; no later phase runs\n");
    EXPECT_NE(std::string::npos, passed) << host.output;
    // The host passes the signal on once it said so; from the terminal
    // (the process group) the phase's run takes it as soon as the host does.
    if (!group) {
      EXPECT_LT(passed, host.output.find("Signal     : " + name + ": the phase's run stops")) << host.output;
    }
    EXPECT_NE(std::string::npos, host.output.find("Wait       : stopped by " + name + " after ")) << host.output;
    EXPECT_NE(std::string::npos, host.output.find("3 stopped; not run: 4 (stopped by " + name + ")\n"))
        << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("=== Phase 4")) << host.output;
    EXPECT_EQ(std::string::npos, host.output.find(" again: ")) << host.output;
    // The phase's run is not the host, and says what it does itself.
    EXPECT_NE(std::string::npos,
              host.output.find("Signal     : " + name + ": the phase's run stops (a second signal ends it at once)\n"))
        << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("the host stops the run")) << host.output;
    EXPECT_FALSE(fs::exists(work + "/.zr-ods-host-aside")) << host.output;
  }
  if (!rerun) return;
  const HostRun next = RunHost(scenario, work, 240);
  // Every phase runs; phases 1 and 2 leave chunk 3 bad, as in any run of the example.
  EXPECT_EQ(1, next.exitCode) << next.output;
  EXPECT_NE(std::string::npos, next.output.find("=== Phase 4 (4 of 4)")) << next.output;
}

// During a phase of `job.phases`: the host passes the signal on to the
// phase's run, which asks its job to quit; once it ended, the host says which
// phases did not run and why, and ends with status 3. The phase's run is gone
// when the host is, and the next run in the work folder runs every phase.
TEST_F(SignalStopTest, DuringAPhaseTheHostStopsThePhasesRunAndRunsNoLaterPhase) {
  bool rerun = true;  // once: the rows leave the work folder alike
  for (const Signal& s : kSignals) {
    SignalStopTest_StopDuringPhase3(m_base, {s, SentTo::kHost}, rerun);
    rerun = false;
  }
}

// Ctrl-C at a terminal (the signal sent to the host's process group, the
// phase's run included) is one stop, not two; a host killed outright takes
// the phase's run with it, and the next run puts back what it left.
TEST_F(SignalStopTest, APhasesRunNeverOutlivesItsHost) {
  SignalStopTest_StopDuringPhase3(m_base, {kSignals[0], SentTo::kGroup}, false);
  SignalStopTest_StopDuringPhase3(m_base, {{SIGKILL, "SIGKILL"}, SentTo::kHost}, true);
}

// A second signal to the host alone during a phase ends the host at once by
// that signal, as it does outside phases (a shell shows 128 and its
// number): the host passes it on, so that the phase's run ends at once too,
// and ends once that run is gone; it runs no later phase and outlives
// nothing.
TEST_F(SignalStopTest, ASecondSignalDuringAPhaseEndsTheHostByThatSignal) {
  const std::string scenario = std::string(ZR_SOURCE_DIR) + "/examples/ddbverf-all-phases.json";
  const std::string work = m_base + "/work";
  for (const Signal& s : kSignals) {
    const std::string name = s.name;
    SCOPED_TRACE(name);
    fs::remove_all(work);
    fs::create_directories(work + "/locks");
    LockHolder other(work + "/locks/ZRMAMntPathRegLock.lock");
    ASSERT_TRUE(other.held());
    earlier_run::Started host = earlier_run::StartHost({"run", scenario, "--work", work, "--lib", earlier_run::kLib});
    ASSERT_TRUE(WaitForAfter(&host, "=== Phase 3 (3 of 4)", "Launch     : ")) << host.output;
    const std::vector<Process> children = ChildrenOf(host.pid);
    ASSERT_EQ(1u, children.size()) << host.output;
    ASSERT_EQ(0, ::kill(host.pid, s.number));
    ASSERT_TRUE(host.WaitFor("Stopping   : waiting for the job's threads to end")) << host.output;
    ASSERT_EQ(0, ::kill(host.pid, s.number));
    EXPECT_EQ(128 + s.number, host.Finish()) << host.output;
    EXPECT_TRUE(GoneWithin(children[0], 60)) << "the phase's run outlived the host\n" << host.output;
    EXPECT_NE(std::string::npos,
              host.output.find("Signal     : " + name +
                               " again: the phase's run ends at once and the host once it is gone, as a kill would\n"))
        << host.output;
    for (const char* never : {"Phases     :", "=== Phase 4"})
      EXPECT_EQ(std::string::npos, host.output.find(never)) << never << "\n" << host.output;
    EXPECT_EQ(std::string::npos, host.output.find("Result     :", host.output.find("=== Phase 3 (3 of 4)")))
        << host.output;
    other.Release();
  }
  // What the killed phase left, the next run finishes, and it runs every phase.
  const HostRun next = RunHost(scenario, work, 240);
  EXPECT_EQ(1, next.exitCode) << next.output;
  EXPECT_NE(std::string::npos, next.output.find("=== Phase 4 (4 of 4)")) << next.output;
}

// A phase's run sent a signal itself (not through the host) stops as one
// the host passed it on to does; the host tells that it was stopped, by
// what, and runs no later phase.
TEST_F(SignalStopTest, APhasesRunSignalledDirectlyIsToldAsStopped) {
  SignalStopTest_StopDuringPhase3(m_base, {kSignals[1], SentTo::kPhaseRun}, false);
}

}  // namespace
