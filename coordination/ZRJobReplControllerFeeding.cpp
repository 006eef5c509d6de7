// CZRJobReplicatorController: chunk-list feeding, the stuck-reader check, the
// buffered chunk-status report and the progress updates to the job manager.
#include <new>

#include "coordination/ZRJobReplController.h"
#include "platform/jm/ZRArchCheckClient.h"
#include "platform/mm/ZRMMChunkHandler.h"
#include "platform/time/ZrTime.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRStringUtils.h"

namespace {
const char kTag[] = "[Controller]";
const char kReportLabel[] = "ReportStatus";
}  // namespace

// Runs while the caller holds the worker's hand-off semaphore. On false it has already signalled
// the worker, so the caller returns at once; on true the semaphore is still held and the caller
// must signal it. Signalling on the true path here as well would release it twice.
bool CZRJobReplicatorController::FailReaderOnFetchError(ReplicatorBase* worker, int readerId, int endRequest,
                                                        const char* stopText) {
  m_Log.DebugTag(kTag, 1, m_JobId, "Cannot get new list of chunks to copy for reader. Failing Reader_%d.", readerId);
  // With this setting on, no end request is queued and the chunk handler stays as it is; the
  // worker is just released and the false result reaches the caller of GetNextMsgsForWorkers.
  if (m_ullStopOnGetNextChunkError != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "%s", stopText);
    worker->SignalWorker();
    return false;
  }
  // The end request carries no chunk list, because the reply of the failed fetch is already gone.
  // It is queued before the handler is replaced, so the stream is told to end even when no new
  // handler can be made.
  JobReplQueueElement end(endRequest, nullptr);
  worker->AddRequestToReplQueue(end);
  bool recreated = false;
  {
    // Other workers report through the handler on their threads.
    ZrCriticalSectionLock lock(&m_csChunkHandler);
    recreated = RecreateChunkHandlerLocked();
  }
  if (!recreated) {
    worker->SignalWorker();
    return false;
  }
  return true;
}

bool CZRJobReplicatorController::RecreateChunkHandlerLocked() {
  // The pointer is nulled right after the delete, so a failed allocation leaves null and not a
  // dangling handler. Both users of the handler test for null under the same lock and then keep
  // their result at -1, which counts as a failed call.
  delete m_pChunkHandler;
  m_pChunkHandler = nullptr;
  m_Log.DebugTag(kTag, 1, m_JobId, "Recreating zrmmchunkhandler object.");
  // The nothrow form makes an allocation failure come back as null, which the test below turns
  // into a false result.
  m_pChunkHandler = new (std::nothrow) ZRMMChunkHandler(2, m_JobId);
  if (m_pChunkHandler == nullptr) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Memory Allocation for Failed.");
    return false;
  }
  return true;
}

