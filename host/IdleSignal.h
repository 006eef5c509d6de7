// The host's idle signal: the named semaphore "zr-ods-idle-<pid>" that the
// service releases when its last job has gone, and the host waits on. The C
// library keeps a named semaphore as the file /dev/shm/sem.<name>, which
// stays when the process that made it is killed: before it makes its own, a
// run removes those of this user whose process is gone.
#pragma once

#include <memory>
#include <string>

#include "platform/sys/ZrNamedSemaphore.h"

class IdleSignal {
 public:
  IdleSignal() = default;
  IdleSignal(const IdleSignal&) = delete;
  IdleSignal& operator=(const IdleSignal&) = delete;
  ~IdleSignal();  // Remove()

  // Removes this user's stale idle signals (RemoveStaleIdleSignals), then
  // makes this process's, empty. False with `error` naming the semaphore,
  // where it is kept and the system's reason when it cannot be made (a full
  // or read-only /dev/shm, one this user may not write into, one of this name
  // that another user made): a failure of the platform, which the run takes
  // as a refusal, never an abort.
  bool Make(std::string* error);

  const std::string& name() const { return m_name; }
  ZrNamedSemaphore& semaphore() { return *m_semaphore; }

  // Closes the semaphore and removes its name (also before a process ends
  // without running destructors). Nothing when it was not made.
  void Remove();

 private:
  std::string m_name;
  std::unique_ptr<ZrNamedSemaphore> m_semaphore;
};

// Removes every /dev/shm/sem.zr-ods-idle-<pid> (named exactly so) that is a
// regular file of this user and whose process is gone; those of processes
// that run, and every other user's, stay. Returns how many were removed.
int RemoveStaleIdleSignals();
