// DDBReconReplicator: the status of each chunk, the classification of failed
// reads and the error handler that decides whether the volume and the stream
// go on.
#include "platform/datamover/MMS2BaseError.h"
#include "platform/fs/CFSInterface.h"
#include "platform/fs/ZrScaleOutVolume.h"
#include "platform/time/ZrTime.h"
#include "replicators/DDBReconController.h"
#include "replicators/DDBReconReplicator.h"

namespace {
// These three classes go into a chunk's errorCode, while the kMMErr values below are compared with
// or stored in its mmErrorCode. The class decides about progress, and together with the code it
// picks the path through ErrorHandler.
const int kClassBadDataOnMedia = 6;
const int kClassBadMedia = 16;
const int kClassDBFailed = 3;
const int kMMErrMountPathMissing = 312;
const int kMMErrVolumeMissing = 801;
const int kMMErrChunkDirMissing = 68006;
const int kMMErrMetaDataMissing = 1005;
const int kMMErrUnchangedByPathChecks = 44317;
const int kMMErrBadArgument = 103;
const int kPathExistsTries = 3;
}  // namespace

// For these codes HandleReadErrors skips the path checks and classifies the code as it stands.
bool DDBReconReplicator::IsChunkBad(int code) { return code == 30017 || code == 30074 || code == 1204; }

// Takes a chunk whose mmErrorCode is already set by the read, classifies a failure, counts
// progress, buffers the status and returns whether the stream may go on. The order matters:
// classification can change both codes, and the buffered copy must carry the final ones.
bool DDBReconReplicator::ProcessChunkStatus(SDDBReconWorkItem& item, unsigned int index, int* lastError) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  AM_ChunkHandler_VolMsg* volume = item.m_pVolume;
  AM_ChunkHandler_VolChunkMsg& chunk = volume->m_pChunks[index];
  item.m_pChunk = &chunk;
  // Reset for each chunk, because HandleReadErrors changes these only on failure; otherwise one
  // failed chunk would leave status 2 on the good chunks after it.
  m_bContinueOnError = true;
  chunk.errorCode = 0;
  m_ReaderRecord.m_ullStatus = 0;
  if (chunk.mmErrorCode != 0) HandleReadErrors(item);
  // Read after HandleReadErrors, so the caller sees the code of a missing path where that replaced
  // the original read error.
  if (lastError != nullptr) *lastError = static_cast<int>(chunk.mmErrorCode);
  if (IsControllerDeInitialized() || m_pReconController == nullptr) return false;
  // Bad data counts as processed, since the stream moves past it. Classes 16 and 3 do not count; a
  // chunk being healed has class 16 and is to be read again later.
  if (chunk.errorCode != kClassBadMedia && chunk.errorCode != kClassDBFailed)
    m_pController->UpdateProgressToJM(this, static_cast<long long>(chunk.m_ullPhysicalSize),
                                      static_cast<long long>(chunk.m_ullPhysicalSize),
                                      static_cast<long long>(chunk.m_ullProcessedSize));
  m_pReconController->UpdateReportStatusList(m_ReaderRecord, volume, index);
  if (chunk.mmErrorCode == static_cast<uint64_t>(kMMErrVolumeMissing)) {
    // The volume folder is gone: no later chunk of it can be read.
    for (unsigned int j = index + 1; j < volume->m_uNumChunks; ++j) {
      volume->m_pChunks[j].errorCode = chunk.errorCode;
      volume->m_pChunks[j].mmErrorCode = chunk.mmErrorCode;
      m_pReconController->UpdateReportStatusList(m_ReaderRecord, volume, j);
    }
  }
  if (chunk.mmErrorCode == 0) {
    // A good chunk with id 0 forces the buffered statuses out at once, and the stream ends if that
    // send fails. Other good chunks leave sending to later reports.
    if (chunk.chunkId == 0 && !m_pReconController->ReportStatus(true)) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus Failed");
      return false;
    }
    return true;
  }
  return ErrorHandler(item);
}

