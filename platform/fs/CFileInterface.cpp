/*
 * Works on one file through a POSIX descriptor kept in m_fd, where -1 means closed. The factory
 * picks the class by mount type and offers the object to the fault injector before handing it out.
 * Open turns the platform's flag words into host flags and sets m_fd; reads, writes, seeks and the
 * rest pass that descriptor straight to the system, so they need a successful Open first. Failed
 * system calls mostly end in SystemError, which builds the error and leaves errno for the caller.
 * Write and Flush also record their failures in ZrWriteFailures.
 */
#include "platform/fs/CFileInterface.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/ZrFaultFS.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/fs/ZrWriteFailures.h"

namespace {

// Translates bit by bit because the two sets of values differ: 0x42 (ZR_O_RDWR with ZR_O_CREAT)
// becomes O_RDWR | O_CREAT | O_CLOEXEC. An access value of 3 falls to read-only, and words not
// tested here, such as ZR_O_LARGEFILE, are dropped.
int HostFlags(int flags) {
  int host = 0;
  switch (flags & 0x3) {
    case ZR_O_WRONLY: host = O_WRONLY; break;
    case ZR_O_RDWR: host = O_RDWR; break;
    default: host = O_RDONLY; break;
  }
  if (flags & ZR_O_CREAT) host |= O_CREAT;
  if (flags & ZR_O_TRUNC) host |= O_TRUNC;
  return host | O_CLOEXEC;  // files are always large-file capable here
}

}  // namespace

CFileInterface* CFileInterface::GetFileInterfaceInstance(const CFSInitParams& params) {
  CFileInterface* file = nullptr;
  if (params.m_nFSType == CFSInitParams::kFSTypeDataServer) file = new CDataServerFile(params);
  else file = new CFileInterface(params);
  // Wrap returns either this object or a wrapper that owns it, so the caller deletes just what it
  // gets.
  return ZrFaultFS::Instance().Wrap(file);
}

CFileInterface::CFileInterface(const CFSInitParams& params) : m_params(params), m_fd(-1) {}

CFileInterface::~CFileInterface() {
  // A close error is lost here; a caller that needs it must call Close first.
  if (m_fd >= 0) ::close(m_fd);
}

CKaError CFileInterface::SystemError(const FXCodeLocation& loc, const char* operation, int err) const {
  CKaError e = FXErrorUtil::ErrorWin32(loc, 774, "%s of [%s] failed. errno [%d] %s", operation, m_path.c_str(),
                                       err, strerror(err));
  // Set last, since building the message may itself change errno.
  errno = err;
  return e;
}

CKaError CFileInterface::Open(const std::string& path, int flags, int permissions, int /*reserved*/) {
  // Closed before m_path changes, so an error text from Close still names the old file. When the
  // open below fails, the object stays closed but already carries the new path.
  if (m_fd >= 0) Close();
  m_path = path;
  // Never waits in open() (a FIFO would, for ever): only a regular file is
  // opened.
  int fd = ZrOpenRegular(path, HostFlags(flags), static_cast<mode_t>(permissions));
  if (fd < 0 && errno == kZrNotRegularFile) {
    CKaError e = FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "open of [%s] failed: not a regular file. errno [%d]",
                                         path.c_str(), kZrNotRegularFile);
    errno = kZrNotRegularFile;
    return e;
  }
  if (fd < 0) return SystemError(FX_LOCATION(), "open", errno);
  m_fd = fd;
  return CKaError::Success();
}

CKaError CFileInterface::Close() {
  if (m_fd < 0) return CKaError::Success();
  int rc = ::close(m_fd);
  // Cleared before the result is looked at, so a failed close is not tried again on a number the
  // system may have given to another file.
  m_fd = -1;
  if (rc != 0) return SystemError(FX_LOCATION(), "close", errno);
  return CKaError::Success();
}

