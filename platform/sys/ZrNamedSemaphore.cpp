#include "platform/sys/ZrNamedSemaphore.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/base/ZrException.h"
#include "platform/time/ZrClockWait.h"

namespace {

std::string Failure(const char* what, const std::string& name, int err) {
  return std::string(what) + " named semaphore [" + name + "]: " + std::strerror(err);
}

// Takes a count without waiting; false when there is none.
bool TryTake(sem_t* sem) {
  while (sem_trywait(sem) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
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
  if (milliseconds == 0) return TryTake(m_sem);
  const ZrTime::Deadline end(milliseconds);
  ZrTime::ClockInterrupt interrupt;
  for (;;) {
    interrupt.Look();
    const int64_t real = end.RealLeftMs();
    // The time ran out, perhaps before a first look: what is there is still taken.
    if (real == 0) return TryTake(m_sem);
    const int64_t sleep = interrupt.SleepMs(real);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(sleep / 1000);
    until.tv_nsec += static_cast<long>(sleep % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (sem_clockwait(m_sem, CLOCK_MONOTONIC, &until) == 0) return true;
    // EINTR: the clock's setting changed (or another signal came); measure
    // again, as after a slice's end.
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
