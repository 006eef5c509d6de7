// A host run started in the background, as a given user, under a file-size
// limit (RLIMIT_FSIZE) that makes a write fail part-way (SIGXFSZ ignored: the
// write fails with EFBIG) or kills the run there (SIGXFSZ left to kill it,
// the host kept from ignoring it: a test's way to kill a run at a chosen
// write), and the fixture of the tests that stop, kill and recover runs in a work
// folder that holds what earlier runs left (EarlierRunTest).
#pragma once

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>

#include "tests/host/EarlierRun.h"

namespace earlier_run {

const char kLib[] = ZR_SYSTEM_LIBRARY;

// A host started in the background; its output is read line by line.
struct Started {
  pid_t pid = -1;
  int out = -1;
  std::string output;

  // Reads until a line holding `text` came (true) or the host ended.
  bool WaitFor(const std::string& text) {
    char buffer[4096];
    while (output.find(text) == std::string::npos) {
      const ssize_t n = ::read(out, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      output.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads the rest and waits; the exit code, or 128 + the signal.
  int Finish() {
    while (WaitFor("\x01never\x01")) {
    }
    ::close(out);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// How a run is started: as which user, with which file-size limit (0: none)
// and whether a write past it kills the run (SIGXFSZ) or fails (EFBIG);
// `limitAsAShellSetsIt` leaves SIGXFSZ as a shell's `ulimit -f` does, for the
// host to take as it takes it. `setUp`, when given, runs in the started
// process (as root) before it takes the user; false ends that process with
// status kSetUpFailed.
struct Start {
  uid_t uid = 0;
  rlim_t fileSizeLimit = 0;
  bool killedByLimit = false;
  bool limitAsAShellSetsIt = false;
  std::function<bool()> setUp;
};
const int kSetUpFailed = 123;

// Keeps the process, and the program it runs next, from changing what
// SIGXFSZ does (sigaction fails with EPERM): the host ignores it so that a
// write past the limit fails, and a test that kills the run at that write
// keeps the signal's default action.
inline bool KeepSigXfszDefault() {
#if defined(__x86_64__)
  const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const unsigned arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigaction, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGXFSZ, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

inline Started StartHost(const std::vector<std::string>& args, const Start& how = Start()) {
  Started s;
  int out[2];
  if (::pipe(out) != 0) return s;
  s.pid = ::fork();
  if (s.pid == 0) {
    HostChildSetUp(out);
    ::alarm(kHungAfterSeconds);
    if (how.setUp && !how.setUp()) ::_exit(kSetUpFailed);
    if (how.uid != 0 && how.uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(how.uid, how.uid, how.uid) != 0 ||
                         ::setresuid(how.uid, how.uid, how.uid) != 0))
      ::_exit(122);
    if (how.fileSizeLimit != 0) {
      const struct rlimit limit = {how.fileSizeLimit, how.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const bool byDefault = how.killedByLimit || how.limitAsAShellSetsIt;
      ::signal(SIGXFSZ, byDefault ? SIG_DFL : SIG_IGN);
      if (how.killedByLimit && !KeepSigXfszDefault()) ::_exit(kSetUpFailed);
    }
    ExecHost(args);
  }
  ::close(out[1]);
  s.out = out[0];
  return s;
}

inline HostRun Host(const std::vector<std::string>& args, const Start& how = Start()) {
  Started s = StartHost(args, how);
  const int code = s.Finish();
  return {code, s.output};
}

const rlim_t kLimit = 200 << 10;  // bytes; every sample chunk and every store is larger

// A run of `scenario` in `work` killed while it generates, past its set-aside
// and before its job: SIGKILL once it says it is generating, or the file-size
// limit kLimit, which the first sample chunk passes (SIGXFSZ), whichever comes
// first. Its process id.
inline pid_t KillWhileGenerating(const std::string& scenario, const std::string& work) {
  Start how;
  how.fileSizeLimit = kLimit;
  how.killedByLimit = true;
  Started s = StartHost({"run", scenario, "--work", work, "--lib", kLib}, how);
  s.WaitFor("Generating : ");
  ::kill(s.pid, SIGKILL);
  const int code = s.Finish();
  EXPECT_TRUE(code == 128 + SIGKILL || code == 128 + SIGXFSZ) << code << "\n" << s.output;
  EXPECT_NE(std::string::npos, s.output.find("Generating : ")) << s.output;
  EXPECT_EQ(std::string::npos, s.output.find("SubmitJob")) << s.output;
  return s.pid;
}

// The users the tests run hosts as: 0 stands for whoever runs the tests;
// root runs them as nobody too, which no other user can.
inline const std::vector<uid_t> kUsers = ::geteuid() == 0 ? std::vector<uid_t>{0, 65534} : std::vector<uid_t>{0};

// The names of the idle signals in /dev/shm ("zr-ods-idle-" and 32 hex
// digits), from their semaphores and their lock files.
inline std::set<std::string> IdleSignalNames() {
  std::set<std::string> names;
  std::error_code ec;
  const std::regex form("(sem\\.)?(zr-ods-idle-[0-9a-f]{32})(\\.lock)?");
  for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
    std::smatch m;
    const std::string entry = e.path().filename().string();
    if (std::regex_match(entry, m, form) && m[1].matched != m[3].matched) names.insert(m[2].str());
  }
  return names;
}

// Removes the idle signal `name` of a user the tests run hosts as (kUsers)
// when no run holds its lock, as the next run of its user would. Those of
// other users are a test's own planted files.
inline void RemoveIdleSignalIfStale(const std::string& name) {
  const std::string lock = "/dev/shm/" + name + ".lock";
  struct stat st;
  if (::lstat(lock.c_str(), &st) != 0 && ::lstat(("/dev/shm/sem." + name).c_str(), &st) != 0) return;
  if (st.st_uid != ::geteuid() && st.st_uid != 65534) return;
  const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return;
  struct stat held, now;
  if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::lstat(lock.c_str(), &now) != 0 ||
                  held.st_ino != now.st_ino || held.st_dev != now.st_dev)) {
    ::close(fd);
    return;
  }
  ::unlink(("/dev/shm/sem." + name).c_str());
  ::unlink(lock.c_str());
  if (fd >= 0) ::close(fd);
}

class HostRunTest : public EarlierRunTest {
 protected:
  void SetUp() override {
    m_idleBefore = IdleSignalNames();
    EarlierRunTest::SetUp();
  }
  // A run the test killed left its idle signal when no run of its user came
  // after it: those that came up during the test and are stale go.
  void TearDown() override {
    for (const std::string& name : IdleSignalNames())
      if (m_idleBefore.count(name) == 0) RemoveIdleSignalIfStale(name);
    EarlierRunTest::TearDown();
  }

  std::vector<std::string> Args(const std::string& scenario) {
    return {"run", scenario, "--work", m_work, "--lib", kLib};
  }
  // The earlier runs' logs go, so that only the sample data and the store
  // pass the file-size limit a case sets (kLimit).
  void ClearLogs() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_work + "/logs", ec)) fs::remove(e.path(), ec);
  }
  // The scratch folder given to `uid` (0: left to root).
  void GiveTo(uid_t uid) {
    if (uid == 0) return;
    std::error_code ec;
    ASSERT_EQ(0, ::chown(m_base.c_str(), uid, uid));
    for (auto it = fs::recursive_directory_iterator(m_base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ASSERT_EQ(0, ::lchown(it->path().c_str(), uid, uid)) << it->path();
  }

 private:
  std::set<std::string> m_idleBefore;
};

}  // namespace earlier_run
