/*
 * Groups the archive files of a chunk stream by snapshot job and hands a finished group to the
 * snapshot client as one request. WorkerThread pulls chunks until GetNextChunk says stop.
 * ProcessData appends to the shared m_VolSnapInfo and calls ProcessVolSnapInfo when the job id
 * changes; WorkerThread calls it again for the last group. m_nCurSnapJobId names the job the list
 * belongs to, so the list must be sent before that id changes.
 */
#include "replicators/OfflineSnapReplicator.h"

#include "coordination/ZRJobReplController.h"

namespace {

const uint64_t kExtraFlagSnapJob = 0x200;
const uint32_t kRetrieveValidFlags = 0x104000;
const int kCopyParamTypeCopyId = 1;

}  // namespace

OfflineSnapReplicator::OfflineSnapReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
    : ReplicatorBase(controller, wrapper),
      m_nCurSnapJobId(0),
      m_nSrcCopyId(0),
      m_nTargetCopyId(0),
      m_pReplController(controller),
      m_bErrorInStream(false) {}

OfflineSnapReplicator::~OfflineSnapReplicator() {}

// Keeps a flag of its own beside SetError because the base clears m_bErrorRecorded once
// ReportStatus has sent the errors. m_bErrorInStream stays set, so an error reported early still
// makes the final state a failure.
void OfflineSnapReplicator::RecordError(int errorClass, int mmError, const std::string& text) {
  SetError(errorClass, mmError, text.c_str());
  m_bErrorInStream = true;
}

void OfflineSnapReplicator::WorkerThread() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_nCurSnapJobId = 0;
  m_Log.DebugTag(m_szLogTag, 1, jobId, "WorkerThread - begin");
  m_Log.DebugTag(m_szLogTag, 1, jobId, "GetNextChunk");
  m_VolSnapInfo.reset(0);
  bool lastFailed = false;
  // A true result from GetNextChunk ends the loop. lastFailed is overwritten for each chunk, so a
  // failure that ErrorHandler lets pass no longer counts once a later chunk succeeds.
  while (!GetNextChunk()) {
    lastFailed = ProcessData() != 0;
    if (!lastFailed) continue;
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot process data for the Offline-replication.");
    if (!ErrorHandler()) break;
  }
  // The last job has no following archive file to trigger its request, so its list is sent here
  // unless the last chunk failed. This comes before the state is chosen, so that an error recorded
  // here still counts.
  if (!lastFailed) ProcessVolSnapInfo();

  // A stream that recorded an error did not complete: its chunks' errors are
  // in the reader's report, and its state must not claim success.
  const CopyStreamState state =
      (m_bErrorInStream || m_bStopOnError) ? STREAM_COMPLETED_FAILURE : STREAM_COMPLETED_SUCCESS;
  if (m_bControllerDeInit) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Not Sending Stream Status to Coordinator as Controller is already de-initialized.");
  } else {
    if (!m_pReplController->SendStreamStatusToCoordinator(GetWorkerId(), state))
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot send stream status [%s] to coordinator.", CopyStreamStateName(state));
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Sent Stream Status [%s] to coordinator.", CopyStreamStateName(state));
  }
  m_ThreadArgs.m_bReadMore = false;
  DiscardQueuedRequests();
  ReportStatus();
  m_ThreadArgs.Destroy();
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread is exiting");
  m_Log.DebugTag(m_szLogTag, 1, jobId, "WorkerThread - end");
  // Last: from here the controller may join and delete this worker.
  m_ThreadArgs.m_bExited = true;
}

