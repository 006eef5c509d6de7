// A re-entrant process-local lock: the thread that holds it may enter it again;
// other threads get it once the holder has left as often as it entered.
#pragma once

class ZrCriticalSectionH;  // the platform implementation object

class ZrCriticalSection {
 public:
  // Throws the text "Not enough memory to initialize ZrCriticalSection" (const char*)
  // when the implementation object cannot be made.
  ZrCriticalSection();
  ~ZrCriticalSection();
  ZrCriticalSection(const ZrCriticalSection&) = delete;
  ZrCriticalSection& operator=(const ZrCriticalSection&) = delete;

  // wait true: block until taken (returns true). wait false: take it only if free.
  bool enter(bool wait = true);
  void leave();
  // Whether some thread holds the lock.
  bool locked();

 private:
  ZrCriticalSectionH* m_h;
};

// Scope guard; a null lock is allowed and then the guard does nothing.
class ZrCriticalSectionLock {
 public:
  explicit ZrCriticalSectionLock(ZrCriticalSection* cs) : m_cs(cs) {
    if (m_cs != nullptr) m_cs->enter(true);
  }
  ~ZrCriticalSectionLock() {
    if (m_cs != nullptr) m_cs->leave();
  }
  ZrCriticalSectionLock(const ZrCriticalSectionLock&) = delete;
  ZrCriticalSectionLock& operator=(const ZrCriticalSectionLock&) = delete;

 private:
  ZrCriticalSection* m_cs;
};
