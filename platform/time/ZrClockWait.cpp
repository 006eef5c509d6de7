#include "platform/time/ZrClockWait.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// An entry of an intrusive list of waiters: registering a wait allocates nothing.
struct Link {
  Link* prev = this;
  Link* next = this;

  void InsertBefore(Link* at) {
    prev = at->prev;
    next = at;
    at->prev->next = this;
    at->prev = this;
  }
  void Remove() {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
};

struct CvWaiter : Link {
  explicit CvWaiter(std::condition_variable_any* c) : cv(c) {}
  std::condition_variable_any* cv;
};

}  // namespace

struct ZrTime::ClockInterrupt::Node : Link {
  pthread_t thread;
  std::atomic<uint64_t> seen{0};  // the last change the thread looked after
  sigset_t oldMask;
};

namespace {

struct Registry {
  // Guards `cvWaiters`; a change increments `changes` under it too, so that a
  // condition-variable waiter reading `changes` under it cannot miss a change.
  std::mutex mu;
  Link cvWaiters;
  std::atomic<uint64_t> changes{0};

  // Guards `threads`; a change holds it while it signals them.
  std::mutex threadsMu;
  Link threads;
};

Registry* MakeRegistry();

Registry& TheRegistry() {
  static Registry* registry = MakeRegistry();  // never destroyed: waits may run at exit
  return *registry;
}

// A child made by fork() has only the thread that forked, which waits on
// nothing: the waiters registered are the parent's, and a change of the
// child's clock must neither wait for them to look nor notify their
// condition variables, whose stacks the child may reuse. The locks are held
// across the fork, so the lists are whole in the child, which empties them
// (freeing the parent's thread entries). The forking thread holds both locks
// and is the child's only thread, so it gives them up as the parent does.
void BeforeFork() {
  Registry& r = TheRegistry();
  r.mu.lock();
  r.threadsMu.lock();
}

void AfterForkInParent() {
  Registry& r = TheRegistry();
  r.threadsMu.unlock();
  r.mu.unlock();
}

void AfterForkInChild() {
  Registry& r = TheRegistry();
  while (r.threads.next != &r.threads) {
    Link* w = r.threads.next;
    w->Remove();
    delete static_cast<ZrTime::ClockInterrupt::Node*>(w);
  }
  r.cvWaiters.prev = r.cvWaiters.next = &r.cvWaiters;
  r.threadsMu.unlock();
  r.mu.unlock();
}

Registry* MakeRegistry() {
  Registry* r = new Registry();
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  return r;
}

// Made when the library is loaded, for the clock's reason (ZrTime.cpp): a
// child forked while another thread was making it would wait for ever.
[[maybe_unused]] const Registry& g_registryAtLoad = TheRegistry();

// Waits on the condition variable hold both the object's lock and the
// registry's: the condition variable gives both up inside its wait, after
// taking its own internal lock, which a change's notify takes as well.
template <class UserLock>
class BothLocks {
 public:
  BothLocks(UserLock& user, std::unique_lock<std::mutex>& registry) : m_user(user), m_registry(registry) {}
  void lock() {
    m_user.lock();
    m_registry.lock();
  }
  void unlock() {
    m_registry.unlock();
    m_user.unlock();
  }

 private:
  UserLock& m_user;
  std::unique_lock<std::mutex>& m_registry;
};

template <class UserLock>
bool WaitOn(std::condition_variable_any& cv, UserLock& l, const ZrTime::Deadline& end,
            const std::function<bool()>& done) {
  if (done()) return true;
  Registry& r = TheRegistry();
  std::unique_lock<std::mutex> rl(r.mu);
  CvWaiter me(&cv);
  me.InsertBefore(&r.cvWaiters);
  BothLocks<UserLock> both(l, rl);
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    // Read with the registry's lock held: a change after this read notifies
    // `cv` only once this thread sleeps in it.
    const uint64_t seen = r.changes.load();
    const int64_t real = end.RealLeftMs();
    if (real == 0) break;
    cv.wait_for(both, std::chrono::milliseconds(real), [&] { return r.changes.load() != seen || done(); });
  }
  me.Remove();
  return result;
}

