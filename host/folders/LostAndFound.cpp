#include "host/folders/LostAndFound.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The mount `path` lies on (its id; where the kernel does not tell it, its
// device), or empty when it cannot be told.
std::string MountOf(const std::string& path) {
  struct statx x;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &x) != 0) return "";
  if ((x.stx_mask & STATX_MNT_ID) != 0) return "mount " + std::to_string(x.stx_mnt_id);
  return "device " + std::to_string(x.stx_dev_major) + ":" + std::to_string(x.stx_dev_minor);
}

}  // namespace

bool FileSystemsOwn(const std::string& entry) {
  const fs::path p = fs::absolute(entry).lexically_normal();
  if (p.filename() != "lost+found") return false;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The folder as the system finds it, so that the one above it is too.
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return false;
  const std::string own = MountOf(p.string()), root = MountOf(folder.string());
  const std::string above = MountOf(folder.parent_path().string());
  return !own.empty() && own == root && !above.empty() && root != above;
}

bool HoldsOnlyAnEmptyLostAndFound(const std::string& folder) {
  std::error_code ec;
  int entries = 0;
  bool own = false;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++entries;
    // mkfs makes it root's, readable by root alone: one the user may not
    // list holds nothing of the user's, and the host never touches it, so
    // it is taken as mkfs left it. One that cannot be listed otherwise is
    // not known to be empty.
    std::error_code listed;
    const bool empty = fs::is_empty(it->path(), listed);
    own = FileSystemsOwn(it->path().string()) &&
          (listed ? listed == std::errc::permission_denied : empty);
  }
  return !ec && entries == 1 && own;
}
