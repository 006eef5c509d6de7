#include "host/folders/WorkHold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/folders/FolderOwners.h"
#include "host/folders/SetAside.h"
#include "host/folders/UnfinishedMark.h"
#include "host/folders/WorkFolder.h"
#include "host/folders/WorkId.h"

namespace {

// What a person can do about the work folder `work` whose id file holds
// what the host does not write there ("; " and the advice), or nothing.
std::string BadIdAdvice(const std::filesystem::path& work) {
  const std::string advice = BadWorkIdAdvice(work.string(), SetAside::RecordedWorkId(work));
  return advice.empty() ? advice : "; " + advice;
}

}  // namespace

WorkHold::WorkHold() {
  void* shared = ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != MAP_FAILED) m_submitted = static_cast<int*>(shared);
}

WorkHold::~WorkHold() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_submitted != nullptr) ::munmap(m_submitted, sizeof(int));
}

bool WorkHold::Submitted() const {
  return m_submitted == nullptr || __atomic_load_n(m_submitted, __ATOMIC_SEQ_CST) != 0;
}

void WorkHold::JobSubmitted() {
  if (m_submitted != nullptr) __atomic_store_n(m_submitted, 1, __ATOMIC_SEQ_CST);
}

bool WorkHold::Take(const std::string& work, const std::string& argument, std::string* error) {
  m_work.path = work;
  // Before the folder is made: a run refused here leaves nothing behind.
  std::string busy, why;
  if (m_above.TakeAbove(ResolvedFolder(work).string(), &busy, &why) == FolderHolds::Result::kBusy) {
    *error = HeldAboveRefusal(argument, work, busy);
    return false;
  }
  m_above.ShareWithProcess();
  // A folder above it that holds a set-aside (a disk moved from another work
  // folder's mount path, or a work folder whose run was stopped before its
  // job) is another's to put back: nothing is made or written inside it.
  {
    HeldWork place;
    place.path = work;
    place.real = ResolvedFolder(work);
    place.oldId = WorkFolderId(place.real.string());
    ReadKeptWorkId(place.real.string(), &place.id, &why);
    if (!NoLeftoverAbove(place.real.string(), place, argument, work, error, true)) return false;
  }
  // A folder to be made inside another work folder is refused before it is
  // made: a run killed between making and removing it would leave it there.
  struct stat st;
  if (::lstat(work.c_str(), &st) != 0 && errno == ENOENT) {
    HeldWork place;
    place.path = work;
    place.real = ResolvedFolder(work);
    if (!CheckWorkFolderOwner(place, argument, error)) return false;
  }
  // A folder removed and made again between the open and the lock (a failed
  // run that made it and removes it) is not the one the path names now:
  // lock again, a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::mkdir(work.c_str(), 0777) == 0) {
      m_made = true;
    } else if (errno != EEXIST) {
      const int err = errno;
      // Its parent removed since the work folder was checked.
      if (err == ENOENT && WorkParentMissing(work, argument, error)) return false;
      *error = argument + " " + work + " cannot be made: " + std::strerror(err);
      return false;
    }
    const int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      *error = argument + " " + work + " cannot be opened: " + std::strerror(errno);
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      *error = err == EWOULDBLOCK ? argument + " " + work +
                                        ": another run of zr-ods-host holds this work folder (or uses a folder in "
                                        "it); wait for it to end or name another work folder"
                                  : argument + " " + work + " cannot be held: " + std::strerror(err);
      return false;
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(work.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      m_fd = fd;
      return Identify(argument, error);
    }
    ::close(fd);
  }
  *error = argument + " " + work + " cannot be held: it is removed and made again by another program";
  return false;
}

bool WorkHold::Identify(const std::string& argument, std::string* error) {
  m_work.real = ResolvedFolder(m_work.path);
  m_work.oldId = WorkFolderId(m_work.real.string());
  std::string why;
  if (ReadKeptWorkId(m_work.real.string(), &m_work.id, &why) != KeptWorkId::kBad) return true;
  *error = argument + " " + m_work.path + ": " + why + BadIdAdvice(m_work.real);
  if (m_made) ::rmdir(m_work.path.c_str());
  ::close(m_fd);
  m_fd = -1;
  return false;
}

bool WorkHold::KeepId(const std::string& argument, std::string* error) {
  std::string why;
  if (KeepWorkId(m_work.real.string(), &m_work.id, &m_idMade, &why)) return true;
  *error = argument + " " + m_work.path + ": " + why + BadIdAdvice(m_work.real);
  return false;
}

void WorkHold::LeaveAsFound() {
  if (m_fd < 0 || Submitted()) return;
  // A journal there names the id (a killed run's leftover keeps it); a
  // set-aside without one, or with one that records nothing, is not this
  // work folder's (a disk moved here).
  std::string id, why;
  if (m_idMade && !SetAside::JournalRecords(m_work.real) &&
      ReadKeptWorkId(m_work.real.string(), &id, &why) == KeptWorkId::kRead && id == m_work.id)
    ::unlink((m_work.real / kWorkIdFile).c_str());
  // By the folder itself: the path given may lead there through a link, or
  // end in "/." (a killed run made the folder).
  if (m_made) ::rmdir(m_work.real.c_str());  // fails, as it should, on a folder that holds anything
}
