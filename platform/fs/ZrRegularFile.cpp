#include "platform/fs/ZrRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int ZrOpenRegular(const std::string& path, int flags, mode_t mode) {
  int fd;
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

std::string ZrOpenFailureText(int err) {
  if (err == kZrNotRegularFile) return "not a regular file";
  return std::strerror(err);
}
