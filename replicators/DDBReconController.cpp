/*
 * Feeds the workers of a reconstruction job with volume lists and returns their chunk results to
 * the media manager. InitSpecific must succeed first, since it fills the corrupt sub-store list,
 * the CRC flag and the report interval. After that GetNextMsgsForWorkers moves work outward, one
 * reply per worker that asks for more, while UpdateReportStatusList gathers results in
 * m_ReaderReports and ReportStatus drains that map into one request. Both directions share
 * m_pChunkHandler, and a null handler is treated like a failed call. A false return from either
 * direction means that the controller cannot go on.
 */
#include "replicators/DDBReconController.h"

#include <new>

#include "platform/mm/ZRMMChunkHandler.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"
#include "replicators/ReplicatorBase.h"

namespace {
const char kTag[] = "[Controller]";
const int kNoCorruptStores = 103;
// Has every bit set, including the CRC bit, so it must be ruled out before kHostAttrMediaCRC is
// tested.
const uint32_t kHostAttrUnreadable = 0xFFFFFFFFu;
const uint32_t kHostAttrMediaCRC = 0x200;
const unsigned int kVolReportRespKind = 0x200004DD;

// Releases what the reply holds before the reply itself, then nulls the caller's pointer through
// the reference so that it cannot be used again.
void FreeReply(AM_ChunkHandler_GetVolsToProcessResp*& reply) {
  FreeVolumeMsg(reply);
  delete reply;
  reply = nullptr;
}
}  // namespace

DDBReconController::DDBReconController()
    : m_bMediaCRC(false), m_tLastReportTime(0), m_nStatusReportInterval(kDefaultReportInterval) {}

DDBReconController::~DDBReconController() {
  m_Log.DebugTag(kTag, 1, m_JobId, "~DDBReconController");
  // A late worker may still use this controller's own members.
  JoinAllWorkers();
}

// Any failure here refuses the job, and that includes an empty corrupt sub-store list, because
// GetCorruptSubStoreList returns 103 for it. A missing interval setting is no failure: the
// constructor's default of 900 stays.
bool DDBReconController::InitSpecific(CZRRepJobCtrlWrapper*, const char*) {
  int ret = GetCorruptSubStoreList();
  if (ret != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot get corrupt substore list for . iRet [%d].", ret);
    return false;
  }
  unsigned int interval = 0;
  if (ZRPlatformInfo::getNumber("RovarUreru", "ZRJobReplicator_ReportStatusInterval", &interval) != 0)
    m_nStatusReportInterval = static_cast<int>(interval);
  // Starts the interval now. With the constructor's 0 left in place, the first unforced report
  // would be due at once, as the difference would be the whole clock value.
  m_tLastReportTime = ZrTime::Now();
  m_Log.DebugTag(kTag, 1, m_JobId, "Initialized recon controller successfully.");
  bool mediaCrc = false;
  ret = ShouldDoMediaCRC(mediaCrc);
  if (ret != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot find if CRC checks have to be done when reading chunkmetadata. iRet [%d]",
                   ret);
    return false;
  }
  m_bMediaCRC = mediaCrc;
  return true;
}

// Fills m_CorruptSubStores only when the query succeeds with at least one entry; on the other
// paths the member keeps its previous contents.
int DDBReconController::GetCorruptSubStoreList() {
  ZRMMIdxRIZIStoreInfo info(2);
  std::vector<MMIdxRIZISubStoreInfo> list;
  int ret = info.getCorruptedSubStoreList(static_cast<int>(m_JobId), list);
  if (ret != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot get corrupt substore list. iRet [%d].", ret);
    return ret;
  }
  if (list.empty()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "No corrupt stores found");
    return kNoCorruptStores;
  }
  m_CorruptSubStores = list;
  m_Log.DebugTag(kTag, 1, m_JobId, "Successfully got corrupted sub store list");
  return 0;
}

int DDBReconController::ShouldDoMediaCRC(bool& mediaCrc) {
  ZRMMmedAgentInfo agent(2);
  const uint32_t attributes = agent.getHostAttribute();
  if (attributes == kHostAttrUnreadable) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot get MA host attributes.");
    return -1;
  }
  // Only this one bit matters: 0x600 gives true, 0x500 gives false. On the -1 path above, the
  // caller's flag is left untouched.
  mediaCrc = (attributes & kHostAttrMediaCRC) != 0;
  return 0;
}

