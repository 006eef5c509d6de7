#include "host/folders/WorkFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "host/folders/SetAside.h"
#include "host/folders/WorkId.h"
#include "host/util/RandomHex.h"
#include "platform/fs/ZrRegularFile.h"

namespace fs = std::filesystem;

const std::vector<std::string>& HostEntries() {
  static const std::vector<std::string> entries = {"logs",          "sidb",      "locks", "registry.ini",
                                                   kAsideFolder, kWorkIdFile};
  return entries;
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

fs::path ResolvedFolder(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  fs::path r = fs::weakly_canonical(absolute, ec);
  if (ec) r = absolute;
  r = r.lexically_normal();
  // "a/" and "a/." name the folder "a".
  while (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

std::string WorkFolderId(const std::string& work) {
  struct statx sx;
  if (::statx(AT_FDCWD, work.c_str(), 0, STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0 || !S_ISDIR(sx.stx_mode))
    return "";
  if ((sx.stx_mask & STATX_BTIME) == 0)
    return std::to_string(sx.stx_ino) + ".0." + std::to_string(sx.stx_dev_major) + ":" +
           std::to_string(sx.stx_dev_minor);
  const unsigned long long born =
      static_cast<unsigned long long>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
  return std::to_string(sx.stx_ino) + "." + std::to_string(born);
}

bool IsWorkFolderId(const std::string& id) {
  return !id.empty() && id.size() < 64 && id[0] >= '0' && id[0] <= '9' &&
         id.find_first_not_of("0123456789.:") == std::string::npos;
}

bool FolderInside(const fs::path& child, const fs::path& parent) {
  const fs::path rel = child.lexically_relative(parent);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

bool RoomForNames(const std::string& path) {
  const size_t kLongestBelow = 128;
  return path.size() + kLongestBelow < PATH_MAX;
}

namespace {

// Tries making a file (or a folder) in the folder `in`: permissions, a
// read-only mount and a file system that holds no files of its own (/proc,
// /sys) all show, as only a real attempt tells. An unnamed file is tried
// first: it leaves no entry, not even in a run killed meanwhile, in a folder
// that may be another work folder. Where the file system has none, one of
// a name of its own is made and removed at once.
bool ProbeMaking(const fs::path& in, bool folder, std::string* failure) {
  const int unnamed = ::open(in.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    ::close(unnamed);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *failure = std::strerror(errno);
    return false;
  }
  std::string hex;
  if (!RandomHex(12, &hex)) hex = std::to_string(::getpid());
  const fs::path probe = in / (".zr-probe-" + hex);
  int rc = 0;
  if (folder) {
    rc = ::mkdir(probe.c_str(), 0700);
    if (rc == 0) ::rmdir(probe.c_str());
  } else {
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    rc = fd < 0 ? -1 : 0;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  if (rc == 0) return true;
  *failure = std::strerror(errno);
  return false;
}

}  // namespace

bool FolderWritable(const std::string& path, std::string* why) {
  std::error_code ec;
  const fs::path target = fs::absolute(path, ec).lexically_normal();
  if (ec) {
    *why = ec.message();
    return false;
  }
  fs::path p = target;
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        *why = p.string() + " is not a folder";
        return false;
      }
      std::string failure;
      if (p == target && !ProbeMaking(p, false, &failure)) {
        *why = p.string() + " cannot hold a file: making one in it fails: " + failure;
        return false;
      }
      if (p != target && !ProbeMaking(p, true, &failure)) {
        *why = target.string() + " cannot be made: making a folder in " + p.string() + " fails: " + failure;
        return false;
      }
      return true;
    }
    if (errno != ENOENT) {
      // ENOTDIR: a file on the way.
      *why = p.string() + ": " + std::strerror(errno);
      return false;
    }
    // A link whose target is missing cannot be made through (making it
    // fails on the link itself), and where it leads is not known yet.
    if (::lstat(p.c_str(), &st) == 0) {
      *why = p.string() + " is a link that leads nowhere";
      return false;
    }
    if (!p.has_filename()) p = p.parent_path();
    if (!p.has_relative_path()) {
      *why = "no folder on the way exists";
      return false;
    }
    p = p.parent_path();
  }
}

namespace {

// A regular file with one name, or a folder holding only such files and
// folders: nothing in it leads elsewhere.
bool OwnEntry(const std::string& path, std::string* why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *why = path + " is a link";
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink <= 1) return true;
    *why = path + " has a second name (a hard link)";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = path + " is not a regular file";
    return false;
  }
  std::error_code ec;
  for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!OwnEntry(it->path().string(), why)) return false;
  if (ec) {
    *why = "cannot read " + path + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

bool WorkParentMissing(const std::string& work, const std::string& argument, std::string* error) {
  fs::path named(work);
  // "a/b/" and "a/b/." are made in "a", as "a/b" is.
  while ((!named.has_filename() || named.filename() == ".") && named.has_relative_path())
    named = named.parent_path();
  // The first folder on the way that is missing, as the system meets it
  // ("a/../b" needs "a"), named beside the parent when it is another.
  fs::path way;
  std::string missing;
  for (const fs::path& part : named.parent_path()) {
    way /= part;
    struct stat st;
    if (::stat(way.c_str(), &st) != 0 && errno == ENOENT) {
      missing = way.string();
      break;
    }
  }
  if (missing.empty()) return false;
  const std::string parent = named.parent_path().string();
  *error = argument + " " + work + " cannot be made: its parent folder " + parent + " does not exist (" +
           (missing != parent ? missing + " is missing, and " : "") +
           "zr-ods-host makes the work folder, not the folders above it)";
  return true;
}

bool CheckWorkFolder(const std::string& work, const std::string& argument, std::string* error) {
  if (work.empty()) {
    *error = argument + " names no folder";
    return false;
  }
  if (HasControlCharacter(work)) {
    *error = argument + " holds a control character";
    return false;
  }
  if (!RoomForNames(work)) {
    *error = argument + " " + work + " is too long: the paths the run writes in it would pass the system's limit";
    return false;
  }
  std::string why;
  if (!FolderWritable(work, &why)) {
    *error = argument + " " + work + " cannot hold a run: " + why;
    return false;
  }
  if (struct stat st; ::lstat(work.c_str(), &st) != 0 && errno == ENOENT && WorkParentMissing(work, argument, error))
    return false;
  for (const std::string& entry : HostEntries()) {
    // What a stopped run set aside is judged by the recovery, which says what
    // it holds and how to put it back (SetAside::RecoverLeftover).
    if (entry == kAsideFolder) continue;
    const std::string path = work + "/" + entry;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      *error = argument + " " + work + ": cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    const bool file = entry == "registry.ini" || entry == kWorkIdFile;
    if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
      *error = argument + " " + work + ": " + path + " is not a " + (file ? "regular file" : "folder") +
               " as the host makes it" + (S_ISLNK(st.st_mode) ? " (it is a link)" : "") +
               "; move it away or name another work folder";
      return false;
    }
    std::string why;
    if (!OwnEntry(path, &why)) {
      *error = argument + " " + work + ": " + why + "; the host's own entries are its own: move it away or name another work folder";
      return false;
    }
  }
  return true;
}

bool ReadRegularFile(const std::string& path, std::string* text, bool* present, std::string* error) {
  // A record the host wrote is far smaller than a scenario file may be; one
  // grown larger is read only a little past that, which tells it apart from
  // any record as well as the whole would, and cannot take the host's memory.
  const size_t kMostRead = (size_t(32) << 20) + 1;
  *present = true;
  if (ZrReadRegularFile(path, text, kMostRead)) return true;
  if (errno == ENOENT) {
    *present = false;
    return true;
  }
  *error = errno == kZrNotRegularFile ? path + " is not a regular file"
                                      : "cannot read " + path + ": " + std::strerror(errno);
  return false;
}
