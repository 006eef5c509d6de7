// A named cross-process lock: flock on a file per name in the lock folder
// (ZR_LOCK_DIR, default /tmp/zr-locks, made with mode 0700 when missing). Two
// MDLock objects of one process on the same name exclude each other too,
// through a process-wide table of held names. A name may hold any bytes: it is
// turned into a file name that stays inside the folder (ZrSafeFileName).
// A failed set() leaves errno telling why (EWOULDBLOCK when the time ran out;
// kZrNotRegularFile when a FIFO, device or folder stands where the lock
// file goes: that is refused at once, never waited on nor locked).
// A set() that waits for another object of this process sleeps until that
// one unsets or its time ends (a change of the clock's setting wakes it:
// ZrClockWait.h). flock tells nobody when another process lets go, so only a
// wait for a lock that another process holds polls: it tries again after a
// real pause that starts at 1 ms and doubles up to 64 ms (no longer than the
// time left); a change of the clock's setting reaches it within one pause.
// A child made by fork() inherits the parent's table; it should take its own
// locks only in a fresh process or before the parent takes them. A child that
// unsets an inherited MDLock only closes its descriptor: the parent keeps the lock.
#pragma once

#include <string>

class MDLock {
 public:
  explicit MDLock(const std::string& name);
  ~MDLock();  // releases the lock when held
  MDLock(const MDLock&) = delete;
  MDLock& operator=(const MDLock&) = delete;

  // Tries for at most `timeoutMs` platform milliseconds (0: one try,
  // 0xFFFFFFFF: without limit). Non-zero when held (also when this object
  // already held it).
  int set(unsigned long timeoutMs);
  void unset();
  bool held() const { return m_fd >= 0; }

 private:
  std::string m_name;
  std::string m_path;  // the lock file while held
  int m_fd;
  int m_ownerPid;  // the process that took the lock
};