// Narrows a failure in three steps: healing first, then a search for a missing path, then the
// class. It sets errorCode and m_bContinueOnError, which ErrorHandler uses afterwards.
void DDBReconReplicator::HandleReadErrors(SDDBReconWorkItem& item) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  AM_ChunkHandler_VolChunkMsg& chunk = *item.m_pChunk;
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to read data from the source media. errorCode %lu",
                 static_cast<unsigned long>(chunk.mmErrorCode));
  m_ReaderRecord.m_ullStatus = 2;
  if (IsHealingInProgress(item)) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Chunk [%llu] is being healed. It will be read again later.",
                   static_cast<unsigned long long>(chunk.chunkId));
    // The same class as the final branch below, but here the stream may continue, because the
    // fault is expected to pass.
    chunk.errorCode = kClassBadMedia;
    m_bContinueOnError = true;
  } else {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "Chunk [%llu] is not being healed.",
                   static_cast<unsigned long long>(chunk.chunkId));
    int code = static_cast<int>(chunk.mmErrorCode);
    // Looks for a more exact cause only when the code is not already conclusive and the database
    // has not failed. If the volume folder turns out to be gone, 801 replaces the read error in
    // the chunk itself and so reaches the report.
    if (!IsChunkBad(code) && !m_bDBFailure) {
      int pathError = 0;
      CKaError err = GetPathExistsError(item, pathError);
      if (!err.IsError() && pathError != 0) {
        code = pathError;
        chunk.mmErrorCode = static_cast<uint64_t>(pathError);
      }
      m_Log.DebugTag(m_szLogTag, 1, jobId, "MMErrorCode %lu after CheckIfPathExists(). iPathExistsErr [%d].",
                     static_cast<unsigned long>(chunk.mmErrorCode), pathError);
    }
    // Tested before m_bDBFailure, so code 1005 gives class 6 and continues even after a database
    // failure. A missing mount path, 312, is not named here and ends as class 3 or 16 unless
    // IsErrorBadDataOnMedia accepts it.
    if (code == kMMErrVolumeMissing || code == kMMErrChunkDirMissing || code == kMMErrMetaDataMissing ||
        MMS2BaseError::IsErrorBadDataOnMedia(code, true)) {
      chunk.errorCode = kClassBadDataOnMedia;
      m_bContinueOnError = true;
    } else if (m_bDBFailure) {
      chunk.errorCode = kClassDBFailed;
      m_bContinueOnError = false;
    } else {
      chunk.errorCode = kClassBadMedia;
      m_bContinueOnError = false;
    }
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "MMErrorCode %lu ErrorCode %lu ContinueOnError %d",
                 static_cast<unsigned long>(chunk.mmErrorCode), static_cast<unsigned long>(chunk.errorCode),
                 m_bContinueOnError ? 1 : 0);
}

// Answers true only on a definite yes. A file system that is not local, a stopped glusterd,
// unreadable mount information or a failed heal query all give false, and the failure is then
// classified as an ordinary one.
bool DDBReconReplicator::IsHealingInProgress(SDDBReconWorkItem& item) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  if (item.m_FSInitParams.m_nFSType != CFSInitParams::kFSTypeLocal) return false;
  if (!ZrScaleOutVolumeService::IsGlusterdUp()) {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "Not a Quorvex setup or glusterd is not up.");
    return false;
  }
  gluster_vol_mount_info info;
  if (ZrScaleOutVolumeService::GetLocalVolMountInfo(info) != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot get local gluster vol mount info from /etc/fstab.");
    return false;
  }
  const std::string path = GetChunkMetaDataPath(item);
  m_Log.DebugTag(m_szLogTag, 3, jobId, "Got gluster host name [%s] volume name [%s] sFilePath [%s].",
                 info.m_strHostName.c_str(), info.m_strVolumeName.c_str(), path.c_str());
  const std::string& mount = info.m_strMountPoint;
  // The heal query gets the path relative to the mount point: with mount /m/vol, the file
  // /m/vol/a/b is asked for as /a/b. A file outside the mount is not on this volume.
  if (path.compare(0, mount.size(), mount) != 0) return false;
  glfs_heal_api heal(info.m_strVolumeName, path.substr(mount.size()));
  const int answer = heal.is_file_in_heal_info();
  if (answer == -1) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Unable to find if file [%s] is being healed.", path.c_str());
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Got gluster host name [%s] volume name [%s] sFilePath [%s].",
                   info.m_strHostName.c_str(), info.m_strVolumeName.c_str(), path.c_str());
  }
  return answer == 1;
}