int OfflineSnapReplicator::ProcessData() {
  static const char kFn[] = "OfflineSnapReplicator::ProcessData()";
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
  if (chunk == nullptr) return 1;
  const uint32_t srcCopyId = static_cast<uint32_t>(m_ThreadArgs.m_SrcStream.m_ullCopyId);
  for (const ReplCopyStreamInfo& dest : m_ThreadArgs.m_DestStreams) {
    const uint32_t destCopyId = static_cast<uint32_t>(dest.m_ullCopyId);
    for (uint32_t i = 0; i < chunk->m_uNumArchFiles; ++i) {
      const AuxCopyArchFileMsg_t& af = chunk->m_pArchFiles[i];
      // 0 means that no snapshot job has been started, so the copy ids are taken from this archive
      // file and the two checks below pass for it.
      if (m_nCurSnapJobId == 0) {
        m_nSrcCopyId = srcCopyId;
        m_nTargetCopyId = destCopyId;
      }
      if (srcCopyId != m_nSrcCopyId) {
        m_Log.DebugTag(m_szLogTag, 1, jobId,
                       "%s: [ERROR]change of source copy is not expected [AFiles - %s] [src-copyid - %u] "
                       "[unexpected - %lu]",
                       kFn, m_strArchFiles.c_str(), m_nSrcCopyId, static_cast<unsigned long>(srcCopyId));
        RecordError(3, 0, "Change of source copy is not expected in an offline snapshot copy.");
        return 1;
      }
      if (destCopyId != m_nTargetCopyId) {
        m_Log.DebugTag(m_szLogTag, 1, jobId,
                       "%s: [ERROR]change of target copy is not expected [AFiles - %s] [target-copyid - %u] "
                       "[unexpected - %lu]",
                       kFn, m_strArchFiles.c_str(), m_nTargetCopyId, static_cast<unsigned long>(destCopyId));
        RecordError(3, 0, "Change of target copy is not expected in an offline snapshot copy.");
        return 1;
      }
      const uint32_t snapWord = static_cast<uint32_t>(af.m_ullWord16);
      // With extra flag 0x200 set and a low word of 57 the job is 57, whatever the backup job id.
      // With the flag clear, or a word of 0, a backup job id of 40 gives 40.
      const uint32_t snapJob = ((af.m_ullExtraFlags & kExtraFlagSnapJob) != 0 && snapWord != 0)
                                   ? snapWord
                                   : static_cast<uint32_t>(af.m_ullBackupJobId);
      if (snapJob != m_nCurSnapJobId) {
        // Example: files 11 and 12 belong to job 57, file 13 to job 58. File 11 finds an empty
        // list and sets the id to 57; file 13 sends 11 and 12 under 57, then starts a new list for
        // 58.
        const bool ok = ProcessVolSnapInfo();
        // Reset even after a failure, so that volumes of the failed job cannot slip into the next
        // job's request.
        m_VolSnapInfo.reset(0);
        if (!ok) {
          m_Log.DebugTag(m_szLogTag, 1, jobId, "%s: [ERROR] ProcessVolSnapInfo Failed [%s] ", kFn,
                         m_strArchFiles.c_str());
          return 1;
        }
        m_strArchFiles.clear();
        m_nCurSnapJobId = snapJob;
      }
      SMVolumeInfo volume;
      volume.archFileId = static_cast<int>(af.m_ullArchFileId);
      volume.copyId = static_cast<int>(srcCopyId);
      volume.ostrCellId = static_cast<int>(chunk->m_ullOstrCellId);
      m_VolSnapInfo.addVolume(volume, true);
      m_strArchFiles += " " + std::to_string(static_cast<unsigned long>(af.m_ullArchFileId)) + "[" +
                        std::to_string(static_cast<unsigned long>(srcCopyId)) + "]";
    }
  }
  return 0;
}

bool OfflineSnapReplicator::ProcessVolSnapInfo() {
  // An empty list is a success, as for the first archive file of a stream or at the end of a
  // stream that brought none.
  if (m_VolSnapInfo.empty()) return true;
  m_VolSnapInfo.setRetrieveValidFlags(kRetrieveValidFlags);
  m_VolSnapInfo.setJobId(static_cast<int64_t>(m_ullJobId));
  m_VolSnapInfo.setSnapJobId(m_nCurSnapJobId);
  m_VolSnapInfo.setCopyParam(m_nTargetCopyId);
  m_VolSnapInfo.setCopyParamType(kCopyParamTypeCopyId);
  if (m_SnapClient.runOfflineReplication(m_VolSnapInfo)) return true;
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                 "%s: [ERROR] Failed to create replica snaps for primary snap job [%d] [%d][%s]",
                 "OfflineSnapReplicator::ProcessVolSnapInfo()", static_cast<int>(m_nCurSnapJobId),
                 m_VolSnapInfo.getErrorCode(), m_VolSnapInfo.getErrorString().c_str());
  RecordError(3, 0,
              "Failed to create replica snaps for primary snap job[" + std::to_string(m_nCurSnapJobId) + "] [" +
                  m_VolSnapInfo.getErrorString() + "]");
  return false;
}
