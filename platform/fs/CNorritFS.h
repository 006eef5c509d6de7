// The distributed store: which paths lie on it, and its per-file lock.
//
// The stand-in treats every path under one root folder as lying on the store
// (the root comes from ZR_NORRIT_ROOT or SetStoreRoot; no root means no path is
// on the store). A CNorritLock is an exclusive lock of one path, taken without
// waiting and held until Unlock or destruction; it excludes every other
// CNorritLock on the same path, in this process or another. It keeps its lock
// file in the lock folder (ZR_LOCK_DIR, default /tmp/zr-locks), not beside the
// locked file.
#pragma once

#include <string>

#include "service/ZRSharedRecords.h"

class EvDebug;

class CNorritFS {
 public:
  static bool IsNorritPath(const std::string& path);
  // Tests: the root folder of the store ("" for none).
  static void SetStoreRoot(const std::string& root);
};

class CNorritLock {
 public:
  CNorritLock(const CFSInitParams& params, const std::string& path, EvDebug* log);
  ~CNorritLock();
  CNorritLock(const CNorritLock&) = delete;
  CNorritLock& operator=(const CNorritLock&) = delete;

  // 0 when the lock is now held; otherwise the errno that refused it
  // (kZrNotRegularFile, at once, when the lock file is not a regular file).
  int TryLock();
  // 0 on success; releasing a lock that is not held also succeeds.
  int Unlock();

 private:
  std::string m_path;
  int m_fd;
};
