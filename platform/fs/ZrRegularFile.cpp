/*
 * Opens, reads and replaces files on condition that they are regular ones. Reads go through
 * ZrOpenRegular, which checks the open descriptor and not the path, so the file checked is the
 * file read. Writes go through Replace, which fills a new file from OpenReplacement and renames it
 * over the target. Failures come back in errno, saved across clean-up calls that could overwrite
 * it.
 */
#include "platform/fs/ZrRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

int ZrOpenRegular(const std::string& path, int flags, mode_t mode) {
  int fd;
  // O_NOCTTY keeps a terminal at this path from becoming the process's controlling terminal before
  // the type check refuses it.
  do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // open() gives ENXIO for a socket, a FIFO opened for writing that has
    // no reader and a device without its driver, never for a regular file.
    if (errno == ENXIO) errno = kZrNotRegularFile;
    return -1;
  }
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = kZrNotRegularFile;
  else {
    // The current flags are read first so that clearing O_NONBLOCK leaves the others, such as
    // O_APPEND, as they were.
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::FILE* ZrOpenRegularStream(const std::string& path) {
  const int fd = ZrOpenRegular(path, O_RDONLY);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

bool ZrReadRegularFile(const std::string& path, std::string* text, size_t most) {
  text->clear();
  const int fd = ZrOpenRegular(path, O_RDONLY);
  if (fd < 0) return false;
  char buf[64 * 1024];
  for (;;) {
    // The request shrinks to what `most` leaves: with 100000 and full reads it asks for 65536
    // bytes, then 34464, then 0. A read of 0 bytes returns 0, so the limit ends the loop just as
    // end of file does.
    const ssize_t n = ::read(fd, buf, std::min(sizeof(buf), most - text->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      errno = err;
      return n == 0;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

namespace {

// A new file beside `path`, made with O_EXCL under a name no other writer
// uses: a name left by a process that was stopped is passed over.
int OpenReplacement(const std::string& path, mode_t mode, std::string* temp) {
  static std::atomic<unsigned> serial{0};
  for (int tries = 0;; ++tries) {
    *temp = path + ".zr-new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    int fd;
    do fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    // Only a taken name is worth another try; after 16 of them the caller gets EEXIST.
    if (fd >= 0 || errno != EEXIST || tries == 15) return fd;
  }
}

bool Replace(const std::string& path, const char* data, size_t size, mode_t mode, bool flush) {
  struct stat st;
  // lstat sees a link itself, not its target, so links are refused; ENOENT passes because the file
  // may be new.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = kZrNotRegularFile;
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  std::string temp;
  const int fd = OpenReplacement(path, mode, &temp);
  if (fd < 0) return false;
  int err = 0;
  for (size_t done = 0; done < size && err == 0;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && flush && ::fsync(fd) != 0) err = errno;
  // Closes after a failed write too, but keeps the first error. A file system may report a delayed
  // write error only here, and the rename must then not happen.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

bool ZrWriteRegularFileAtomically(const std::string& path, const std::string& data, mode_t mode) {
  return Replace(path, data.data(), data.size(), mode, true);
}

bool ZrReplaceRegularFile(const std::string& path, const void* data, size_t size, mode_t mode) {
  return Replace(path, static_cast<const char*>(data), size, mode, false);
}

std::string ZrOpenFailureText(int err) {
  if (err == kZrNotRegularFile) return "not a regular file";
  return std::strerror(err);
}
