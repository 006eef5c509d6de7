#include "host/SetAside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "host/WorkFolder.h"
#include "platform/fs/ZrRegularFile.h"

namespace fs = std::filesystem;

const char kAsideFolder[] = ".zr-ods-host-aside";

namespace {

const char kJournal[] = "journal";

// One record of the journal: what was done (or is about to be), to which
// path, and with what (where it was set aside, a size, a names file). Fields
// end with a NUL, which no path holds.
struct Entry {
  std::string verb, path, arg;
};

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
  std::vector<std::string> fields;
  size_t from = 0;
  // A record cut short (the run was killed while writing it) was never acted on.
  for (size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
    fields.push_back(text.substr(from, nul - from));
    if (fields.size() == 3) {
      out.push_back({fields[0], fields[1], fields[2]});
      fields.clear();
    }
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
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

bool Numbered(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return name.size() > n && name.compare(0, n, prefix) == 0 &&
         name.find_first_not_of("0123456789", n) == std::string::npos;
}

bool StartsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// True when `rel`, a path below a mount path, is named as the host and the
// platform name what they write there: V_<n>/CHUNK_<n>/ and the chunk's
// CHUNK_* and SFILE_* files, or the store record (with the name it is
// written under first).
bool HostNamed(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const fs::path& part : rel) parts.push_back(part.string());
  if (parts.size() == 1 && StartsWith(parts[0], ".zr-ods-store")) return true;
  return !parts.empty() && parts.size() <= 3 && Numbered(parts[0], "V_") &&
         (parts.size() < 2 || Numbered(parts[1], "CHUNK_")) &&
         (parts.size() < 3 || StartsWith(parts[2], "CHUNK_") || StartsWith(parts[2], "SFILE_"));
}

// Calls `visit(path, rel)` for every entry below `root` (links are not
// followed, folders that cannot be read are not entered, the aside folder is
// left out); with `hostOnly`, only for those HostNamed, and nothing else is
// entered. `visit` returns whether to enter the entry when it is a folder.
template <typename Visit>
std::error_code Walk(const std::string& root, bool hostOnly, Visit visit) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    if (rel == kAsideFolder || (hostOnly && !HostNamed(rel)) || !visit(it->path(), rel.string()))
      it.disable_recursion_pending();
  }
  return ec;
}

std::set<std::string> ReadNames(const std::string& namesFile) {
  std::string text;
  std::set<std::string> names;
  if (!ZrReadRegularFile(namesFile, &text)) return names;
  size_t from = 0;
  for (size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1)
    names.insert(text.substr(from, nul - from));
  return names;
}

