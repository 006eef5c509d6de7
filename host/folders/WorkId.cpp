#include "host/folders/WorkId.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/folders/OutputRecord.h"
#include "host/folders/UnfinishedMark.h"
#include "host/folders/WorkFolder.h"
#include "host/util/RandomHex.h"
#include "platform/fs/ZrRegularFile.h"

const char kWorkIdFile[] = ".zr-ods-host-id";

namespace {

const char kHeading[] = "zr-ods-host work folder id ";
const size_t kHexDigits = 32;

// A fresh id from the kernel's random source; false when it gives none.
bool NewId(std::string* id) {
  if (!RandomHex(kHexDigits, id)) return false;
  id->insert(0, "w");
  return true;
}

// Puts the written file `beside` at `path` unless something stands there
// (errno EEXIST then): a rename that never replaces, so the id file never
// has a second name, not even for a moment; where the file system cannot
// rename so, a link, then the name beside it removed.
bool PutInPlace(const std::string& beside, const std::string& path) {
  if (::renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(beside.c_str(), path.c_str()) != 0) return false;
  ::unlink(beside.c_str());
  return true;
}

std::string FileText(const std::string& id) { return kHeading + id + "\n"; }

// True when the regular file `path` holds what KeepWorkId writes beside the
// id's name for the id `id`, or the start of it (nothing, when the run was
// killed before it wrote): anything else there is not the host's.
bool HoldsIdText(const std::string& path, const std::string& id) {
  const std::string whole = FileText(id);
  std::string text;
  return ZrReadRegularFile(path, &text, whole.size() + 1) && whole.compare(0, text.size(), text) == 0;
}

// Removes what a run killed while it made the id left in the folder: the
// file written beside the id's name (or its second name, where it was put in
// place by a link). No other run is making one meanwhile: the caller holds
// the folder. A file of that name holding other text is a person's, and
// stays.
void RemoveHalfMadeIds(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = std::string(kWorkIdFile) + ".";
  std::vector<std::string> left;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0 && IsKeptWorkId(name.substr(prefix.size()))) left.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : left) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && HoldsIdText(path, name.substr(prefix.size())))
      ::unlink(path.c_str());
  }
}

}  // namespace

bool IsKeptWorkId(const std::string& id) {
  if (id.size() != 1 + kHexDigits || id[0] != 'w') return false;
  for (size_t i = 1; i < id.size(); ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  return true;
}

KeptWorkId ReadKeptWorkId(const std::string& folder, std::string* id, std::string* why) {
  const std::string path = folder + "/" + kWorkIdFile;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return KeptWorkId::kNone;
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return KeptWorkId::kBad;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + " is not a regular file";
    return KeptWorkId::kBad;
  }
  std::string text;
  // Far more than the file holds: one grown larger is not the host's.
  if (!ZrReadRegularFile(path, &text, 256)) {
    *why = "cannot read " + path + ": " + ZrOpenFailureText(errno);
    return KeptWorkId::kBad;
  }
  const std::string heading = kHeading;
  const std::string found = text.compare(0, heading.size(), heading) == 0 && text.back() == '\n'
                                ? text.substr(heading.size(), text.size() - heading.size() - 1)
                                : std::string();
  if (!IsKeptWorkId(found)) {
    *why = path + " does not hold a work folder id as zr-ods-host writes it";
    return KeptWorkId::kBad;
  }
  *id = found;
  return KeptWorkId::kRead;
}

std::string BadWorkIdAdvice(const std::string& folder, const std::string& recorded) {
  std::string text;
  if (!ZrReadRegularFile(folder + "/" + kWorkIdFile, &text, 256)) return "";
  const std::string heading = kHeading;
  const std::string seen = text.compare(0, heading.size(), heading) == 0 ? text.substr(heading.size(), 1 + kHexDigits) : "";
  auto lineOf = [&](const std::string& id) {
    return "the one line \"" + heading + id + "\" ended by a line feed alone (no carriage return)";
  };
  const std::string anew = "remove the file, and the next run makes a new id";
  if (IsKeptWorkId(recorded))
    return "a run here stopped before its job recorded this work folder's id as " + recorded +
           ": write the file anew as " + lineOf(recorded) + ", and run again";
  if (IsKeptWorkId(seen))
    return "it seems to hold the id " + seen + ": if that is this work folder's id, write the file anew as " +
           lineOf(seen) + "; else " + anew;
  bool others = false;
  for (const std::string& entry : HostEntries()) {
    struct stat st;
    others = others || (entry != kWorkIdFile && ::lstat((folder + "/" + entry).c_str(), &st) == 0);
  }
  if (!others)
    return "the folder holds nothing else of zr-ods-host's, so the file was likely made by hand or damaged: " + anew;
  return "if earlier runs here named this work folder by an id (beside its path, in the " + std::string(kOutputRecord) +
         " and " + kUnfinishedMark + " files of the folders outside it that they wrote), write that id back as " +
         lineOf("<id>") + "; else " + anew + " (what names the old id then counts as another work folder's)";
}

bool KeepWorkId(const std::string& folder, std::string* id, bool* made, std::string* error) {
  *made = false;
  RemoveHalfMadeIds(folder);
  switch (ReadKeptWorkId(folder, id, error)) {
    case KeptWorkId::kRead:
      return true;
    case KeptWorkId::kBad:
      return false;
    case KeptWorkId::kNone:
      break;
  }
  std::string fresh;
  if (!NewId(&fresh)) {
    *error = "cannot make a work folder id: " + std::string(std::strerror(errno));
    return false;
  }
  const std::string path = folder + "/" + kWorkIdFile;
  const std::string beside = path + "." + fresh;
  const std::string text = FileText(fresh);
  // Written beside and put in place whole: a reader never sees half an id,
  // and what another run put there first is never replaced.
  const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int writeErrno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(beside.c_str());
    *error = "cannot write " + path + ": " + std::strerror(writeErrno);
    return false;
  }
  if (!PutInPlace(beside, path)) {
    const int putErrno = errno;
    ::unlink(beside.c_str());
    if (putErrno == EEXIST) {
      switch (ReadKeptWorkId(folder, id, error)) {
        case KeptWorkId::kRead:
          return true;
        case KeptWorkId::kNone:
          *error = path + " was removed while it was made";
          return false;
        case KeptWorkId::kBad:
          return false;
      }
    }
    *error = "cannot write " + path + ": " + std::strerror(putErrno);
    return false;
  }
  // The folder's entry on disk too: records that name the id are flushed
  // before the changes they record, and must not outlive it.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  *id = fresh;
  *made = true;
  return true;
}
