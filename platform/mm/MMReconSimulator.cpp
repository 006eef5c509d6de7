/*
 * Plays the media manager for a reconstruction job from scripted data held in one process-wide
 * object. Set-up methods store sub-stores, host attributes and volume lists, and the two client
 * classes at the end forward to the shared instance. GetNextVolumes pops the next list of a (job,
 * reader) pair and remembers what it handed out. ReportVolumes copies the report, and with
 * re-offer on it queues the unreported chunks of a discarding reader again. Public methods other
 * than Instance take m_mu, which guards all state, so scripts must be in place before the calls
 * they should affect.
 */
#include "platform/mm/MMReconSimulator.h"

#include <algorithm>
#include <new>

// The object is allocated once and never deleted, so it stays usable while other static objects
// are being destroyed.
MMReconSimulator& MMReconSimulator::Instance() {
  static MMReconSimulator* s = new MMReconSimulator();
  return *s;
}

void MMReconSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_subStores.clear();
  m_subStoreResult = 0;
  m_subStoreCalls = 0;
  m_hostAttributes = 0;
  m_lists.clear();
  m_volumeCalls.clear();
  m_reports.clear();
  m_reportCount = 0;
  m_counts.clear();
  m_failAt.clear();
  m_bReoffer = false;
  m_handedOut.clear();
  m_reported.clear();
}

void MMReconSimulator::SetReofferAfterDiscard(bool on) {
  std::lock_guard<std::mutex> l(m_mu);
  m_bReoffer = on;
}

void MMReconSimulator::SetCorruptedSubStores(const std::vector<MMIdxRIZISubStoreInfo>& list, int result) {
  std::lock_guard<std::mutex> l(m_mu);
  m_subStores = list;
  m_subStoreResult = result;
}

void MMReconSimulator::SetHostAttributes(uint32_t attributes) {
  std::lock_guard<std::mutex> l(m_mu);
  m_hostAttributes = attributes;
}

void MMReconSimulator::QueueVolumeList(int64_t jobId, uint64_t readerId, const MMReconVolumeList& list) {
  std::lock_guard<std::mutex> l(m_mu);
  m_lists[{jobId, readerId}].push_back(list);
}

// Numbers count from 1 and include calls made before this one: after two calls of an operation, 3
// hits the next call and 2 can no longer match. Repeated calls add further failing numbers.
void MMReconSimulator::FailAt(const std::string& op, int nth) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[op].push_back(nth);
}

std::vector<MMReconVolumeCall> MMReconSimulator::VolumeCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_volumeCalls;
}

std::vector<MMReconReportCall> MMReconSimulator::Reports() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_reports;
}

size_t MMReconSimulator::ReportCount() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_reportCount;
}

int MMReconSimulator::SubStoreCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_subStoreCalls;
}

// Counts the call as well as judging it, so an operation must ask exactly once per call. The
// caller holds m_mu.
bool MMReconSimulator::FailsLocked(const std::string& op) {
  const int n = ++m_counts[op];
  auto it = m_failAt.find(op);
  return it != m_failAt.end() && std::find(it->second.begin(), it->second.end(), n) != it->second.end();
}

// A drained queue still counts as served, because GetNextVolumes pops lists but leaves the map
// entry in place.
bool MMReconSimulator::Serves(int64_t jobId, uint64_t readerId) const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_lists.count({jobId, readerId}) != 0;
}

