/*
 * Takes and releases the two locks of an index file through fcntl, and finds out who holds the
 * file when a lock is refused. A process-wide table, guarded by a mutex, counts the locked opens
 * per file; Take adds to it once both locks are held and Release subtracts. The refusal path reads
 * that table, because the kernel does not report a process's own classic locks back to it.
 */
#include "MediaFileSystem/IndexFileRecordLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace {

// The zeroed struct leaves l_pid at 0, which the open-file-description lock commands require.
struct flock Range(short type, off_t start) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1024;
  return fl;
}

constexpr off_t kClassicStart = 0;
constexpr off_t kOwnStart = 1024;

// Files that opens of this process hold locked, to name this process as the
// holder when one of its own opens is refused.
std::mutex g_heldMu;
// Keyed by device and inode, so different descriptors or paths of one file share a count.
std::map<std::pair<dev_t, ino_t>, int> g_held;

bool FileKey(int fd, std::pair<dev_t, ino_t>* key) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *key = std::make_pair(st.st_dev, st.st_ino);
  return true;
}

// An entry is erased when its count reaches zero, which lets HeldHere test for mere presence.
void NoteHeld(int fd, int delta) {
  std::pair<dev_t, ino_t> key;
  if (!FileKey(fd, &key)) return;
  std::lock_guard<std::mutex> lock(g_heldMu);
  int& n = g_held[key];
  n += delta;
  if (n <= 0) g_held.erase(key);
}

bool HeldHere(int fd) {
  std::pair<dev_t, ino_t> key;
  if (!FileKey(fd, &key)) return false;
  std::lock_guard<std::mutex> lock(g_heldMu);
  return g_held.count(key) != 0;
}

// F_GETLK reports a conflicting classic lock of another process with its id; an
// open-file-description lock comes back with -1, hence the test for a positive id. If nothing is
// reported, the table decides between this process and unknown.
int HolderPid(int fd, short type) {
  struct flock query = Range(type, kClassicStart);
  query.l_pid = 0;
  if (fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK && query.l_pid > 0) return query.l_pid;
  return HeldHere(fd) ? getpid() : -1;
}

}  // namespace

namespace IndexFileRecordLock {

int Take(int fd, bool readOnly, int* holderPid) {
  short type = readOnly ? F_RDLCK : F_WRLCK;
  *holderPid = -1;
  struct flock own = Range(type, kOwnStart);
  // This lock goes first because it is the one that refuses a second open within this process. The
  // classic lock would be granted there, and undoing it would drop the first open's lock too.
  if (fcntl(fd, F_OFD_SETLK, &own) != 0) {
    // Saved before HolderPid makes further calls that can overwrite errno.
    int err = errno;
    *holderPid = HolderPid(fd, type);
    return err;
  }
  struct flock classic = Range(type, kClassicStart);
  classic.l_pid = getpid();
  if (fcntl(fd, F_SETLK, &classic) != 0) {
    int err = errno;
    *holderPid = HolderPid(fd, type);
    // A refusal must leave neither lock behind on this descriptor.
    struct flock undo = Range(F_UNLCK, kOwnStart);
    fcntl(fd, F_OFD_SETLK, &undo);
    return err;
  }
  NoteHeld(fd, 1);
  return 0;
}

// Both releases are tried even if the first fails, and the first error is the one returned.
int Release(int fd) {
  struct flock classic = Range(F_UNLCK, kClassicStart);
  classic.l_pid = getpid();
  int rc = 0;
  if (fcntl(fd, F_SETLK, &classic) != 0) rc = errno;
  struct flock own = Range(F_UNLCK, kOwnStart);
  if (fcntl(fd, F_OFD_SETLK, &own) != 0 && rc == 0) rc = errno;
  NoteHeld(fd, -1);
  return rc;
}

}  // namespace IndexFileRecordLock
