/*
 * Wraps one pthread at a time: m_started marks a handle still to be joined or detached, and either
 * call uses it up even on failure, after which create() may run again.
 */
#include "platform/threads/ZrThread.h"

ZrThread::ZrThread() : m_thread(), m_started(false) {}

ZrThread::~ZrThread() {
  // A thread that destroys its own object skips the join, since it cannot wait for its own end.
  if (m_started && !pthread_equal(m_thread, pthread_self())) pthread_join(m_thread, nullptr);
}

int ZrThread::create(ZrThreadRoutine routine, void* arg) {
  if (m_started) return -1;
  if (pthread_create(&m_thread, nullptr, routine, arg) != 0) return -1;
  m_started = true;
  return 0;
}

int ZrThread::join() {
  if (!m_started || pthread_equal(m_thread, pthread_self())) return -1;
  int rc = pthread_join(m_thread, nullptr);
  m_started = false;
  return rc == 0 ? 0 : -1;
}

int ZrThread::detach() {
  if (!m_started) return -1;
  int rc = pthread_detach(m_thread);
  m_started = false;
  return rc == 0 ? 0 : -1;
}