// Makes one pass over the workers and skips those that want nothing. A false return ends the pass
// early, so workers later in the list get no volumes from it.
bool DDBReconController::GetNextMsgsForWorkers() {
  for (ReplicatorBase* worker : m_Workers) {
    if (!worker->GetMoreMsgs()) continue;
    const int readerId = worker->GetWorkerId();
    m_Log.DebugTag(kTag, 3, m_JobId, "Getting volumes for Reader_%d", readerId);
    // Taken before the fetch, not just before the post. ErrorHandler holds the same semaphore
    // while it discards queued requests, so a discard cannot fall between fetching a list and
    // queueing it.
    worker->WaitForWorker();
    AM_ChunkHandler_GetVolsToProcessResp* reply = new AM_ChunkHandler_GetVolsToProcessResp();
    AM_ChunkHandler_GetVolsToProcessReq request;
    request.m_ullJobId = static_cast<uint64_t>(m_JobId);
    request.m_ullReaderId = static_cast<uint64_t>(readerId);
    // Stays -1 when there is no chunk handler, which sends that case down the same path as a
    // failed fetch.
    int ret = -1;
    {
      ZrCriticalSectionLock lock(&m_csChunkHandler);
      if (m_pChunkHandler != nullptr) ret = m_pChunkHandler->getNextVolumesForReplicateReader(request, *reply);
    }
    if (ret == -1) {
      FreeReply(reply);
      // A true result means that only this reader is affected: control falls through to
      // SignalWorker below and the pass goes on to the next worker.
      if (!FailReaderOnFetchError(worker, readerId, JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR_VOLUME,
                                  "Stopping controller on GetNextChunk error."))
        return false;
    } else {
      const uint64_t replyReader = GetVolsReplyReaderId(*reply);
      // A list meant for another reader must not be queued here: if reader 3 asked and the reply
      // names 5, the reply is freed and the pass ends. Offline snap drive pools are exempt from
      // the comparison.
      if (worker->GetSrcDrivePoolType() != AM_ChunkHandler_CopyStreamInfoMsg::kDrivePoolTypeOfflineSnap &&
          replyReader != static_cast<uint64_t>(readerId)) {
        m_Log.DebugTag(kTag, 1, m_JobId,
                       "getNextVolumesForReplicateReader() response is for a different reader [%lu]. Expected reader "
                       "[%d]. Controller is exiting.",
                       static_cast<unsigned long>(replyReader), readerId);
        FreeReply(reply);
        worker->SignalWorker();
        return false;
      }
      m_Log.DebugTag(kTag, 3, m_JobId,
                     "getNextVolumesForReplicateReader() Successfull. Adding Element to Repl Queue of Reader:[%d]",
                     readerId);
      // The queue element carries the reply pointer from here on, so this method must not free it
      // after queueing.
      JobReplQueueElement copy(JOBREPL_REQUEST_TYPE_COPY_VOLUME, reply);
      worker->AddRequestToReplQueue(copy);
    }
    worker->SignalWorker();
  }
  return true;
}

