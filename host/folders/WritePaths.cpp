/*
 * Answers, by looking only, whether a run could write, empty or replace something at a path. Most
 * checks go from the kind of entry found by lstat to the permission test in Writable, and the
 * first obstacle ends the check with its reason in `why`. The last two give a bare yes or no: one
 * compares resolved paths, the other reads a database file's header before asking SIDBStore about
 * its tables.
 */
#include "host/folders/WritePaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/folders/LostAndFound.h"
#include "host/folders/MountBoundary.h"
#include "host/folders/WorkFolder.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/sidb/SIDBStore.h"

namespace fs = std::filesystem;

namespace {

bool Writable(const std::string& path, int how, std::string* why) {
  if (::access(path.c_str(), how) == 0) return true;
  *why = path + " cannot be written" + (how & X_OK ? " into" : "") + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool CanWriteAt(const std::string& path, WriteKind kind, std::string* why) {
  struct stat st;
  const bool folder = kind == WriteKind::kFolder;
  // lstat sees a link itself, so a dangling link is refused below as a link instead of passing for
  // an absent path.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = path + ": " + std::strerror(errno);  // ENOTDIR: a file on the way
      return false;
    }
    // For an absent file /w/out/a the question goes to /w/out; for an absent folder /w/out it goes
    // to /w/out itself.
    return FolderWritable(folder ? path : fs::path(path).parent_path().string(), why);
  }
  if (S_ISLNK(st.st_mode)) {
    *why = path + " is a link; the host writes only its own folders and files";
    return false;
  }
  if (folder) {
    if (!S_ISDIR(st.st_mode)) {
      *why = path + " is not a folder, and the run makes a folder there";
      return false;
    }
    return Writable(path, W_OK | X_OK, why);
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + " is not a regular file, and the run writes a file there";
    return false;
  }
  // Writing in place would change the content seen under the other name too.
  if (st.st_nlink > 1) {
    *why = path + " has a second name (a hard link); the host writes only files of its own";
    return false;
  }
  return Writable(fs::path(path).parent_path().string(), W_OK | X_OK, why) && Writable(path, W_OK, why);
}

bool CanEmpty(const std::string& path, std::string* why, const std::function<bool()>& stop) {
  if (!Writable(path, W_OK | X_OK, why)) return false;
  const auto mount = MountOf(path);
  // A store of tens of thousands of chunk folders takes seconds to look
  // through: told whenever a line is due, as its generation is.
  size_t seen = 0;
  std::error_code ec;
  // A failure to open or advance lands in `ec` and ends the loop; the test after it keeps a partly
  // seen tree from passing.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop && stop()) {
      *why = "the run was stopped";
      return false;
    }
    if (LastLine::Due()) {
      std::printf("Planning   : looking through %s, which the run empties: %s so far\n", OneLine(path).c_str(),
                  Count(static_cast<long long>(seen), "entry", "entries").c_str());
      LastLine::Said();
    }
    ++seen;
    // Removing a file or link takes rights on the folder holding it, checked before the walk
    // entered it. The link test comes first because is_directory follows links.
    if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
    // Emptying a mount path leaves its file system's lost+found alone.
    if (it.depth() == 0 && FileSystemsOwn(it->path().string())) {
      // Must be set before the loop's increment, which would otherwise descend.
      it.disable_recursion_pending();
      continue;
    }
    // What another file system mounted there holds is not the run's: the
    // removal would reach into it, and the folder could never go.
    if (OnOtherMount(mount, it->path().string())) {
      *why = it->path().string() + " in it is a mount point (another file system, or a bind mount, is mounted "
             "there), and the run removes nothing across one: unmount it, or name another folder";
      return false;
    }
    if (!Writable(it->path().string(), W_OK | X_OK, why)) return false;
  }
  if (ec) {
    *why = "cannot read " + path + ": " + ec.message();
    return false;
  }
  return true;
}

namespace {

// "NAME (uid N)", or "uid N" for a user without a name.
std::string UserText(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // An unknown uid returns 0 with `found` null, so both are tested; a failed lookup also falls
  // back to the number.
  if (::getpwuid_r(uid, &pw, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace

bool CanSetAside(const std::string& path, std::string* why) {
  struct stat entry, folder;
  if (::lstat(path.c_str(), &entry) != 0) return true;
  const std::string parent = fs::path(path).parent_path().string();
  if (!Writable(parent, W_OK | X_OK, why)) return false;
  const uid_t user = ::geteuid();
  // In a sticky folder owned by root, user 1000 is refused an entry of uid 1001 but passes for one
  // of uid 1000.
  if (::stat(parent.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 || user == 0 ||
      entry.st_uid == user || folder.st_uid == user)
    return true;
  const std::string owner = UserText(entry.st_uid);
  *why = path + " belongs to the user " + owner + " in " + parent +
         ", which has the sticky bit (as /tmp has): only its owner, the folder's owner or root may rename or remove it, "
         "which the run does to replace it; run as " + owner +
         ", or name a folder of your own (not one with the sticky bit that others write in)";
  return false;
}

// Both sides are resolved: with root /w, a link /w/out to /data gives /data, which is outside.
bool StaysInside(const std::string& path, const std::string& root) {
  const fs::path real = ResolvedFolder(path);
  const fs::path top = ResolvedFolder(root);
  return real == top || FolderInside(real, top);
}

bool DatabaseHoldsNoStore(const std::string& path) {
  const int fd = ZrOpenRegular(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  // The file header: an empty file, or one of SQLite's.
  unsigned char head[100];
  ssize_t n = 0;
  do n = ::pread(fd, head, sizeof(head), 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n == 0) return true;
  // The 16 bytes compared are 15 characters and the literal's closing NUL. A file of 1 to 99
  // bytes, or a failed read, counts as possibly holding a store.
  if (n != static_cast<ssize_t>(sizeof(head)) || std::memcmp(head, "SQLite format 3", 16) != 0) return false;
  // A write-ahead log may hold a schema the file does not show yet.
  struct stat wal;
  if (::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) return false;
  return !SIDBStore::HoldsStoreTables(path);
}