// Removes every entry below `root` whose name is not in `names`. With
// `hostOnly` (a mount path others may write into), only entries HostNamed,
// one by one: a folder goes only once empty, and a `root` that is no longer
// a folder (a link put in its place) is not entered.
void RemoveNew(const std::string& root, const std::set<std::string>& names, bool hostOnly, std::string* failure) {
  struct stat st;
  if (hostOnly && (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return;
  std::vector<fs::path> added;
  Walk(root, hostOnly, [&](const fs::path& path, const std::string& rel) {
    if (names.count(rel) != 0) return true;
    added.push_back(path);
    return hostOnly;
  });
  for (auto p = added.rbegin(); p != added.rend(); ++p) {
    std::error_code ec;
    if (!hostOnly) {
      fs::remove_all(*p, ec);
    } else if (::lstat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ::rmdir(p->c_str()) != 0
                                                                     : ::unlink(p->c_str()) != 0) {
      if (errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) ec.assign(errno, std::generic_category());
    }
    if (ec && failure->empty()) *failure = "cannot remove " + p->string() + ": " + ec.message();
  }
}

// Undoes the records in reverse order; the first thing that could not be
// put back, or empty.
std::string Undo(const std::vector<Entry>& entries) {
  std::string failure;
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    std::error_code ec;
    if (e->verb == "move" || e->verb == "copy") {
      if (!Exists(e->arg)) continue;  // recorded, but the run ended before it set the path aside
      if (e->verb == "move" && Exists(e->path)) fs::remove_all(e->path, ec);
      if (ec || ::rename(e->arg.c_str(), e->path.c_str()) != 0) {
        if (failure.empty())
          failure = "cannot put " + e->path + " back from " + e->arg + ": " + (ec ? ec.message() : std::strerror(errno));
      }
    } else if (e->verb == "folder") {
      fs::remove_all(e->path, ec);
      if (ec && failure.empty()) failure = "cannot remove " + e->path + ": " + ec.message();
    } else if (e->verb == "made") {
      // The folders made for a mount path, from it up to the topmost.
      RemoveNew(e->arg, {}, true, &failure);
      for (fs::path p = e->arg; FolderInside(p, e->path) || p == e->path; p = p.parent_path())
        if (::rmdir(p.c_str()) != 0) break;
    } else if (e->verb == "names" || e->verb == "hostnames") {
      RemoveNew(e->path, ReadNames(e->arg), e->verb == "hostnames", &failure);
    } else if (e->verb == "size") {
      const int fd = ZrOpenRegular(e->path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat st;
      const off_t size = static_cast<off_t>(std::stoll(e->arg));
      if (::fstat(fd, &st) == 0 && st.st_size > size && ::ftruncate(fd, size) != 0 && failure.empty())
        failure = "cannot cut " + e->path + " back: " + std::strerror(errno);
      ::close(fd);
    }
  }
  return failure;
}

// Why `path`, the aside folder (`folder`) or its journal, cannot be taken as
// one a run of this user left, or empty. What another user could have made
// or changed there is never acted on.
std::string Untrusted(const std::string& path, bool folder) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && !folder ? "" : std::strerror(errno);
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return folder ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if ((st.st_mode & 022) != 0) return "other users may write into it";
  if (!folder && st.st_nlink != 1) return "it has another name";
  return "";
}

// Why the journal's records are not ones the host writes, or empty: every
// path is absolute, and what was set aside lies in the aside folder `folder`
// or in one recorded before.
std::string Malformed(const std::vector<Entry>& entries, const std::string& folder) {
  std::vector<fs::path> asides = {folder};
  // A name NextName gives, in one of the aside folders.
  const auto aside = [&](const std::string& path, const char* suffix) {
    const std::string name = fs::path(path).filename().string();
    const size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || name.substr(digits == std::string::npos ? name.size() : digits) != suffix) return false;
    for (const fs::path& a : asides)
      if (fs::path(path).parent_path() == a) return true;
    return false;
  };
  for (const Entry& e : entries) {
    bool ok = e.verb == "submitted" || fs::path(e.path).is_absolute();
    if (e.verb == "move" || e.verb == "copy") {
      ok = ok && aside(e.arg, "");
    } else if (e.verb == "folder") {
      ok = ok && fs::path(e.path).filename() == kAsideFolder;
      asides.push_back(e.path);
    } else if (e.verb == "made") {
      ok = ok && (e.arg == e.path || FolderInside(e.arg, e.path));
    } else if (e.verb == "names" || e.verb == "hostnames") {
      ok = ok && aside(e.arg, ".names");
    } else if (e.verb == "size") {
      ok = ok && !e.arg.empty() && e.arg.size() < 19 && e.arg.find_first_not_of("0123456789") == std::string::npos;
    } else {
      ok = ok && e.verb == "submitted";
    }
    if (!ok) return "a record of it (" + e.verb + " " + e.path + ") is not one zr-ods-host writes";
  }
  return "";
}

// Removes what the journal's run set aside, for good.
void RemoveAside(const std::string& folder, const std::vector<Entry>& entries) {
  std::error_code ec;
  for (const Entry& e : entries)
    if (e.verb == "folder") fs::remove_all(e.path, ec);
  fs::remove_all(folder, ec);
}

}  // namespace

SetAside::~SetAside() {
  if (m_fd >= 0) ::close(m_fd);
}

bool SetAside::RecoverLeftover(const std::string& work, std::string* error) {
  const std::string folder = (fs::absolute(work).lexically_normal() / kAsideFolder).string();
  if (!Exists(folder)) return true;
  const std::string journal = folder + "/" + kJournal;
  std::string why = Untrusted(folder, true);
  const std::string where = why.empty() ? journal : folder;
  if (why.empty()) why = Untrusted(journal, false);
  bool present = false;
  std::vector<Entry> entries;
  if (why.empty()) entries = ReadJournal(journal, &present, error);
  if (!error->empty()) return false;
  if (why.empty()) why = Malformed(entries, folder);
  if (!why.empty()) {
    *error = where + " was not left by a run of zr-ods-host as this user: " + why +
             "; nothing in it was acted on: look at it and remove it";
    return false;
  }
  bool submitted = false;
  for (const Entry& e : entries) submitted = submitted || e.verb == "submitted";
  if (!submitted) {
    // Nothing is changed before its record is written: without a journal
    // the run changed nothing.
    const std::string failure = Undo(entries);
    if (!failure.empty()) {
      *error = "an earlier run in " + work + " was stopped before its job and cannot be undone: " + failure +
               "; what it set aside stays in " + folder;
      return false;
    }
  }
  RemoveAside(folder, entries);
  if (Exists(folder)) {
    *error = "cannot remove " + folder + ", left by an earlier run";
    return false;
  }
  return true;
}