// Buffers one finished chunk under its reader and volume, creating either entry on first use. A
// null volume, a null chunk array or an index past the end is ignored and still gives true.
bool DDBReconController::UpdateReportStatusList(VolReportPerReaderStatus& reader, AM_ChunkHandler_VolMsg* volume,
                                                unsigned int index) {
  if (volume == nullptr || volume->m_pChunks == nullptr || index >= volume->m_uNumChunks) return true;
  ZrCriticalSectionLock lock(&m_csReport);
  const unsigned long readerId = static_cast<unsigned long>(reader.m_ullReaderId);
  auto r = m_ReaderReports.find(readerId);
  if (r == m_ReaderReports.end()) {
    m_Log.DebugTag(kTag, 3, m_JobId, "Initializing readInfo for reader [%lu] during updateReportStatus.", readerId);
    // Copies the worker's whole record once. Later chunks refresh only the status and m_uWord
    // until ReportStatus empties the map and the next chunk copies the record afresh.
    r = m_ReaderReports.emplace(readerId, reader).first;
  }
  const AM_ChunkHandler_VolChunkMsg& chunk = volume->m_pChunks[index];
  // The chunk range is part of the key, so volume 7 handed out as chunks 1 to 50 and again as 51
  // to 100 gives two entries, each with its own chunk list.
  VolumeMapIdentifier key;
  key.m_ullVolumeId = volume->m_ullVolumeId;
  key.m_llMinChunkId = volume->m_llMinChunkId;
  key.m_llMaxChunkId = volume->m_llMaxChunkId;
  key.m_ullOstrCellId = volume->m_ullOstrCellId;
  auto v = r->second.m_Volumes.find(key);
  if (v == r->second.m_Volumes.end()) {
    m_Log.DebugTag(kTag, 3, m_JobId, "Inserting new volume [%lu] for readId [%lu] for reportstatus.",
                   static_cast<unsigned long>(volume->m_ullVolumeId), readerId);
    VolReportMsg msg;
    msg.m_ullVolumeId = volume->m_ullVolumeId;
    msg.m_llMinChunkId = volume->m_llMinChunkId;
    msg.m_llMaxChunkId = volume->m_llMaxChunkId;
    msg.m_ullOstrCellId = volume->m_ullOstrCellId;
    msg.m_ullMountPathId = volume->m_ullMountPathId;
    msg.m_llLastChunkId = chunk.chunkId;
    v = r->second.m_Volumes.emplace(key, msg).first;
  }
  // The reader's status follows the latest chunk, so a good chunk after a failed one sets it back
  // to 0. The failure stays visible in the failed chunk's own error codes.
  r->second.m_ullStatus = reader.m_ullStatus;
  r->second.m_uWord = reader.m_uWord;
  // Stores a copy, so the buffered status does not depend on how long the worker's volume list
  // lives. A chunk handed over twice is listed twice.
  v->second.m_Chunks.push_back(chunk);
  v->second.m_llLastChunkId = chunk.chunkId;
  return true;
}

size_t DDBReconController::BufferedReaders() {
  ZrCriticalSectionLock lock(&m_csReport);
  return m_ReaderReports.size();
}

