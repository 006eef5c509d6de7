/*
 * Passes a volume list to a process-wide simulator that numbers the call, decides its outcome from
 * the scripted failures and logs a copy of the request. A failure travels back through two
 * out-parameters into the list's error. One mutex guards the script, log and counter.
 */
#include "platform/snap/ZRSnapClientAPI.h"

void SMVolSnapInfo::reset(int) {
  m_volumes.clear();
  m_nErrorCode = 0;
  m_strError.clear();
}

void SMVolSnapInfo::addVolume(const SMVolumeInfo& volume, bool) { m_volumes.push_back(volume); }

bool ZRSnapClientAPI::runOfflineReplication(SMVolSnapInfo& list) {
  int code = 0;
  std::string text;
  // Success leaves the list's error untouched, so a reused list keeps an old one until reset().
  if (SnapSimulator::Instance().Replicate(list, &code, &text)) return true;
  list.setError(code, text);
  return false;
}

SnapSimulator& SnapSimulator::Instance() {
  // Never deleted, so it stays usable during process exit.
  static SnapSimulator* instance = new SnapSimulator();
  return *instance;
}

void SnapSimulator::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failAt.clear();
  m_log.clear();
  m_count = 0;
}

void SnapSimulator::FailAt(int n, int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failAt.push_back({n, Failure{code, text}});
}

std::vector<SnapReplication> SnapSimulator::Replications() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_log;
}

size_t SnapSimulator::Count() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_count;
}

bool SnapSimulator::Replicate(const SMVolSnapInfo& list, int* code, std::string* text) {
  std::lock_guard<std::mutex> lock(m_mu);
  const int n = static_cast<int>(++m_count);
  SnapReplication r;
  r.jobId = list.jobId();
  r.snapJobId = list.snapJobId();
  r.copyParam = list.copyParam();
  r.copyParamType = list.copyParamType();
  r.flags = list.retrieveValidFlags();
  r.volumes = list.volumes();
  r.ok = true;
  // No break: if two entries name the same call, the later one's code and text win.
  for (const auto& f : m_failAt) {
    if (f.first != n) continue;
    r.ok = false;
    *code = f.second.code;
    *text = f.second.text;
  }
  // Only the log is capped: after 4097 calls it holds calls 2 to 4097, while m_count is 4097.
  if (m_log.size() >= kMaxLog) m_log.erase(m_log.begin());
  m_log.push_back(r);
  return r.ok;
}
