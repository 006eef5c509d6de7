// Timed waits for something other than the clock (a semaphore count, an event,
// a broadcast, a lock), measured on the platform clock (ZrTime.h). A waiter
// sleeps in one real timed wait to the end its deadline has at the clock's
// current setting, and is registered with the clock while it waits: every
// change of the setting (ZrTime::SetScale, ZrTime::Advance) wakes it to
// measure again. On an unchanged clock a wait on a condition variable costs
// nothing until its signal or its end; one in a system call (below) wakes
// once a real second.
//
// Two kinds of waiter:
// - WaitUntil, for a condition variable in this process. The waiter holds its
//   object's lock and takes the registry's after it; the clock's change takes
//   only the registry's (and, inside notify, the condition variable's own
//   internal one), never an object's, so the two orders cannot cross. The
//   waiter reads the clock with both held and gives both up inside the wait,
//   so a change between its look and its sleep still reaches it.
// - ClockInterrupt, for a thread blocked in a system call that nothing in this
//   process can end (a named semaphore shared between processes): a change
//   sends the thread WakeSignal(), which makes the call fail with EINTR, and
//   sends it again until the thread has looked at the changed clock, so that
//   a signal landing just before the call is not lost. The thread sleeps in
//   slices of at most a second and looks at the clock after each, so that a
//   change reaches it also while the process has the signal ignored (which
//   discards it). A post to the semaphore could not stand in for the signal:
//   another process may take the count, which was never given.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/time/ZrTime.h"

namespace ZrTime {

// Waits on `cv` until `done()` holds or the clock reaches `end`; true when
// `done()` held. `l` is held on entry and on return (and while `done()`
// runs); whoever makes `done()` true changes its state under `l`'s mutex and
// notifies `cv`.
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& l, const Deadline& end,
               const std::function<bool()>& done);
bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& l, const Deadline& end,
               const std::function<bool()>& done);

// The signal that ends a system call of a ClockInterrupt waiter (SIGURG). At
// the first ClockInterrupt the platform installs a handler that does nothing,
// with SA_RESTART, so that a SIGURG from outside cuts no other thread's slow
// call short, unless the process has a handler of its own for it, which
// serves as well. Should the process set it ignored or to its default
// (ignore) afterwards, a change of the clock waits for no waiter's answer and
// returns at once; each waiter sees the change at the end of its current
// slice, within a real second.
int WakeSignal();

// Registers the calling thread, for its life, as waiting in a system call
// that a change of the clock must interrupt, and unblocks WakeSignal() in it
// meanwhile. The thread loops: Look(), compute its real end from the clock,
// make the call for SleepMs() of it, and on EINTR or the call's time-out look
// again.
class ClockInterrupt {
 public:
  ClockInterrupt();
  ~ClockInterrupt();
  ClockInterrupt(const ClockInterrupt&) = delete;
  ClockInterrupt& operator=(const ClockInterrupt&) = delete;

  // Marks the clock's current setting as seen by this thread; call it before
  // reading the clock for the next call. A change is signalled to the thread
  // until it has looked after that change.
  void Look();

  // The real milliseconds the call may sleep of the `realLeftMs` its wait has
  // left: at most a second, whatever WakeSignal()'s state.
  int64_t SleepMs(int64_t realLeftMs) const;

  struct Node;

 private:
  Node* m_node;
};

// Wakes every registered waiter to measure again; the clock calls it after
// each change of its setting.
void WakeWaiters();

}  // namespace ZrTime
