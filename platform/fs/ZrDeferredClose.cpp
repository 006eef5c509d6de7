#include "platform/fs/ZrDeferredClose.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

class Closer {
 public:
  ~Closer() {
    {
      std::lock_guard<std::mutex> g(m_mu);
      m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  void Add(int fd) {
    {
      std::lock_guard<std::mutex> g(m_mu);
      if (!m_stop) {
        m_queue.push_back(fd);
        ++m_added;
        if (!m_thread.joinable()) m_thread = std::thread([this] { Loop(); });
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);  // exiting: close here rather than lose it
      return;
    }
    m_cv.notify_all();
  }

  void Drain() {
    std::unique_lock<std::mutex> g(m_mu);
    const unsigned long long target = m_added;
    m_cv.wait(g, [&] { return m_closed >= target || !m_thread.joinable(); });
  }

 private:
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

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<int> m_queue;
  unsigned long long m_added = 0, m_closed = 0;
  bool m_stop = false;
  std::thread m_thread;
};

Closer& Instance() {
  static Closer closer;
  return closer;
}

}  // namespace

void ZrDeferredClose::Close(int fd) {
  if (fd < 0) return;
  Instance().Add(fd);
}

void ZrDeferredClose::Drain() { Instance().Drain(); }