void DoNothing(int) {}

// True when WakeSignal() runs a handler, ours or the process's: it then ends
// a semaphore wait with EINTR, SA_RESTART or not. Ignored, or at its default
// (ignore), the signal is discarded as it is sent and ends nothing.
bool WakeSignalInterrupts() {
  struct sigaction now = {};
  if (sigaction(ZrTime::WakeSignal(), nullptr, &now) != 0) return false;
  // sa_handler shares its storage with sa_sigaction: the kernel keeps one
  // pointer, ignored or default whatever the flags.
  return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
}

// The longest real sleep of a waiter's call. The signal ends the call
// sooner, but the process may set the signal ignored while the waiter
// sleeps, and then only the slice's end brings it to look: a change of the
// clock reaches every waiter within one slice, whatever the signal's state,
// at the cost of one wake a second for an idle waiter.
const int64_t kSliceRealMs = 1000;

std::once_flag g_handlerOnce;

}  // namespace

namespace ZrTime {

bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& l, const Deadline& end,
               const std::function<bool()>& done) {
  return WaitOn(cv, l, end, done);
}

bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& l, const Deadline& end,
               const std::function<bool()>& done) {
  return WaitOn(cv, l, end, done);
}

// SIGURG: ignored by default, so a stray one harms no process; no part of the
// platform uses sockets' out-of-band data.
int WakeSignal() { return SIGURG; }

ClockInterrupt::ClockInterrupt() : m_node(new Node()) {
  std::call_once(g_handlerOnce, [] {
    // A handler the process installed itself is left in place. Ours lets
    // the process's other slow calls (a read of a pipe, a lock's wait)
    // restart after a stray signal, as though it were still ignored; a timed
    // semaphore wait ends with EINTR all the same.
    if (!WakeSignalInterrupts()) {
      struct sigaction sa = {};
      sa.sa_handler = DoNothing;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      sigaction(WakeSignal(), &sa, nullptr);
    }
  });
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WakeSignal());
  pthread_sigmask(SIG_UNBLOCK, &wake, &m_node->oldMask);
  m_node->thread = pthread_self();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.threadsMu);
  m_node->seen = r.changes.load();
  m_node->InsertBefore(&r.threads);
}

ClockInterrupt::~ClockInterrupt() {
  Registry& r = TheRegistry();
  // A change still signalling this thread stops before it takes the lock.
  m_node->seen = UINT64_MAX;
  {
    std::lock_guard<std::mutex> l(r.threadsMu);
    m_node->Remove();
  }
  pthread_sigmask(SIG_SETMASK, &m_node->oldMask, nullptr);
  delete m_node;
}

void ClockInterrupt::Look() { m_node->seen = TheRegistry().changes.load(); }

int64_t ClockInterrupt::SleepMs(int64_t realLeftMs) const { return std::min(realLeftMs, kSliceRealMs); }

void WakeWaiters() {
  Registry& r = TheRegistry();
  uint64_t change = 0;
  {
    std::lock_guard<std::mutex> l(r.mu);
    change = ++r.changes;
    for (Link* w = r.cvWaiters.next; w != &r.cvWaiters; w = w->next) static_cast<CvWaiter*>(w)->cv->notify_all();
  }
  // A signal that lands just before the thread enters its call is spent on
  // nothing: signal again, after a short pause that grows, until each thread
  // has looked at the changed clock. A thread that has looked but not yet
  // made its call uses the changed clock for it. Once the process has the
  // signal ignored, no thread can answer: stop, each sees the change at the
  // end of its slice (ClockInterrupt::SleepMs), within a second.
  std::lock_guard<std::mutex> l(r.threadsMu);
  std::chrono::microseconds pause(50);
  for (;;) {
    bool pending = false;
    for (Link* w = r.threads.next; w != &r.threads; w = w->next) {
      ClockInterrupt::Node* n = static_cast<ClockInterrupt::Node*>(w);
      if (n->seen.load() >= change) continue;
      pending = true;
      pthread_kill(n->thread, WakeSignal());
    }
    if (!pending || !WakeSignalInterrupts()) return;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

}  // namespace ZrTime
