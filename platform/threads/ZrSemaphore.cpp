/*
 * Semaphore and event keep their state under a mutex, so a release or set that comes before the
 * wait is not lost. The monitor keeps no such state: a broadcast reaches only threads already
 * waiting, which notice it by a changed generation. The counter builds on the monitor, and its
 * guard takes back on detach what it added.
 */
#include "platform/threads/ZrSemaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/time/ZrClockWait.h"

class ZrSemaphoreH {
 public:
  explicit ZrSemaphoreH(int count) : m_count(count) {}
  bool wait(unsigned long ms) {
    std::unique_lock<std::mutex> l(m_mu);
    // The lock is still held on success, so no other waiter can take the count between the test
    // and the decrement.
    if (!ZrTime::WaitUntil(m_cv, l, ZrTime::Deadline(ms), [this] { return m_count > 0; })) return false;
    --m_count;
    return true;
  }
  void wait() {
    std::unique_lock<std::mutex> l(m_mu);
    m_cv.wait(l, [this] { return m_count > 0; });
    --m_count;
  }
  void release(int n) {
    // Zero and negative amounts are ignored, so a release cannot lower the count.
    if (n <= 0) return;
    std::lock_guard<std::mutex> l(m_mu);
    m_count += n;
    // One count can satisfy one waiter; with more, all wake and those that find none left sleep
    // again.
    if (n == 1) m_cv.notify_one();
    else m_cv.notify_all();
  }

 private:
  std::mutex m_mu;
  std::condition_variable_any m_cv;
  long m_count;
};

ZrSemaphore::ZrSemaphore(int initialCount) : m_h(new (std::nothrow) ZrSemaphoreH(initialCount)) {
  if (m_h == nullptr) throw "Not enough memory to initialize ZrSemaphore";
}
ZrSemaphore::~ZrSemaphore() { delete m_h; }
bool ZrSemaphore::wait(unsigned long milliseconds) { return m_h->wait(milliseconds); }
void ZrSemaphore::wait() { m_h->wait(); }
void ZrSemaphore::release(int n) { m_h->release(n); }

class ZrEventH {
 public:
  explicit ZrEventH(bool manual) : m_manual(manual) {}
  bool wait(unsigned long ms) {
    std::unique_lock<std::mutex> l(m_mu);
    if (!ZrTime::WaitUntil(m_cv, l, ZrTime::Deadline(ms), [this] { return m_set; })) return false;
    // Sets do not add up: two sets before a wait let one waiter through.
    if (!m_manual) m_set = false;
    return true;
  }
  void set() {
    std::lock_guard<std::mutex> l(m_mu);
    m_set = true;
    if (m_manual) m_cv.notify_all();
    else m_cv.notify_one();
  }
  void reset() {
    std::lock_guard<std::mutex> l(m_mu);
    m_set = false;
  }

 private:
  std::mutex m_mu;
  std::condition_variable_any m_cv;
  bool m_manual;
  bool m_set = false;
};

ZrEvent::ZrEvent(bool manualReset) : m_h(new (std::nothrow) ZrEventH(manualReset)) {
  if (m_h == nullptr) throw "Not enough memory to initialize ZrEvent";
}
ZrEvent::~ZrEvent() { delete m_h; }
bool ZrEvent::wait(unsigned long milliseconds) { return m_h->wait(milliseconds); }
void ZrEvent::set() { m_h->set(); }
void ZrEvent::reset() { m_h->reset(); }

class ZrMonitorH {
 public:
  std::recursive_mutex mu;
  std::condition_variable_any cv;
  unsigned long generation = 0;  // counts broadcasts, so a timed wait can tell wake-ups
};

ZrMonitor::ZrMonitor() : m_h(new (std::nothrow) ZrMonitorH()) {
  if (m_h == nullptr) throw "Not enough memory to initialize ZrMonitor";
}
ZrMonitor::~ZrMonitor() { delete m_h; }
void ZrMonitor::enter() { m_h->mu.lock(); }
void ZrMonitor::leave() { m_h->mu.unlock(); }
void ZrMonitor::broadcast() {
  // The lock is re-entrant, so a caller inside the monitor may broadcast too.
  std::lock_guard<std::recursive_mutex> l(m_h->mu);
  ++m_h->generation;
  m_h->cv.notify_all();
}
// The caller must have entered the monitor exactly once: waiting gives up one level of the
// recursive mutex, and a deeper hold would keep broadcast() out.
void ZrMonitor::wait() {
  unsigned long g = m_h->generation;
  // Adopts the hold the caller already has; release() below drops the guard without unlocking, so
  // the caller's leave() still matches its enter().
  std::unique_lock<std::recursive_mutex> l(m_h->mu, std::adopt_lock);
  m_h->cv.wait(l, [&] { return m_h->generation != g; });
  l.release();
}
bool ZrMonitor::wait(unsigned long milliseconds) {
  unsigned long g = m_h->generation;
  std::unique_lock<std::recursive_mutex> l(m_h->mu, std::adopt_lock);
  // The generation is tested again before the time is, so a broadcast that arrives just as the
  // time ends still returns true.
  bool woken = ZrTime::WaitUntil(m_h->cv, l, ZrTime::Deadline(milliseconds), [&] { return m_h->generation != g; });
  l.release();
  return woken;
}

ZrSafeFlags::operator int() {
  ZrMonitorLock l(this);
  return m_nValue;
}

void ZrSafeFlags::add(int n) {
  ZrMonitorLock l(this);
  m_nValue += n;
  broadcast();
}

// The members are cleared first because reset() begins with a detach, which reads them.
ZrSafeFlagsInc::ZrSafeFlagsInc(ZrSafeFlags* flags, int n) : m_pFlags(nullptr), m_nAmount(0) { reset(flags, n); }
ZrSafeFlagsInc::~ZrSafeFlagsInc() { detach(); }

// The counter must outlive the guard, which touches it here. Clearing the pointer makes a second
// detach do nothing.
void ZrSafeFlagsInc::detach() {
  if (m_pFlags == nullptr) return;
  m_pFlags->add(-m_nAmount);
  m_pFlags = nullptr;
  m_nAmount = 0;
}

// Reattaching to the same counter is two separate changes that waiters may see: at 5 with 2 held,
// a reset to 3 goes through 3 to 6.
void ZrSafeFlagsInc::reset(ZrSafeFlags* flags, int n) {
  detach();
  if (flags == nullptr) return;
  m_pFlags = flags;
  m_nAmount = n;
  flags->add(n);
}