int MMReconSimulator::GetNextVolumes(int64_t handlerJobId, const AM_ChunkHandler_GetVolsToProcessReq& request,
                                     AM_ChunkHandler_GetVolsToProcessResp& reply) {
  std::lock_guard<std::mutex> l(m_mu);
  MMReconVolumeCall call;
  call.jobId = static_cast<int64_t>(request.m_ullJobId);
  call.readerId = request.m_ullReaderId;
  auto it = m_lists.find({call.jobId, call.readerId});
  // FailsLocked stands first so that the call is counted even when the reader is unscripted or the
  // job ids differ. A failed call is logged but takes no list from the queue, so the next good
  // call still gets it.
  if (FailsLocked(kOpGetVolumes) || it == m_lists.end() || handlerJobId != call.jobId) {
    call.result = -1;
    m_volumeCalls.push_back(call);
    return -1;
  }
  // Stays empty when the queue is used up, which gives a successful answer with zero volumes.
  MMReconVolumeList list;
  if (!it->second.empty()) {
    list = it->second.front();
    it->second.pop_front();
  }
  SetVolsReplyReaderId(reply, list.replyReaderId >= 0 ? static_cast<uint64_t>(list.replyReaderId) : call.readerId);
  reply.m_uNumVolumes = static_cast<uint32_t>(list.volumes.size());
  // The reply's arrays are allocated here and not kept by the simulator, so releasing them falls
  // to the receiver.
  reply.m_pVolumes = list.volumes.empty() ? nullptr : new AM_ChunkHandler_VolMsg[list.volumes.size()];
  for (size_t v = 0; v < list.volumes.size(); ++v) {
    const MMReconVolume& in = list.volumes[v];
    AM_ChunkHandler_VolMsg& out = reply.m_pVolumes[v];
    out.m_ullVolumeId = in.volumeId;
    out.m_llMinChunkId = in.minChunkId;
    out.m_llMaxChunkId = in.maxChunkId;
    out.m_ullOstrCellId = in.ostrCellId;
    out.m_ullMountPathId = in.mountPathId;
    out.m_ullCacheMountPathId = in.cacheMountPathId;
    out.m_ullChunkHeaderSize = in.chunkHeaderSize;
    out.m_uNumChunks = static_cast<uint32_t>(in.chunks.size());
    out.m_pChunks = in.chunks.empty() ? nullptr : new AM_ChunkHandler_VolChunkMsg[in.chunks.size()];
    for (size_t c = 0; c < in.chunks.size(); ++c) {
      out.m_pChunks[c].chunkId = in.chunks[c].chunkId;
      out.m_pChunks[c].chunkOstrCellId = in.chunks[c].ostrCellId;
      out.m_pChunks[c].m_ullPhysicalSize = in.chunks[c].physSize;
      out.m_pChunks[c].m_ullProcessedSize = in.chunks[c].processedSize;
    }
  }
  call.volumes = reply.m_uNumVolumes;
  m_volumeCalls.push_back(call);
  // Successive lists add up here; ReportVolumes later subtracts the reported chunks from this
  // record to find what to offer again.
  std::vector<MMReconVolume>& handed = m_handedOut[{call.jobId, call.readerId}];
  handed.insert(handed.end(), list.volumes.begin(), list.volumes.end());
  return 0;
}