CKaError CFileInterface::Read(void* buffer, uint32_t length, uint32_t* bytesRead) {
  *bytesRead = 0;
  ssize_t n;
  // A signal that arrives before any byte moved gives EINTR, which is no failure: the same read is
  // made again.
  do n = ::read(m_fd, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError(FX_LOCATION(), "read", errno);
  *bytesRead = static_cast<uint32_t>(n);
  return CKaError::Success();
}

// A write of a file moves every byte or fails with the system's reason: a
// file system that fills up part-way answers the rest with ENOSPC, never with
// fewer bytes and success.
CKaError CFileInterface::Write(const void* buffer, uint32_t length, uint32_t* bytesWritten) {
  *bytesWritten = 0;
  const char* next = static_cast<const char*>(buffer);
  uint32_t left = length;
  // The system may take fewer bytes than asked, so the loop goes on from where it stopped: of 10
  // bytes with 6 taken, next moves by 6 and left is 4. If the second call then fails,
  // *bytesWritten stays 6.
  while (left > 0) {
    const ssize_t n = ::write(m_fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ZrWriteFailures::Instance().Record(m_path, "", err);
      // Restores the write's own errno after the recording call, which may have changed it.
      errno = err;
      return SystemError(FX_LOCATION(), "write", err);
    }
    if (n == 0) break;
    next += n;
    left -= static_cast<uint32_t>(n);
    *bytesWritten += static_cast<uint32_t>(n);
  }
  return CKaError::Success();
}

CKaError CFileInterface::Seek(int64_t offset, int whence, int64_t* newPosition) {
  // Any whence other than 0 or 1 counts from the end.
  int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), how);
  if (pos < 0) return SystemError(FX_LOCATION(), "seek", errno);
  if (newPosition != nullptr) *newPosition = pos;
  return CKaError::Success();
}

// Asks the descriptor, not the path, so the answer holds for the open file even after a rename,
// and the position does not move.
CKaError CFileInterface::Size(uint64_t* size) {
  struct stat st;
  if (::fstat(m_fd, &st) != 0) return SystemError(FX_LOCATION(), "stat", errno);
  *size = static_cast<uint64_t>(st.st_size);
  return CKaError::Success();
}

// A file whose bytes cannot be made to last was not written, whatever its
// writes answered: the failure is recorded as theirs are.
CKaError CFileInterface::Flush() {
  if (::fsync(m_fd) != 0) {
    const int err = errno;
    ZrWriteFailures::Instance().Record(m_path, "", err);
    return SystemError(FX_LOCATION(), "fsync", err);
  }
  return CKaError::Success();
}

int CFileInterface::Descriptor() const { return m_fd; }

bool CFileInterface::IsValid() const { return m_fd >= 0; }

// Succeeds without locking anything, so callers can lock and unlock whatever kind of file the
// factory gave them.
CKaError CFileInterface::Lock(bool /*readOnly*/) { return CKaError::Success(); }

CKaError CFileInterface::Unlock() { return CKaError::Success(); }

// The position stays where it was, even when it now lies past the end.
CKaError CFileInterface::Truncate(uint64_t size) {
  if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) return SystemError(FX_LOCATION(), "truncate", errno);
  return CKaError::Success();
}

CKaError CDataServerFile::Lock(bool readOnly) {
  if (m_fd < 0) return FXErrorUtil::ErrorWin32(FX_LOCATION(), 87, "No descriptor to lock [%s]", m_path.c_str());
  // LOCK_NB makes a conflicting lock fail at once instead of waiting. The lock belongs to this
  // open of the file, so a second open in the same process conflicts too. The refusal carries code
  // 13, apart from the 774 of other system failures.
  if (::flock(m_fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    int err = errno;
    CKaError e = FXErrorUtil::ErrorWin32(FX_LOCATION(), 13, "Data-server file [%s] is locked. errno [%d]",
                                         m_path.c_str(), err);
    errno = err;
    return e;
  }
  return CKaError::Success();
}

CKaError CDataServerFile::Unlock() {
  if (m_fd < 0) return FXErrorUtil::ErrorWin32(FX_LOCATION(), 87, "No descriptor to unlock [%s]", m_path.c_str());
  if (::flock(m_fd, LOCK_UN) != 0) return SystemError(FX_LOCATION(), "unlock", errno);
  return CKaError::Success();
}
