/*
 * Carries out file and folder operations through POSIX calls and turns a failure into a CKaError
 * that names the operation, the path and the errno. Instances come from GetFSInterfaceInstance,
 * which passes each new object through ZrFaultFS. Apart from the file work, StoredPassword and
 * GetDPassword convert a password to and from a prefixed hexadecimal text, using a key read from
 * the platform's settings; both must see the same key for a password to survive the round trip.
 */
#include "platform/fs/CFSInterface.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/cipher/ZrStandInCipher.h"
#include "platform/fs/ZrFaultFS.h"
#include "platform/fs/ZrWriteFailures.h"
#include "platform/registry/ZRPlatformInfo.h"

namespace {

const char kStoredPasswordPrefix[] = "zr1:";

// The key of the stored form is a setting of the installation, never one
// built into the program; without it no stored password is read or written.
bool StoredPasswordKey(uint64_t* key) {
  unsigned long value = 0;
  if (ZRPlatformInfo::getNumber("RovarUreru", "StoredPasswordKey", &value) == 0 || value == 0) return false;
  *key = value;
  return true;
}

// Accepts the lower-case digits that StoredPassword writes; anything else, upper case included,
// gives -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

CKaError PathError(const FXCodeLocation& loc, const char* operation, const std::string& path, int err) {
  CKaError e = FXErrorUtil::ErrorWin32(loc, 774, "%s of [%s] failed. errno [%d] %s", operation, path.c_str(), err,
                                       strerror(err));
  // Building the message may change errno, so it is put back for callers that test it after the
  // error returns.
  errno = err;
  return e;
}

}  // namespace

CFSInterface* CFSInterface::GetFSInterfaceInstance(const CFSInitParams& params) {
  return ZrFaultFS::Instance().Wrap(new CFSInterface(params));
}

CKaError CFSInterface::PathExists(const std::string& path, bool* exists) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    *exists = true;
    return CKaError::Success();
  }
  // ENOTDIR means that a leading part of the path is not a folder, so the path cannot exist. Other
  // errors, such as a denied search, leave the question open and are returned without setting
  // *exists.
  if (errno == ENOENT || errno == ENOTDIR) {
    *exists = false;
    return CKaError::Success();
  }
  return PathError(FX_LOCATION(), "stat", path, errno);
}

CKaError CFSInterface::DeleteFile(const std::string& path, int /*flags*/) {
  if (::unlink(path.c_str()) != 0) return PathError(FX_LOCATION(), "unlink", path, errno);
  return CKaError::Success();
}

CKaError CFSInterface::RenameFile(const std::string& from, const std::string& to) {
  // An existing target is replaced in one step. Both names must be on the same file system, or
  // rename fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return PathError(FX_LOCATION(), "rename", from, errno);
  return CKaError::Success();
}

// Makes changes to a folder's entries durable, for example after RenameFile: syncing a file's data
// does not by itself secure its name in the folder.
CKaError CFSInterface::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError(FX_LOCATION(), "open folder", dir, errno);
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    // The folder's new entries may not last: a write that was not made.
    ZrWriteFailures::Instance().Record(dir, "", err);
    return PathError(FX_LOCATION(), "fsync folder", dir, err);
  }
  return CKaError::Success();
}

// Appends to the vectors without clearing them, in whatever order readdir gives. Either pointer
// may be null when that kind of entry is not wanted.
CKaError CFSInterface::ListDir(const std::string& dir, std::vector<std::string>* files,
                               std::vector<std::string>* subdirs) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError(FX_LOCATION(), "opendir", dir, errno);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // stat follows links, so a link to a folder is listed as a folder. An entry whose stat fails,
    // such as a dangling link, is listed as a file.
    bool isDir = ::stat(Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (isDir) {
      if (subdirs != nullptr) subdirs->push_back(name);
    } else if (files != nullptr) {
      files->push_back(name);
    }
  }
  ::closedir(d);
  return CKaError::Success();
}

CKaError CFSInterface::Stat(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return PathError(FX_LOCATION(), "stat", path, errno);
  return CKaError::Success();
}

CKaError CFSInterface::RemoveDir(const std::string& dir) {
  if (::rmdir(dir.c_str()) != 0) return PathError(FX_LOCATION(), "rmdir", dir, errno);
  return CKaError::Success();
}

std::string CFSInterface::Join(const std::string& dir, const std::string& name) const {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A trailing slash
// counts, so "/a/b/" gives "/a/b".
std::string CFSInterface::DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An empty password is stored as empty text and needs no key. Otherwise each byte becomes two
// digits after the prefix, so 8 bytes give 4 + 16 = 20 characters. When the key is absent the
// result is false and *stored is empty.
bool CFSInterface::StoredPassword(const std::string& password, std::string* stored) {
  stored->clear();
  if (password.empty()) return true;
  uint64_t key = 0;
  if (!StoredPasswordKey(&key)) return false;
  std::string sealed(password.size(), '\0');
  ZrStandInCipher::Apply(key, 0, reinterpret_cast<const unsigned char*>(password.data()),
                         reinterpret_cast<unsigned char*>(&sealed[0]), password.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out = kStoredPasswordPrefix;
  // The unsigned type matters: a negative char would shift to a negative index into kHex.
  for (unsigned char c : sealed) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  *stored = out;
  return true;
}

bool CFSInterface::GetDPassword(const CFSUser& user, std::string& password) {
  password.clear();
  const std::string& stored = user.m_strStoredPassword;
  if (stored.empty()) return true;
  uint64_t key = 0;
  if (!StoredPasswordKey(&key)) return false;
  const size_t prefix = sizeof(kStoredPasswordPrefix) - 1;
  // The prefix test comes first, so the size is known to be at least the prefix length when it is
  // subtracted. An odd number of digits cannot form whole bytes.
  if (stored.compare(0, prefix, kStoredPasswordPrefix) != 0 || (stored.size() - prefix) % 2 != 0) return false;
  std::string sealed;
  for (size_t i = prefix; i < stored.size(); i += 2) {
    int hi = HexValue(stored[i]);
    int lo = HexValue(stored[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Joins two digits into a byte: "3f" gives 3 * 16 + 15 = 63. The caller's password is filled
    // after the loop, so a bad digit leaves it empty.
    sealed += static_cast<char>(hi * 16 + lo);
  }
  password.assign(sealed.size(), '\0');
  // Opening uses the same call, key and second argument as sealing in StoredPassword; a change to
  // one must be made in the other.
  ZrStandInCipher::Apply(key, 0, reinterpret_cast<const unsigned char*>(sealed.data()),
                         reinterpret_cast<unsigned char*>(&password[0]), sealed.size());
  return true;
}
