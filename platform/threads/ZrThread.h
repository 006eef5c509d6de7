// A joinable platform thread running a plain routine with an opaque argument.
#pragma once

#include <pthread.h>

typedef void* (*ZrThreadRoutine)(void*);

class ZrThread {
 public:
  ZrThread();
  // Joins a thread that was started and neither joined nor detached.
  ~ZrThread();
  ZrThread(const ZrThread&) = delete;
  ZrThread& operator=(const ZrThread&) = delete;

  // Starts the routine; 0 on success, -1 when no thread could be made or one
  // is already running.
  int create(ZrThreadRoutine routine, void* arg);
  // Waits for the routine to end; 0 on success, -1 when there is nothing to join
  // or the caller is the thread itself.
  int join();
  // Lets the thread end on its own; the object may then be destroyed by it.
  int detach();
  bool started() const { return m_started; }

 private:
  pthread_t m_thread;
  bool m_started;
};
