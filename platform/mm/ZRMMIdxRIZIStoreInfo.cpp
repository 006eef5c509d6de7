/*
 * Client calls check the connection, then pass the request to one of two process-wide simulators,
 * which answer from tables and counters filled by their set-up methods. Each simulator guards its
 * state with its own mutex. Volume lists are read page by page, the caller passing back the
 * highest volume id it has seen. Arrays in a response are allocated by StoreInfoSimulator and
 * released by the client's free methods.
 */
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"

int ZRMMIdxRIZIStoreInfo::createBadChunkInfoList(const std::vector<MMBadChunkInfo>& list, int jobId) {
  // A call refused here never reaches the simulator, so it is not counted and cannot use up a
  // scripted failure.
  if (m_pConn == nullptr || !m_pConn->isConnectionGood()) return -1;
  return BadChunkSimulator::Instance().OnSend(list, jobId);
}

BadChunkSimulator& BadChunkSimulator::Instance() {
  // Created on first use and never deleted, so code still running at process exit can use it.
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
  // The count runs from Reset, not from here: after three sends, a value of 2 no longer matches.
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
  // The count rises before the comparison, so 0 matches no send. A failed send shows in SendCalls
  // but stores no list or records.
  if (++m_sendCalls == m_failSend) return -1;
  ++m_lists;
  for (const MMBadChunkInfo& info : list) {
    ++m_records;
    m_ring.push_back(Sent{jobId, info});
    // Drops the oldest record only from the ring; m_records keeps the full total.
    if (m_ring.size() > kRingSize) m_ring.pop_front();
  }
  return 0;
}

int ZRMMIdxRIZIStoreInfo::getVolListForStore(const MMGetStoreVolsReq& req, MMGetStoreVolsResp& resp) {
  if (m_pConn == nullptr || !m_pConn->isConnectionGood()) return -1;
  return StoreInfoSimulator::Instance().OnGetVolList(req, resp);
}

void ZRMMIdxRIZIStoreInfo::freeGetVolListForStoreResponse(MMGetStoreVolsResp& resp) {
  // The volume arrays go first, because their pointers live in the mount-path array deleted next.
  // Clearing the fields afterwards makes a second call harmless.
  for (uint32_t i = 0; resp.pMountPaths != nullptr && i < resp.uNumMountPaths; ++i)
    delete[] resp.pMountPaths[i].pVolumes;
  delete[] resp.pMountPaths;
  resp.pMountPaths = nullptr;
  resp.uNumMountPaths = 0;
}

int ZRMMIdxRIZIStoreInfo::getChunkStatus(const MMValidateChunkListReq& req, MMValidateChunkListResp& resp) {
  if (m_pConn == nullptr || !m_pConn->isConnectionGood()) return -1;
  return StoreInfoSimulator::Instance().OnGetChunkStatus(req, resp);
}

void ZRMMIdxRIZIStoreInfo::freeGetChunkStatusResponse(MMValidateChunkListResp& resp) {
  delete[] resp.chunkList.chunkList_val;
  resp.chunkList.chunkList_val = nullptr;
  resp.chunkList.chunkList_len = 0;
}

StoreInfoSimulator& StoreInfoSimulator::Instance() {
  static StoreInfoSimulator* s = new StoreInfoSimulator();
  return *s;
}

void StoreInfoSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_vols.clear();
  m_known.clear();
  m_pageSize = 0;
  m_ignoreLast = false;
  for (int i = 0; i < kNumOps; ++i) m_calls[i] = m_failAt[i] = 0;
  m_batches.clear();
}

void StoreInfoSimulator::AddStoreVolume(uint32_t storeId, int32_t mountPathId, int32_t volumeId) {
  std::lock_guard<std::mutex> l(m_mu);
  // Keyed by volume id, so adding a volume again under another mount path moves it.
  m_vols[storeId][volumeId] = mountPathId;
}

void StoreInfoSimulator::SetChunkKnown(uint64_t chunkId) {
  std::lock_guard<std::mutex> l(m_mu);
  m_known.insert(chunkId);
}

bool StoreInfoSimulator::ChunkKnown(uint64_t chunkId) const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_known.count(chunkId) != 0;
}

