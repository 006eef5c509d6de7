#include "host/SetAside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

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

// Removes every entry below `root` whose name is not in the names file.
void RemoveNew(const std::string& root, const std::string& namesFile, std::string* failure) {
  std::string text;
  if (!ZrReadRegularFile(namesFile, &text)) return;  // recorded only once written whole
  std::set<std::string> names;
  size_t from = 0;
  for (size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1)
    names.insert(text.substr(from, nul - from));
  std::vector<fs::path> added;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == kAsideFolder) {
      it.disable_recursion_pending();
    } else if (names.count(rel) == 0) {
      added.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  for (const fs::path& p : added) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (rec && failure->empty()) *failure = "cannot remove " + p.string() + ": " + rec.message();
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
    } else if (e->verb == "made" || e->verb == "folder") {
      fs::remove_all(e->path, ec);
      if (ec && failure.empty()) failure = "cannot remove " + e->path + ": " + ec.message();
    } else if (e->verb == "names") {
      RemoveNew(e->path, e->arg, &failure);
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
  const std::string folder = work + "/" + kAsideFolder;
  if (!Exists(folder)) return true;
  bool present = false;
  const std::vector<Entry> entries = ReadJournal(folder + "/" + kJournal, &present, error);
  if (!error->empty()) return false;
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
  m_folder = work + "/" + kAsideFolder;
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
  record += path;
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
    folder = within + "/" + kAsideFolder;
    bool known = false;
    for (const std::string& f : m_foreign) known = known || f == folder;
    if (!known) {
      if (!Record("folder", folder, "", key, error)) return false;
      if (::mkdir(folder.c_str(), 0700) != 0) {
        *error = key + " " + path + " cannot be set aside: cannot make " + folder + ": " + std::strerror(errno);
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

bool SetAside::Made(const std::string& path, const std::string& key, std::string* error) {
  return Record("made", path, "", key, error);
}

bool SetAside::Names(const std::string& root, bool sizes, const std::string& key, std::string* error) {
  std::string names;
  std::vector<std::pair<std::string, off_t>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == kAsideFolder) {
      it.disable_recursion_pending();
      continue;
    }
    names += rel;
    names += '\0';
    struct stat st;
    if (sizes && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.emplace_back(it->path().string(), st.st_size);
  }
  if (ec) {
    *error = key + " " + root + " cannot be read: " + ec.message();
    return false;
  }
  const std::string file = NextName(m_folder) + ".names";
  if (!ZrWriteRegularFileAtomically(file, names, 0600)) {
    *error = key + " " + root + ": cannot write " + file + ": " + ZrOpenFailureText(errno);
    return false;
  }
  if (!Record("names", root, file, key, error)) return false;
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