// Sends everything buffered, for all readers. With an interval of 900 and a last report at 1000, a
// call at 1899 does nothing and one at 1900 sends. Forcing skips the interval test but not the
// test for an empty buffer.
bool DDBReconController::ReportStatus(bool force) {
  const time_t now = ZrTime::Now();
  if (BufferedReaders() == 0) return true;
  const long diff = static_cast<long>(now - m_tLastReportTime.load());
  if (!force && diff < m_nStatusReportInterval) return true;
  m_Log.DebugTag(kTag, 3, m_JobId, "Reached Report status interval or ForceUpdate is set. Diff:[%ld] force:[%d]", diff,
                 force ? 1 : 0);

  // The request points into these; they live until the call is done.
  AM_ChunkHandler_VolReportStatusReq request;
  std::vector<AM_ChunkHandler_VolReportPerReaderStatus> readers;
  std::vector<std::vector<AM_ChunkHandler_VolMsg>> volumes;
  std::vector<std::vector<AM_ChunkHandler_VolChunkMsg>> chunks;
  {
    ZrCriticalSectionLock lock(&m_csReport);
    // Checked again because the lock was free since BufferedReaders, and another thread may have
    // sent and cleared the map meanwhile.
    if (m_ReaderReports.empty()) return true;
    request.m_ullJobId = static_cast<uint64_t>(m_JobId);
    m_Log.DebugTag(kTag, 3, m_JobId, "Number of readers in reportstatus [%d]", static_cast<int>(m_ReaderReports.size()));
    readers.resize(m_ReaderReports.size());
    volumes.resize(m_ReaderReports.size());
    size_t r = 0;
    for (auto& entry : m_ReaderReports) {  // ascending reader id
      const VolReportPerReaderStatus& in = entry.second;
      AM_ChunkHandler_VolReportPerReaderStatus& out = readers[r];
      out.m_ullReaderId = in.m_ullReaderId;
      out.m_ullWord8 = in.m_uWord;
      out.m_uStatus = static_cast<uint32_t>(in.m_ullStatus);
      out.m_CopyStreamReport = in.m_CopyStreamReport;
      m_Log.DebugTag(kTag, 3, m_JobId, "Reader [%lu] NumVol [%lu]", static_cast<unsigned long>(in.m_ullReaderId),
                     static_cast<unsigned long>(in.m_Volumes.size()));
      for (const auto& vol : in.m_Volumes) {  // VolumeMapIdentifier order
        const VolReportMsg& msg = vol.second;
        AM_ChunkHandler_VolMsg v;
        v.m_ullVolumeId = msg.m_ullVolumeId;
        v.m_llMinChunkId = msg.m_llMinChunkId;
        v.m_llMaxChunkId = msg.m_llMaxChunkId;
        v.m_llCurChunkId = msg.m_llLastChunkId;
        v.m_ullOstrCellId = msg.m_ullOstrCellId;
        v.m_ullMountPathId = msg.m_ullMountPathId;
        v.m_uNumChunks = static_cast<uint32_t>(msg.m_Chunks.size());
        // One flat list across all readers, filled in the same order as the volume records. The
        // pointer loop below relies on that order.
        chunks.push_back(msg.m_Chunks);
        volumes[r].push_back(v);
        m_Log.DebugTag(kTag, 3, m_JobId, "Reader [%lu] Volume/min/max/cur [%lu/%lld/%lld/%lld] NumChunks [%lu]",
                       static_cast<unsigned long>(in.m_ullReaderId), static_cast<unsigned long>(msg.m_ullVolumeId),
                       static_cast<long long>(msg.m_llMinChunkId), static_cast<long long>(msg.m_llMaxChunkId),
                       static_cast<long long>(msg.m_llLastChunkId), static_cast<unsigned long>(msg.m_Chunks.size()));
      }
      ++r;
    }
    // Cleared under the same lock as the copying, so a chunk handed over by another thread lands
    // either in this report or in the next, never in both.
    m_ReaderReports.clear();
  }
  // Point the records at their arrays now that no vector grows any more.
  size_t c = 0;
  // The counter c runs on across readers: if the first has two volumes and the second one,
  // chunks[0] and chunks[1] belong to the first and chunks[2] to the second.
  for (size_t r = 0; r < readers.size(); ++r) {
    for (AM_ChunkHandler_VolMsg& v : volumes[r]) {
      v.m_pChunks = chunks[c].empty() ? nullptr : chunks[c].data();
      ++c;
    }
    readers[r].m_uNumVolumes = static_cast<uint32_t>(volumes[r].size());
    readers[r].m_pVolumes = volumes[r].empty() ? nullptr : volumes[r].data();
  }
  request.m_uNumReaders = static_cast<uint32_t>(readers.size());
  request.m_pReaders = readers.data();

  AM_ChunkHandler_VolReportStatusResp response;
  int ret = -1;
  {
    ZrCriticalSectionLock lock(&m_csChunkHandler);
    if (m_pChunkHandler != nullptr) ret = m_pChunkHandler->reportStatus(request, response);
  }
  if (ret == -1) {
    m_Log.DebugTag(kTag, 1, m_JobId, "ReportStatus Failed. Setting quit flag for controller.");
    // The pointer is still null if no call was made, and array delete accepts null.
    delete[] response.m_pReaderList;
    // An error stop: a worker that sees the quit flag before the next idle
    // step must not end its stream as complete.
    StopOnError();
    return false;
  }
  // Only a successful send restarts the interval, counted from the time read on entry and not from
  // the end of the call.
  m_tLastReportTime = now;
  m_Log.DebugTag(kTag, 3, m_JobId, "ReportStatus fields before free Resp readerList size [%d]",
                 static_cast<int>(response.m_uReaderListSize));
  delete[] response.m_pReaderList;
  // Nulled so that freeResponse is not handed a pointer to memory already released.
  response.m_pReaderList = nullptr;
  {
    ZrCriticalSectionLock lock(&m_csChunkHandler);
    if (m_pChunkHandler != nullptr) m_pChunkHandler->freeResponse(response, sizeof(response), kVolReportRespKind);
  }
  m_Log.DebugTag(kTag, 3, m_JobId, "ReportStatus fields after free Resp readerList size [%d]",
                 static_cast<int>(response.m_uReaderListSize));
  return true;
}

// The reader id only decides whether to send; the forced report then carries the statuses of all
// readers. If another thread sends between the check and the call, ReportStatus finds the buffer
// empty and returns true.
bool DDBReconController::ReportStatusForReader(unsigned long readerId) {
  {
    ZrCriticalSectionLock lock(&m_csReport);
    if (m_ReaderReports.find(readerId) == m_ReaderReports.end()) return true;
  }
  return ReportStatus(true);
}
