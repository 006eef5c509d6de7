#include "platform/fs/ZrDeferredClose.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace {

// Never destroyed: threads still running at exit (a job that did not end in
// time) may hand over a descriptor after static destructors ran, and the
// exit closes whatever is still queued anyway.
class Closer {
 public:
  Closer() { pthread_atfork(&Closer::BeforeFork, &Closer::AfterForkInParent, &Closer::AfterForkInChild); }

  void Add(int fd) {
    {
      std::lock_guard<std::mutex> g(m_mu);
      m_queue.push_back(fd);
      ++m_added;
      StartLocked();
    }
    m_cv.notify_all();
  }

  static Closer& The();

  void Drain() {
    std::unique_lock<std::mutex> g(m_mu);
    const unsigned long long target = m_added;
    StartLocked();
    m_cv.wait(g, [&] { return m_closed >= target || !m_running; });
  }

 private:
  // A child made by fork() gets the closer's state but not its thread. The
  // lock is held across the fork, so the queue is whole in the child; the
  // child takes a fresh lock and condition, since the copied ones may count
  // holders and waiters it does not have. It closes its copies of the
  // descriptors still queued on a thread of its own, started when it next
  // needs one.
  static void BeforeFork() { The().m_mu.lock(); }
  static void AfterForkInParent() { The().m_mu.unlock(); }
  static void AfterForkInChild() {
    Closer& c = The();
    new (&c.m_mu) std::mutex();
    new (&c.m_cv) std::condition_variable();
    c.m_running = false;
  }

  // Starts the thread if there is something to close and none runs.
  void StartLocked() {
    if (m_running || m_queue.empty()) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &Closer::Run, this) != 0) {
      // No thread to be had: close here rather than keep the descriptors.
      while (!m_queue.empty()) {
        ::close(m_queue.front());
        m_queue.pop_front();
        ++m_closed;
      }
      return;
    }
    pthread_detach(thread);
    m_running = true;
  }

  static void* Run(void* self) {
    static_cast<Closer*>(self)->Loop();
    return nullptr;
  }

  void Loop() {
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
      m_cv.wait(g, [&] { return !m_queue.empty(); });
      int fd = m_queue.front();
      m_queue.pop_front();
      g.unlock();
      ::close(fd);
      g.lock();
      ++m_closed;
      m_cv.notify_all();
    }
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<int> m_queue;
  unsigned long long m_added = 0, m_closed = 0;
  bool m_running = false;
};

Closer& Closer::The() {
  static Closer* closer = new Closer();
  return *closer;
}

}  // namespace

void ZrDeferredClose::Close(int fd) {
  if (fd < 0) return;
  Closer::The().Add(fd);
}

void ZrDeferredClose::Drain() { Closer::The().Drain(); }
