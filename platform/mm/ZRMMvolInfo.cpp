/*
 * Passes connection attempts and volume-size lists to one process-wide simulator, which counts
 * them and decides which ones fail. Init must succeed on a connection first, because setVolumeSize
 * refuses a missing or unconnected one before the simulator sees or counts the send. Counters,
 * failure points and the log of sent lists share one mutex.
 */
#include "platform/mm/ZRMMvolInfo.h"

int MLMMessageInstance::Init(int /*serviceKind*/) {
  int rc = VolSizeSimulator::Instance().OnInit();
  m_bConnected = rc == 0;
  return rc;
}

int ZRMMvolInfo::setVolumeSize(const std::list<MMVolumeSize>& volumes) {
  if (m_pConn == nullptr || !m_pConn->isConnectionGood()) return -1;
  return VolSizeSimulator::Instance().OnSend(volumes);
}

VolSizeSimulator& VolSizeSimulator::Instance() {
  static VolSizeSimulator* s = new VolSizeSimulator();
  return *s;
}

void VolSizeSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_initCalls = m_sendCalls = m_failInit = m_failSend = 0;
  m_sent.clear();
}

void VolSizeSimulator::FailInitAt(int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failInit = n;
}

void VolSizeSimulator::FailSendAt(int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failSend = n;
}

std::vector<std::vector<MMVolumeSize>> VolSizeSimulator::Sent() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_sent;
}

int VolSizeSimulator::InitCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_initCalls;
}

int VolSizeSimulator::SendCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_sendCalls;
}

int VolSizeSimulator::OnInit() {
  std::lock_guard<std::mutex> l(m_mu);
  // Numbers calls from 1, so a failure point of 0 matches none. After FailInitAt(2) the first call
  // returns 0, the second -1 and the third 0 again.
  return ++m_initCalls == m_failInit ? -1 : 0;
}

int VolSizeSimulator::OnSend(const std::list<MMVolumeSize>& volumes) {
  std::lock_guard<std::mutex> l(m_mu);
  // A failing send is counted, but its list stays out of the log.
  if (++m_sendCalls == m_failSend) return -1;
  m_sent.emplace_back(volumes.begin(), volumes.end());
  return 0;
}