// Finds the outermost missing level of the chunk's path and puts its code in pathError; 0 means
// that nothing was found missing. Without a file-system object the mount path itself counts as
// missing.
CKaError DDBReconReplicator::GetPathExistsError(SDDBReconWorkItem& item, int& pathError) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  pathError = 0;
  if (item.m_pChunk->mmErrorCode == static_cast<uint64_t>(kMMErrUnchangedByPathChecks)) {
    pathError = kMMErrUnchangedByPathChecks;
    return CKaError::Success();
  }
  if (item.m_pFS == nullptr) {
    pathError = kMMErrMountPathMissing;
    return CKaError::Success();
  }
  struct Level {
    std::string path;
    const char* text;
    int error;
  };
  // Must run from the outside in. When the volume folder is gone, everything below it is missing
  // too, and only 801 makes ProcessChunkStatus mark the rest of the volume.
  const Level levels[] = {
      {item.m_FSInitParams.m_host.m_strPath, "Mountpath [%s] is missing.", kMMErrMountPathMissing},
      {GetVolumePath(item), "Volume [%s] is missing.", kMMErrVolumeMissing},
      {GetChunkPath(item), "Chunk [%s] is missing.", kMMErrChunkDirMissing},
      {GetChunkMetaDataPath(item), "Metadata file [%s] is missing.", kMMErrMetaDataMissing},
  };
  CKaError last = CKaError::Success();
  for (const Level& level : levels) {
    bool exists = false;
    last = PathExists(item.m_pFS, level.path.c_str(), exists);
    // A check that could not be made counts as present.
    if (!last.IsError() && !exists) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, level.text, level.path.c_str());
      pathError = level.error;
      return last;
    }
  }
  return last;
}

// Retries after a clean "not there" as well as after an error, so a path counts as missing only if
// no try saw it. The last try decides the result: an error followed by two clean negatives returns
// success with exists false.
CKaError DDBReconReplicator::PathExists(CFSInterface* fs, const char* path, bool& exists) {
  exists = false;
  if (fs == nullptr || path == nullptr)
    return FXErrorUtil::ErrorMM(FX_LOCATION(), kMMErrBadArgument, "No file-system object or path to check.");
  CKaError result = CKaError::Success();
  for (int attempt = 1; attempt <= kPathExistsTries; ++attempt) {
    result = fs->PathExists(path, &exists);
    if (result.IsError())
      m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "Failed to check if file [%s] exists. Error [%s].",
                     path, result.AsString().c_str());
    if (exists) return CKaError::Success();
    // No pause after the final try, so a path that stays missing costs two sleeps for three
    // checks.
    if (attempt < kPathExistsTries) KASLEEP(1);
  }
  return result;
}

// Decides what survives a failed chunk. The return value says whether the stream continues, and
// m_bVolumeStop says whether the current volume is given up.
bool DDBReconReplicator::ErrorHandler(SDDBReconWorkItem& item) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  // Saved first, because the branch below clears m_bContinueOnError and must still return the
  // earlier decision.
  bool answer = m_bContinueOnError;
  m_bVolumeStop = false;
  const AM_ChunkHandler_VolChunkMsg& chunk = *item.m_pChunk;
  // Class 6 alone is not enough: HandleReadErrors also gives it to 801, 68006 and 1005. Unless
  // IsErrorBadDataOnMedia accepts such a code, the volume is abandoned below while the stream may
  // go on.
  if (chunk.errorCode == static_cast<uint64_t>(kClassBadDataOnMedia) &&
      MMS2BaseError::IsErrorBadDataOnMedia(static_cast<int>(chunk.mmErrorCode), true)) {
    // The rest of the volume is still readable.
    m_bContinueOnError = false;
    return answer;
  }
  // Held until the flags are set, so the controller cannot queue a new list during the cleanup.
  // ReportStatus takes the chunk-handler lock inside it, the same order as in
  // GetNextMsgsForWorkers; reversing the order in one place could deadlock.
  WaitForWorker();
  if (!DiscardQueuedRequests()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Error discarding queued chunk list.");
    answer = false;
  }
  m_bVolumeStop = true;
  // Sends the failed chunk's status before more work is requested below. A failed send turns the
  // answer to false even where the error alone would have let the stream continue.
  if (!IsControllerDeInitialized() && m_pReconController != nullptr && !m_pReconController->ReportStatus(true)) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus Failed");
    answer = false;
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Error handler: ContinueStream set to [%s], ContinueOnError set to [%s].",
                 answer ? "True" : "False", m_bContinueOnError ? "True" : "False");
  if (answer) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Continuing the stream after error. Setting controller Read more chunks flag after cleanup.");
    // Set only after the old requests are discarded and the report has gone out, and only for a
    // stream that continues.
    m_ThreadArgs.m_bReadMore = true;
  }
  SignalWorker();
  return answer;
}
