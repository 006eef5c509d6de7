#include "host/run/IdleSignal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "host/util/RandomHex.h"
#include "platform/base/ZrException.h"

namespace {

// Where the C library keeps named semaphores, each as "sem." and its name.
const char kSemaphoreFolder[] = "/dev/shm";
const char kFilePrefix[] = "sem.";
const char kIdlePrefix[] = "zr-ods-idle-";
const char kLockSuffix[] = ".lock";
const size_t kKeyDigits = 32;  // 128 random bits: no two runs ever draw one name
// Only a clash with a file of that name, or a remover that took a lock file
// just made, makes a run draw again.
const int kAttempts = 16;
// An idle semaphore of the earlier form was used for a run's wait (at most a
// day) and the service's stop after it: a week old, its run is gone.
const time_t kEarlierFormAge = 7 * 24 * 3600;

std::string SemaphoreEntry(const std::string& name) { return kFilePrefix + name; }
std::string LockEntry(const std::string& name) { return name + kLockSuffix; }

bool IsKey(const std::string& s) {
  if (s.size() != kKeyDigits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The idle signal's name a folder entry belongs to (its semaphore or its
// lock file), or "" for an entry that is neither, named exactly so.
std::string NameOfEntry(const std::string& entry) {
  std::string name = entry;
  if (StartsWith(name, kFilePrefix)) {
    name = name.substr(std::strlen(kFilePrefix));
  } else {
    const size_t suffix = std::strlen(kLockSuffix);
    if (name.size() < suffix || name.compare(name.size() - suffix, suffix, kLockSuffix) != 0) return "";
    name.resize(name.size() - suffix);
  }
  if (!StartsWith(name, kIdlePrefix) || !IsKey(name.substr(std::strlen(kIdlePrefix)))) return "";
  return name;
}

// "sem.zr-ods-idle-<pid>", as runs named their idle semaphore before: a
// process id without leading zeros, signs or anything after its digits.
bool IsEarlierForm(const std::string& entry) {
  const std::string prefix = std::string(kFilePrefix) + kIdlePrefix;
  if (!StartsWith(entry, prefix)) return false;
  const std::string digits = entry.substr(prefix.size());
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsMine(const struct stat& st, uid_t me) { return S_ISREG(st.st_mode) && st.st_uid == me; }

// True when `entry` in the folder is still the file `held` was opened as: a
// lock taken on a file that was removed (and perhaps made again) holds
// nothing.
bool StillNamed(int dirFd, const std::string& entry, const struct stat& held) {
  struct stat now;
  return ::fstatat(dirFd, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
         now.st_ino == held.st_ino;
}

// Removes the idle signal `name` when no run holds its lock. The lock is
// taken first, on the lock file at its name (made when missing): a run holds
// it from before it makes its semaphore until after it removed it, so once
// this call holds it no run uses the semaphore, and a run that makes its lock
// file anew meanwhile finds it taken and draws another name.
bool RemoveIfFree(int dirFd, const std::string& name, uid_t me) {
  const std::string semaphore = SemaphoreEntry(name);
  const std::string lock = LockEntry(name);
  struct stat st;
  if (::fstatat(dirFd, semaphore.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !IsMine(st, me)) return false;
  const int fd = ::openat(dirFd, lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool removed = false;
  if (::fstat(fd, &st) == 0 && IsMine(st, me) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      StillNamed(dirFd, lock, st)) {
    ::unlinkat(dirFd, semaphore.c_str(), 0);
    ::unlinkat(dirFd, lock.c_str(), 0);
    removed = true;
  }
  ::close(fd);
  return removed;
}

// An earlier-form semaphore of this user's that is a week old. Its age is
// the file's, so the real clock's, never the platform's scaled one.
bool RemoveIfEarlierAndOld(int dirFd, const std::string& entry, uid_t me) {
  struct stat st;
  if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsMine(st, me)) return false;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_mtime <= kEarlierFormAge) return false;
  return ::unlinkat(dirFd, entry.c_str(), 0) == 0;
}

bool RandomKey(std::string* key, int* err) {
  if (RandomHex(kKeyDigits, key)) return true;
  *err = errno;
  return false;
}

// The system's reason at the end of a platform message ("...: reason").
std::string Reason(const std::string& message) {
  const size_t at = message.rfind("]: ");
  return at == std::string::npos ? message : message.substr(at + 3);
}

std::string Refusal(const std::string& name, const std::string& reason) {
  return "cannot make the named semaphore /" + name + " (in " + kSemaphoreFolder +
         "), the service's idle signal: " + reason;
}

}  // namespace

int RemoveStaleIdleSignals() {
  const int dirFd = ::open(kSemaphoreFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* dir = ::fdopendir(::dup(dirFd));
  if (dir == nullptr) {
    ::close(dirFd);
    return 0;
  }
  // Read whole before anything is removed: a folder changed while it is read
  // may skip entries.
  std::set<std::string> names, earlier;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = NameOfEntry(e->d_name);
    if (!name.empty()) names.insert(name);
    if (IsEarlierForm(e->d_name)) earlier.insert(e->d_name);
  }
  ::closedir(dir);
  const uid_t me = ::geteuid();
  int removed = 0;
  for (const std::string& name : names)
    if (RemoveIfFree(dirFd, name, me)) ++removed;
  for (const std::string& entry : earlier)
    if (RemoveIfEarlierAndOld(dirFd, entry, me)) ++removed;
  ::close(dirFd);
  return removed;
}

IdleSignal::~IdleSignal() { Remove(); }

bool IdleSignal::Make(std::string* error) {
  RemoveStaleIdleSignals();
  std::string key;
  int err = 0;
  if (!RandomKey(&key, &err)) {
    *error = Refusal(kIdlePrefix, std::string("no random name: ") + std::strerror(err));
    return false;
  }
  m_name = kIdlePrefix + key;
  const int dirFd = ::open(kSemaphoreFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    *error = Refusal(m_name, std::strerror(errno));
    return false;
  }
  std::string reason = "every name drawn was taken";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      if (!RandomKey(&key, &err)) {
        reason = std::string("no random name: ") + std::strerror(err);
        break;
      }
      m_name = kIdlePrefix + key;
    }
    const std::string lock = LockEntry(m_name);
    const int fd = ::openat(dirFd, lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      reason = std::strerror(errno);
      break;
    }
    // Locked before the semaphore is made, and still the file of that name:
    // a remover may have taken the new lock file for a leftover between the
    // two calls, and removes it.
    struct stat st;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int lockErr = errno;
      ::close(fd);
      if (lockErr == EWOULDBLOCK) continue;
      ::unlinkat(dirFd, lock.c_str(), 0);
      reason = std::strerror(lockErr);
      break;
    }
    if (::fstat(fd, &st) != 0 || !StillNamed(dirFd, lock, st)) {
      ::close(fd);
      continue;
    }
    // Made new, never opened: one of this name is someone else's, who could
    // raise it.
    try {
      m_semaphore.reset(new ZrNamedSemaphore(m_name, 0, nullptr, true));
    } catch (const ZrException& e) {
      const bool clash = ::fstatat(dirFd, SemaphoreEntry(m_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      ::unlinkat(dirFd, lock.c_str(), 0);
      ::close(fd);
      if (clash) continue;
      reason = Reason(e.getMessage());
      break;
    }
    m_lockFd = fd;
    ::close(dirFd);
    return true;
  }
  ::close(dirFd);
  *error = Refusal(m_name, reason);
  return false;
}

void IdleSignal::Remove() {
  if (!m_semaphore) return;
  m_semaphore.reset();
  ZrNamedSemaphore::Unlink(m_name);
  // The lock goes last, so that no remover takes the name for stale while
  // the semaphore is there.
  ::unlink((std::string(kSemaphoreFolder) + "/" + LockEntry(m_name)).c_str());
  ::close(m_lockFd);
  m_lockFd = -1;
}
