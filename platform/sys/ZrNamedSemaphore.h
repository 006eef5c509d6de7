// A named counting semaphore shared between processes (POSIX sem_open, with a
// leading "/" added to the name, mode 0600). Throws ZrException when it cannot
// be opened, also for a name holding '/' or a negative initial count. Waits
// are in platform milliseconds (ZrTime); value() is -1 after close().
//
// A timed wait is one real sem_clockwait to the end its time has on the
// clock's current setting. Another process may release the semaphore, so no
// condition variable of this process can wake the wait; a change of the
// clock's setting ends it instead with a signal to the waiting thread
// (ZrTime::ClockInterrupt in platform/time/ZrClockWait.h), after which it
// measures again. On an unchanged clock the wait sleeps until a release or
// its end, in slices of at most a real second, after each of which it looks
// at the clock: a change reaches it also while the process has that signal
// ignored.
#pragma once

#include <semaphore.h>

#include <string>

class ZrNamedSemaphore {
 public:
  // Opens or creates `name` with `initial` count. `created`, when given, tells
  // whether this call created it. `exclusive` fails when it already exists.
  ZrNamedSemaphore(const std::string& name, int initial, bool* created, bool exclusive);
  ~ZrNamedSemaphore();
  ZrNamedSemaphore(const ZrNamedSemaphore&) = delete;
  ZrNamedSemaphore& operator=(const ZrNamedSemaphore&) = delete;

  void release(int n = 1);
  // Platform milliseconds; true when a count was taken.
  bool wait(unsigned long milliseconds);
  int value();
  void close();

  static void Unlink(const std::string& name);

 private:
  std::string m_name;
  sem_t* m_sem;
};
