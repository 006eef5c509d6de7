// The host's idle signal, a named semaphore the C library keeps in /dev/shm
// beside the lock file its run holds: a platform that cannot make it (a full
// /dev/shm, one the user may not write into) refuses the run, which changes
// nothing; a run removes the idle signals this user's killed runs left, and
// nothing else; and runs that share /dev/shm but not process ids (PID
// namespaces of their own, as containers) never take each other's.
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "tests/host/LockHolder.h"
#include "tests/host/ProcessLeftovers.h"
#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

class IdleSignalTest : public HostRunTest {
 protected:
  void TearDown() override {
    RemoveMade();
    HostRunTest::TearDown();
  }

  // Makes the named semaphore `name`, owned by `owner` and `age` seconds old.
  void MakeSemaphore(const std::string& name, uid_t owner, time_t age) {
    const std::string made = UnplantedName();
    sem_t* sem = ::sem_open(("/" + made).c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(SEM_FAILED, sem) << name;
    ::sem_close(sem);
    m_unplaced.push_back(File(made));
    m_made.push_back(name);
    Place(File(made), File(name), owner, age);
  }

  // Makes the lock file of the idle signal `name`, owned by `owner`; held by
  // a process of the test's, added to `holders`, when they are given.
  void MakeLockFile(const std::string& name, uid_t owner, std::vector<std::unique_ptr<LockHolder>>* holders) {
    const std::string made = "/dev/shm/" + UnplantedName();
    const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    m_unplaced.push_back(made);
    m_locks.push_back(name);
    if (holders != nullptr) {
      holders->emplace_back(new LockHolder(made));
      ASSERT_TRUE(holders->back()->held()) << name;
    }
    Place(made, Lock(name), owner, 0);
  }

  // Gives the file `made` its owner and age, then puts it at `path` in one
  // step (one an interrupted run of this test left there goes first). Other
  // tests run hosts as root beside this one, and each removes the idle
  // signals of its user whose lock is free: a file that came at its name
  // still root's, or a lock file not yet held, could go before the test
  // made it what it plants.
  void Place(const std::string& made, const std::string& path, uid_t owner, time_t age) {
    ASSERT_EQ(0, ::chown(made.c_str(), owner, owner)) << path;
    if (age != 0) {
      const struct timespec times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, made.c_str(), times, 0)) << path;
    }
    ::unlink(path.c_str());
    ASSERT_EQ(0, ::link(made.c_str(), path.c_str())) << path << ": " << std::strerror(errno);
    ::unlink(made.c_str());
  }

  // A name in /dev/shm no remover takes for an idle signal's.
  static std::string UnplantedName();

  void RemoveMade() {
    for (const std::string& path : m_unplaced) ::unlink(path.c_str());
    for (const std::string& name : m_made) ::sem_unlink(("/" + name).c_str());
    for (const std::string& name : m_locks) ::unlink(Lock(name).c_str());
    m_unplaced.clear();
    m_made.clear();
    m_locks.clear();
  }

  static std::string File(const std::string& name) { return "/dev/shm/sem." + name; }
  static std::string Lock(const std::string& name) { return "/dev/shm/" + name + ".lock"; }

  std::vector<std::string> m_made;
  std::vector<std::string> m_locks;
  std::vector<std::string> m_unplaced;
};

// 31 random hex digits: the names this test plants are its own, also while
// another run of the suite plants its own beside them in the one /dev/shm.
std::string PlantedKey() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 31; ++i) key += kHex[random() % 16];
  return key;
}

std::string IdleSignalTest::UnplantedName() { return "zr-ods-planting-" + PlantedKey(); }

// The id of a process that has ended.
pid_t EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// In the started host's own mount namespace, /dev/shm is a small file system
// of root's that is full (`full`) or that others may not write into.
std::function<bool()> DevShm(bool full) {
  return [full] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, full ? "size=8k,mode=1777" : "size=1m,mode=0755") != 0)
      return false;
    if (!full) return true;
    const int fd = ::open("/dev/shm/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    const bool filled = fd >= 0 && errno == ENOSPC;
    if (fd >= 0) ::close(fd);
    return filled;
  };
}

