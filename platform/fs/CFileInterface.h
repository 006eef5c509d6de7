// File access on a mount path.
//
// A CFileInterface is one file of a mount path, opened by path with the
// platform's own open-flag words (ZR_O_*), read and written at a current
// position, and flushed to stable storage. The stand-in serves every mount path
// with local POSIX files; a data-server mount path gets a CDataServerFile, whose
// lock and unlock are its own. Errors are Win32-numbered 774 CKaErrors whose
// text carries the path and errno; errno is left as the failing call set it, so
// that callers can tell, for example, EINVAL from other failures.
//
// When the fault-injecting file system is enabled (ZrFaultFS), the factory
// hands out objects that pass every call through it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/CKaError.h"
#include "service/ZRSharedRecords.h"

// The platform's open-flag words. They are not the host's O_* values.
enum : int {
  ZR_O_RDONLY = 0x0,
  ZR_O_WRONLY = 0x1,
  ZR_O_RDWR = 0x2,
  ZR_O_CREAT = 0x40,
  ZR_O_TRUNC = 0x200,
  ZR_O_LARGEFILE = 0x10000,
};

class CFileInterface {
 public:
  // A new closed file object for the mount path; owned by the caller.
  static CFileInterface* GetFileInterfaceInstance(const CFSInitParams& params);

  explicit CFileInterface(const CFSInitParams& params);
  virtual ~CFileInterface();  // closes the file when still open
  CFileInterface(const CFileInterface&) = delete;
  CFileInterface& operator=(const CFileInterface&) = delete;

  // `flags` are ZR_O_* words; `permissions` apply when the file is created.
  virtual CKaError Open(const std::string& path, int flags, int permissions, int reserved);
  virtual CKaError Close();
  // Reads up to `length` bytes at the position; 0 bytes read means end of file.
  virtual CKaError Read(void* buffer, uint32_t length, uint32_t* bytesRead);
  // Writes all `length` bytes at the position, or fails with the system's
  // error (a full file system: ENOSPC), which ZrWriteFailures records.
  virtual CKaError Write(const void* buffer, uint32_t length, uint32_t* bytesWritten);
  // whence: 0 from the start, 1 from the position, 2 from the end. `newPosition` may be null.
  virtual CKaError Seek(int64_t offset, int whence, int64_t* newPosition);
  virtual CKaError Size(uint64_t* size);
  // Makes every written byte durable.
  virtual CKaError Flush();
  // The POSIX descriptor, or -1 when the file is not open.
  virtual int Descriptor() const;
  virtual bool IsValid() const;
  // Kinds that lock files themselves override these; the plain file has no lock of its own.
  virtual CKaError Lock(bool readOnly);
  virtual CKaError Unlock();
  // Cuts or extends the file to `size` bytes.
  virtual CKaError Truncate(uint64_t size);

  CFSInitParams GetInitParams() const { return m_params; }
  int GetType() const { return m_params.m_nFSType; }
  const std::string& GetPath() const { return m_path; }

 protected:
  CKaError SystemError(const FXCodeLocation& loc, const char* operation, int err) const;

  CFSInitParams m_params;
  std::string m_path;
  int m_fd;
};

// The file of a data-server mount path: it locks the whole file itself
// (shared for read-only opens, exclusive otherwise), without waiting, and the
// lock excludes every other open of the file, in this process or another.
class CDataServerFile : public CFileInterface {
 public:
  explicit CDataServerFile(const CFSInitParams& params) : CFileInterface(params) {}
  CKaError Lock(bool readOnly) override;
  CKaError Unlock() override;
};