// Makes one pass over the workers and fetches at most one chunk list for each that asks for more.
// Between WaitForWorker and SignalWorker every way out must signal exactly once. A false result
// ends the pass early, so workers later in the list get nothing in this round.
bool CZRJobReplicatorController::GetNextMsgsForWorkers() {
  for (ReplicatorBase* worker : m_Workers) {
    if (!worker->GetMoreMsgs()) continue;
    const int readerId = worker->GetWorkerId();
    m_Log.DebugTag(kTag, 3, m_JobId, "Getting Chunks for Reader_%d", readerId);
    // Taken before the chunk-handler lock, which is held just for the fetch itself. Waiting here
    // with that lock held could block a worker that needs it to report a status.
    worker->WaitForWorker();
    ZRA_AuxCopyReadDataReq_t* reply = new ZRA_AuxCopyReadDataReq_t();
    AM_ChunkHandler_GetChunksToProcess110Req request;
    request.m_ullJobId = static_cast<uint64_t>(m_JobId);
    request.m_ullReaderId = static_cast<uint64_t>(readerId);
    request.m_ullLastArchFileId = worker->GetLastArchFileId();
    request.m_ullLastOstrCellId = worker->GetLastOstrCellId();
    m_Log.DebugTag(kTag, 3, m_JobId, "Getting Chunks for Reader_%d Last ArchiveFileId [%lu] OstrCellId [%lu]",
                   readerId, static_cast<unsigned long>(request.m_ullLastArchFileId),
                   static_cast<unsigned long>(request.m_ullLastOstrCellId));
    // Starts as a failure, so a missing chunk handler takes the same path as a fetch that returned
    // -1. Any other return value is treated as success.
    int ret = -1;
    {
      ZrCriticalSectionLock lock(&m_csChunkHandler);
      if (m_pChunkHandler != nullptr) ret = m_pChunkHandler->getNextChunksForReplicateReader(request, *reply);
    }
    if (ret == -1) {
      // The reply's contents are freed first, then the structure that points to them.
      FreeChunkMsg(reply);
      delete reply;
      // No signal is needed before this return, since the helper gave it. When the helper returns
      // true, control falls through to the signal at the end of the loop body.
      if (!FailReaderOnFetchError(worker, readerId, JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR,
                                  "Stopping controller on getnextchunk error."))
        return false;
    } else {
      // A list meant for another reader must not be queued, so a mismatch stops the controller.
      // Offline-snapshot drive pools are exempt: their replies are queued whatever reader id they
      // carry.
      if (worker->GetSrcDrivePoolType() != ZR_DRIVEPOOL_TYPE_OFFLINE_SNAPSHOT &&
          reply->m_ullReaderId != static_cast<uint64_t>(readerId)) {
        m_Log.DebugTag(kTag, 1, m_JobId,
                       "getNextChunksForReplicateReader() response is for a different reader [%lu]. Expected reader "
                       "[%d]. Controller is exiting.",
                       static_cast<unsigned long>(reply->m_ullReaderId), readerId);
        FreeChunkMsg(reply);
        delete reply;
        // This return skips the signal at the end of the loop body, so the semaphore is released
        // here.
        worker->SignalWorker();
        return false;
      }
      m_Log.DebugTag(kTag, 3, m_JobId,
                     "getNextChunksForReplicateReader() Successful. Adding Element to Repl Queue of Reader:[%d]",
                     readerId);
      // From here the reply travels with the queue element and is no longer freed in this method.
      JobReplQueueElement copy(JOBREPL_REQUEST_TYPE_COPY_CHUNK, reply);
      worker->AddRequestToReplQueue(copy);
    }
    worker->SignalWorker();
  }
  return true;
}

// Returns false only when a check was due and every worker has been idle for at least the stuck
// interval. One worker below it keeps the whole controller up, however long the others have been
// idle.
bool CZRJobReplicatorController::CheckStreamStatus() {
  // Without this test a controller with no workers would find none active below and be taken down
  // as stuck.
  if (m_Workers.empty()) return true;
  const time_t now = ZrTime::Now();
  // The cast makes the difference unsigned: if the clock was set back, the negative value becomes
  // very large and the check runs now instead of waiting for the clock to catch up.
  if (static_cast<uint64_t>(now - m_tLastStuckCheck) < m_ullStuckCheckPeriod) return true;
  m_tLastStuckCheck = now;
  bool anyActive = false;
  for (ReplicatorBase* worker : m_Workers) {
    // A worker that reports "now" may read the clock after this check did: it
    // is idle for 0 seconds, not for a wrapped-around negative time.
    const time_t last = worker->GetLastStatusUpdateTime();
    const uint64_t idle = last >= now ? 0 : static_cast<uint64_t>(now - last);
    // This threshold only logs; it does not affect the result. The stuck interval below decides
    // that.
    if (idle > m_ullReaderInactiveInterval)
      m_Log.DebugTag(kTag, 1, m_JobId, "Reader_%d is stuck for [%lu] secs.", worker->GetWorkerId(),
                     static_cast<unsigned long>(idle));
    // With a stuck interval of 600, a worker idle for 599 seconds counts as active and one idle
    // for exactly 600 does not.
    if (idle < m_ullReaderStuckInterval) anyActive = true;
  }
  if (anyActive) return true;
  m_Log.DebugTag(kTag, 1, m_JobId, "All readers are stuck on this controller. Controller will go down");
  return false;
}

bool CZRJobReplicatorController::ReportStatusForReader(unsigned long) { return true; }