// The run is refused with status 2 naming the semaphore, where it is kept and
// why, before it writes anything: the work folder (one that holds earlier
// runs, or one the run made) and an absolute mount path are as before, with
// no set-aside folder and no mark left.
TEST_F(IdleSignalTest, ASemaphoreThatCannotBeMadeRefusesTheRunAndChangesNothing) {
  struct Case {
    const char* name;
    uid_t uid;
    bool full;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"full, as root", 0, true, "No space left on device"},
      {"full, as another user", 65534, true, "No space left on device"},
      {"not writable", 65534, false, "Permission denied"},
  };
  const std::string outside = m_base + "/outside";
  struct Run {
    const char* example;
    std::vector<Edit> edits;
    std::string work;
  };
  const std::vector<Run> runs = {
      {"ddbverf-phase3.json", {}, m_work},
      {"auxcopy.json", {{"/copies/0/mountPath", "\"" + outside + "\""}}, m_work},
      {"auxcopy.json", {{"/copies/0/mountPath", "\"" + outside + "/new\""}}, m_base + "/fresh"},
  };
  for (const Case& c : cases) {
    GiveTo(c.uid);
    for (const Run& run : runs) {
      SCOPED_TRACE(std::string(c.name) + ": " + run.example + " in " + run.work);
      const std::string scenario = WriteScenario(Edited(Example(run.example), run.edits));
      const auto before = Listing();
      Start how;
      how.uid = c.uid;
      how.setUp = DevShm(c.full);
      const HostRun r = Host({"run", scenario, "--work", run.work, "--lib", kLib}, how);
      if (r.exitCode == kSetUpFailed) GTEST_SKIP() << "no mount namespace of its own for the host (needs root)";
      EXPECT_EQ(2, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("cannot make the named semaphore /zr-ods-idle-")) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("(in /dev/shm)")) << r.output;
      EXPECT_NE(std::string::npos, r.output.find(c.why)) << r.output;
      EXPECT_EQ(std::string::npos, r.output.find("terminate")) << r.output;
      EXPECT_EQ("", Changes(before, Listing())) << r.output;
    }
  }
}

