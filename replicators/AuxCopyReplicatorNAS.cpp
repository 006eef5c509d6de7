/*
 * Lets one worker switch, chunk by chunk, between the NAS copy library and the ordinary tag walk.
 * GetNextChunkSpecific sets m_bUseNas, and the overrides that follow for that chunk branch on it,
 * so it has to run before them. On the NAS path InitializeDataReader removes the reader and
 * prepares the first destination's writer, the pipeline steps do nothing, and ProcessNASData makes
 * the copy. The NasAuxCopy object is created at the first NAS chunk and kept until the worker
 * ends.
 */
#include "replicators/AuxCopyReplicatorNAS.h"

#include <new>

#include "platform/datamover/DataMoverBase.h"
#include "platform/nas/NasAuxCopy.h"
#include "platform/pipeline/ZRArchive.h"
#include "platform/time/ZrTime.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRSharedRecords.h"

AuxCopyReplicatorNAS::AuxCopyReplicatorNAS(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
    : AuxCopyReplicator(controller, wrapper), m_pNasAuxCopy(nullptr), m_bUseNas(false) {}

// The drive transfer time is brought up to date before the delete, as the object holding it is
// gone afterwards.
AuxCopyReplicatorNAS::~AuxCopyReplicatorNAS() {
  if (m_pNasAuxCopy != nullptr) {
    m_pNasAuxCopy->updateNASPortionOfDriveXferTime();
    delete m_pNasAuxCopy;
    m_pNasAuxCopy = nullptr;
  }
}

// Answers with the current time, so anyone comparing it with the clock sees no idle time, for NAS
// and ordinary chunks alike.
time_t AuxCopyReplicatorNAS::GetLastStatusUpdateTime() { return ZrTime::Now(); }

bool AuxCopyReplicatorNAS::ValidateChunkSequence() { return true; }

// The flag is stored even when the check fails, so the previous chunk's choice never carries over.
bool AuxCopyReplicatorNAS::GetNextChunkSpecific() {
  bool useNas = false;
  const bool ok = CheckAndSetNASParams(useNas);
  m_bUseNas = useNas;
  return ok;
}

bool AuxCopyReplicatorNAS::InitializeDataReader() {
  if (!m_bUseNas) return ReplicatorBase::InitializeDataReader();
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugTag(m_szLogTag, 2, jobId, "It is NAS auxcopy.. so no datareader needs to be initialized ");
  if (a.m_DestStreams.empty()) {
    // Nothing to copy the chunk to: the chunk fails before any copy.
    m_Log.DebugTag(m_szLogTag, 1, jobId, "No destination copy for the NAS auxcopy");
    SetError(3, 0, "No destination copy for the NAS auxcopy.");
    return false;
  }
  ReplCopyStreamInfo& first = a.m_DestStreams.front();
  // Made here because SetupPipeline does nothing on the NAS path. The writer is never marked up by
  // this method, so a following ordinary chunk still sets its pipeline up.
  if (first.m_pPipeline == nullptr) {
    const std::string client = m_pJobCtrlWrapper != nullptr ? m_pJobCtrlWrapper->getLocalClientName() : std::string();
    first.m_pPipeline = new (std::nothrow) ZRArchiveNAS(nullptr, true, client.c_str());
  }
  if (first.m_pPipeline == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to allocate zrarchive object for NAS");
    SetError(1, 105, "Unable to allocate memory for the new zrarchive.");
    return false;
  }
  // For a NAS chunk the writer works under the source's reservation; SetupPipeline puts the
  // destination's back when an ordinary chunk follows.
  first.m_pPipeline->SetResourceConsumerId(static_cast<int>(a.m_SrcStream.m_ullRCId));
  // A reader is present only when the worker comes from an ordinary chunk. In a run of NAS chunks
  // the switch below therefore happens once, at the first.
  if (a.m_pDataReader != nullptr) {
    m_Log.DebugTag(m_szLogTag, 2, jobId, "Going to stop data transfer on the destination media for the NAS index.");
    // The stop goes to all destinations, not just the first, and comes before the source media is
    // closed. If it fails, the reader stays as it is and the chunk fails.
    if (!SignalStopDataTransfer()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to send stop data transfer control message to the pipeline tail");
      SetError(3, 123, "Failed to send stop data transfer control message to the pipeline tail.");
      a.m_ReportRequest.m_ullFlags = 1;
      return false;
    }
    m_Log.DebugTag(m_szLogTag, 2, jobId,
                   "Going to close the media handle of the source media as the DataMover is not needed for "
                   "Copying/Verifying NAS data");
    a.m_pDataReader->CloseMediaHandle(0);
    // The next ordinary chunk makes a data reader afresh, of whatever kind it needs.
    ReplaceDataReader(nullptr);
    // These flags described the reader just removed and the archive file it had open; left set,
    // they would mislead the next ordinary chunk.
    a.m_bSI = a.m_bZRSI = a.m_bZRSIWeb = false;
    m_bSrcArchFilesOpen = false;
    // The library object outlives the ordinary chunks in between, so what it holds as the current
    // volume is reset.
    if (m_pNasAuxCopy != nullptr) m_pNasAuxCopy->resetCurrentVolume();
  }
  return true;
}

bool AuxCopyReplicatorNAS::OpenSourceArchiveFile() {
  return m_bUseNas ? true : ReplicatorBase::OpenSourceArchiveFile();
}

// Releases the volume only for a NAS source. A stream that is here because of its destination pool
// keeps its reader's volume, and after a NAS chunk there is no reader to close.
bool AuxCopyReplicatorNAS::CloseSourceArchiveFile() {
  DataMoverBase* reader = m_ThreadArgs.m_pDataReader;
  if (reader != nullptr && m_ThreadArgs.m_SrcStream.m_ullDrivePoolType == ZR_DRIVEPOOL_TYPE_NAS)
    reader->CloseCurrentDataReaderAndReleaseVolume(false);
  return true;
}

int AuxCopyReplicatorNAS::ProcessData() { return m_bUseNas ? ProcessNASData() : AuxCopyReplicator::ProcessData(); }

bool AuxCopyReplicatorNAS::SetupPipeline() { return m_bUseNas ? true : AuxCopyReplicator::SetupPipeline(); }

// The matching stop needs no override: with nothing started, the inherited method finds no
// transfer to stop.
bool AuxCopyReplicatorNAS::SignalStartDataTransfer() {
  return m_bUseNas ? true : AuxCopyReplicator::SignalStartDataTransfer();
}

// Failed destinations are not retired between chunks here; their writers stay until ClosePipeline.
bool AuxCopyReplicatorNAS::HandleDestErrorsForParallelCopy() { return true; }

// Returns 0 only if the library copied the chunk and no quit was requested; every other outcome
// gives kChunkFailed.
int AuxCopyReplicatorNAS::ProcessNASData() {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const AuxCopyChunkMsg_t* chunk = a.m_pReplChunkMsg;
  bool failed = false;
  bool copied = false;
  if (chunk == nullptr || a.m_DestStreams.empty()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "No destination copy for the NAS auxcopy");
    SetError(3, 0, "No destination copy for the NAS auxcopy.");
    return kChunkFailed;
  }
  ReplCopyStreamInfo& first = a.m_DestStreams.front();
  // A pipeline left up by an ordinary chunk is closed, but its writer is kept, unlike in
  // ClosePipeline. Clearing the flag makes SetupPipeline build the pipeline again for the next
  // ordinary chunk.
  if (first.m_pPipeline != nullptr && first.m_bPipelineUp) {
    ClosePipelineArgs_t args;
    first.m_pPipeline->closePipeline(&args, nullptr);
    first.m_bPipelineUp = false;
  }
  const std::string token = m_pJobCtrlWrapper != nullptr ? m_pJobCtrlWrapper->getJobToken() : std::string();
  if (m_pNasAuxCopy == nullptr) {
    m_Log.DebugTag(m_szLogTag, 2, jobId,
                   "Initializing NAS auxcopy with parameters Resource ConsumerId :[%lu], JobToken:[%s] Ostrserver:[%s] "
                   "JobId:[%lld]",
                   static_cast<unsigned long>(a.m_SrcStream.m_ullRCId), token.c_str(), a.m_strXSName.c_str(),
                   static_cast<long long>(m_ullJobId));
    // Built once with the source reservation of the first NAS chunk; later chunks pass theirs in
    // the argument record.
    m_pNasAuxCopy = new (std::nothrow) NasAuxCopy(static_cast<unsigned long>(a.m_SrcStream.m_ullRCId), token,
                                                  a.m_strXSName, static_cast<unsigned long long>(m_ullJobId));
    if (m_pNasAuxCopy != nullptr && m_pJobCtrlWrapper != nullptr)
      m_pNasAuxCopy->setLocalClientName(m_pJobCtrlWrapper->getLocalClientName());
  }
  if (m_pNasAuxCopy == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to allocate memory for NAS auxcopy object");
    SetError(3, 0, "Unable to allocate memory for NAS auxcopy object. ");
    failed = true;
  } else if (a.m_DataList.size() != 1) {
    // An empty list lands here as well as one with two or more files.
    m_Log.DebugTag(m_szLogTag, 1, jobId, "NAS auxcopy for multiple archive files is not supported");
    SetError(3, 0, "NAS auxcopy for multiple archive files is not supported. ");
    failed = true;
  } else {
    // Owned by this method and deleted after the copy. It points at the worker's own event and
    // data list, so both must stay in place while copyChunk runs.
    NasCopyThreadArgs_t* args = new NasCopyThreadArgs_t();
    args->m_pEvEvent = &m_Event;
    args->m_ullStoragePolicyId = a.m_ullArchGroupId;
    args->m_ullOstrCellId = chunk->m_ullOstrCellId;
    args->m_ullJobId = m_ullJobId;
    args->m_ullFileMarker = chunk->m_ullFileMarkerNumber;
    args->m_ullSrcVolumeId = chunk->m_ullVolumeId;
    args->m_ullSrcDrivePoolId = a.m_SrcStream.m_ullDrivePoolId;
    args->m_ullChunkId = chunk->m_ullChunkId;
    args->m_pAuxCopyDataInfoList = &a.m_DataList;
    args->m_ullDestMediaGroupId = first.m_ullMediaGroupId;
    args->m_ullDestCopyId = first.m_ullCopyId;
    args->m_ullDestDrivePoolId = first.m_ullDrivePoolId;
    args->m_ullDestStreamNumber = first.m_ullStreamNumber;
    args->m_ullSrcCopyId = a.m_SrcStream.m_ullCopyId;
    args->m_strJobToken = token;
    args->m_ullDestRCId = first.m_ullRCId;
    args->m_ullSequenceNumber = a.m_ullSequenceNumber;
    args->m_ullSrcRCId = a.m_SrcStream.m_ullRCId;
    // The library watches the worker's own flag for the whole copy, so
    // that a quit ends a long chunk.
    copied = m_pNasAuxCopy->copyChunk(&m_bQuitFlag, args) != 0;
    if (!copied) {
      m_Log.DebugTag(m_szLogTag, 1, jobId,
                     "NAS AuxCopy failed to copy chunk [%lld] archive group [%ld] ostrCellId [%ld] copy ID [%ld]",
                     static_cast<long long>(chunk->m_ullChunkId), static_cast<long>(a.m_ullArchGroupId),
                     static_cast<long>(chunk->m_ullOstrCellId), static_cast<long>(first.m_ullCopyId));
      // When a quit ended the copy, the library's failure is only its result, so no error is
      // recorded.
      if (!CheckQuitFlag()) {
        bool found = false;
        const std::string reason = m_pNasAuxCopy->getFailureReason(found);
        SetError(3, 0, reason.c_str());
      }
      failed = true;
    }
    delete args;
    // Done after success and failure alike, so the volume is not held between chunks; the failure
    // reason has been fetched by then.
    m_pNasAuxCopy->unMountUnreserveVol();
  }
  // A quit outweighs a finished copy: if the flag is set by now, the chunk counts as failed even
  // with copied true.
  if (!CheckQuitFlag()) {
    if (copied) {
      m_Log.DebugTag(m_szLogTag, 2, jobId, "Reached EndOfChunk for copy");
    } else {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "End of chunk is not reached.");
      failed = true;
    }
  } else {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit Flag is set during proceessdata");
    failed = true;
  }
  if (!copied) failed = true;
  return failed ? kChunkFailed : 0;
}