bool SetAside::Begin(const std::string& work, std::string* error) {
  // Absolute: a later run, started from another folder, reads the journal.
  m_folder = (fs::absolute(work).lexically_normal() / kAsideFolder).string();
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
  return true;
}

bool SetAside::Record(const std::string& verb, const std::string& path, const std::string& arg,
                      const std::string& key, std::string* error) {
  std::string record = verb;
  record += '\0';
  record += path.empty() ? path : AsFound(path);
  record += '\0';
  record += arg;
  record += '\0';
  int err = 0;
  for (size_t done = 0; done < record.size() && err == 0;) {
    const ssize_t n = ::write(m_fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fdatasync(m_fd) != 0) err = errno;
  if (err != 0) {
    *error = key + " " + path + " cannot be set aside: cannot write " + m_folder + "/" + kJournal + ": " +
             std::strerror(err);
    return false;
  }
  return true;
}

std::string SetAside::NextName(const std::string& folder) { return folder + "/" + std::to_string(++m_count); }

bool SetAside::Move(const std::string& path, const std::string& within, const std::string& key, std::string* error) {
  if (!Exists(path)) return true;
  // A rename stays within one file system.
  std::string folder = m_folder;
  struct stat mine, parent;
  const std::string up = fs::path(path).parent_path().string();
  if (::stat(m_folder.c_str(), &mine) == 0 && ::stat(up.c_str(), &parent) == 0 && mine.st_dev != parent.st_dev) {
    folder = (ResolvedFolder(within) / kAsideFolder).string();
    bool known = false;
    for (const std::string& f : m_foreign) known = known || f == folder;
    if (!known) {
      // Made before it is recorded: a folder of that name that stands there
      // (another run's, set aside in the same mount path) is never the
      // run's to remove.
      if (::mkdir(folder.c_str(), 0700) != 0) {
        *error = key + " " + path + " cannot be set aside: cannot make " + folder + ": " + std::strerror(errno);
        return false;
      }
      if (!Record("folder", folder, "", key, error)) {
        ::rmdir(folder.c_str());
        return false;
      }
      m_foreign.push_back(folder);
    }
  }
  const std::string target = NextName(folder);
  if (!Record("move", path, target, key, error)) return false;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    *error = key + " " + path + " cannot be set aside in " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool SetAside::Copy(const std::string& path, const std::string& key, std::string* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;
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
  return Record("copy", path, target, key, error);
}

bool SetAside::Made(const std::string& path, const std::string& mountPath, const std::string& key,
                    std::string* error) {
  return Record("made", path, ResolvedFolder(mountPath).string(), key, error);
}

bool SetAside::Names(const std::string& root, bool sizes, const std::string& key, std::string* error) {
  return NoteNames("names", root, sizes, key, error);
}

bool SetAside::HostNames(const std::string& root, const std::string& key, std::string* error) {
  // Noted as the folder it is, so that a link put in its place later is
  // never followed.
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  return NoteNames("hostnames", ec ? root : real.string(), false, key, error);
}

bool SetAside::NoteNames(const std::string& verb, const std::string& root, bool sizes, const std::string& key,
                         std::string* error) {
  std::string names;
  std::vector<std::pair<std::string, off_t>> files;
  const std::error_code ec = Walk(root, verb == "hostnames", [&](const fs::path& path, const std::string& rel) {
    names += rel;
    names += '\0';
    struct stat st;
    if (sizes && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.emplace_back(path.string(), st.st_size);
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
  if (!Record(verb, root, file, key, error)) return false;
  for (const auto& f : files)
    if (!Record("size", f.first, std::to_string(f.second), key, error)) return false;
  return true;
}

void SetAside::Commit() {
  if (m_fd < 0) return;
  std::string ignored;
  Record("submitted", "", "", "", &ignored);
  ::close(m_fd);
  m_fd = -1;
  bool present = false;
  RemoveAside(m_folder, ReadJournal(m_folder + "/" + kJournal, &present, &ignored));
}

void SetAside::Rollback() {
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  bool present = false;
  std::string error;
  const std::vector<Entry> entries = ReadJournal(m_folder + "/" + kJournal, &present, &error);
  const std::string failure = error.empty() ? Undo(entries) : error;
  if (!failure.empty()) {
    // What was set aside stays, for the next run in the folder to put back.
    std::fprintf(stderr, "zr-ods-host: %s; what the run set aside stays in %s\n", failure.c_str(), m_folder.c_str());
    return;
  }
  RemoveAside(m_folder, entries);
}
