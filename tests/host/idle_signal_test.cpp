// The host's idle signal, a named semaphore the C library keeps in /dev/shm:
// a platform that cannot make it (a full /dev/shm, one the user may not write
// into) refuses the run, which changes nothing; and a run removes the idle
// semaphores this user's killed runs left, and nothing else.
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mount.h>

#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

class IdleSignalTest : public HostRunTest {
 protected:
  void TearDown() override {
    for (const std::string& name : m_made) ::sem_unlink(("/" + name).c_str());
    HostRunTest::TearDown();
  }

  // Makes the named semaphore `name`, owned by `owner`.
  void MakeSemaphore(const std::string& name, uid_t owner) {
    sem_t* sem = ::sem_open(("/" + name).c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(SEM_FAILED, sem) << name;
    ::sem_close(sem);
    m_made.push_back(name);
    ASSERT_EQ(0, ::chown(File(name).c_str(), owner, owner));
  }

  static std::string File(const std::string& name) { return "/dev/shm/sem." + name; }

  std::vector<std::string> m_made;
};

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

// A run killed in its job leaves its idle semaphore; the next run removes
// it, and with it every other of this user's whose process is gone. One of a
// process that runs, another user's, and one not named exactly as the host
// names them stay. As root and as a user other than root.
TEST_F(IdleSignalTest, ARunRemovesThisUsersIdleSemaphoresWhoseProcessIsGone) {
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  const std::string slow = WriteScenario(Edited(Example("auxcopy.json"), {{"/timeScale", "0.2"}}), "slow.json");
  // No host runs as this user: no run of a test beside this one removes its semaphores.
  const uid_t nobodysRuns = 65533;
  for (uid_t uid : kUsers) {
    SCOPED_TRACE("as user " + std::to_string(uid));
    GiveTo(uid);
    Start as;
    as.uid = uid;
    Started killed = StartHost(Args(slow), as);
    ASSERT_TRUE(killed.WaitFor("Launch")) << killed.output;
    const std::string killedOne = "zr-ods-idle-" + std::to_string(killed.pid);
    m_made.push_back(killedOne);
    ASSERT_TRUE(fs::exists(File(killedOne)));
    ::kill(killed.pid, SIGKILL);
    ASSERT_EQ(128 + SIGKILL, killed.Finish());
    ASSERT_TRUE(fs::exists(File(killedOne)));

    const std::string ended = "zr-ods-idle-" + std::to_string(EndedPid());
    const std::string running = "zr-ods-idle-" + std::to_string(::getpid());
    const std::string anothers = "zr-ods-idle-" + std::to_string(EndedPid());
    const std::string otherName = "zr-ods-idle-0" + std::to_string(EndedPid());
    MakeSemaphore(ended, uid);
    MakeSemaphore(running, uid);
    MakeSemaphore(anothers, nobodysRuns);
    MakeSemaphore(otherName, uid);

    Started next = StartHost(Args(scenario), as);
    EXPECT_EQ(0, next.Finish()) << next.output;
    EXPECT_FALSE(fs::exists(File(killedOne)));
    EXPECT_FALSE(fs::exists(File(ended)));
    // Its own goes with it.
    EXPECT_FALSE(fs::exists(File("zr-ods-idle-" + std::to_string(next.pid))));
    EXPECT_TRUE(fs::exists(File(running)));
    EXPECT_TRUE(fs::exists(File(anothers)));
    EXPECT_TRUE(fs::exists(File(otherName)));
    for (const std::string& name : m_made) ::sem_unlink(("/" + name).c_str());
    m_made.clear();
  }
}

// A semaphore of the run's name that another user made (guessing the run's
// process id) is never opened: that user could raise the idle signal and end
// the run's wait, or watch it. The run is refused, changes nothing and leaves
// that user's file alone.
TEST_F(IdleSignalTest, AnotherUsersSemaphoreUnderTheRunsNameIsNeverUsed) {
  const uid_t planter = 65533;
  const uid_t runner = 65534;
  GiveTo(runner);
  const std::string scenario = WriteScenario(Example("auxcopy.json"));
  Start how;
  how.uid = runner;
  // In the started process, so under the id the host will have; raised once,
  // as the service raises it when the job has gone.
  how.setUp = [planter] {
    const std::string name = "/zr-ods-idle-" + std::to_string(::getpid());
    const mode_t mask = ::umask(0);
    sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 1);
    ::umask(mask);
    if (sem == SEM_FAILED) return false;
    ::sem_close(sem);
    return ::chown(("/dev/shm/sem." + name.substr(1)).c_str(), planter, planter) == 0;
  };
  const auto before = Listing();
  Started host = StartHost(Args(scenario), how);
  const std::string planted = "zr-ods-idle-" + std::to_string(host.pid);
  m_made.push_back(planted);
  const int code = host.Finish();
  if (code == kSetUpFailed) GTEST_SKIP() << "another user's semaphore cannot be made (needs root)";
  EXPECT_EQ(2, code) << host.output;
  EXPECT_NE(std::string::npos, host.output.find("cannot make the named semaphore /" + planted + " (in /dev/shm)"))
      << host.output;
  EXPECT_EQ(std::string::npos, host.output.find("SubmitJob")) << host.output;
  EXPECT_EQ("", Changes(before, Listing())) << host.output;
  struct stat st;
  ASSERT_EQ(0, ::stat(File(planted).c_str(), &st));
  EXPECT_EQ(planter, st.st_uid);
}

}  // namespace
}  // namespace earlier_run
