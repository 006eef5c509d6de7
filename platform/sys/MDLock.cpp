#include "platform/sys/MDLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sys/ZrFileNames.h"
#include "platform/time/ZrTime.h"

namespace {

const unsigned long kForever = 0xFFFFFFFFul;
// Real time between two tries of a lock that another process holds.
const int64_t kPollRealMs = 5;

// The lock files this process holds, so that a second object of the process
// waits here rather than on flock.
struct HeldTable {
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string> paths;
};

HeldTable& Held() {
  static HeldTable* table = new HeldTable();  // never destroyed: locks may be freed at exit
  return *table;
}

std::string LockFolder() {
  const char* dir = std::getenv("ZR_LOCK_DIR");
  return (dir != nullptr && *dir != '\0') ? std::string(dir) : std::string("/tmp/zr-locks");
}

// Platform milliseconds left before the deadline; kForever without one.
class Deadline {
 public:
  explicit Deadline(unsigned long timeoutMs) : m_forever(timeoutMs >= kForever), m_end(m_forever ? 0 : timeoutMs) {}
  bool Forever() const { return m_forever; }
  int64_t Left() const { return m_forever ? INT64_MAX : m_end.LeftMs(); }
  // Real time to wait before looking again (see ZrTime::Deadline); without a
  // deadline as long as a poll.
  int64_t SliceRealMs() const { return m_forever ? kPollRealMs : std::max<int64_t>(1, m_end.NextSlice().count()); }

 private:
  bool m_forever;
  ZrTime::Deadline m_end;
};

void Forget(const std::string& path) {
  HeldTable& t = Held();
  {
    std::lock_guard<std::mutex> l(t.mu);
    t.paths.erase(path);
  }
  t.released.notify_all();
}

}  // namespace

MDLock::MDLock(const std::string& name) : m_name(name), m_fd(-1), m_ownerPid(0) {}

MDLock::~MDLock() { unset(); }

int MDLock::set(unsigned long timeoutMs) {
  if (held()) return 1;
  const Deadline deadline(timeoutMs);
  const std::string folder = LockFolder();
  const std::string path = folder + "/" + ZrSafeFileName(m_name) + ".lock";

  // First within the process.
  {
    HeldTable& t = Held();
    std::unique_lock<std::mutex> l(t.mu);
    while (t.paths.count(path) != 0) {
      int64_t left = deadline.Left();
      if (left == 0) {
        errno = EWOULDBLOCK;
        return 0;
      }
      if (deadline.Forever()) t.released.wait(l);
      else t.released.wait_for(l, std::chrono::milliseconds(deadline.SliceRealMs()));
    }
    t.paths.insert(path);
  }

  // Then across processes.
  if (!ZrMakeFolders(folder, 0700)) {
    int err = errno;
    Forget(path);
    errno = err;
    return 0;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    Forget(path);
    errno = err;
    return 0;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      m_fd = fd;
      m_path = path;
      m_ownerPid = static_cast<int>(::getpid());
      return 1;
    }
    int err = errno;
    if (err == EINTR) continue;
    int64_t left = deadline.Left();
    if (err != EWOULDBLOCK || left == 0) {
      ::close(fd);
      Forget(path);
      errno = err;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(kPollRealMs, deadline.SliceRealMs())));
  }
}

void MDLock::unset() {
  if (m_fd < 0) return;
  int err = errno;  // callers log errno of the operation they care about
  // The open file description is shared with a forked child: only its owner
  // may unlock it.
  if (m_ownerPid == static_cast<int>(::getpid())) ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
  Forget(m_path);
  m_path.clear();
  errno = err;
}
