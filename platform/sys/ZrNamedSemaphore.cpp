#include "platform/sys/ZrNamedSemaphore.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/base/ZrException.h"
#include "platform/time/ZrTime.h"

namespace {

std::string Failure(const char* what, const std::string& name, int err) {
  return std::string(what) + " named semaphore [" + name + "]: " + std::strerror(err);
}

}  // namespace

ZrNamedSemaphore::ZrNamedSemaphore(const std::string& name, int initial, bool* created, bool exclusive)
    : m_name("/" + name), m_sem(SEM_FAILED) {
  if (created != nullptr) *created = false;
  if (initial < 0) throw ZrException(Failure("Cannot create", m_name, EINVAL));
  const mode_t mode = 0600;  // only processes of this user share it
  // Create, or else open: retried because another process may unlink between
  // our two calls.
  for (int attempt = 0; attempt < 100; ++attempt) {
    m_sem = sem_open(m_name.c_str(), O_CREAT | O_EXCL, mode, static_cast<unsigned>(initial));
    if (m_sem != SEM_FAILED) {
      if (created != nullptr) *created = true;
      return;
    }
    if (errno != EEXIST || exclusive) break;
    m_sem = sem_open(m_name.c_str(), 0);
    if (m_sem != SEM_FAILED) return;
    if (errno != ENOENT) break;
  }
  throw ZrException(Failure("Cannot open", m_name, errno));
}

ZrNamedSemaphore::~ZrNamedSemaphore() { close(); }

void ZrNamedSemaphore::release(int n) {
  if (m_sem == SEM_FAILED) return;
  for (int i = 0; i < n; ++i) sem_post(m_sem);
}

bool ZrNamedSemaphore::wait(unsigned long milliseconds) {
  if (m_sem == SEM_FAILED) return false;
  if (milliseconds == 0) {
    while (sem_trywait(m_sem) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // In slices measured on the platform clock, so that a clock moved or
  // rescaled meanwhile decides when the wait runs out.
  const ZrTime::Deadline end(milliseconds);
  for (;;) {
    const int64_t slice = end.NextSlice().count();
    if (slice == 0) {
      // The time ran out, perhaps before a first look: what is there is
      // still taken.
      while (sem_trywait(m_sem) != 0) {
        if (errno != EINTR) return false;
      }
      return true;
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(slice / 1000);
    until.tv_nsec += static_cast<long>(slice % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (sem_clockwait(m_sem, CLOCK_MONOTONIC, &until) == 0) return true;
    if (errno != EINTR && errno != ETIMEDOUT) return false;
  }
}

int ZrNamedSemaphore::value() {
  int v = -1;
  if (m_sem == SEM_FAILED || sem_getvalue(m_sem, &v) != 0) return -1;
  return v;
}

void ZrNamedSemaphore::close() {
  if (m_sem == SEM_FAILED) return;
  sem_close(m_sem);
  m_sem = SEM_FAILED;
}

void ZrNamedSemaphore::Unlink(const std::string& name) { sem_unlink(("/" + name).c_str()); }
