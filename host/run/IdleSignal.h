// The host's idle signal: a named semaphore that the service releases when
// its last job has gone, and the host waits on. The C library keeps a named
// semaphore as the file /dev/shm/sem.<name>, which stays when the process
// that made it is killed, and /dev/shm is often shared by processes that do
// not share process ids (the containers of one pod, `unshare --pid`). So the
// name is not a process id but "zr-ods-idle-<32 hex digits>" drawn at random
// and made exclusively, and whether its run is alive is told by a lock, never
// by a process id: the run holds an flock on the file
// /dev/shm/zr-ods-idle-<same digits>.lock from before it makes the semaphore
// until it has removed it. The lock file is made exclusively and locked
// first, so a semaphore never stands without its run's lock held on it; one
// whose lock file is missing or free is stale.
//
// The lock is on the open file, which a forked child shares: while a child
// forked from the run lives, the run's idle signal is taken for alive. The
// phases of job.phases each make their own in their child process (the
// parent makes none); the descriptor is closed on exec.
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
  // makes this run's, empty, under a new random name (another on a clash).
  // False with `error` naming the semaphore, where it is kept and the
  // system's reason when it cannot be made (a full or read-only /dev/shm, one
  // this user may not write into): a failure of the platform, which the run
  // takes as a refusal, never an abort. Nothing is left behind then.
  bool Make(std::string* error);

  const std::string& name() const { return m_name; }
  ZrNamedSemaphore& semaphore() { return *m_semaphore; }

  // Closes the semaphore, removes its name and then its lock file, and lets
  // the lock go (also before a process ends without running destructors).
  // Nothing when it was not made.
  void Remove();

 private:
  std::string m_name;
  std::unique_ptr<ZrNamedSemaphore> m_semaphore;
  int m_lockFd = -1;
};

// Removes this user's stale idle signals in /dev/shm: each semaphore and lock
// file of a name of the form above whose lock this call can take (a lock file
// missing is made to be taken), both regular files of this user. Those whose
// lock a run holds, in whatever PID namespace, stay, as does every other
// user's. A semaphore of the earlier form "zr-ods-idle-<pid>" carries no
// lock: one of this user's is removed once it is a week old, longer than any
// run of that form could have used it (its wait was bounded by a day).
// Returns how many idle signals were removed.
int RemoveStaleIdleSignals();
