#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"

int ZRMMIdxRIZIStoreInfo::createBadChunkInfoList(const std::vector<MMBadChunkInfo>& list, int jobId) {
  if (m_pConn == nullptr || !m_pConn->isConnectionGood()) return -1;
  return BadChunkSimulator::Instance().OnSend(list, jobId);
}

BadChunkSimulator& BadChunkSimulator::Instance() {
  static BadChunkSimulator* s = new BadChunkSimulator();
  return *s;
}

void BadChunkSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_sendCalls = m_failSend = 0;
  m_lists = m_records = 0;
  m_ring.clear();
}

void BadChunkSimulator::FailSendAt(int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failSend = n;
}

int BadChunkSimulator::SendCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_sendCalls;
}

uint64_t BadChunkSimulator::ListsStored() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_lists;
}

uint64_t BadChunkSimulator::RecordsStored() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_records;
}

std::vector<BadChunkSimulator::Sent> BadChunkSimulator::Records() const {
  std::lock_guard<std::mutex> l(m_mu);
  return std::vector<Sent>(m_ring.begin(), m_ring.end());
}

int BadChunkSimulator::OnSend(const std::vector<MMBadChunkInfo>& list, int jobId) {
  std::lock_guard<std::mutex> l(m_mu);
  if (++m_sendCalls == m_failSend) return -1;
  ++m_lists;
  for (const MMBadChunkInfo& info : list) {
    ++m_records;
    m_ring.push_back(Sent{jobId, info});
    if (m_ring.size() > kRingSize) m_ring.pop_front();
  }
  return 0;
}
