// The remote-file layer of the platform (cloud object stores). Its process-wide
// state is released by Destroy() before the host unloads the system library.
//
// The stand-in store is folder-backed: the root folder of a remote host is the
// mount path's folder itself, and an object is the file at its path under that
// root (paths outside the root are refused). The stored size of an object
// "X.FOLDER" is the size of X. A ranged copy builds a new object from a header
// followed by byte ranges of a source object, showing the first bytes of each
// range (at most CheckBytes()) to a check callback before copying it; a range
// the callback refuses fails the copy with media-manager error 30074. Every
// file step goes through the platform's file interfaces, so the fault
// injector reaches the store too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AuxCopy/SFileContainerRecords.h"
#include "platform/base/CKaError.h"

typedef bool (*ZRRFRangeCheckFn)(void* context, const char* data, long long size, const ZRRFRange& range);

class ZRBaseRemoteFile {
 public:
  virtual ~ZRBaseRemoteFile() {}
  // Releases the layer's process-wide state; safe to call more than once.
  static void Destroy();
  // Number of Destroy() calls in the process (tests).
  static int DestroyCount();

  // The root folder of the remote host named by a mount path; false when it
  // is not an existing folder.
  static bool GetRootFolderForRemoteHost(const std::string& mountPath, std::string& root);
  // A new handle on the store at `root`; owned by the caller. None when the
  // store asks for credentials and these are not they.
  static ZRBaseRemoteFile* GetRemoteFileInstance(int subType, const std::string& user, const std::string& password,
                                                 const std::string& root, uint64_t value, int flags);

  // True when the object exists; `objects` is 1 and `bytes` its stored size.
  virtual bool GetObjectSize(const std::string& object, uint64_t& objects, uint64_t& bytes);
  // Writes `target` as header + the ranges of `source`, in order.
  virtual bool CopyRanges(const std::string& source, const std::string& target, const std::vector<ZRRFRange>& ranges,
                          const char* header, uint64_t headerLength, ZRRFRangeCheckFn check, void* context);
  virtual CKaError GetLastError() const { return m_lastError; }

  // Tests: the most bytes of a range shown to the check (default 4096), and a
  // stored size to report for every object (negative: the real one).
  static void SetCheckBytes(uint32_t bytes);
  static uint32_t CheckBytes();
  static void SetReportedObjectSize(int64_t bytes);
  // Tests: the store at `root` lets in only this user with this password
  // (an empty user: anyone, as by default).
  static void SetHostCredentials(const std::string& root, const std::string& user, const std::string& password);

 protected:
  ZRBaseRemoteFile() {}
  explicit ZRBaseRemoteFile(const std::string& root) : m_root(root) {}
  bool UnderRoot(const std::string& path) const;

  std::string m_root;
  CKaError m_lastError;
};
