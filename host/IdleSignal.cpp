#include "host/IdleSignal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/base/ZrException.h"

namespace {

// Where the C library keeps named semaphores, each as "sem." and its name.
const char kSemaphoreFolder[] = "/dev/shm";
const char kFilePrefix[] = "sem.";
const char kIdlePrefix[] = "zr-ods-idle-";

std::string IdleName(pid_t pid) { return kIdlePrefix + std::to_string(pid); }

// The process id an idle signal's file `entry` names, or 0 for a name not
// exactly of that form (leading zeros, signs or anything after the digits).
pid_t PidOfEntry(const std::string& entry) {
  const std::string prefix = std::string(kFilePrefix) + kIdlePrefix;
  if (entry.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string digits = entry.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  const long pid = std::strtol(digits.c_str(), nullptr, 10);
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// The system's reason at the end of a platform message ("...: reason").
std::string Reason(const std::string& message) {
  const size_t at = message.rfind("]: ");
  return at == std::string::npos ? message : message.substr(at + 3);
}

}  // namespace

int RemoveStaleIdleSignals() {
  DIR* dir = ::opendir(kSemaphoreFolder);
  if (dir == nullptr) return 0;
  const int dirFd = ::dirfd(dir);
  const uid_t me = ::geteuid();
  int removed = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const pid_t pid = PidOfEntry(e->d_name);
    if (pid == 0 || pid == ::getpid()) continue;
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
      continue;
    // Only a process that is gone: one of another user's is there too
    // (EPERM), and its semaphore may be in use.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ZrNamedSemaphore::Unlink(IdleName(pid));
    ++removed;
  }
  ::closedir(dir);
  return removed;
}

IdleSignal::~IdleSignal() { Remove(); }

bool IdleSignal::Make(std::string* error) {
  RemoveStaleIdleSignals();
  m_name = IdleName(::getpid());
  // One left by an earlier process of this id is stale: that process is gone.
  // Made new, never opened: one that is still there is another user's, who
  // could raise it.
  ZrNamedSemaphore::Unlink(m_name);
  try {
    m_semaphore.reset(new ZrNamedSemaphore(m_name, 0, nullptr, true));
  } catch (const ZrException& e) {
    *error = "cannot make the named semaphore /" + m_name + " (in " + kSemaphoreFolder +
             "), the service's idle signal: " + Reason(e.getMessage());
    return false;
  }
  return true;
}

void IdleSignal::Remove() {
  if (!m_semaphore) return;
  m_semaphore.reset();
  ZrNamedSemaphore::Unlink(m_name);
}
