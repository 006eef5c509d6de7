#include "host/folders/FolderHolds.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace {

typedef std::pair<dev_t, ino_t> FolderId;

// The holds the process shares (FolderHolds::ShareWithProcess), by the
// folder's identity, whatever path reached it.
std::map<FolderId, int>& ProcessHolds() {
  static std::map<FolderId, int> holds;
  return holds;
}

}  // namespace

FolderHolds::~FolderHolds() {
  for (const auto& held : m_fds) {
    if (held.second < 0) continue;
    if (m_process) {
      struct stat st;
      if (::fstat(held.second, &st) == 0) ProcessHolds().erase(FolderId(st.st_dev, st.st_ino));
    }
    ::close(held.second);
  }
}

void FolderHolds::ShareWithProcess() {
  m_process = true;
  for (const auto& held : m_fds) {
    struct stat st;
    if (held.second >= 0 && ::fstat(held.second, &st) == 0)
      ProcessHolds().emplace(FolderId(st.st_dev, st.st_ino), held.second);
  }
}

FolderHolds::Result FolderHolds::TakeThroughProcess(int fd, bool shared, std::string* why) {
  // The process holds it at least shared already.
  if (shared) return Result::kHeld;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Result::kHeld;
  const int err = errno;
  // A failed change lets the shared hold go: it is taken again.
  ::flock(fd, LOCK_SH | LOCK_NB);
  if (err == EWOULDBLOCK) return Result::kBusy;
  *why = std::strerror(err);
  return Result::kFailed;
}

FolderHolds::Result FolderHolds::Take(const std::string& folder, bool shared, std::string* why) {
  if (Holds(folder)) return Result::kHeld;
  // A folder removed and made again between the open and the lock is not
  // the one the path names now: lock again, a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      *why = std::strerror(errno);
      return Result::kFailed;
    }
    struct stat opened;
    const auto own = ::fstat(fd, &opened) == 0 ? ProcessHolds().find(FolderId(opened.st_dev, opened.st_ino))
                                               : ProcessHolds().end();
    if (own != ProcessHolds().end()) {
      ::close(fd);
      const Result r = TakeThroughProcess(own->second, shared, why);
      if (r == Result::kHeld) m_fds[folder] = -1;
      return r;
    }
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Result::kBusy;
      *why = std::strerror(err);
      return Result::kFailed;
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      m_fds[folder] = fd;
      return Result::kHeld;
    }
    ::close(fd);
  }
  *why = "it is removed and made again by another program";
  return Result::kFailed;
}

FolderHolds::Result FolderHolds::TakeAbove(const std::string& folder, std::string* busy, std::string* why) {
  const std::filesystem::path path(folder);
  for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const Result r = Take(p.string(), true, why);
      if (r == Result::kBusy) {
        *busy = p.string();
        return r;
      }
      // A folder this user may not list is passed over: it cannot be opened to be held.
    }
    if (p == p.root_path()) break;
  }
  return Result::kHeld;
}

namespace {

enum class Probed { kFree, kShared, kWhole };

// How other holders hold `folder` now, found without waiting and let go at
// once. A shared hold of this process's own counts as another's here: it
// only makes the search look further.
Probed Probe(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Probed::kFree;
  Probed p = Probed::kFree;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    p = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK ? Probed::kWhole : Probed::kShared;
  ::close(fd);
  return p;
}

}  // namespace

std::string FolderHolds::HeldWhole(const std::string& folder, const std::string& except) {
  // Only a folder held shared can lie above one held whole: the search
  // follows those, and lists no folder nobody holds.
  std::vector<std::filesystem::path> pending = {folder};
  while (!pending.empty()) {
    const std::filesystem::path dir = pending.back();
    pending.pop_back();
    if (dir == except) continue;
    const Probed p = Probe(dir.string());
    if (p == Probed::kWhole) return dir.string();
    if (p == Probed::kFree) continue;
    std::error_code ec, type;
    for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (it->symlink_status(type).type() == std::filesystem::file_type::directory) pending.push_back(it->path());
  }
  return "";
}
