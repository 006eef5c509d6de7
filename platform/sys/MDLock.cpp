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

#include "platform/fs/ZrRegularFile.h"
#include "platform/sys/ZrFileNames.h"
#include "platform/time/ZrClockWait.h"

namespace {

const unsigned long kForever = 0xFFFFFFFFul;
// Real pauses between two tries of a lock that another process holds: the
// first, and the longest that the pause grows to.
const int64_t kFirstPollRealMs = 1;
const int64_t kLongestPollRealMs = 64;

// The lock files this process holds, so that a second object of the process
// waits here rather than on flock.
struct HeldTable {
  std::mutex mu;
  std::condition_variable_any released;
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

// A set()'s time limit, or none.
class Deadline {
 public:
  explicit Deadline(unsigned long timeoutMs) : m_forever(timeoutMs >= kForever), m_end(m_forever ? 0 : timeoutMs) {}
  bool Forever() const { return m_forever; }
  const ZrTime::Deadline& End() const { return m_end; }
  bool Over() const { return !m_forever && m_end.LeftMs() == 0; }
  // Real milliseconds to pause before trying again: `pollMs`, but no longer
  // than the time left.
  int64_t PauseRealMs(int64_t pollMs) const { return m_forever ? pollMs : std::min(pollMs, m_end.RealLeftMs()); }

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
    auto free = [&] { return t.paths.count(path) == 0; };
    if (deadline.Forever()) {
      t.released.wait(l, free);
    } else if (!ZrTime::WaitUntil(t.released, l, deadline.End(), free)) {
      errno = EWOULDBLOCK;
      return 0;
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
  // Not waiting in open(), and never locking a FIFO or device in its place.
  int fd = ZrOpenRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    Forget(path);
    errno = err;
    return 0;
  }
  int64_t pollMs = kFirstPollRealMs;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      m_fd = fd;
      m_path = path;
      m_ownerPid = static_cast<int>(::getpid());
      return 1;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || deadline.Over()) {
      ::close(fd);
      Forget(path);
      errno = err;
      return 0;
    }
    // Another process holds it, and flock tells nobody when it lets go: try
    // again after a pause that doubles up to kLongestPollRealMs. A change of
    // the clock's setting reaches this wait within one pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(1, deadline.PauseRealMs(pollMs))));
    pollMs = std::min(pollMs * 2, kLongestPollRealMs);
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
