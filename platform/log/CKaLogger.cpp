#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs/ZrRegularFile.h"
#include "platform/fs/ZrWriteFailures.h"
#include "platform/log/EvDebug.h"
#include "platform/sys/ZrFileNames.h"

namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

CKaLogger::CKaLogger(std::string path) : m_path(std::move(path)) {}

CKaLogger::~CKaLogger() {
  if (m_fd >= 0) ::close(m_fd);
}

void CKaLogger::SetDefaultLogFileSize(uint64_t megabytes) {
  if (megabytes == 0 || megabytes > (UINT64_MAX >> 20)) return;
  std::lock_guard<std::mutex> l(m_mu);
  m_ullMaxMB = megabytes;
  m_ullMaxBytes = megabytes << 20;
}

void CKaLogger::SetDefaultMaxVersions(int versions) {
  if (versions < 0) return;
  std::lock_guard<std::mutex> l(m_mu);
  m_nMaxVersions = versions;
}

uint64_t CKaLogger::DefaultLogFileSize() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_ullMaxMB;
}

int CKaLogger::DefaultMaxVersions() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_nMaxVersions;
}

void CKaLogger::SetMaxFileBytes(uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> l(m_mu);
  m_ullMaxBytes = bytes;
  m_ullMaxMB = bytes >> 20;
}

uint64_t CKaLogger::MaxFileBytes() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_ullMaxBytes;
}

bool CKaLogger::OpenLocked() {
  if (m_fd >= 0) return true;
  // The folder may have been removed since the log was opened (tests clean up).
  ZrMakeFolders(FolderOf(m_path), 0755);
  // Never waits in open(): a FIFO without a reader fails at once, and a log
  // file that is not a regular file is not used.
  m_fd = ZrOpenRegular(m_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (m_fd < 0) return false;
  if (!m_bSized) {
    // An existing file counts toward the limit.
    struct stat st;
    m_ullWritten = ::fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    m_bSized = true;
  }
  return true;
}

void CKaLogger::RotateLocked() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_nMaxVersions <= 0) {
    ::unlink(m_path.c_str());
  } else {
    // Renaming onto NAME.<versions> drops the oldest kept version.
    for (int v = m_nMaxVersions - 1; v >= 1; --v) {
      std::string from = m_path + "." + std::to_string(v);
      std::string to = m_path + "." + std::to_string(v + 1);
      ::rename(from.c_str(), to.c_str());
    }
    ::rename(m_path.c_str(), (m_path + ".1").c_str());
  }
  m_ullWritten = 0;
  m_bSized = true;
}

void CKaLogger::Write(const std::string& line) {
  // A line already ending in a newline (the usual case) is written as it is.
  std::string withNewline;
  if (line.empty() || line.back() != '\n') withNewline = line + '\n';
  const std::string& text = withNewline.empty() ? line : withNewline;
  std::lock_guard<std::mutex> l(m_mu);
  // A line lost (a full file system) is a write the job did not make: its
  // outcome names it.
  if (!OpenLocked()) {
    ZrWriteFailures::Instance().Record(m_path, "the log", errno);
    return;
  }
  if (m_ullWritten > 0 && m_ullWritten + text.size() > m_ullMaxBytes) {
    RotateLocked();
    if (!OpenLocked()) {
      ZrWriteFailures::Instance().Record(m_path, "the log", errno);
      return;
    }
  }
  if (WriteAll(m_fd, text.data(), text.size())) {
    m_ullWritten += text.size();
  } else {
    ZrWriteFailures::Instance().Record(m_path, "the log", errno);
    // A broken descriptor (say, the file system went away) is reopened on the
    // next line rather than kept failing.
    ::close(m_fd);
    m_fd = -1;
    m_bSized = false;
  }
}
