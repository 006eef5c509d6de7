#include "host/folders/SetAside.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "host/folders/FolderOwners.h"
#include "host/folders/LostAndFound.h"
#include "host/folders/TreeRemoval.h"
#include "host/folders/UnfinishedMark.h"
#include "host/folders/WorkFolder.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrRegularFile.h"

namespace fs = std::filesystem;

const char kAsideFolder[] = ".zr-ods-host-aside";

bool SetAsideTakenAsMade(const std::string& aside) {
  struct stat st;
  std::error_code ec;
  return ::lstat(aside.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0 && fs::is_empty(aside, ec) && !ec;
}

namespace {

const char kJournal[] = "journal";
const char kRunNote[] = "run";  // beside the journal: the run's process id and the work folder's path, a line each
const char kNamesPrefix[] = "names-";

// One record of the journal: what was done (or is about to be), to which
// path, and with what (where it was set aside, a kind, a size, a names
// file). Fields end with a NUL, which no path holds.
struct Entry {
  std::string verb, path, arg;

  // The path was set aside, to `arg` (moved, or copied as a kept store is).
  bool SetsAside() const { return verb == "move" || verb == "move-mount" || verb == "copy"; }
};

// The NUL-ended fields of `text`; a field cut short (the run was killed
// while writing it) is left out.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1)
    fields.push_back(text.substr(from, nul - from));
  return fields;
}

std::vector<Entry> ReadJournal(const std::string& path, bool* present, std::string* error) {
  std::vector<Entry> out;
  std::string text;
  *present = true;
  if (!ZrReadRegularFile(path, &text)) {
    if (errno == ENOENT) {
      *present = false;
    } else {
      *error = "cannot read " + path + ": " + ZrOpenFailureText(errno);
    }
    return out;
  }
  // What the run noted beside the journal, read as its records (Malformed
  // checks them as it checks the journal's): the process ("writer") and the
  // work folder's path ("work-path"). A note cut short was never acted on.
  std::string note;
  if (ZrReadRegularFile((fs::path(path).parent_path() / kRunNote).string(), &note, 8192)) {
    const size_t end = note.find('\n');
    if (end != std::string::npos && note.size() > end + 1 && note.back() == '\n') {
      out.push_back({"writer", ".", note.substr(0, end)});
      out.push_back({"work-path", ".", note.substr(end + 1, note.size() - end - 2)});
    }
  }
  // A record cut short was never acted on.
  const std::vector<std::string> fields = Fields(text);
  for (size_t i = 0; i + 3 <= fields.size(); i += 3) out.push_back({fields[i], fields[i + 1], fields[i + 2]});
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// True when an entry of the folder `a` can be renamed into the folder `b`:
// both lie under one mount. Two mounts of one file system (a bind mount, a
// container's volume) are two places to a rename, which fails between them
// (EXDEV) as between two disks; so they are told apart by the mount, and by
// the device only where the system does not name the mount. Also true when
// either cannot be looked at: the rename then says why it fails.
bool OneMount(const std::string& a, const std::string& b) {
  struct statx x, y;
  const unsigned mask = STATX_MNT_ID;
  if (::statx(AT_FDCWD, a.c_str(), 0, mask, &x) != 0 || ::statx(AT_FDCWD, b.c_str(), 0, mask, &y) != 0) return true;
  if ((x.stx_mask & y.stx_mask & STATX_MNT_ID) != 0) return x.stx_mnt_id == y.stx_mnt_id;
  return x.stx_dev_major == y.stx_dev_major && x.stx_dev_minor == y.stx_dev_minor;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` absolute, named as the system finds it: the links on the way to the
// folder it lies in are resolved, so that a ".." after a link is taken where
// the link leads (as the run's own writes take it), not struck out with the
// link's name; a link at `path` itself is kept (it is set aside as a link).
std::string AsFound(const std::string& path) {
  const fs::path p = fs::absolute(path);
  if (!p.has_filename() || p.filename() == "." || p.filename() == "..") return ResolvedFolder(p.string()).string();
  return (ResolvedFolder(p.parent_path().string()) / p.filename()).string();
}

// Calls `visit(path, rel)` for every entry below `root` (links are not
// followed, folders that cannot be read are not entered, the aside folder is
// left out). `visit` returns whether to enter the entry when it is a folder.
template <typename Visit>
std::error_code Walk(const std::string& root, Visit visit) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    if (rel == kAsideFolder || !visit(it->path(), rel)) it.disable_recursion_pending();
  }
  return ec;
}

std::set<std::string> ReadNames(const std::string& namesFile) {
  std::string text;
  if (!ZrReadRegularFile(namesFile, &text)) return {};
  const std::vector<std::string> fields = Fields(text);
  return std::set<std::string>(fields.begin(), fields.end());
}

void NoteFailure(std::string* failure, const std::string& what) {
  if (failure->empty()) *failure = what;
}

// How the removals of an undoing or a settling tell what they remove: whose
// run it was ("this run", "the stopped run"), and the lines they print.
struct Telling {
  explicit Telling(std::string whose) : run(std::move(whose)) {}
  std::string run;
  RemovalProgress progress;
};

// Removes the entries below the folder `root` (of `kind`) that are not in
// `names` and are named as the run's writes in such a folder are, one by
// one, deepest first: a folder goes only once empty, so what else stands in
// it stays, and nothing but the run's own is entered. A `root` that is no
// longer a folder (a link put in its place) is not entered. An entry whose
// path is in `back` (put back from where the run set it aside) is what
// stood there before the run: neither it nor anything in it is touched.
void RemoveOwn(const std::string& root, OwnKind kind, const std::set<std::string>& names, Telling* telling,
               std::string* failure, const std::set<std::string>& back = {}) {
  if (!IsFolder(root)) return;
  RemovalProgress& progress = telling->progress;
  progress.What("what " + telling->run + " made in " + root);
  std::vector<fs::path> added;
  Walk(root, [&](const fs::path& path, const fs::path& rel) {
    // Told also while it passes what stays: the entries noted may be many.
    progress.Listed(added.size());
    if (back.count(path.string()) != 0) return false;
    if (names.count(rel.string()) != 0) return true;
    if (!OwnNamed(kind, root, rel)) return false;
    added.push_back(path);
    return true;
  });
  progress.Starts(added.size());
  size_t removed = 0;
  for (auto p = added.rbegin(); p != added.rend(); progress.Removed(++removed, added.size()), ++p) {
    if ((IsFolder(p->string()) ? ::rmdir(p->c_str()) : ::unlink(p->c_str())) == 0) continue;
    if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      NoteFailure(failure, "cannot remove " + p->string() + ": " + std::strerror(errno));
  }
}

// How the new files of the journal's run's whole-file writes begin after
// the final name (".zr-new-<pid>-", its process as the journal recorded it),
// or empty when the journal names no process: then none is taken for its.
std::string TempsOf(const std::vector<Entry>& entries) {
  for (const Entry& e : entries)
    if (e.verb == "writer") return ".zr-new-" + e.arg + "-";
  return "";
}

// Removes the new files a whole-file write of `path` by the journal's run
// left beside it when it was stopped part-way: `path` followed by `temps`
// (TempsOf) and a serial, each a regular file of this user's. Anything else
// of a like name (another process's, a person's) stays.
void RemoveTemps(const std::string& path, const std::string& temps) {
  if (temps.empty()) return;
  struct stat st;
  const fs::path p(path);
  const std::string prefix = p.filename().string() + temps;
  DIR* dir = ::opendir(p.parent_path().c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      found.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& t : found) {
    const std::string temp = (p.parent_path() / t).string();
    if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(temp.c_str());
  }
}

// Removes the file `path` the run made, with what it left of writing it; a
// folder in its place is not the run's file.
void RemoveOwnFile(const std::string& path, const std::string& temps, std::string* failure) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    NoteFailure(failure, "cannot remove " + path + ": " + std::strerror(errno));
  RemoveTemps(path, temps);
}

// Clears what the run made at `path` and removes it: a file (or link), or a
// folder of `kind` once nothing but the run's own stands in it. False when
// something else still stands there.
// The first entry by path (a file before the folders it lies in) that still
// stands below `folder`, which a put-back could not clear: what a person
// finds and moves out of the way. Empty when none.
std::string FirstLeftIn(const std::string& folder) {
  std::string file, dir;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type;
    const bool isDir = it->symlink_status(type).type() == fs::file_type::directory;
    std::string& first = isDir ? dir : file;
    const std::string p = it->path().string();
    if (first.empty() || p < first) first = p;
  }
  return file.empty() ? dir : file;
}

bool ClearMade(const std::string& path, OwnKind kind, const std::string& temps, Telling* telling,
               std::string* failure) {
  if (!Exists(path)) {
    // Killed while writing it whole: only a file is. A chunk or volume folder
    // never is, and a look through its parent for each of 100,000 chunk
    // folders put back would take hours.
    if (kind != OwnKind::kChunk && kind != OwnKind::kVolume) RemoveTemps(path, temps);
    return true;
  }
  if (!IsFolder(path)) {
    RemoveOwnFile(path, temps, failure);
    return !Exists(path);
  }
  RemoveOwn(path, kind, {}, telling, failure);
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// A log file as the run found it: its name, size and file (its inode and
// birth time: a file made after another was removed may get its inode).
struct NotedLog {
  std::string path;
  off_t size;
  std::string id;
  bool done;
};

// `path`'s file as NotedLog names it ("<inode>.<birth ns>", the birth 0 where
// the file system does not keep it), or empty when it is not a regular file.
std::string FileId(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0 ||
      !S_ISREG(sx.stx_mode))
    return "";
  const unsigned long long born = (sx.stx_mask & STATX_BTIME) != 0
                                      ? static_cast<unsigned long long>(sx.stx_btime.tv_sec) * 1000000000ull +
                                            sx.stx_btime.tv_nsec
                                      : 0;
  return std::to_string(sx.stx_ino) + "." + std::to_string(born);
}

// The name in `folder` of the regular file `id`, or empty.
std::string NameOfFile(const std::string& folder, const std::string& id) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (FileId(entry.path().string()) == id) return entry.path().string();
  return "";
}

// Puts each log file the journal's run noted back under its name and cuts it
// back to the size it had. A log that rotated during the run (NAME.log
// renamed NAME.log.1, and so on, a new NAME.log begun) is turned back: a file
// is renamed back once what stands at its name is no other noted file (the
// run's new log then goes); the rest of what the run logged goes with the
// new names (names-logs).
void PutLogsBack(const std::vector<Entry>& entries, std::string* failure) {
  std::vector<NotedLog> logs;
  std::set<std::string> noted;
  for (const Entry& e : entries) {
    if (e.verb != "size") continue;
    const size_t colon = e.arg.find(':');
    const std::string id = colon == std::string::npos ? "" : e.arg.substr(colon + 1);
    logs.push_back({e.path, static_cast<off_t>(std::stoll(e.arg.substr(0, colon))), id, false});
    noted.insert(id);
  }
  for (bool moved = true; moved;) {
    moved = false;
    for (NotedLog& log : logs) {
      struct stat st;
      if (log.done || log.id.empty()) continue;
      const std::string here = FileId(log.path);
      if (here == log.id) {
        log.done = true;
        continue;
      }
      const std::string now = NameOfFile(fs::path(log.path).parent_path().string(), log.id);
      if (now.empty()) {
        log.done = true;  // gone: nothing to put back
        continue;
      }
      const bool taken = ::lstat(log.path.c_str(), &st) == 0;
      if (taken && (!S_ISREG(st.st_mode) || noted.count(here) != 0)) continue;  // put back first
      if (taken) ::unlink(log.path.c_str());  // the run's new log
      if (::rename(now.c_str(), log.path.c_str()) != 0)
        NoteFailure(failure, "cannot put " + log.path + " back from " + now + ": " + std::strerror(errno));
      log.done = moved = true;
    }
  }
  for (const NotedLog& log : logs) {
    if (!log.id.empty() && FileId(log.path) != log.id) continue;  // not the file noted: the run's, gone with its names
    const int fd = ZrOpenRegular(log.path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > log.size &&
        ::ftruncate(fd, log.size) != 0)
      NoteFailure(failure, "cannot cut " + log.path + " back: " + std::strerror(errno));
    ::close(fd);
  }
}

// Appends the record (`verb`, `path`, `arg`) to the journal `fd` and flushes
// it to disk; 0, or the errno of the failure.
int AppendRecord(int fd, const std::string& verb, const std::string& path, const std::string& arg) {
  std::string record = verb;
  record += '\0';
  record += path;
  record += '\0';
  record += arg;
  record += '\0';
  for (size_t done = 0; done < record.size();) {
    const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

// True when `name` is one NextName gives what is set aside: digits alone.
bool NumberedName(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Why the aside folders the journal's run made on disks (each in the mount
// path it set aside from) do not stand where it made them, or empty. Each
// numbered name is given once in a run, so an entry of such a name in one
// of them that the journal records for another shows that the disks were
// swapped or moved between the mount paths since: their folders and notes
// are alike, and undoing there would pass over what the run set aside as
// "not set aside yet", and lose it. One the journal records for none is no
// run's (a person's file of a name of digits): it stays where it is, told
// once the rest is put back. So does one of a name recorded for another
// while what the run set aside in both stands where it did: the disks did
// not move, and the name alone tells nothing.
std::string Swapped(const std::vector<Entry>& entries) {
  std::map<std::string, const Entry*> setAside;  // where an entry was set aside -> its record
  std::vector<std::string> homes;                // the folders the run made an aside folder in
  for (const Entry& e : entries) {
    if (e.SetsAside()) setAside[e.arg] = &e;
    if (e.verb == "folder") homes.push_back(fs::path(e.path).parent_path().string());
  }
  // Whether something the run set aside in the aside folder `folder` is missing there.
  const auto missingIn = [&](const std::string& folder) {
    for (const auto& s : setAside)
      if (fs::path(s.first).parent_path() == fs::path(folder) && !Exists(s.first)) return true;
    return false;
  };
  for (const Entry& e : entries) {
    if (e.verb != "folder" || !IsFolder(e.path)) continue;
    const bool ownMissing = missingIn(e.path);
    std::set<std::string> standing;  // sorted: the first named is the same each time
    std::error_code ec;
    for (auto it = fs::directory_iterator(e.path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (NumberedName(it->path().filename().string())) standing.insert(it->path().filename().string());
    for (const std::string& name : standing) {
      const std::string path = (fs::path(e.path) / name).string();
      if (setAside.count(path) != 0) continue;
      const Entry* elsewhere = nullptr;
      for (const auto& s : setAside)
        if (fs::path(s.first).filename() == name) elsewhere = s.second;
      if (elsewhere == nullptr) continue;
      if (!ownMissing && !missingIn(fs::path(elsewhere->arg).parent_path().string())) continue;
      const std::string in = fs::path(e.path).parent_path().string();
      std::string list;
      for (const std::string& h : homes) list += (list.empty() ? "" : ", ") + h;
      return in + " is not where the killed run left it (" + path + " is not what the run set aside there: " +
             "it holds what the run set aside from " + elsewhere->path + ", on the disk it left at " +
             fs::path(elsewhere->arg).parent_path().parent_path().string() +
             "; the disks were swapped or moved between the mount paths since); nothing was acted on: mount each "
             "disk back at the path the killed run left it at (" + list + "), then run again";
    }
  }
  return "";
}

// Why a folder outside the work folder that the journal's run wrote is not
// where the run left it, or empty. A folder the journal records as marked
// must stand at its path holding the run's mark, and each aside folder the
// run made outside the work folder must stand there too: otherwise the disk
// that holds them is not mounted there (a bare mount point, another disk, or
// another run's folder stands at the path), and what the run set aside there
// cannot be seen. An entry whose set-aside name is missing is then not "not
// set aside yet": undoing would pass over it and lose it, so nothing is
// undone. A folder the run recorded but had not marked yet holds nothing of
// the run's.
std::string Unreachable(const std::vector<Entry>& entries, const MarkOwner& owner) {
  const std::string mount = ": mount the disk that holds it at that path again, then run again";
  if (const std::string why = Swapped(entries); !why.empty()) return why;
  for (const Entry& e : entries) {
    std::string why;
    if (e.verb == "marked") {
      std::string other, otherId;
      if (!IsFolder(e.path)) {
        why = "no folder stands there";
      } else {
        switch (ReadUnfinishedMark(e.path, owner, &other, &otherId)) {
          case MarkState::kMine: {
            // Nothing can be put back into, or removed from, a folder of a
            // file system mounted read-only: refused before anything moves.
            struct statvfs vfs;
            if (::statvfs(e.path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
              why = "its file system is mounted read-only";
            break;
          }
          case MarkState::kNone:
            why = std::string("it does not hold the mark ") + kUnfinishedMark +
                  " the run wrote there: another disk, or the folder a disk is mounted on, stands there";
            break;
          case MarkState::kOther:
            // A mark of this id that names another folder keeping it: this
            // work folder is a copy of that one, and the journal is its.
            if (!otherId.empty() && otherId == owner.id)
              return e.path + " holds the mark of the work folder " + other + ", which keeps this work folder's id " +
                     otherId + ": this folder is a copy of it (cp -a) and the journal here is that work folder's, " +
                     "copied with it; nothing was acted on. Run zr-ods-host in " + other + " to finish that run, " +
                     "then copy " + other + " anew in place of this copy, which cannot finish it for that work folder";
            why = std::string("its mark ") + kUnfinishedMark + " names another work folder, " + other;
            break;
          case MarkState::kBad:
            why = std::string("its ") + kUnfinishedMark + " is not the mark the run wrote (" + other + ")";
            break;
        }
      }
      if (!why.empty())
        return e.path + " is not where the killed run left it (" + why + ")" +
               (why.find("read-only") != std::string::npos
                    ? ": mount the disk that holds it writable at that path again, then run again"
                    : mount);
    } else if (e.verb == "folder" && !IsFolder(e.path)) {
      const std::string in = fs::path(e.path).parent_path().string();
      return in + " is not where the killed run left it (" + e.path +
             ", which holds what the run set aside from it, is not there)" + mount;
    } else if (e.verb == "folder") {
      // One of that name that another work folder's run left (its disk
      // mounted at this path) is never put back from, nor removed.
      std::string other, otherId;
      if (ReadUnfinishedMark(e.path, owner, &other, &otherId) == MarkState::kOther) {
        const std::string in = fs::path(e.path).parent_path().string();
        return in + " is not where the killed run left it (" + e.path + " holds what a run in the work folder " +
               other + (otherId.empty() ? std::string() : " (known by its id " + otherId + ")") +
               " set aside, not this one's: another disk is mounted there)" + mount;
      }
    }
  }
  return "";
}

// The folders outside the work folder a journal's run wrote (those it marked).
class Outside {
 public:
  Outside(const std::vector<Entry>& entries, const MarkOwner& owner, FolderHolds* holds)
      : m_owner(owner), m_holds(holds) {
    for (const Entry& e : entries)
      if (e.verb == "mark") m_marked.push_back(e.path);
  }

  // The marked folder `path` lies in (or is), or empty: one in the work folder.
  std::string FolderOf(const std::string& path) const {
    for (const std::string& m : m_marked)
      if (path == m || FolderInside(path, m)) return m;
    return "";
  }

  // Whether what is new in the marked folder `folder` may be taken for the
  // run's: it still holds the run's mark (written before the run's first
  // write there: without it, the run wrote nothing there), and no other run
  // holds it (taken here, as the run holds it). A folder with the run's mark
  // that another run holds is a failure: the rollback cannot finish until
  // that run ends.
  bool Ours(const std::string& folder, std::string* failure) {
    std::string other;
    if (!IsFolder(folder) || ReadUnfinishedMark(folder, m_owner, &other) != MarkState::kMine) return false;
    std::string why;
    switch (m_holds->Take(folder, false, &why)) {
      case FolderHolds::Result::kHeld:
        return true;
      case FolderHolds::Result::kBusy:
        NoteFailure(failure, folder + " is held by another run of zr-ods-host; run again once it has ended");
        return false;
      case FolderHolds::Result::kFailed:
        NoteFailure(failure, "cannot hold " + folder + ": " + why);
        return false;
    }
    return false;
  }

  // Takes the hold of `folder` for removing it; false when another run holds
  // it (it is that run's now) or it cannot be held.
  bool Free(const std::string& folder) {
    std::string why;
    return m_holds->Take(folder, false, &why) == FolderHolds::Result::kHeld;
  }

 private:
  MarkOwner m_owner;
  FolderHolds* m_holds;
  std::vector<std::string> m_marked;
};

// How far a put-back got: the entries set aside it put back, and those it
// could not, which stay set aside.
struct PutBackCount {
  size_t back = 0;
  size_t left = 0;
};

// Puts back what the journal's run set aside and removes what it made, but
// for its marks and the folders it made outside the work folder; the first
// thing that could not be put back, or empty. An entry that cannot be put
// back stays set aside, and the others are put back all the same: each
// alone holds what stood at its path. `count`, when given, says how many of
// each.
std::string PutBack(const std::vector<Entry>& entries, const MarkOwner& owner, Outside* out, Telling* telling,
                    PutBackCount* count = nullptr) {
  PutBackCount ignored;
  if (count == nullptr) count = &ignored;
  std::string failure = Unreachable(entries, owner);
  if (!failure.empty()) return failure;
  Outside& outside = *out;
  const std::string temps = TempsOf(entries);
  PutLogsBack(entries, &failure);
  // The paths whose set-aside entry is gone from where the run set it
  // aside: put back by an earlier undoing of this journal (stopped, or
  // refused for another entry), or never set aside. What stands there is
  // what stood there before the run, never the run's own, though it is
  // named as the run's writes are and was not there when the run noted the
  // folder's names (after it had set it aside).
  std::set<std::string> back;
  for (const Entry& e : entries)
    if (e.SetsAside() && !Exists(e.arg)) back.insert(e.path);
  // A store's chunk folders on a mount path outside the work folder are set
  // aside one by one: tens of thousands take long to put back on a busy
  // disk, told as a removal is (quick, it says nothing).
  const auto setAside = [](const Entry& e) {
    return e.SetsAside() && Exists(e.arg);
  };
  const size_t total = std::count_if(entries.begin(), entries.end(), setAside);
  const double start = LastLine::Now();
  size_t putBack = 0;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    const std::string in = outside.FolderOf(e->path);
    OwnKind kind = OwnKind::kFile;
    if (e->SetsAside()) {
      if (!Exists(e->arg)) continue;  // recorded, but the run ended before it set the path aside
      if (LastLine::Due(start, RemovalProgress::kQuickSeconds)) {
        std::printf("Undoing    : %zu of %s %s set aside put back\n", putBack,
                    Count(static_cast<long long>(total), "entry", "entries").c_str(), telling->run.c_str());
        LastLine::Said();
      }
      ++putBack;
      // What stands in the entry's place outside the work folder is taken
      // for the run's only while the folder holds the run's mark.
      if (!in.empty() && !outside.Ours(in, &failure)) {
        NoteFailure(&failure, "cannot put " + e->path + " back from " + e->arg + ": " + in +
                                  (Exists(in) ? " no longer holds this run's mark (" + std::string(kUnfinishedMark) +
                                                    "), so what stands there now may be another's"
                                              : " is not there now (moved or removed, or its disk is not mounted there)"));
        ++count->left;
        continue;
      }
      // A rename cannot cross file systems: an entry set aside in the work
      // folder's aside folder, from a folder outside it, cannot come back
      // once the work folder was moved onto another file system. Nothing is
      // cleared for it then, so the folder keeps what stands there.
      if (!in.empty() && !OneMount(fs::path(e->arg).parent_path().string(), fs::path(e->path).parent_path().string())) {
        NoteFailure(&failure, "cannot put " + e->path + " back from " + e->arg +
                                  ": the two are on different file systems now (the work folder was moved since "
                                  "the run set it aside); move the work folder back onto the file system of " +
                                  fs::path(e->path).parent_path().string() + " and run zr-ods-host in it again");
        ++count->left;
        continue;
      }
      const OwnKind moved =
          e->verb == "move-mount" ? OwnKind::kMount : FolderKindByName(fs::path(e->path).filename().string());
      if (e->verb != "copy" && !ClearMade(e->path, moved, temps, telling, &failure)) {
        const std::string left = IsFolder(e->path) ? FirstLeftIn(e->path) : "";
        NoteFailure(&failure, "cannot put " + e->path + " back from " + e->arg +
                                  ": what stands in its place now holds entries zr-ods-host did not make" +
                                  (left.empty() ? "" : " (the first: " + left + ")"));
        ++count->left;
        continue;
      }
      if (::rename(e->arg.c_str(), e->path.c_str()) != 0) {
        NoteFailure(&failure, "cannot put " + e->path + " back from " + e->arg + ": " + std::strerror(errno));
        ++count->left;
        continue;
      }
      back.insert(e->path);
      ++count->back;
    } else if (e->verb == "new" && OwnKindOf(e->arg, &kind)) {
      ClearMade(e->path, kind, temps, telling, &failure);
    } else if (e->verb.rfind(kNamesPrefix, 0) == 0 && OwnKindOf(e->verb.substr(6), &kind)) {
      // A folder put back whole holds only what stood there before the run.
      if (back.count(e->path) == 0 && (in.empty() || outside.Ours(in, &failure)))
        RemoveOwn(e->path, kind, ReadNames(e->arg), telling, &failure, back);
    }
  }
  if (!failure.empty()) return failure;  // the marks stay: the folders are not back yet
  // What the run wrote into a folder it made outside the work folder, while
  // that folder holds its mark.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e)
    if (e->verb == "made" && outside.Ours(e->arg, &failure)) RemoveOwn(e->arg, OwnKind::kMount, {}, telling, &failure);
  return failure;
}

// Settles the aside folder `aside` a run made in a folder outside its work
// folder's (a mount path on another mount), once nothing the run set aside
// there is left in it: its note of whose it is (`owner`'s) goes, and the
// folder with it, when nothing else stands there. What does was set aside
// by no run of this work folder (a person's): it stays byte for byte, with
// the note, and a line that begins with `head` says so, naming it, so that
// the next run that uses the folder is refused until a person has looked.
void SettleAside(const std::string& aside, const MarkOwner& owner, const std::string& temps, const char* head) {
  if (!IsFolder(aside)) return;
  std::string other;
  RemoveTemps(aside + "/" + kUnfinishedMark, temps);
  if (FirstAsideEntry(aside).empty() && ReadUnfinishedMark(aside, owner, &other) == MarkState::kMine)
    ::unlink((aside + "/" + kUnfinishedMark).c_str());
  if (SetAsideTakenAsMade(aside)) ::rmdir(aside.c_str());
  const std::string first = Exists(aside) ? FirstAsideEntry(aside) : "";
  if (first.empty()) return;
  std::printf("%s%s stays: it holds %s, which no run of this work folder set aside there; move back by hand what is "
              "wanted, then remove %s, before a run uses %s again\n",
              head, aside.c_str(), first.c_str(), aside.c_str(), fs::path(aside).parent_path().c_str());
  LastLine::Said();
}

// Removes the journal's run's marks, and the folders it made outside the
// work folder once empty; what could not be, or empty.
std::string Unmark(const std::vector<Entry>& entries, const MarkOwner& owner, Outside* out) {
  std::string failure;
  Outside& outside = *out;
  for (const Entry& e : entries)
    if (e.verb == "mark" && outside.Free(e.path)) {
      // An empty aside folder of this user's there, while the folder holds
      // the run's mark, is one the run made and was stopped before recording.
      std::string other;
      if (ReadUnfinishedMark(e.path, owner, &other) == MarkState::kMine)
        SettleAside(e.path + "/" + kAsideFolder, owner, TempsOf(entries), "Recovered  : ");
      RemoveUnfinishedMark(e.path, owner);
      RemoveTemps(e.path + "/" + kUnfinishedMark, TempsOf(entries));
    }
  // The folders made, from the mount path up to the topmost, each once
  // empty and held by no other run.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (e->verb != "made") continue;
    for (fs::path p = e->arg; FolderInside(p, e->path) || p == e->path; p = p.parent_path())
      if (!IsFolder(p.string()) || !outside.Free(p.string()) || ::rmdir(p.c_str()) != 0) break;
  }
  return failure;
}

// Undoes the records of the journal (`journal`) of the work folder `owner`
// in reverse order, using `holds` for the folders outside the work folder;
// the first thing that could not be put back, or empty. Everything is put
// back, or nothing: when a folder outside the work folder is not where the
// run left it, nothing is undone. Marks and the folders made outside the
// work folder go last, once everything else is back; the journal records
// that first ("undone"), so that an undoing stopped while removing them is
// finished by the next, which takes a folder without the mark for one
// unmarked (or removed) here, not for one out of reach.
std::string Undo(const std::vector<Entry>& entries, const MarkOwner& owner, FolderHolds* holds,
                 const std::string& journal, Telling* telling, PutBackCount* count) {
  bool undone = false, marked = false;
  for (const Entry& e : entries) {
    undone = undone || e.verb == "undone";
    marked = marked || e.verb == "mark";
  }
  Outside outside(entries, owner, holds);
  if (!undone) {
    const std::string failure = PutBack(entries, owner, &outside, telling, count);
    if (!failure.empty()) return failure;
    if (marked) {
      const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      const int err = fd < 0 ? errno : AppendRecord(fd, "undone", "", "");
      if (fd >= 0) ::close(fd);
      if (err != 0) return "cannot write " + journal + ": " + std::strerror(err);
    }
  }
  return Unmark(entries, owner, &outside);
}

// What stays of what the run set aside after an undoing that failed, as
// its refusal says it: everything (in `folder`), or, when it put back some
// entries (`subject`, "it" or "the run", put them back), how many, and what
// stays.
std::string WhatStays(const PutBackCount& count, const std::string& subject, const std::string& folder) {
  if (count.back == 0) return "what " + subject + " set aside stays in " + folder;
  const std::string back = Count(static_cast<long long>(count.back), "entry", "entries") + " " + subject +
                           " set aside " + (count.back == 1 ? "is" : "are") + " put back";
  if (count.left == 0) return back + "; the journal stays in " + folder;
  return back + ", and the " + Count(static_cast<long long>(count.left), "entry", "entries") + " " + subject +
         " could not put back " + (count.left == 1 ? "stays" : "stay") + " set aside (the journal in " + folder + ")";
}

// The user `uid` as a refusal names them: "NAME (uid N)", or "uid N".
std::string UserNamed(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buffer[4096];
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return number;
  return std::string(pw.pw_name) + " (" + number + ")";
}

// Why `path`, the aside folder (`folder`) or its journal, cannot be taken as
// one a run of this user left, or empty; `*advice` says how to put it back
// when that is not by hand. What another user could have made or changed
// there is never acted on.
std::string Untrusted(const std::string& path, bool folder, std::string* advice) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && !folder ? "" : std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link, which zr-ods-host never makes";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return folder ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != ::geteuid()) {
    *advice = "run zr-ods-host as that user with this work folder to put it back";
    return "it belongs to the user " + UserNamed(st.st_uid);
  }
  if ((st.st_mode & 022) != 0) {
    *advice = "if no one else changed it, take their write permission away (chmod go-w " + path +
              ") and run zr-ods-host again to put it back";
    return "other users may write into it";
  }
  if (!folder && st.st_nlink != 1) return "it has another name";
  return "";
}

// Turns the names of the journal's records into paths, relative names into
// the work folder's as it is reached now (`real`); why a name is not one the
// host writes (a relative one that climbs out of the work folder), or empty.
std::string Resolve(std::vector<Entry>* entries, const fs::path& real) {
  const auto path = [&](std::string* name) {
    const fs::path p(*name);
    if (p.is_absolute()) return true;
    for (const fs::path& part : p)
      if (part == "..") return false;
    if (name->empty()) return false;
    *name = *name == "." ? real.string() : (real / p).lexically_normal().string();
    return true;
  };
  for (Entry& e : *entries) {
    const std::string name = e.path;
    const bool argIsPath = e.SetsAside() || e.verb == "made" || e.verb.rfind(kNamesPrefix, 0) == 0;
    if ((e.verb != "submitted" && e.verb != "undone" && e.verb != "kept" && e.verb != "unremoved" && !path(&e.path)) ||
        (argIsPath && !path(&e.arg)))
      return "a record of it (" + e.verb + " " + name + ") is not one zr-ods-host writes";
  }
  return "";
}

// Why the journal's records, resolved, are not ones the host writes, or
// empty: what was set aside lies in the aside folder `folder` or in one
// recorded before, what the run made or noted in the work folder lies in it,
// and sizes are noted of the run's logs alone.
std::string Malformed(const std::vector<Entry>& entries, const std::string& folder) {
  std::vector<fs::path> asides = {folder};
  const fs::path work = fs::path(folder).parent_path();
  // A name NextName gives, in one of the aside folders.
  const auto aside = [&](const std::string& path, const char* suffix) {
    const std::string name = fs::path(path).filename().string();
    const size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || name.substr(digits == std::string::npos ? name.size() : digits) != suffix) return false;
    for (const fs::path& a : asides)
      if (fs::path(path).parent_path() == a) return true;
    return false;
  };
  const auto inWork = [&](const std::string& path) { return FolderInside(fs::path(path), work); };
  for (const Entry& e : entries) {
    bool ok = e.verb == "submitted" || e.verb == "undone" || e.verb == "kept" || e.verb == "unremoved" ||
              fs::path(e.path).is_absolute();
    OwnKind kind = OwnKind::kFile;
    if (e.SetsAside()) {
      ok = ok && aside(e.arg, "");
    } else if (e.verb == "folder") {
      ok = ok && fs::path(e.path).filename() == kAsideFolder;
      asides.push_back(e.path);
    } else if (e.verb == "new") {
      ok = ok && OwnKindOf(e.arg, &kind) && inWork(e.path);
    } else if (e.verb.rfind(kNamesPrefix, 0) == 0) {
      ok = ok && OwnKindOf(e.verb.substr(6), &kind) && kind != OwnKind::kFile && aside(e.arg, ".names") &&
           (kind == OwnKind::kMount || inWork(e.path));
    } else if (e.verb == "made") {
      ok = ok && fs::path(e.arg).is_absolute() && (e.arg == e.path || FolderInside(e.arg, e.path));
    } else if (e.verb == "mark" || e.verb == "marked") {
      ok = ok && e.arg.empty();
    } else if (e.verb == "work-made" || e.verb == "id-made") {
      ok = ok && fs::path(e.path) == work && e.arg.empty();
    } else if (e.verb == "work-id") {
      ok = ok && fs::path(e.path) == work && IsWorkIdOfEitherForm(e.arg);
    } else if (e.verb == "work-path") {
      ok = ok && fs::path(e.path) == work && fs::path(e.arg).is_absolute();
    } else if (e.verb == "writer") {
      ok = ok && fs::path(e.path) == work && !e.arg.empty() && e.arg.size() < 11 &&
           e.arg.find_first_not_of("0123456789") == std::string::npos;
    } else if (e.verb == "size") {
      const size_t colon = e.arg.find(':');
      const std::string size = e.arg.substr(0, colon);
      const std::string id = colon == std::string::npos ? "0" : e.arg.substr(colon + 1);
      const fs::path logs = work / "logs";
      ok = ok && FolderInside(e.path, logs) &&
           OwnNamed(OwnKind::kLogs, logs, fs::path(e.path).lexically_relative(logs)) &&
           !size.empty() && size.size() < 19 && size.find_first_not_of("0123456789") == std::string::npos &&
           !id.empty() && id.size() < 42 && id.find_first_not_of("0123456789.") == std::string::npos;
    } else {
      ok = ok && (e.verb == "submitted" || e.verb == "undone" || e.verb == "kept" || e.verb == "unremoved");
    }
    if (!ok) return "a record of it (" + e.verb + " " + e.path + ") is not one zr-ods-host writes";
  }
  return "";
}

// The one of `marked` (folders outside the work folder that the journal's
// run marked) that `path` lies in, the innermost, or empty.
std::string MarkedFolderOf(const std::vector<std::string>& marked, const std::string& path) {
  std::string found;
  for (const std::string& m : marked)
    if (m.size() > found.size() && FolderInside(path, m)) found = m;
  return found;
}

// Removes what the journal's run set aside, for good, and its marks: an
// aside folder outside the work folder only while the folder it lies in
// holds the run's mark, and that mark after it, so that a folder that is
// not where the run left it (another disk mounted at its path, holding
// another run's aside folder) is never touched, and a removal stopped
// half-way leaves the mark over what is left. From an aside folder outside
// the work folder's own only what the journal records as set aside there
// goes (and the note of whose it is): anything else is no run's of this
// work folder, and stays (SettleAside). What could not be removed keeps
// its folder's mark, and the journal, so that the next run in the work
// folder finishes the removal. Returns the first entry that could not be
// removed, with why; "" when everything went.
std::string RemoveAside(const std::string& folder, const std::vector<Entry>& entries, const MarkOwner& owner,
                        Telling* telling) {
  // What was set aside in `aside` from one folder outside the work folder
  // (a store's chunk folders, those a stopped run left part-made: tens of
  // thousands of entries) goes as one removal, counted across all of it;
  // anything else is told by where it stood. What else the work folder's
  // own aside folder holds (the journal, noted names) goes after them, the
  // journal last.
  std::vector<std::string> marked;
  for (const Entry& m : entries)
    if (m.verb == "mark") marked.push_back(m.path);
  const std::string temps = TempsOf(entries);
  const char* head = telling->run == "this run" ? "Set aside  : " : "Recovered  : ";
  std::string failure;
  const auto remove = [&](const std::string& aside) {
    std::string left;
    std::vector<std::pair<std::string, std::vector<const Entry*>>> removals;  // (folder outside, its entries)
    std::map<std::string, size_t> removalOf;                                 // folder outside -> its removal
    for (const Entry& e : entries) {
      if (!e.SetsAside() || fs::path(e.arg).parent_path() != aside)
        continue;
      const std::string outside = MarkedFolderOf(marked, e.path);
      const auto r = outside.empty() ? removalOf.end() : removalOf.find(outside);
      if (r != removalOf.end()) {
        removals[r->second].second.push_back(&e);
        continue;
      }
      if (!outside.empty()) removalOf[outside] = removals.size();
      removals.push_back({outside, {&e}});
    }
    for (const auto& r : removals) {
      std::vector<std::string> roots;
      for (const Entry* e : r.second) roots.push_back(e->arg);
      telling->progress.What(roots.size() == 1 ? "what " + r.second.front()->path + " held before " + telling->run
                                               : "what " + telling->run + " replaced in " + r.first);
      NoteFailure(&left, RemoveTrees(roots, &telling->progress));
    }
    if (aside != folder) {
      if (left.empty()) SettleAside(aside, owner, temps, head);
      NoteFailure(&failure, left);
      return left;
    }
    if (left.empty()) {
      std::vector<std::string> rest;
      std::error_code ec;
      for (auto it = fs::directory_iterator(aside, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename() != kJournal) rest.push_back(it->path().string());
      telling->progress.What("what was set aside in " + aside);
      left = RemoveTrees(rest, &telling->progress);
    }
    // The journal goes last, once nothing else is left: what stays is
    // still named, for the next run to remove.
    if (left.empty()) left = RemoveTrees({aside}, &telling->progress);
    NoteFailure(&failure, left);
    // remove_all crosses into a file system mounted below: only once the
    // careful removal found nothing in the way.
    std::error_code ec;
    if (left.empty()) fs::remove_all(aside, ec);
    return left;
  };
  for (const Entry& m : entries) {
    std::string other;
    if (m.verb != "mark" || ReadUnfinishedMark(m.path, owner, &other) != MarkState::kMine) continue;
    bool removed = true;
    for (const Entry& e : entries)
      if (e.verb == "folder" && fs::path(e.path).parent_path() == fs::path(m.path))
        removed = remove(e.path).empty() && removed;
    if (removed) RemoveUnfinishedMark(m.path, owner);
  }
  // One in the work folder (a mount path a disk is mounted on) is the run's
  // own, under the work folder's hold.
  for (const Entry& e : entries)
    if (e.verb == "folder" && FolderInside(e.path, fs::path(folder).parent_path())) remove(e.path);
  if (failure.empty()) remove(folder);
  return failure;
}

// Settles what the journal (`journal`) of a run whose job was submitted
// left: removes what it set aside and its marks, once every folder outside
// the work folder that it marked is where it left it (Unreachable: else
// nothing is removed, and why is returned). That is recorded first
// ("kept"), so that a removal stopped half-way is finished by the next,
// which takes a folder without the mark for one already cleared.
std::string RemoveSubmitted(const std::string& folder, const std::string& journal, const std::vector<Entry>& entries,
                            const MarkOwner& owner, Telling* telling) {
  bool kept = false;
  for (const Entry& e : entries) kept = kept || e.verb == "kept";
  if (!kept) {
    const std::string why = Unreachable(entries, owner);
    if (!why.empty()) return why;
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int err = fd < 0 ? errno : AppendRecord(fd, "kept", "", "");
    if (fd >= 0) ::close(fd);
    if (err != 0) return "cannot write " + journal + ": " + std::strerror(err);
  }
  return RemoveAside(folder, entries, owner, telling);
}

// The first path outside the work folder `real` that the journal's run
// set aside, marked or made, or empty: only the work folder the run was of
// may act there.
std::string FirstOutside(const std::vector<Entry>& entries, const fs::path& real) {
  for (const Entry& e : entries) {
    const bool names = e.SetsAside() || e.verb == "mark" || e.verb == "folder" || e.verb == "made" ||
                       e.verb.rfind(kNamesPrefix, 0) == 0;
    if (names && fs::path(e.path) != real && !FolderInside(fs::path(e.path), real)) return e.path;
  }
  return "";
}

// The work folder the journal's run was of, when that is not `real` but
// another folder that keeps the same id `id` at the path the journal
// recorded (this one is a copy of it, made with its journal, cp -a), and
// the run acted outside the work folder; else empty. What it did in the
// work folder was done to what the copy holds a copy of, and the copy puts
// it back for itself; what it did outside is the other folder's alone.
std::string CopiedFrom(const std::vector<Entry>& entries, const fs::path& real, const std::string& id) {
  for (const Entry& e : entries)
    if (e.verb == "work-path" && e.arg != real.string() && WorkFolderStandsAt(e.arg, id) &&
        !SameFolder(e.arg, real.string()) && !FirstOutside(entries, real).empty())
      return e.arg;
  return "";
}

// The refusal of the journal in `folder` of a run of the work folder
// `original`, which this work folder is a copy of (both keep `id`): only a
// run in `original` can finish it; nothing is acted on from the copy.
std::string CopyRefusal(const std::string& folder, const std::string& original, const std::string& id,
                        const std::string& outside, bool submitted) {
  return folder + " holds the journal of a run of zr-ods-host in the work folder " + original + ", stopped " +
         (submitted ? "after its job was submitted" : "before its job") + ", copied here with that work folder: " +
         "this folder keeps the same id (" + id + "), as a copy made with cp -a does, but is another work folder, " +
         "and what that run set aside or marked outside the work folder (" + outside + ") is " + original +
         "'s; nothing was acted on. Run zr-ods-host in " + original + " to finish that run, then copy " + original +
         " anew in place of this copy, which cannot finish it for that work folder";
}

// True when the journal's own records (not what the run noted beside it)
// hold one at all.
bool RecordsAnything(const std::vector<Entry>& entries) {
  for (const Entry& e : entries)
    if (e.verb != "writer" && e.verb != "work-path") return true;
  return false;
}

// True when the aside folder `folder` holds anything but the journal and
// the run's note (or the note half written): what a run does before its
// first record.
bool HoldsMoreThanJournal(const std::string& folder) {
  const std::string noteTemp = std::string(kRunNote) + ".zr-new-";
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kJournal && name != kRunNote && name.compare(0, noteTemp.size(), noteTemp) != 0) return true;
  }
  return ec.value() != 0;
}

// The work folder as the journal's run named it in its marks: its id as the
// journal recorded it (of the old form when the run was of a host before
// work folders kept ids), else its id now.
MarkOwner OwnerOf(const std::vector<Entry>& entries, const HeldWork& work) {
  MarkOwner owner = MarkOwnerOf(work);
  for (const Entry& e : entries)
    if (e.verb == "work-id") owner.id = e.arg;
  return owner;
}

}  // namespace

SetAside::~SetAside() {
  if (m_fd >= 0) ::close(m_fd);
}

bool SetAside::RecoverLeftover(const HeldWork& work, bool* workMade, bool* idMade, std::string* error,
                               LeftoverRecovery* recovery) {
  *workMade = false;
  *idMade = false;
  LeftoverRecovery found;
  if (recovery == nullptr) recovery = &found;
  *recovery = LeftoverRecovery();
  const fs::path& real = work.real;
  const std::string folder = (real / kAsideFolder).string();
  if (!Exists(folder)) return true;
  recovery->found = true;
  const std::string journal = folder + "/" + kJournal;
  std::string advice;
  std::string why = Untrusted(folder, true, &advice);
  const std::string where = why.empty() ? journal : folder;
  if (why.empty()) why = Untrusted(journal, false, &advice);
  bool present = false;
  std::vector<Entry> entries;
  if (why.empty()) entries = ReadJournal(journal, &present, error);
  if (!error->empty()) return false;
  // A run makes its journal right after the folder: one without holds
  // nothing of this work folder's unless it is empty. Anything in it is
  // another's (a disk moved here from a work folder's mount path), and only
  // that work folder can put it back. A journal that records nothing (a
  // run killed before its first record, or one damaged or made by hand)
  // claims nothing either: beside it the run can have left only its note.
  std::error_code ec;
  if (why.empty() && (present ? !RecordsAnything(entries) && HoldsMoreThanJournal(folder)
                              : !fs::is_empty(folder, ec))) {
    std::string whose, advice;
    const MarkState owner = ReadAsideOwner(folder, work, &whose, &advice);
    *error = folder + " holds what a run of zr-ods-host set aside (under numbered names), and no journal of this "
             "work folder claims it: it is not this work folder's, and nothing in it was acted on; " +
             (owner == MarkState::kOther
                  ? "it is what a run in " + whose + " set aside from a disk on one of its mount paths, now " +
                        "mounted here: " + advice
                  : std::string("whose it is cannot be told: if a disk was moved here from a work folder's mount ") +
                        "path, mount it back there and run zr-ods-host in that work folder; else move back by hand "
                        "what is wanted, then remove " + folder);
    return false;
  }
  if (why.empty()) why = Resolve(&entries, real);
  if (why.empty()) why = Malformed(entries, folder);
  if (!why.empty()) {
    // What it holds is a run's only copy of what it emptied or replaced:
    // never to be thrown away unread.
    if (advice.empty())
      advice = "move back by hand what is wanted (the journal names where each entry came from), then remove " +
               folder;
    *error = folder + " holds what a run of zr-ods-host in this work folder, stopped before its job, set aside "
             "(the earlier contents of what it emptied or replaced, under numbered names); nothing in it was acted "
             "on, as " + where + " cannot be taken for what a run of this user left: " + why + "; " + advice;
    return false;
  }
  bool submitted = false;
  for (const Entry& e : entries) {
    submitted = submitted || e.verb == "submitted";
    recovery->unremoved = recovery->unremoved || e.verb == "unremoved";
  }
  const MarkOwner owner = OwnerOf(entries, work);
  if (const std::string original = CopiedFrom(entries, real, owner.id); !original.empty()) {
    *error = CopyRefusal(folder, original, owner.id, FirstOutside(entries, real), submitted);
    return false;
  }
  recovery->submitted = submitted;
  Telling telling("the stopped earlier run");
  if (!submitted) {
    for (const Entry& e : entries) {
      *workMade = *workMade || e.verb == "work-made";
      *idMade = *idMade || e.verb == "id-made";
      // What was set aside comes back, when the undoing succeeds.
      if (!e.SetsAside() || !Exists(e.arg)) continue;
      ++recovery->putBack;
      const std::string in = fs::path(e.path).parent_path().string();
      if (std::find(recovery->folders.begin(), recovery->folders.end(), in) == recovery->folders.end())
        recovery->folders.push_back(in);
    }
    // Nothing is changed before its record is written: without a journal
    // the run changed nothing.
    FolderHolds holds;
    PutBackCount count;
    const std::string failure = Undo(entries, owner, &holds, journal, &telling, &count);
    if (!failure.empty()) {
      *error = "an earlier run in " + work.path + " was stopped before its job and cannot be undone: " + failure +
               "; " + WhatStays(count, "it", folder);
      return false;
    }
    RemoveAside(folder, entries, owner, &telling);
  } else if (const std::string failure = RemoveSubmitted(folder, journal, entries, owner, &telling);
             !failure.empty()) {
    *error = "an earlier run in " + work.path + " was stopped after its job was submitted, and what it set aside " +
             "cannot be removed yet: " + failure + "; it stays in " + folder;
    return false;
  }
  if (Exists(folder)) {
    *error = "cannot remove " + folder + ", left by an earlier run";
    return false;
  }
  return true;
}

bool SetAside::Begin(const HeldWork& work, bool workMade, bool idMade, std::string* error) {
  m_work = work;
  m_real = work.real;
  m_owner = MarkOwnerOf(work);
  m_folder = (m_real / kAsideFolder).string();
  if (::mkdir(m_folder.c_str(), 0700) != 0) {
    *error = "cannot make " + m_folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string journal = m_folder + "/" + kJournal;
  m_fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (m_fd < 0) {
    *error = "cannot make " + journal + ": " + std::strerror(errno);
    std::error_code ec;
    fs::remove_all(m_folder, ec);
    return false;
  }
  // Beside the journal, before anything is done: the process whose name
  // the run's whole-file writes give their new files, and where the work
  // folder stands, which a copy of it (cp -a, keeping the id and this
  // journal) is told from.
  const std::string note = m_folder + "/" + kRunNote;
  if (!ZrWriteRegularFileAtomically(note, std::to_string(::getpid()) + "\n" + m_real.string() + "\n", 0600)) {
    *error = "cannot write " + note + ": " + ZrOpenFailureText(errno);
    return false;
  }
  // The work folder's id first: the recovery judges the run's marks by it.
  return Record("work-id", m_real.string(), m_owner.id, "", error) &&
         (!workMade || Record("work-made", m_real.string(), "", "", error)) &&
         (!idMade || Record("id-made", m_real.string(), "", "", error));
}

bool SetAside::Record(const std::string& verb, const std::string& path, const std::string& arg,
                      const std::string& key, std::string* error) {
  const int err = AppendRecord(m_fd, verb, path.empty() ? path : JournalName(path), arg);
  if (err != 0) {
    *error = key + " " + path + " cannot be set aside: cannot write " + m_folder + "/" + kJournal + ": " +
             std::strerror(err);
    return false;
  }
  return true;
}

std::string SetAside::JournalName(const std::string& path) const {
  const fs::path found = AsFound(path);
  if (found == m_real) return ".";
  return FolderInside(found, m_real) ? found.lexically_relative(m_real).string() : found.string();
}

std::string SetAside::NextName(const std::string& folder) { return folder + "/" + std::to_string(++m_count); }

bool SetAside::Move(const std::string& path, const std::string& within, const std::string& key, std::string* error,
                    bool mountPath) {
  if (!Exists(path)) return true;
  // A mount path that a disk (or a bind mount) is mounted on cannot be
  // renamed: what it holds is set aside instead, entry by entry, in an aside
  // folder in it, and its names are noted so that what the run writes there
  // goes on rollback. Its file system's lost+found stays where it is.
  if (mountPath && IsFolder(path) && !OneMount(path, fs::path(path).parent_path().string())) {
    std::vector<std::string> held;
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename() != kAsideFolder && !FileSystemsOwn(it->path().string()))
        held.push_back(it->path().string());
    if (ec) {
      *error = key + " " + path + " cannot be read: " + ec.message();
      return false;
    }
    std::sort(held.begin(), held.end());
    for (const std::string& entry : held)
      if (!Move(entry, path, key, error)) return false;
    return Names(path, OwnKind::kMount, false, key, error);
  }
  // A rename stays within one mount.
  std::string folder = m_folder;
  if (!OneMount(fs::path(path).parent_path().string(), m_folder)) {
    folder = (ResolvedFolder(within) / kAsideFolder).string();
    bool known = false;
    for (const std::string& f : m_foreign) known = known || f == folder;
    if (!known) {
      // Made before it is recorded: a folder of that name that stands there
      // (another run's, set aside in the same mount path) is never the
      // run's to remove. An empty one of this user's, which no other may
      // write into, is what a run killed between making it and recording
      // it left (the mount path is held): it is taken as made.
      const int made = ::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno;
      if (made != 0 && !(made == EEXIST && SetAsideTakenAsMade(folder))) {
        *error = key + " " + path + " cannot be set aside: cannot make " + folder + ": " + std::strerror(made);
        return false;
      }
      if (!Record("folder", folder, "", key, error)) {
        ::rmdir(folder.c_str());
        return false;
      }
      m_foreign.push_back(folder);
      // Whose it is, kept in it: a disk moved elsewhere takes the set-aside
      // with it, away from this work folder's journal, and no run of
      // another work folder may take it for its own.
      if (!WriteUnfinishedMark(folder, m_owner)) {
        *error = key + " " + path + " cannot be set aside: cannot write " + folder + "/" + kUnfinishedMark + ": " +
                 ZrOpenFailureText(errno);
        return false;
      }
    }
  }
  const std::string target = NextName(folder);
  if (!Record(mountPath ? "move-mount" : "move", path, JournalName(target), key, error)) return false;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    *error = key + " " + path + " cannot be set aside in " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool SetAside::Copy(const std::string& path, const std::string& key, std::string* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return New(path, OwnKind::kFile, key, error);
  const std::string target = NextName(m_folder);
  const std::string part = target + ".part";
  std::string text;
  // The copy is put back in the file's place: with the file's permissions.
  if (!ZrReadRegularFile(path, &text) || !ZrWriteRegularFileAtomically(part, text, st.st_mode & 07777) ||
      ::chmod(part.c_str(), st.st_mode & 07777) != 0 ||
      ::rename(part.c_str(), target.c_str()) != 0) {
    *error = key + " " + path + " cannot be kept aside in " + m_folder + ": " + ZrOpenFailureText(errno);
    return false;
  }
  return Record("copy", path, JournalName(target), key, error);
}

bool SetAside::New(const std::string& path, OwnKind kind, const std::string& key, std::string* error) {
  if (Exists(path)) return true;
  return Record("new", path, OwnKindWord(kind), key, error);
}

bool SetAside::Names(const std::string& root, OwnKind kind, bool sizes, const std::string& key, std::string* error) {
  return NoteNames(std::string(kNamesPrefix) + OwnKindWord(kind), kind, root, sizes, key, error);
}

bool SetAside::Outside(const std::string& folder, const std::string& key, bool writes, std::string* error) {
  // Named as the system finds it: a ".." after a link leads where the link
  // leads, not where the text does, and a link put in its place later is
  // never followed.
  const fs::path real = ResolvedFolder(folder);
  const bool existed = IsFolder(real.string());
  if (!existed) {
    fs::path top = real;
    while (top.has_relative_path() && !Exists(top.parent_path().string())) top = top.parent_path();
    if (!Record("made", top.string(), JournalName(real.string()), key, error)) return false;
    std::vector<fs::path> chain;
    for (fs::path p = real; p != top.parent_path(); p = p.parent_path()) chain.push_back(p);
    for (auto p = chain.rbegin(); p != chain.rend(); ++p)
      if (::mkdir(p->c_str(), 0777) != 0 && errno != EEXIST) {
        *error = key + " " + folder + " cannot be made: " + p->string() + ": " + std::strerror(errno);
        return false;
      }
  }
  std::string why, busy;
  if (m_holds.TakeAbove(real.string(), &busy, &why) == FolderHolds::Result::kBusy) {
    *error = HeldAboveRefusal(key, folder, busy);
    return false;
  }
  switch (m_holds.Take(real.string(), existed && !writes, &why)) {
    case FolderHolds::Result::kHeld:
      break;
    case FolderHolds::Result::kBusy:
      *error = HeldFolderRefusal(key, folder, real.string(), m_work);
      return false;
    case FolderHolds::Result::kFailed:
      *error = key + " " + folder + " cannot be held: " + why;
      return false;
  }
  // Checked again under the hold: the plan looked before it was taken.
  if (!NoLeftoverAbove(real.string(), m_work, key, folder, error) ||
      !MarkAllowsWrite(real.string(), m_work, key, folder, error) ||
      !NoUnclaimedAside(real.string(), m_work, key, folder, error))
    return false;
  if (existed && !writes) return true;  // read only: nothing to undo there
  if (!Record("mark", real.string(), "", key, error)) return false;
  if (!WriteUnfinishedMark(real.string(), m_owner)) {
    *error = key + " " + folder + ": cannot write " + (real / kUnfinishedMark).string() + ": " +
             ZrOpenFailureText(errno);
    return false;
  }
  // From here on the folder holds the mark: a recovery that finds it
  // without it has not found the folder (Unreachable).
  if (!Record("marked", real.string(), "", key, error)) return false;
  return !existed || Names(real.string(), OwnKind::kMount, false, key, error);
}

bool SetAside::NoteNames(const std::string& verb, OwnKind kind, const std::string& root, bool sizes,
                         const std::string& key, std::string* error) {
  std::string names;
  std::vector<std::pair<std::string, std::string>> files;
  // A kept store's folder holds a hundred thousand entries and more: noting
  // them takes seconds on a busy machine, told as a removal is.
  size_t noted = 0;
  const std::error_code ec = Walk(root, [&](const fs::path& path, const fs::path& rel) {
    if (LastLine::Due()) {
      std::printf("Set aside  : noting what %s holds, to put back should the run stop before its job: %s so far\n",
                  OneLine(root).c_str(), Count(static_cast<long long>(noted), "entry", "entries").c_str());
      LastLine::Said();
    }
    ++noted;
    names += rel.string();
    names += '\0';
    struct stat st;
    // A file gone between the walk and the look is not noted.
    // Only the run's own files are cut back: another file there (a person's
    // notes, output a shell appends) keeps what was added to it.
    const std::string id =
        sizes && OwnNamed(kind, root, rel) && ::lstat(path.c_str(), &st) == 0 ? FileId(path.string()) : "";
    if (!id.empty()) files.emplace_back(path.string(), std::to_string(st.st_size) + ":" + id);
    return true;
  });
  if (ec) {
    *error = key + " " + root + " cannot be read: " + ec.message();
    return false;
  }
  const std::string file = NextName(m_folder) + ".names";
  if (!ZrWriteRegularFileAtomically(file, names, 0600)) {
    *error = key + " " + root + ": cannot write " + file + ": " + ZrOpenFailureText(errno);
    return false;
  }
  if (!Record(verb, root, JournalName(file), key, error)) return false;
  for (const auto& f : files)
    if (!Record("size", f.first, f.second, key, error)) return false;
  return true;
}

bool SetAside::Commit() {
  if (m_fd < 0) return true;
  std::string ignored;
  Record("submitted", "", "", "", &ignored);
  ::close(m_fd);
  m_fd = -1;
  bool present = false;
  std::vector<Entry> entries = ReadJournal(m_folder + "/" + kJournal, &present, &ignored);
  Resolve(&entries, m_real);
  Telling telling("this run");
  const std::string journal = m_folder + "/" + kJournal;
  const std::string failure = RemoveSubmitted(m_folder, journal, entries, m_owner, &telling);
  // Left, with the journal that names it, for the next run in the work
  // folder to remove; which then tells that this run was not stopped.
  if (failure.empty()) return true;
  const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    AppendRecord(fd, "unremoved", "", "");
    ::close(fd);
  }
  std::fprintf(stderr, "zr-ods-host: what the run set aside cannot be removed yet: %s; it stays in %s\n",
               failure.c_str(), m_folder.c_str());
  return false;
}

void SetAside::Rollback() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  bool present = false;
  std::string error;
  const std::string journal = m_folder + "/" + kJournal;
  std::vector<Entry> entries = ReadJournal(journal, &present, &error);
  if (error.empty()) error = Resolve(&entries, m_real);
  Telling telling("this run");
  PutBackCount count;
  const std::string failure = error.empty() ? Undo(entries, m_owner, &m_holds, journal, &telling, &count) : error;
  if (!failure.empty()) {
    // What was not put back stays, for the next run in the folder to put back.
    std::fprintf(stderr, "zr-ods-host: %s; %s\n", failure.c_str(), WhatStays(count, "the run", m_folder).c_str());
    return;
  }
  RemoveAside(m_folder, entries, m_owner, &telling);
}

std::string SetAside::RecordedWorkId(const fs::path& work) {
  bool present = false;
  std::string error;
  for (const Entry& e : ReadJournal((work / kAsideFolder / kJournal).string(), &present, &error))
    if (e.verb == "work-id" && IsWorkIdOfEitherForm(e.arg)) return e.arg;
  return "";
}

bool SetAside::JournalRecords(const fs::path& work) {
  bool present = false;
  std::string error;
  const std::vector<Entry> entries = ReadJournal((work / kAsideFolder / kJournal).string(), &present, &error);
  return !error.empty() || (present && RecordsAnything(entries));
}

bool SetAside::LeftAsideAt(const fs::path& work, const std::string& aside) {
  std::error_code ec;
  const fs::path at = fs::weakly_canonical(fs::path(aside).parent_path(), ec) / fs::path(aside).filename();
  if (ec) return false;
  bool present = false;
  std::string error;
  for (const Entry& e : ReadJournal((work / kAsideFolder / kJournal).string(), &present, &error))
    if (e.verb == "folder" && fs::path(e.path) == at) return true;
  return false;
}
