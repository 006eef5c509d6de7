/*
 * A hold moves from a table of pending ones, keyed by operation and call number, into a log once a
 * call takes it. One mutex guards both, while an atomic flag mirrors whether the table has
 * entries.
 */
#include "platform/sys/ZrCallHolds.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

void ZrCallHolds::HoldAt(const std::string& op, int n, const std::string& path, bool told) {
  std::lock_guard<std::mutex> l(m_mu);
  if (path.empty()) {
    const auto it = m_set.find(op);
    if (it != m_set.end()) {
      // An operation's entry goes with its last hold, because m_any is derived from m_set being
      // empty.
      it->second.erase(n);
      if (it->second.empty()) m_set.erase(it);
    }
  } else {
    m_set[op][n] = Set{path, told};
  }
  m_any = !m_set.empty();
}

void ZrCallHolds::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_set.clear();
  m_taken.clear();
  m_any = false;
}

void ZrCallHolds::Take(const std::string& op, int n) {
  if (!m_any) return;
  std::unique_lock<std::mutex> l(m_mu);
  const auto it = m_set.find(op);
  if (it == m_set.end()) return;
  const auto hold = it->second.find(n);
  if (hold == it->second.end()) return;
  // Copied, since the erase below destroys the entry while its path is still needed for the wait.
  const Set set = hold->second;
  it->second.erase(hold);
  if (it->second.empty()) m_set.erase(it);
  m_any = !m_set.empty();
  // An index rather than a reference: other calls may append during the wait, and the vector may
  // then move its elements.
  const size_t taken = m_taken.size();
  m_taken.push_back(ZrCallHold{op, n, set.path, false});
  l.unlock();
  if (set.told) {
    std::fprintf(stderr, "zr-platform: %s is held until %s exists\n", op.c_str(), set.path.c_str());
    std::fflush(stderr);
  }
  while (::access(set.path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  l.lock();
  // A Reset meanwhile forgot the log this hold was in.
  if (taken < m_taken.size() && m_taken[taken].op == op && m_taken[taken].call == n) m_taken[taken].released = true;
}

std::vector<ZrCallHold> ZrCallHolds::Taken() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_taken;
}
