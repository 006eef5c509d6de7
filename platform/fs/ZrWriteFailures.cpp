/*
 * Collects failed writes in one mutex-guarded, process-wide list, merging repeats of a kept
 * failure into its entry.
 */
#include "platform/fs/ZrWriteFailures.h"

ZrWriteFailures& ZrWriteFailures::Instance() {
  static ZrWriteFailures instance;
  return instance;
}

void ZrWriteFailures::Record(const std::string& path, const std::string& what, int error) {
  if (error == 0) return;
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_count;
  for (ZrWriteFailure& f : m_failures)
    if (f.path == path && f.what == what && f.error == error) {
      ++f.writes;
      return;
    }
  ++m_distinct;
  // Once the list is full, a new failure is only counted. Its repeats find no entry to match, so
  // three of them add 3 to both m_count and m_distinct.
  if (m_failures.size() < kKept) m_failures.push_back(ZrWriteFailure{path, what, error, 1});
}

std::vector<ZrWriteFailure> ZrWriteFailures::Failures() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_failures;
}

size_t ZrWriteFailures::Count() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_count;
}

size_t ZrWriteFailures::Distinct() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_distinct;
}

void ZrWriteFailures::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failures.clear();
  m_count = 0;
  m_distinct = 0;
}