void StoreInfoSimulator::SetPageSize(uint32_t volumes) {
  std::lock_guard<std::mutex> l(m_mu);
  m_pageSize = volumes;
}

void StoreInfoSimulator::SetIgnoreLastVolumeId(bool on) {
  std::lock_guard<std::mutex> l(m_mu);
  m_ignoreLast = on;
}

void StoreInfoSimulator::FailAt(Op op, int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[op] = n;
}

int StoreInfoSimulator::Calls(Op op) const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_calls[op];
}

std::vector<uint32_t> StoreInfoSimulator::StatusBatchSizes() const {
  std::lock_guard<std::mutex> l(m_mu);
  return std::vector<uint32_t>(m_batches.begin(), m_batches.end());
}

// Counts the call even when it succeeds. The caller holds m_mu, which must not be locked again
// here.
bool StoreInfoSimulator::Fails(Op op) { return ++m_calls[op] == m_failAt[op]; }

int StoreInfoSimulator::OnGetVolList(const MMGetStoreVolsReq& req, MMGetStoreVolsResp& resp) {
  std::lock_guard<std::mutex> l(m_mu);
  if (Fails(kGetVolList)) return -1;
  // Arrays from an earlier page are not released here, so the caller frees them before reusing
  // resp. An injected failure returns earlier and leaves resp untouched.
  resp = MMGetStoreVolsResp();
  const std::map<int32_t, int32_t>& vols = m_vols[req.uStoreId];
  // The highest id and the volume count describe the whole store, not this page.
  if (!vols.empty()) resp.uMaxVolumeId = static_cast<uint32_t>(vols.rbegin()->first);
  resp.uNumVolumes = static_cast<uint32_t>(vols.size());
  // One page: volumes above the last one, grouped by mount path in id order.
  std::map<int32_t, std::vector<int32_t>> page;
  uint32_t n = 0;
  for (const auto& v : vols) {
    // With volumes 3, 5 and 9 and a page size of 2, last id 0 gives 3 and 5, last id 5 gives 9,
    // and last id 9 gives an empty page.
    if (!m_ignoreLast && static_cast<uint32_t>(v.first) <= req.uLastVolumeId) continue;
    if (m_pageSize != 0 && n == m_pageSize) break;
    // Grouping can break id order across the response: if 5 is on mount path 1 and 3 on mount path
    // 2, 5 comes first. The next request needs the highest id, not the final one.
    page[v.second].push_back(v.first);
    ++n;
  }
  if (page.empty()) return 0;
  resp.uNumMountPaths = static_cast<uint32_t>(page.size());
  resp.pMountPaths = new MMStoreMountPathVols[page.size()];
  uint32_t i = 0;
  for (const auto& mp : page) {
    MMStoreMountPathVols& e = resp.pMountPaths[i++];
    e.nMountPathId = mp.first;
    e.uNumVolumes = static_cast<uint32_t>(mp.second.size());
    e.pVolumes = new MMStoreVolume[mp.second.size()];
    for (size_t k = 0; k < mp.second.size(); ++k) e.pVolumes[k].nVolumeId = mp.second[k];
  }
  return 0;
}

int StoreInfoSimulator::OnGetChunkStatus(const MMValidateChunkListReq& req, MMValidateChunkListResp& resp) {
  std::lock_guard<std::mutex> l(m_mu);
  // Logged before the failure check, so the batch sizes include calls that fail.
  m_batches.push_back(req.chunkList.chunkList_len);
  if (m_batches.size() > kRingSize) m_batches.pop_front();
  if (Fails(kGetChunkStatus)) return -1;
  resp = MMValidateChunkListResp();
  const uint32_t n = req.chunkList.chunkList_len;
  resp.chunkList.chunkList_len = n;
  // An empty request succeeds with a null array.
  resp.chunkList.chunkList_val = n != 0 ? new MMChunkInfo[n] : nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t id = req.chunkList.chunkList_val[i].ullChunkId;
    resp.chunkList.chunkList_val[i].ullChunkId = id;
    resp.chunkList.chunkList_val[i].nStatus = m_known.count(id) ? 1 : 0;
  }
  return 0;
}