// Makes the started host process 1 of a PID namespace of its own, as in a
// container that shares /dev/shm: the process started waits for it and ends
// with its status.
bool InPidNamespaceOfItsOwn() {
  if (::unshare(CLONE_NEWPID) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::alarm(earlier_run::kHungAfterSeconds);
    return true;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The host process a started run runs in: itself, or the child it started
// in a PID namespace of its own.
pid_t HostProcessOf(pid_t started, bool ownNamespace) {
  if (!ownNamespace) return started;
  for (int tries = 0; tries < 600; ++tries) {
    std::ifstream children("/proc/" + std::to_string(started) + "/task/" + std::to_string(started) + "/children");
    pid_t child = 0;
    if (children >> child && child > 0) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// What a started run has written until now, read without waiting.
const std::string& WrittenSoFar(Started* run) {
  char buffer[4096];
  struct pollfd p = {run->out, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1) {
    const ssize_t n = ::read(run->out, buffer, sizeof(buffer));
    if (n <= 0) break;
    run->output.append(buffer, static_cast<size_t>(n));
  }
  return run->output;
}

// A run killed in its job leaves its idle signal, its lock free: the next run
// of its user removes it, and every other of this user's idle signals whose
// lock is free or missing. One whose lock a process holds stays, as do
// another user's, a recent one of the earlier form (named by a process id,
// with no lock, perhaps of a run in another PID namespace) and names not
// exactly of either form. As root and as a user no other test runs hosts as,
// so that no other run removes what this test left for its own.
TEST_F(IdleSignalTest, ARunRemovesThisUsersIdleSignalsWhoseLockIsFree) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string slow = WriteScenario(Edited(Example("auxcopy.json"), {{"/timeScale", "0.2"}}), "slow.json");
  const uid_t anotherUser = 65533;
  const uid_t ownUser = ::geteuid() == 0 ? 65532 : ::geteuid();
  const time_t day = 24 * 3600;
  struct Planted {
    const char* what;
    std::string name;
    bool semaphore;
    bool lockFile;
    bool lockHeld;
    bool another;
    time_t age;
    bool removed;
  };
  for (uid_t uid : {static_cast<uid_t>(0), ownUser}) {
    if (uid == 0 && ::geteuid() != 0) continue;
    SCOPED_TRACE("as user " + std::to_string(uid));
    GiveTo(uid);
    Start as;
    as.uid = uid;
    Started killed = StartHost(Args(slow), as);
    ASSERT_TRUE(killed.WaitFor("Launch")) << killed.output;
    const std::string killedOne = IdleSemaphoreOf(killed.pid);
    ASSERT_NE("", killedOne) << killed.output;
    ::kill(killed.pid, SIGKILL);
    ASSERT_EQ(128 + SIGKILL, killed.Finish());

    const std::string digits = PlantedKey();
    const std::string key = "zr-ods-idle-" + digits;
    std::vector<Planted> planted = {
        {"held by a process", key + "1", true, true, true, false, 0, false},
        {"without its lock file", key + "2", true, false, false, false, 0, true},
        {"a lock file alone", key + "3", false, true, false, false, 0, true},
        {"another user's", key + "4", true, true, false, true, 0, false},
        // As root, an id that runs: hosts of earlier versions, which judge
        // by process ids, leave it too.
        {"earlier form, recent", "zr-ods-idle-" + std::to_string(uid == 0 ? ::getpid() : EndedPid()), true, false,
         false, false, 0, false},
        {"earlier form, 8 days old", "zr-ods-idle-" + std::to_string(EndedPid()), true, false, false, false, 8 * day,
         true},
        {"earlier form, another user's", "zr-ods-idle-" + std::to_string(EndedPid()), true, false, false, true, 8 * day,
         false},
        {"a leading zero", "zr-ods-idle-0" + std::to_string(EndedPid()), true, false, false, false, 8 * day, false},
        {"31 digits", key, true, true, false, false, 0, false},
        {"upper case", key + "A", true, true, false, false, 0, false},
    };
    // Only root can give a file to another user.
    if (::geteuid() != 0)
      planted.erase(std::remove_if(planted.begin(), planted.end(), [](const Planted& p) { return p.another; }),
                    planted.end());
    std::vector<std::unique_ptr<LockHolder>> holders;
    for (const Planted& p : planted) {
      SCOPED_TRACE(p.what);
      const uid_t owner = p.another ? anotherUser : uid;
      // The lock file first, as a run makes its own: another run of this
      // user's takes a semaphore whose lock is free for stale.
      if (p.lockFile) MakeLockFile(p.name, owner, p.lockHeld ? &holders : nullptr);
      if (p.semaphore) MakeSemaphore(p.name, owner, p.age);
      ASSERT_FALSE(HasFatalFailure());
    }

    Started next = StartHost(Args(scenario), as);
    ASSERT_TRUE(next.WaitFor("Launch")) << next.output;
    const std::string nextOne = IdleSemaphoreOf(next.pid);
    EXPECT_EQ(0, next.Finish()) << next.output;
    EXPECT_FALSE(fs::exists(killedOne)) << killedOne;
    EXPECT_FALSE(fs::exists(IdleLockOf(killedOne))) << killedOne;
    // Its own goes with it.
    ASSERT_NE("", nextOne) << next.output;
    EXPECT_FALSE(fs::exists(nextOne)) << nextOne;
    EXPECT_FALSE(fs::exists(IdleLockOf(nextOne))) << nextOne;
    for (const Planted& p : planted) {
      SCOPED_TRACE(p.what);
      if (p.semaphore) {
        EXPECT_EQ(!p.removed, fs::exists(File(p.name))) << p.name;
      }
      if (p.lockFile) {
        EXPECT_EQ(!p.removed, fs::exists(Lock(p.name))) << p.name;
      }
    }
    holders.clear();
    RemoveMade();
  }
}

// A run whose idle signal another run could not judge by a process id (the
// reported faults: a run in another PID namespace took the first run's
// semaphore for stale and removed it, and two runs each process 1 of their
// own namespace made one name) keeps its idle signal while the second run
// comes and goes, and both jobs succeed. The first run is held stopped, its
// semaphore made, for the whole of the second.
TEST_F(IdleSignalTest, AnIdleSignalIsTheRunsOwnWhateverPidNamespaceOtherRunsAreIn) {
  struct Case {
    const char* what;
    bool firstInItsOwn;
  };
  const std::vector<Case> cases = {
      {"the second run in a PID namespace of its own", false},
      {"each run process 1 of a PID namespace of its own", true},
  };
  const std::string scenario =
      WriteScenario(Edited(Example("auxcopy.json"),
                           {{"/data/generate/chunksPerStream", "1"}, {"/timeoutSeconds", "60"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w1 = m_base + "/w1";
    const std::string w2 = m_base + "/w2";
    Start first;
    if (c.firstInItsOwn) first.setUp = InPidNamespaceOfItsOwn;
    Started one = StartHost({"run", scenario, "--work", w1, "--lib", kLib}, first);
    if (!one.WaitFor("Data")) {
      if (one.Finish() == kSetUpFailed) GTEST_SKIP() << "no PID namespace of its own for the host (needs root)";
      FAIL() << one.output;
    }
    const pid_t host = HostProcessOf(one.pid, c.firstInItsOwn);
    ASSERT_GT(host, 0);
    ::kill(host, SIGSTOP);
    const std::string idle = IdleSemaphoreOf(host);
    if (idle.empty()) {
      // Only a machine so busy that the run ended its job before it was
      // stopped leaves nothing to check.
      const bool ended = WrittenSoFar(&one).find("Result     :") != std::string::npos;
      ::kill(host, SIGCONT);
      one.Finish();
      if (ended) GTEST_SKIP() << "the first run ended its job before it could be stopped\n" << one.output;
      FAIL() << "the run holds no idle signal's lock file\n" << one.output;
    }

    Start second;
    second.setUp = InPidNamespaceOfItsOwn;
    const HostRun two = Host({"run", scenario, "--work", w2, "--lib", kLib}, second);
    if (two.exitCode == kSetUpFailed) {
      ::kill(host, SIGCONT);
      one.Finish();
      GTEST_SKIP() << "no PID namespace of its own for the host (needs root)";
    }
    EXPECT_EQ(0, two.exitCode) << two.output;
    EXPECT_NE(std::string::npos, two.output.find("Result     : job succeeded")) << two.output;
    EXPECT_TRUE(fs::exists(idle)) << idle;
    EXPECT_TRUE(fs::exists(IdleLockOf(idle))) << idle;

    ::kill(host, SIGCONT);
    EXPECT_EQ(0, one.Finish()) << one.output;
    EXPECT_NE(std::string::npos, one.output.find("Result     : job succeeded")) << one.output;
    EXPECT_FALSE(fs::exists(idle)) << idle;
  }
}

// Another user's idle semaphores never refuse a run: one of root's left by a
// killed run, and one of root's named by the earlier form after the process
// id the later run of user 65534 has (which made that run fail with "File
// exists"). The earlier-form one stays: it is not that user's.
TEST_F(IdleSignalTest, RootsLeftoversDoNotRefuseALaterRunOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's semaphores cannot be made (needs root)";
  const std::string slow = WriteScenario(Edited(Example("auxcopy.json"), {{"/timeScale", "0.2"}}), "slow.json");
  Started killed = StartHost(Args(slow));
  ASSERT_TRUE(killed.WaitFor("Launch")) << killed.output;
  ASSERT_NE("", IdleSemaphoreOf(killed.pid)) << killed.output;
  ::kill(killed.pid, SIGKILL);
  ASSERT_EQ(128 + SIGKILL, killed.Finish());

  const uid_t runner = 65534;
  GiveTo(runner);
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  Start how;
  how.uid = runner;
  // In the started process, so under the id the host will have; raised once,
  // as the service raises it when the job has gone.
  how.setUp = [] {
    sem_t* sem = ::sem_open(("/zr-ods-idle-" + std::to_string(::getpid())).c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (sem == SEM_FAILED) return false;
    ::sem_close(sem);
    return true;
  };
  Started host = StartHost(Args(scenario), how);
  const std::string planted = "zr-ods-idle-" + std::to_string(host.pid);
  m_made.push_back(planted);
  EXPECT_EQ(0, host.Finish()) << host.output;
  EXPECT_NE(std::string::npos, host.output.find("Result     : job succeeded")) << host.output;
  struct stat st;
  ASSERT_EQ(0, ::stat(File(planted).c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
}

// A test process clears, when it ends, the idle signals of the runs it killed.
// A run of another test (or another person's) may be going then, its
// semaphore made after that test process began: its semaphore must stay, or
// the service raises a new one of that name and the run waits for a signal
// that never comes, until its time-out.
TEST_F(IdleSignalTest, ATestProcesssCleanUpLeavesARunningRunsIdleSignal) {
  const std::set<std::string> before = process_leftovers::IdleEntries();
  const std::string slow = WriteScenario(Edited(Example("verification-nas.json"), {{"/timeScale", "0.05"}}), "slow.json");
  Started host = StartHost(Args(slow));
  ASSERT_TRUE(host.WaitFor("SubmitJob")) << host.output;
  const std::string semaphore = IdleSemaphoreOf(host.pid);
  ASSERT_NE("", semaphore) << host.output;
  ASSERT_TRUE(fs::exists(semaphore));

  process_leftovers::RemoveNewIdleLeftovers(before);
  const bool kept = fs::exists(semaphore) && fs::exists(IdleLockOf(semaphore));
  if (!kept) ::kill(host.pid, SIGKILL);  // it would wait out its time-out
  const int code = host.Finish();
  ASSERT_TRUE(kept) << semaphore;
  EXPECT_EQ(0, code) << host.output;
  EXPECT_NE(std::string::npos, host.output.find("Result     : job succeeded")) << host.output;
}

}  // namespace
}  // namespace earlier_run
