#include "platform/fs/ZrDeferredClose.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

namespace {

// Never freed: threads still running at exit (a job that did not end in
// time) may hand over a descriptor after static destructors ran; they find
// the closer stopped and close it themselves.
class Closer {
 public:
  Closer() { pthread_atfork(&Closer::BeforeFork, &Closer::AfterForkInParent, &Closer::AfterForkInChild); }

  static Closer& The() {
    static Closer* closer = Make();
    return *closer;
  }
  // The closer if one was made.
  static Closer* Made() { return s_made.load(std::memory_order_acquire); }

  void Add(int fd) {
    {
      std::lock_guard<std::mutex> g(m_mu);
      if (!m_stop) {
        m_queue.push_back(fd);
        ++m_added;
        StartLocked();
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);  // stopped: close here rather than lose it
      return;
    }
    m_cv.notify_all();
  }

  void Drain() {
    std::unique_lock<std::mutex> g(m_mu);
    const unsigned long long target = m_added;
    StartLocked();
    m_cv.wait(g, [&] { return m_closed >= target || !m_running; });
  }

  // At exit or when the library is unloaded: the thread closes what is
  // queued and ends, and is joined, so that no thread runs code that goes.
  void Stop() {
    pthread_t thread;
    {
      std::lock_guard<std::mutex> g(m_mu);
      m_stop = true;
      if (!m_running) return;
      thread = m_thread;
    }
    m_cv.notify_all();
    pthread_join(thread, nullptr);
    std::lock_guard<std::mutex> g(m_mu);
    m_running = false;
    m_cv.notify_all();
  }

 private:
  static Closer* Make() {
    Closer* c = new Closer();
    s_made.store(c, std::memory_order_release);
    return c;
  }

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
    if (m_running || m_stop || m_queue.empty()) return;
    if (pthread_create(&m_thread, nullptr, &Closer::Run, this) != 0) {
      // No thread to be had: close here rather than keep the descriptors.
      while (!m_queue.empty()) {
        ::close(m_queue.front());
        m_queue.pop_front();
        ++m_closed;
      }
      return;
    }
    m_running = true;
  }

  static void* Run(void* self) {
    static_cast<Closer*>(self)->Loop();
    return nullptr;
  }

  void Loop() {
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
      m_cv.wait(g, [&] { return m_stop || !m_queue.empty(); });
      if (m_queue.empty()) return;  // stopping with nothing left
      int fd = m_queue.front();
      m_queue.pop_front();
      g.unlock();
      ::close(fd);
      g.lock();
      ++m_closed;
      m_cv.notify_all();
    }
  }

  static std::atomic<Closer*> s_made;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<int> m_queue;
  unsigned long long m_added = 0, m_closed = 0;
  bool m_stop = false;
  bool m_running = false;  // a thread of this process runs Loop
  pthread_t m_thread{};
};

std::atomic<Closer*> Closer::s_made{nullptr};

// Stops the closer's thread when static objects go (exit, or the library's
// unloading).
struct StopAtUnload {
  ~StopAtUnload() {
    if (Closer* c = Closer::Made()) c->Stop();
  }
} g_stopAtUnload;

}  // namespace

void ZrDeferredClose::Close(int fd) {
  if (fd < 0) return;
  Closer::The().Add(fd);
}

void ZrDeferredClose::Drain() { Closer::The().Drain(); }