// True means the status was buffered and no report failed, not that it was sent. False from a
// failed report leaves the status in the buffer, so the caller need not hand it in again. The call
// at the end takes the status lock a second time on the same thread, so that lock must be
// re-entrant.
bool CZRJobReplicatorController::ReportStatus(const AM_ChunkHandler_VolChunkMsg& status, ReplicatorBase* worker) {
  if (worker == nullptr) return false;
  ZrCriticalSectionLock lock(&m_csStatus);
  const int readerId = worker->GetWorkerId();
  // The reference is valid only until the ReportStatus call below, which may empty the map.
  std::list<AM_ChunkHandler_VolChunkMsg>& statuses = m_mReaderChunkStatus[readerId];
  statuses.push_back(status);
  // The header is built once per reader from its source stream and kept after the statuses are
  // sent, so later reports of the same reader id reuse it.
  if (m_mReaderReportHeader.find(readerId) == m_mReaderReportHeader.end()) {
    const ReplCopyStreamInfo* src = worker->GetSrcStreamInfo();
    AM_ChunkHandler_CopyStreamReport110Msg& header = m_mReaderReportHeader[readerId];
    header.m_ullCopyId = src->m_ullCopyId;
    header.m_ullStreamId = src->m_ullStreamNumber;
    header.m_ullRcId = src->m_ullRCId;
    header.m_nMediaType = static_cast<int32_t>(src->m_ullDrivePoolType);
    StringCbCopyA(header.m_szMAName, sizeof(header.m_szMAName), src->m_strMAName.c_str());
  }
  m_Log.DebugLvl(kReportLabel, 5, m_JobId,
                 "Buffered [AM_ChunkHandler_VolChunkMsg] : uReaderId [%u] chunkId [%llu], chunkOstrCellId [%u], "
                 "errorCode [%d], mmErrorCode [%d], errorString [%s].",
                 static_cast<unsigned>(readerId), static_cast<unsigned long long>(status.chunkId),
                 static_cast<unsigned>(status.chunkOstrCellId), static_cast<int>(status.errorCode),
                 static_cast<int>(status.mmErrorCode), status.errorString);
  m_Log.DebugLvl(kReportLabel, 5, m_JobId, "Reader count [%u], Chunk count for reader [%u] : [%u].",
                 static_cast<unsigned>(m_mReaderChunkStatus.size()), static_cast<unsigned>(readerId),
                 static_cast<unsigned>(statuses.size()));
  return ReportStatus(false);
}

