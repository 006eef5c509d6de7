// File-system operations on a mount path: path tests, deletion, atomic rename,
// folder sync and listing. The stand-in serves every mount path with the local
// POSIX file system. Errors are Win32-numbered 774 CKaErrors with the path and
// errno in their text.
//
// When the fault-injecting file system is enabled (ZrFaultFS), the factory
// hands out objects that pass every call through it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/base/CKaError.h"
#include "service/ZRSharedRecords.h"

class CFSInterface {
 public:
  // A new file-system object for the mount path; owned by the caller.
  static CFSInterface* GetFSInterfaceInstance(const CFSInitParams& params);

  explicit CFSInterface(const CFSInitParams& params) : m_params(params) {}
  virtual ~CFSInterface() = default;
  CFSInterface(const CFSInterface&) = delete;
  CFSInterface& operator=(const CFSInterface&) = delete;

  int GetType() const { return m_params.m_nFSType; }
  CFSInitParams GetInitParams() const { return m_params; }

  virtual CKaError PathExists(const std::string& path, bool* exists);
  // `flags` is reserved (0). Deleting a missing file fails.
  virtual CKaError DeleteFile(const std::string& path, int flags);
  // Replaces `to` by `from` atomically.
  virtual CKaError RenameFile(const std::string& from, const std::string& to);
  // Makes the entries of a folder (creations, renames, deletions) durable.
  virtual CKaError SyncDir(const std::string& dir);
  virtual CKaError ListDir(const std::string& dir, std::vector<std::string>* files,
                           std::vector<std::string>* subdirs);
  virtual CKaError Stat(const std::string& path, struct stat* st);
  virtual CKaError RemoveDir(const std::string& dir);
  std::string Join(const std::string& dir, const std::string& name) const;

  // The folder part of a path ("." when it has none).
  static std::string DirName(const std::string& path);

  // The device password of a mount path's user from the stored form the
  // mount-path configuration keeps; false when the stored text is not one.
  // An empty stored text is an empty password. The stand-in's stored form is
  // "zr1:" and the hex of the password run through the stand-in cipher under
  // the key set as StoredPasswordKey in [RovarUreru]: like that cipher, it
  // stands for the platform's. Without that setting (or set to 0) no stored
  // password can be read: false.
  static bool GetDPassword(const CFSUser& user, std::string& password);
  // The stored form of a password (what the configuration side writes);
  // false, with nothing stored, when the key is not set.
  static bool StoredPassword(const std::string& password, std::string* stored);

 protected:
  CFSInitParams m_params;
};
