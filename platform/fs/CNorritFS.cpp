/*
 * Decides by path prefix whether a path lies on the store, and locks single paths through lock
 * files in a separate folder. The root is shared by the process under g_rootMu. A CNorritLock owns
 * a descriptor only while it holds the lock.
 */
#include "platform/fs/CNorritFS.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "platform/fs/ZrRegularFile.h"

namespace {

std::mutex g_rootMu;
bool g_rootSet = false;
std::string g_root;

std::string StoreRoot() {
  std::lock_guard<std::mutex> lock(g_rootMu);
  // The environment is read once, at first use; a root set earlier through SetStoreRoot keeps it
  // from being read.
  if (!g_rootSet) {
    const char* env = getenv("ZR_NORRIT_ROOT");
    g_root = env != nullptr ? env : "";
    g_rootSet = true;
  }
  return g_root;
}

std::string LockFileFor(const std::string& path) {
  const char* env = getenv("ZR_LOCK_DIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp/zr-locks";
  ::mkdir(dir.c_str(), 0755);
  char name[64];
  // The name depends on the exact text of the path, so two spellings of one file get different
  // locks.
  snprintf(name, sizeof(name), "/norrit_%016zx.lck", std::hash<std::string>()(path));
  return dir + name;
}

}  // namespace

bool CNorritFS::IsNorritPath(const std::string& path) {
  std::string root = StoreRoot();
  if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
  // The prefix must end at a folder boundary: with root /store, /store/a matches but /storeroom
  // does not.
  return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

void CNorritFS::SetStoreRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_rootMu);
  g_root = root;
  g_rootSet = true;
}

CNorritLock::CNorritLock(const CFSInitParams& /*params*/, const std::string& path, EvDebug* /*log*/)
    : m_path(path), m_fd(-1) {}

CNorritLock::~CNorritLock() { Unlock(); }

int CNorritLock::TryLock() {
  // Already held by this object: succeeds without a second open, which would conflict with its own
  // lock.
  if (m_fd >= 0) return 0;
  // Not waiting in open(), and never locking a FIFO or device in its place.
  int fd = ZrOpenRegular(LockFileFor(m_path), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  m_fd = fd;
  return 0;
}

// The lock file is left in place; removing it could let two holders lock different files under one
// name.
int CNorritLock::Unlock() {
  if (m_fd < 0) return 0;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
  return 0;
}