// Sends everything buffered for all readers in one request, holding the status lock throughout so
// that no status can be added between counting, copying and clearing. Nothing to send, or an
// interval not yet over, counts as success.
bool CZRJobReplicatorController::ReportStatus(bool force) {
  ZrCriticalSectionLock lock(&m_csStatus);
  if (m_pJobCtrlWrapper == nullptr || !m_pJobCtrlWrapper->IsArchiveCheck()) {
    m_Log.DebugLvl(kReportLabel, 5, m_JobId, "Skip ReportStatus() because not archive check job.");
    return true;
  }
  if (m_mReaderChunkStatus.empty()) {
    m_Log.DebugLvl(kReportLabel, 5, m_JobId, "Skip ReportStatus() because there are no buffered reports.");
    return true;
  }
  const time_t now = ZrTime::Now();
  if (!force) {
    // The difference is signed, so a clock set back gives a negative value and the report waits.
    // With an interval of 300 and a last report at 1000, a call at 1299 only buffers and one at
    // 1300 sends.
    const long long diff = static_cast<long long>(now) - static_cast<long long>(m_tLastReportStatus);
    if (diff < m_ReportStatusInterval) {
      m_Log.DebugLvl(kReportLabel, 5, m_JobId,
                     "Cannot force report status because tDiff [%u] < m_ReportStatusInterval [%u]. tNow [%u], "
                     "m_tLastReportStatus [%u].",
                     static_cast<unsigned>(diff), static_cast<unsigned>(m_ReportStatusInterval),
                     static_cast<unsigned>(now), static_cast<unsigned>(m_tLastReportStatus));
      m_Log.DebugLvl(kReportLabel, 5, m_JobId, "Skip ReportStatus() because status report is not forced.");
      return true;
    }
    m_Log.DebugLvl(kReportLabel, 1, m_JobId,
                   "Forcing report status because tDiff [%u] >= m_ReportStatusInterval [%u]. tNow [%u], "
                   "m_tLastReportStatus [%u].",
                   static_cast<unsigned>(diff), static_cast<unsigned>(m_ReportStatusInterval),
                   static_cast<unsigned>(now), static_cast<unsigned>(m_tLastReportStatus));
  }

  AM_ChunkHandler_ChunkReportPerReaderStatusReq request;
  request.m_ullJobId = static_cast<uint64_t>(m_JobId);
  request.m_ullJobType = static_cast<uint64_t>(m_pJobCtrlWrapper->getJobType());
  request.m_uNumReaders = static_cast<uint32_t>(m_mReaderChunkStatus.size());
  m_Log.DebugLvl(kReportLabel, 5, m_JobId, "Reader count [%u].", request.m_uNumReaders);
  request.m_pReaders = new AM_ChunkHandler_ChunkReportPerReaderStatus[request.m_uNumReaders];
  uint32_t index = 0;
  for (const auto& reader : m_mReaderChunkStatus) {
    AM_ChunkHandler_ChunkReportPerReaderStatus& part = request.m_pReaders[index++];
    part.m_ullReaderId = static_cast<uint64_t>(reader.first);
    // The header exists for each reader found here, because the buffering overload creates list
    // and header under the same lock.
    part.m_Report = m_mReaderReportHeader[reader.first];
    part.m_Report.m_abyPad6783[0] = 0;
    part.m_uNumChunkStatuses = static_cast<uint32_t>(reader.second.size());
    part.m_pChunkStatuses = new AM_ChunkHandler_VolChunkMsg[part.m_uNumChunkStatuses];
    m_Log.DebugLvl(kReportLabel, 5, m_JobId, "Chunk count for reader [%u] : [%u].",
                   static_cast<unsigned>(reader.first), part.m_uNumChunkStatuses);
    uint32_t i = 0;
    for (const AM_ChunkHandler_VolChunkMsg& status : reader.second) {
      part.m_pChunkStatuses[i++] = status;
      m_Log.DebugLvl(kReportLabel, 5, m_JobId,
                     "Sending [AM_ChunkHandler_VolChunkMsg] : uReaderId [%u] chunkId [%llu], chunkOstrCellId [%u], "
                     "errorCode [%d], mmErrorCode [%d], errorString [%s].",
                     static_cast<unsigned>(reader.first), static_cast<unsigned long long>(status.chunkId),
                     static_cast<unsigned>(status.chunkOstrCellId), static_cast<int>(status.errorCode),
                     static_cast<int>(status.mmErrorCode), status.errorString);
    }
  }

  AM_ChunkHandler_ChunkReportPerReaderStatusResp response;
  int ret = -1;
  {
    // Taken while the status lock is held, which is the documented order. Code holding the
    // chunk-handler lock must therefore not call ReportStatus.
    ZrCriticalSectionLock chunkLock(&m_csChunkHandler);
    if (m_pChunkHandler != nullptr) ret = m_pChunkHandler->reportStatus(request, response);
  }
  bool ok = true;
  // The response is examined only when the call itself went through; a server error inside it also
  // counts as a failed report.
  if (ret == -1) {
    m_Log.DebugLvl(kReportLabel, 1, m_JobId, "Error: Unable to report status. iRet [%d].", ret);
    ok = false;
  } else if (response.m_llErrorCode != 0) {
    m_Log.DebugLvl(kReportLabel, 1, m_JobId, "Error: Received error from server. errorCode [%d] errorString [%s].",
                   static_cast<int>(response.m_llErrorCode),
                   response.m_pszErrorString != nullptr ? response.m_pszErrorString : "NULL");
    ok = false;
  }
  // The inner arrays go first, since their pointers are stored in the outer one. This runs on
  // success and failure alike.
  for (uint32_t i = 0; i < request.m_uNumReaders; ++i) delete[] request.m_pReaders[i].m_pChunkStatuses;
  delete[] request.m_pReaders;
  delete[] response.m_pResults;
  response.m_pResults = nullptr;
  response.m_uNumResults = 0;
  // After a failure both the buffer and the last report time stay unchanged, so the next call
  // finds the interval still over and sends the old statuses again together with new ones.
  if (ok) {
    m_mReaderChunkStatus.clear();
    m_tLastReportStatus = now;
    m_Log.DebugLvl(kReportLabel, 5, m_JobId,
                   "Updating m_tLastReportStatus to [%u], m_mReaderChunkStatus has been emptied.",
                   static_cast<unsigned>(now));
  }
  return ok;
}

size_t CZRJobReplicatorController::GetProgressClientCount() {
  ZrCriticalSectionLock lock(&m_csProgress);
  return m_ProgressClients.size();
}

