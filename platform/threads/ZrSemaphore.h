// Thread primitives of the platform besides the lock: a counting semaphore, an
// event, a monitor and a counter under a monitor. Every timed wait is in
// platform milliseconds (see platform/time/ZrTime.h); 0 tests without waiting.
// A timed wait sleeps until its signal or its end; a change of the clock's
// setting wakes it to measure again (platform/time/ZrClockWait.h).
// Each constructor throws the text "Not enough memory to initialize <class>"
// (a const char*) when its implementation object cannot be made.
#pragma once

class ZrSemaphoreH;
class ZrEventH;
class ZrMonitorH;

class ZrSemaphore {
 public:
  explicit ZrSemaphore(int initialCount = 0);
  ~ZrSemaphore();
  ZrSemaphore(const ZrSemaphore&) = delete;
  ZrSemaphore& operator=(const ZrSemaphore&) = delete;

  // True when a count was taken within the time, false when it ran out.
  bool wait(unsigned long milliseconds);
  // Waits for a count without a time limit.
  void wait();
  void release(int n = 1);

 private:
  ZrSemaphoreH* m_h;
};

class ZrEvent {
 public:
  // manualReset true: stays set until reset(), every waiter passes while set.
  // false: a set releases one waiter and resets itself.
  explicit ZrEvent(bool manualReset);
  ~ZrEvent();
  ZrEvent(const ZrEvent&) = delete;
  ZrEvent& operator=(const ZrEvent&) = delete;

  bool wait(unsigned long milliseconds);
  void set();
  void reset();

 private:
  ZrEventH* m_h;
};

// A lock with a condition. wait() gives the monitor up while it waits for a
// broadcast and holds it again when it returns.
class ZrMonitor {
 public:
  ZrMonitor();
  virtual ~ZrMonitor();
  ZrMonitor(const ZrMonitor&) = delete;
  ZrMonitor& operator=(const ZrMonitor&) = delete;

  void enter();
  void leave();
  void broadcast();
  void wait();
  // Timed form: true when woken by a broadcast, false when the time ran out.
  bool wait(unsigned long milliseconds);

 private:
  ZrMonitorH* m_h;
};

class ZrMonitorLock {
 public:
  explicit ZrMonitorLock(ZrMonitor* m) : m_m(m) {
    if (m_m != nullptr) m_m->enter();
  }
  ~ZrMonitorLock() {
    if (m_m != nullptr) m_m->leave();
  }
  ZrMonitorLock(const ZrMonitorLock&) = delete;
  ZrMonitorLock& operator=(const ZrMonitorLock&) = delete;

 private:
  ZrMonitor* m_m;
};

// A signed counter read and changed inside its monitor; every change broadcasts.
class ZrSafeFlags : public ZrMonitor {
 public:
  explicit ZrSafeFlags(int initial = 0) : m_nValue(initial) {}
  operator int();
  // Adds n inside the monitor and broadcasts.
  void add(int n);

 private:
  friend class ZrSafeFlagsInc;
  int m_nValue;
};

// Scope guard: adds an amount to a ZrSafeFlags on attach, subtracts it on detach.
class ZrSafeFlagsInc {
 public:
  ZrSafeFlagsInc(ZrSafeFlags* flags, int n);
  ~ZrSafeFlagsInc();
  ZrSafeFlagsInc(const ZrSafeFlagsInc&) = delete;
  ZrSafeFlagsInc& operator=(const ZrSafeFlagsInc&) = delete;
  // Detaches from the current counter, then attaches to `flags` adding n.
  void reset(ZrSafeFlags* flags, int n);

 private:
  void detach();
  ZrSafeFlags* m_pFlags;
  int m_nAmount;
};