int MMReconSimulator::ReportVolumes(int64_t handlerJobId, const AM_ChunkHandler_VolReportStatusReq& request,
                                    AM_ChunkHandler_VolReportStatusResp& response) {
  std::lock_guard<std::mutex> l(m_mu);
  MMReconReportCall call;
  call.handlerJobId = handlerJobId;
  call.jobId = request.m_ullJobId;
  // The conditional applies to the whole || expression. The report is still copied, counted and
  // used for re-offers below when the result is -1.
  call.result = FailsLocked(kOpReport) || (request.m_uNumReaders != 0 && request.m_pReaders == nullptr) ? -1 : 0;
  for (uint32_t r = 0; request.m_pReaders != nullptr && r < request.m_uNumReaders; ++r) {
    const AM_ChunkHandler_VolReportPerReaderStatus& in = request.m_pReaders[r];
    MMReconReportedReader reader;
    reader.reader = in;
    // The copied struct still carries the caller's pointer, which would dangle in the log once the
    // caller frees its array.
    reader.reader.m_pVolumes = nullptr;
    for (uint32_t v = 0; in.m_pVolumes != nullptr && v < in.m_uNumVolumes; ++v) {
      MMReconReportedVolume volume;
      volume.volume = in.m_pVolumes[v];
      volume.volume.m_pChunks = nullptr;
      for (uint32_t c = 0; in.m_pVolumes[v].m_pChunks != nullptr && c < in.m_pVolumes[v].m_uNumChunks; ++c)
        volume.chunks.push_back(in.m_pVolumes[v].m_pChunks[c]);
      reader.volumes.push_back(volume);
    }
    call.readers.push_back(reader);
  }
  ++m_reportCount;
  std::set<uint64_t> discarding;  // readers that emptied their queue
  for (const MMReconReportedReader& r : call.readers)
    for (const MMReconReportedVolume& v : r.volumes)
      for (const AM_ChunkHandler_VolChunkMsg& c : v.chunks) {
        // Chunk ids are collected over all jobs and readers, and for the whole report before any
        // list is rebuilt, so a chunk reported later in the same call is not offered again.
        m_reported.insert(c.chunkId);
        // Error 6 with mmErrorCode 0 lets the reader go on; error 6 with 801, or error 5 with any
        // mmErrorCode, marks it as discarding.
        const bool readsOn = c.errorCode == 6 && c.mmErrorCode != 801 && c.mmErrorCode != 68006 && c.mmErrorCode != 1005;
        if (c.errorCode != 0 && !readsOn) discarding.insert(r.reader.m_ullReaderId);
      }
  for (uint64_t reader : discarding) {
    if (!m_bReoffer) break;
    // If chunks 1, 2 and 3 were handed out, 1 was reported good and 2 failed with error 5, the new
    // list holds only chunk 3, under a copy of its volume's other fields.
    const std::pair<int64_t, uint64_t> key{static_cast<int64_t>(call.jobId), reader};
    MMReconVolumeList again;
    for (const MMReconVolume& v : m_handedOut[key]) {
      MMReconVolume rest = v;
      rest.chunks.clear();
      for (const MMReconChunk& c : v.chunks)
        if (m_reported.count(c.chunkId) == 0) rest.chunks.push_back(c);
      if (!rest.chunks.empty()) again.volumes.push_back(rest);
    }
    // Cleared because the re-offered volumes are recorded anew when GetNextVolumes hands them out;
    // keeping them would list them twice.
    m_handedOut[key].clear();
    if (!again.volumes.empty()) m_lists[key].push_front(again);
  }
  if (m_reports.size() < kMaxReports) m_reports.push_back(call);
  if (call.result != 0) return -1;
  // The answer lists the readers it took.
  response.m_uReaderListSize = request.m_uNumReaders;
  response.m_pReaderList = request.m_uNumReaders == 0 ? nullptr : new uint64_t[request.m_uNumReaders];
  for (uint32_t r = 0; r < request.m_uNumReaders; ++r) response.m_pReaderList[r] = request.m_pReaders[r].m_ullReaderId;
  return 0;
}

// The job id is ignored, so all jobs see the same scripted list. On an injected failure or a
// non-zero scripted result, the caller's list is left untouched.
int MMReconSimulator::GetCorruptedSubStores(int, std::vector<MMIdxRIZISubStoreInfo>& list) {
  std::lock_guard<std::mutex> l(m_mu);
  ++m_subStoreCalls;
  if (FailsLocked(kOpSubStores)) return -1;
  if (m_subStoreResult != 0) return m_subStoreResult;
  list = m_subStores;
  return 0;
}

uint32_t MMReconSimulator::GetHostAttributes() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_hostAttributes;
}

int ZRMMIdxRIZIStoreInfo::getCorruptedSubStoreList(int jobId, std::vector<MMIdxRIZISubStoreInfo>& list) {
  (void)m_nType;
  return MMReconSimulator::Instance().GetCorruptedSubStores(jobId, list);
}

uint32_t ZRMMmedAgentInfo::getHostAttribute() {
  (void)m_nType;
  return MMReconSimulator::Instance().GetHostAttributes();
}
