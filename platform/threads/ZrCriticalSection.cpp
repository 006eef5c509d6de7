/*
 * Pairs a recursive mutex with an atomic depth count, because the mutex itself cannot be asked
 * whether it is held; the public class only forwards to this pair.
 */
#include "platform/threads/ZrCriticalSection.h"

#include <atomic>
#include <mutex>
#include <new>

class ZrCriticalSectionH {
 public:
  bool enter(bool wait) {
    bool taken = true;
    if (wait) m_mu.lock();
    else taken = m_mu.try_lock();
    if (taken) ++m_depth;
    return taken;
  }
  void leave() {
    // Lowered before the unlock, so that locked() does not still count this hold once the mutex is
    // free.
    --m_depth;
    m_mu.unlock();
  }
  bool locked() const { return m_depth.load() > 0; }

 private:
  std::recursive_mutex m_mu;
  std::atomic<int> m_depth{0};
};

ZrCriticalSection::ZrCriticalSection() : m_h(new (std::nothrow) ZrCriticalSectionH()) {
  if (m_h == nullptr) throw "Not enough memory to initialize ZrCriticalSection";
}

ZrCriticalSection::~ZrCriticalSection() {
  delete m_h;
  m_h = nullptr;
}

bool ZrCriticalSection::enter(bool wait) { return m_h->enter(wait); }
void ZrCriticalSection::leave() { m_h->leave(); }
bool ZrCriticalSection::locked() { return m_h->locked(); }
