/*
 * Routes each chunk by m_bNASChunk, which GetNextChunkSpecific has to settle before the reader is
 * prepared, the archive file opened and the data processed, because those steps branch on it. For
 * a NAS chunk the data reader is dropped, opening does nothing, and ProcessNASData hands the chunk
 * to a NasAuxCopy made on first use and kept until destruction. Other chunks fall through to the
 * base class, which reads and checks them.
 */
#include "replicators/DataVerificationReplicatorNAS.h"

#include "platform/datamover/DataMoverBase.h"
#include "platform/nas/NasAuxCopy.h"
#include "service/ZRReplJobCtrlWrapper.h"

DataVerificationReplicatorNAS::DataVerificationReplicatorNAS(CZRJobReplicatorController* controller,
                                                             CZRRepJobCtrlWrapper* wrapper)
    : DataVerificationReplicator(controller, wrapper), m_pNasAuxCopy(nullptr), m_bNASChunk(false) {}

// m_pNasAuxCopy is still null when no NAS chunk was processed. The drive transfer time is updated
// through the object itself, so that call has to precede the delete.
DataVerificationReplicatorNAS::~DataVerificationReplicatorNAS() {
  if (m_pNasAuxCopy == nullptr) return;
  m_pNasAuxCopy->updateNASPortionOfDriveXferTime();
  delete m_pNasAuxCopy;
}

// The flag is passed for CheckAndSetNASParams to fill in; nothing else here changes it after the
// constructor.
bool DataVerificationReplicatorNAS::GetNextChunkSpecific() { return CheckAndSetNASParams(m_bNASChunk); }

bool DataVerificationReplicatorNAS::InitializeDataReader() {
  if (!m_bNASChunk) return DataVerificationReplicator::InitializeDataReader();
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugTag(m_szLogTag, 2, jobId, "It is NAS DV.. so no datareader needs to be initialized ");
  if (m_ThreadArgs.m_pDataReader != nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Going to close the media handle of the source media as the DataMover is not needed for "
                   "Copying/Verifying NAS data");
    // The media handle is closed while the reader still exists; ReplaceDataReader then leaves the
    // pointer null, which CloseSourceArchiveFile tests for.
    m_ThreadArgs.m_pDataReader->CloseMediaHandle(0);
    ReplaceDataReader(nullptr);
  }
  return true;
}

bool DataVerificationReplicatorNAS::OpenSourceArchiveFile() {
  if (m_bNASChunk) return true;
  return DataVerificationReplicator::OpenSourceArchiveFile();
}

// Needs no look at m_bNASChunk: after a NAS chunk the reader is null and there is nothing to
// close.
bool DataVerificationReplicatorNAS::CloseSourceArchiveFile() {
  if (m_ThreadArgs.m_pDataReader != nullptr) m_ThreadArgs.m_pDataReader->CloseCurrentDataReaderAndReleaseVolume(false);
  return true;
}

int DataVerificationReplicatorNAS::ProcessData() {
  return m_bNASChunk ? ProcessNASData() : DataVerificationReplicator::ProcessData();
}

// Returns 0 only when the library validated the chunk and no quit was requested; every other way
// out returns 1.
int DataVerificationReplicatorNAS::ProcessNASData() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  JobReplThreadArgs& a = m_ThreadArgs;
  const AuxCopyChunkMsg_t* chunk = a.m_pReplChunkMsg;
  if (chunk == nullptr) return 1;
  if (m_pNasAuxCopy == nullptr) {
    m_pNasAuxCopy = new NasAuxCopy();
    if (m_pJobCtrlWrapper != nullptr) m_pNasAuxCopy->setLocalClientName(m_pJobCtrlWrapper->getLocalClientName());
  }
  int failed = 0;
  bool validated = false;
  // An empty list is refused just like one with two or more files, and the library is not called.
  if (a.m_DataList.size() != 1) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "NAS auxcopy for multiple archive files is not supported");
    SetError(3, 0, "NAS auxcopy for multiple archive files is not supported");
    failed = 1;
  } else {
    NasCopyThreadArgs_t args;
    // args points at this worker's own event and data list, so both must stay in place while the
    // library uses them.
    args.m_pEvEvent = &m_Event;
    args.m_ullStoragePolicyId = a.m_ullArchGroupId;
    args.m_ullOstrCellId = chunk->m_ullOstrCellId;
    args.m_ullJobId = a.m_ullJobId;
    args.m_ullFileMarker = chunk->m_ullFileMarkerNumber;
    args.m_ullSrcVolumeId = chunk->m_ullVolumeId;
    args.m_ullSrcDrivePoolId = a.m_SrcStream.m_ullDrivePoolId;
    args.m_ullChunkId = chunk->m_ullChunkId;
    args.m_pAuxCopyDataInfoList = &a.m_DataList;
    // The words a NAS copy gives its destination carry the source copy's.
    args.m_ullDestMediaGroupId = a.m_SrcStream.m_ullMediaGroupId;
    args.m_ullDestCopyId = a.m_SrcStream.m_ullCopyId;
    args.m_ullDestDrivePoolId = a.m_SrcStream.m_ullDrivePoolId;
    args.m_ullDestStreamNumber = a.m_SrcStream.m_ullStreamNumber;
    args.m_ullSrcCopyId = a.m_SrcStream.m_ullCopyId;
    args.m_strJobToken = m_pJobCtrlWrapper != nullptr ? m_pJobCtrlWrapper->getJobToken() : std::string();
    args.m_ullDestRCId = 0;
    args.m_ullSequenceNumber = 0;
    args.m_ullSrcRCId = a.m_SrcStream.m_ullRCId;
    // Here non-zero means success, the reverse of this method's own result. The quit flag goes by
    // address, so a quit raised during the call can be seen.
    validated = m_pNasAuxCopy->validateData(&m_bQuitFlag, &args) != 0;
    if (!validated) {
      m_Log.DebugTag(m_szLogTag, 1, jobId,
                     "NAS DV failed to validate chunk [%lld] archive group [%ld] ostrCellId [%ld] copy ID [%ld]",
                     static_cast<long long>(chunk->m_ullChunkId), static_cast<long>(a.m_ullArchGroupId),
                     static_cast<long>(chunk->m_ullOstrCellId), static_cast<long>(a.m_SrcStream.m_ullCopyId));
      // A validation that failed while the job quits says nothing about the data, so no chunk
      // error is set.
      if (!CheckQuitFlag()) {
        bool found = false;
        const std::string reason = m_pNasAuxCopy->getFailureReason(found);
        SetError(3, 0, reason.c_str());
      }
      failed = 1;
    }
    // Runs after a failed validation as well as a good one, so a volume is not left mounted or
    // reserved for the next chunk.
    m_pNasAuxCopy->unMountUnreserveVol();
  }
  // Tested after the work too: a quit turns even a validated chunk into a failure result.
  if (CheckQuitFlag()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit Flag is set during proceessdata");
    return 1;
  }
  if (validated) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Reached EndOfChunk for DV");
    return failed;
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "End of chunk is not reached.");
  return 1;
}