// Sends the group's progress at once, without the interval test of the other overload, and
// restarts that interval. The result is 0 in every case, so callers cannot tell a skipped update
// from a sent one.
int CZRJobReplicatorController::UpdateProgressToJM(ReplicatorBase* worker) {
  if (worker == nullptr) return 0;
  ZrCriticalSectionLock lock(&m_csProgress);
  // Workers share a client by sequence number: with 50 updates per message, number 49 falls in
  // group 0 and numbers 50 to 99 in group 1. The divisor must not be zero.
  const size_t group = static_cast<size_t>(worker->GetWorkerSeqNum() / m_MaxNumberOfStreamUpdatesInAMessage);
  if (group >= m_ProgressClients.size()) return 0;
  m_Log.DebugTag(kTag, 1, m_JobId, "Sending progress to JM for reader :%lu",
                 static_cast<unsigned long>(worker->GetWorkerId()));
  m_ProgressClients[group]->sendUpdateInfoMessage(true);
  m_ProgressSendTimes[group] = ZrTime::Now();
  return 0;
}

int CZRJobReplicatorController::UpdateProgressToJM(ReplicatorBase* worker, long long processed, long long total,
                                                   long long part) {
  if (worker == nullptr) return 0;
  const time_t now = ZrTime::Now();
  ZrCriticalSectionLock lock(&m_csProgress);
  const size_t group = static_cast<size_t>(worker->GetWorkerSeqNum() / m_MaxNumberOfStreamUpdatesInAMessage);
  if (group >= m_ProgressClients.size()) return 0;
  ZRArchCheckClient* client = m_ProgressClients[group];
  long long elapsed = static_cast<long long>(now - worker->GetLastProgressTime());
  // A second update within the same second would give a duration of 0; it is counted as one
  // second.
  if (elapsed == 0) elapsed = 1;
  long long amount = processed;
  // Scales the processed bytes to the worker's part: with total 200, processed 50 and part 1000
  // the amount is 250. Doubles keep the product from overflowing 64-bit integers, and the fraction
  // is cut off. Without a positive total the raw count is used, which also avoids a division by
  // zero.
  if (total > 0 && processed > 0)
    amount = static_cast<long long>(static_cast<double>(part) * static_cast<double>(processed) /
                                    static_cast<double>(total));
  const ReplCopyStreamInfo* src = worker->GetSrcStreamInfo();
  client->setStreamDataProcessed2(static_cast<int>(src->m_ullCopyId), static_cast<int>(src->m_ullStreamNumber),
                                  static_cast<int>(src->m_ullRCId), amount, elapsed);
  client->addDataProcessed2(static_cast<int>(src->m_ullCopyId), amount, elapsed, processed);
  m_Log.DebugTag(kTag, 3, m_JobId, "Updated progress bytes");
  // The send time belongs to the group, so a message sent for one worker also delays the next one
  // for the others sharing its client.
  if (now - m_ProgressSendTimes[group] >= static_cast<time_t>(m_UpdateProgressToJMInterval)) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Sending progress to JM");
    client->sendUpdateInfoMessage(false);
    m_ProgressSendTimes[group] = now;
  }
  // Kept per worker, so the next elapsed time covers just the span since this worker's own last
  // update.
  worker->SetLastProgressTime(now);
  return 0;
}

// Numbers rise by one per call, and a client is added when a number opens a new group: with 50 per
// message, worker 50 adds the second client.
void CZRJobReplicatorController::NumberWorker(ReplicatorBase* worker, int operationType, bool logInitFailure) {
  ZrCriticalSectionLock lock(&m_csProgress);
  worker->SetWorkerSeqNum(++m_nWorkerSeq);
  const size_t group = static_cast<size_t>(worker->GetWorkerSeqNum() / m_MaxNumberOfStreamUpdatesInAMessage);
  if (group < m_ProgressClients.size()) return;
  ZRArchCheckClient* client = new ZRArchCheckClient();
  const bool ok = client->init(operationType, m_pJobCtrlWrapper->getXSName().c_str(), m_JobId,
                               m_pJobCtrlWrapper->getJobToken().c_str());
  // A client whose init failed is still stored, since a group's number is its index in the list
  // and leaving one out would shift the later groups.
  if (!ok && logInitFailure)
    m_Log.DebugTag(kTag, 1, m_JobId, "Failed to init ZRArchCheckClient for Reader_%d", worker->GetWorkerId());
  m_ProgressClients.push_back(client);
  // Both vectors must grow together under the progress lock, because the update methods use one
  // index for the two.
  m_ProgressSendTimes.push_back(ZrTime::Now());
}
