// DDBReconReplicator: initialisation, the database connection, the thread
// body, the volume step, mount-path resolution and the request queue.
#include "replicators/DDBReconReplicator.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fs/CFSInterface.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sys/MDLock.h"
#include "platform/time/ZrTime.h"
#include "replicators/DDBReconController.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {
const char kMntPathRegLock[] = "ZRMAMntPathRegLock";
const unsigned long kForever = 0xFFFFFFFFul;
// Stands for three failures in GetFSInitParamsForMP: the named lock not taken, the record not
// read, the path not parsed. ProcessData only tests for non-zero, so the difference shows in the
// log alone.
const int kMPNotResolved = 364;
const int kMPUnsupportedDataServer = 789;
const int kMMErrMountPathMissing = 312;
// The one chunk error that turns a failed stream into STREAM_FAILED_FAIL_THE_JOB. WorkerThread
// compares the last error with it.
const int kMMErrDBCorrupted = 53027;
const int kRecoveryPhaseAddRecords = 3000;
const int kConnectTimeoutSecs = 3600;
const int32_t kMountPathTypeCloud = 7;

// Process-wide: mount path id -> its parameters; added, never refreshed.
std::map<uint32_t, CFSInitParams>& FSInitParamsCache() {
  // Allocated on first use and never deleted, so the map is still there for a worker running while
  // the process's static objects are destroyed. Use the returned reference only with
  // FSInitParamsLock held.
  static std::map<uint32_t, CFSInitParams>* m = new std::map<uint32_t, CFSInitParams>();
  return *m;
}
ZrCriticalSection& FSInitParamsLock() {
  // Never deleted, for the same reason as the map it guards.
  static ZrCriticalSection* cs = new ZrCriticalSection();
  return *cs;
}
}  // namespace

// Runs on each way out of ProcessData. Deleting null does nothing, so an item whose mount path was
// not resolved needs no special case. It is defined here because the header only forward-declares
// CFSInterface, and delete needs the full type.
SDDBReconWorkItem::~SDDBReconWorkItem() { delete m_pFS; }

// Sets plain defaults only. The values that depend on the controller, the stream or the registry
// wait for InitSpecific.
DDBReconReplicator::DDBReconReplicator(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
    : ReplicatorBase(controller, wrapper),
      m_uEngineId(0),
      m_ullRCId(0),
      m_uBatchSize(kDefaultBatchSize),
      m_bMediaCRC(false),
      m_RIZIClient(nullptr),
      m_pReconController(nullptr),
      m_bDBFailure(false),
      m_bVolumeStop(false),
      m_bNoSubStores(false),
      m_ullLinksAdded(0) {}

DDBReconReplicator::~DDBReconReplicator() {}

// A volume in progress is not disturbed, because GetFSInitParamsForMP hands out copies and not
// references into the map.
void DDBReconReplicator::ClearFSInitParamsCache() {
  ZrCriticalSectionLock lock(&FSInitParamsLock());
  FSInitParamsCache().clear();
}

// Returns true in every case. With a controller of another type the cast gives null, the sub-store
// list stays empty, and the failure shows only in WorkerThread, which can report it as a stream
// status.
bool DDBReconReplicator::InitSpecific(MediaManager::JobReplAssignStreamReq*) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_pReconController = dynamic_cast<DDBReconController*>(m_pController);
  if (m_pReconController != nullptr) {
    m_CorruptSubStores = m_pReconController->GetCorruptSubStores();
    m_bMediaCRC = m_pReconController->GetMediaCRC();
  }
  // Without a corrupted sub-store there is no engine to rebuild: the thread
  // fails the stream instead of reading an entry that is not there.
  m_bNoSubStores = m_CorruptSubStores.empty();
  // The first entry names the engine for the whole stream. ConnectToRIZI sends the ids of all
  // entries to that one engine, so the entries must belong to the same one.
  if (!m_bNoSubStores) m_uEngineId = m_CorruptSubStores.front().m_uEngineId;
  m_ullRCId = m_ThreadArgs.m_SrcStream.m_ullField14;
  if (m_pJobCtrlWrapper != nullptr) m_strJobToken = m_pJobCtrlWrapper->getJobToken();
  ZRPlatformInfo::getNumber("RovarUreru", "DDBReconAddRecBatchSize", &m_uBatchSize);
  // A batch of 0 would never read a link and never end the chunk.
  if (m_uBatchSize == 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Batch size 0 is not usable. Using [%u].", kDefaultBatchSize);
    m_uBatchSize = kDefaultBatchSize;
  }
  unsigned long countersInterval = 0;
  ZRPlatformInfo::getNumber("RovarUreru", "DDBReconAddRecCountersLogInternal", &countersInterval);
  SetLastProgressTime(ZrTime::Now());
  m_LinkReadTimes.Init("SI Link Read Times", jobId);
  m_LinkReadTimes.EnableLogging(CCounterBase::DefaultLog, static_cast<uint32_t>(countersInterval));
  m_LinkInsertTimes.Init("SI Link Insert Times", jobId);
  m_LinkInsertTimes.EnableLogging(CCounterBase::DefaultLog, static_cast<uint32_t>(countersInterval));
  m_ReaderRecord.m_ullReaderId = m_ullWorkerId;
  m_ReaderRecord.m_CopyStreamReport.m_ullCopyId = m_ThreadArgs.m_SrcStream.m_ullCopyId;
  m_ReaderRecord.m_CopyStreamReport.m_ullStreamId = m_ThreadArgs.m_SrcStream.m_ullStreamNumber;
  m_bContinueOnError = true;
  m_bVolumeStop = false;
  return true;
}

// Job, token and recovery mode are set first, then the client is initialised, connected and moved
// to the add-records phase. The first step that fails ends the sequence and its code is returned.
// A client that is already connected returns 0 at once and repeats nothing.
int DDBReconReplicator::ConnectToRIZI() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  if (m_RIZIClient.IsConnected()) return 0;
  std::vector<uint32_t> ids;
  for (const MMIdxRIZISubStoreInfo& s : m_CorruptSubStores) {
    ids.push_back(s.m_uSubStoreId);
    m_Log.DebugTag(m_szLogTag, 1, jobId, "RIZI EngineID [%d] corrupted Sub StoreId [%d] .",
                   static_cast<int>(s.m_uEngineId), static_cast<int>(s.m_uSubStoreId));
  }
  m_RIZIClient.SetJobId(m_ullJobId);
  m_RIZIClient.SetRCId(static_cast<uint32_t>(m_ullRCId));
  m_RIZIClient.SetJobToken(m_strJobToken);
  // An empty vector may return any pointer from data(), so null is passed explicitly with the
  // count 0. Sub-stores 4 and 9 give the array {4, 9} and the count 2. The array lives only until
  // this method returns.
  m_RIZIClient.SetRecoveryMode(ids.empty() ? nullptr : ids.data(), static_cast<int>(ids.size()));
  int ret = m_RIZIClient.InitializeByEngineId(static_cast<int>(m_uEngineId));
  if (ret != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to init RIZIClientAPI. m_uEngineId [%u]. iRet [%d] [%s].", m_uEngineId,
                   ret, m_RIZIClient.GetErrorString(ret).c_str());
    return ret;
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "InitializeByEngineId is successful.");
  ret = m_RIZIClient.ConnectByEngineId(static_cast<int>(m_uEngineId), kConnectTimeoutSecs);
  if (ret != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to connect to RIZI [%u]. iRet [%d] [%s].", m_uEngineId, ret,
                   m_RIZIClient.GetErrorString(ret).c_str());
    return ret;
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "ConnectByEngineId is successful.");
  // Needs the connection made above, and comes before the first ProcessData call because
  // WorkerThread starts reading volumes only when this method returns 0.
  ret = m_RIZIClient.SetRecoveryPhase(kRecoveryPhaseAddRecords);
  if (ret != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to send add records phase to RIZI [%u]. iRet [%d] [%s].", m_uEngineId,
                   ret, m_RIZIClient.GetErrorString(ret).c_str());
    return ret;
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "SetRecoveryPhase is successful.");
  return 0;
}

// finalState starts as a failure, so a path that sets nothing ends as a failed stream. Only a stop
// from GetNextVolume without an error makes it a success. ProcessData resets lastError for each
// volume, so only the last volume counts: if it leaves 53027 and returns false, the state becomes
// STREAM_FAILED_FAIL_THE_JOB.
void DDBReconReplicator::WorkerThread() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  CopyStreamState finalState = STREAM_COMPLETED_FAILURE;
  bool stop = false;
  int lastError = 0;
  if (m_bNoSubStores) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "No corrupted sub store to rebuild. Failing the stream.");
  } else if (ConnectToRIZI() != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "RIZI connection failed\n");
    m_bDBFailure = true;
  } else {
    for (;;) {
      // True means there is no further volume. On false the volume to work on is in
      // m_ThreadArgs.m_pCurrentVolume, where ProcessData picks it up.
      if (GetNextVolume()) {
        stop = true;
        break;
      }
      if (!ProcessData(lastError)) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Failing stream on error\n");
        break;
      }
    }
  }
  // A stop caused by an error (the volume list could not be fetched, the
  // controller went down on an error of its own) did not complete the stream.
  if (stop && !StoppedOnError()) finalState = STREAM_COMPLETED_SUCCESS;
  else if (lastError == kMMErrDBCorrupted) finalState = STREAM_FAILED_FAIL_THE_JOB;
  // A controller that is already down gets neither the status nor the progress. The cleanup below
  // runs in both cases.
  if (IsControllerDeInitialized()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Not Sending Stream Status to Coordinator as Controller is already de-initialized.");
  } else {
    if (!m_pController->SendStreamStatusToCoordinator(GetWorkerId(), finalState))
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot send stream status [%s] to coordinator.",
                     CopyStreamStateName(finalState));
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Sent Stream Status [%s] to coordinator.", CopyStreamStateName(finalState));
    m_pController->UpdateProgressToJM(this);
  }
  // Cleared before the queue is emptied. GetMoreMsgs answers true for an empty queue while this
  // flag is set, so in the other order the controller could fetch a new list for a worker that is
  // leaving.
  m_ThreadArgs.m_bReadMore = false;
  DiscardQueuedRequests();
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread cleanup before exit");
  // Must follow DiscardQueuedRequests, which still uses the queue, its lock and its semaphore in
  // m_ThreadArgs.
  m_ThreadArgs.Destroy();
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread is exiting");
  // Last: from here the controller may join and delete this worker.
  m_ThreadArgs.m_bExited = true;
}

// Fits the base slot's convention, where 0 is success: true becomes 0 and false becomes 1. The
// chunk error is dropped. WorkerThread calls the other overload, because it needs that error.
int DDBReconReplicator::ProcessData() {
  int scratch = 0;
  return ProcessData(scratch) ? 0 : 1;
}

// Resolves the mount path once, opens one file-system object for the whole volume, then runs
// ProcessChunk and ProcessChunkStatus for chunk after chunk. The answer of ProcessChunkStatus
// decides whether the loop goes on, and a false result makes WorkerThread fail the stream.
bool DDBReconReplicator::ProcessData(int& lastError) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  SDDBReconWorkItem item;
  item.m_pVolume = m_ThreadArgs.m_pCurrentVolume;
  lastError = 0;
  m_bVolumeStop = false;
  bool result = false;
  AM_ChunkHandler_VolMsg* volume = item.m_pVolume;
  if (volume == nullptr) return false;
  // Worked out before the loop because the test after the loop must not read the volume, which may
  // have been released by then.
  const bool hasChunks = volume->m_pChunks != nullptr && volume->m_uNumChunks > 0;
  int ret = GetFSInitParamsForMP(volume, item.m_FSInitParams);
  if (ret != 0) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot get FS params for mountpath id [%lu]. iRet [%d].",
                   static_cast<unsigned long>(volume->m_ullMountPathId), ret);
    // The error is reported on the volume's first chunk; a volume without
    // chunks has nothing to report it on and nothing to rebuild.
    if (!hasChunks) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Volume [%lu] has no chunks. Nothing to report.",
                     static_cast<unsigned long>(volume->m_ullVolumeId));
      return true;
    }
    // The chunk gets 312 whether the lookup returned 364 or 789; the exact code is only in the log
    // line above.
    volume->m_pChunks[0].mmErrorCode = kMMErrMountPathMissing;
    item.m_pChunk = &volume->m_pChunks[0];
    return ProcessChunkStatus(item, 0, &lastError);
  }
  // Owned by the item, whose destructor deletes it. It is made only after the parameters are
  // resolved, and all chunks of the volume share it.
  item.m_pFS = CFSInterface::GetFSInterfaceInstance(item.m_FSInitParams);
  // The condition reads the volume message again on each round, so the break at the end of the
  // body has to come first when the error handler has released that message.
  for (uint32_t i = 0; hasChunks && i < volume->m_uNumChunks; ++i) {
    if (CheckQuitFlag()) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Quit flag is set while reading volume msg. ");
      break;
    }
    item.m_pChunk = &volume->m_pChunks[i];
    // Stored in the chunk record before ProcessChunkStatus is called, since that method is given
    // the item and not the code. 0 means the chunk was read.
    item.m_pChunk->mmErrorCode = static_cast<uint64_t>(ProcessChunk(item));
    result = ProcessChunkStatus(item, i, &lastError);
    // The error handler may have released the volume message with the queue.
    if (!result || (lastError != 0 && m_bVolumeStop)) break;
  }
  // A volume without chunks is done.
  if (!hasChunks) result = true;
  return result;
}

// A cached mount path is copied out; any other is looked up, translated and added to the cache. On
// failure params is left as it was and nothing is cached, so the next volume on that mount path
// tries again.
int DDBReconReplicator::GetFSInitParamsForMP(AM_ChunkHandler_VolMsg* volume, CFSInitParams& params) {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const uint32_t mpId = static_cast<uint32_t>(volume->m_ullMountPathId);
  const uint32_t cacheId = static_cast<uint32_t>(volume->m_ullCacheMountPathId);
  // Held until return, lookup included, so two workers that need the same new mount path cause one
  // lookup. The named lock is taken inside this one; keep that order.
  ZrCriticalSectionLock guard(&FSInitParamsLock());
  auto cached = FSInitParamsCache().find(mpId);
  if (cached != FSInitParamsCache().end()) {
    params = cached->second;
  } else {
    ZRMagneticMountPathRecord rec;
    int rc;
    {
      // The inner block limits the named lock to the reading of the record. It is released before
      // the path is parsed. Here set() returning 0 is the failure.
      MDLock lock(kMntPathRegLock);
      if (lock.set(kForever) == 0) {
        // Saved at once, because the logging call may change errno.
        int err = errno;
        m_Log.DebugTag(m_szLogTag, 0, jobId, "Failed to set Named lock (%s) . Err [%d] %s", kMntPathRegLock, err,
                       strerror(err));
        return kMPNotResolved;
      }
      rc = ZRPI_FileSystemAgent::getMagneticMountPathInfo(mpId, 2, &rec);
    }
    if (rc != 0) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "getMagneticMountPathInfo failed for mount path id [%u]. Error [%lu]", mpId,
                     ZRPI_FileSystemAgent::getLastError());
      return kMPNotResolved;
    }
    CFSInitParams fresh;
    // An ordinary path is taken over as it stands. With mount path type 7 and device type 2 it
    // becomes a cloud file system of subtype 2; with any other mount path type it is local, with
    // subtype -1.
    if (!media_fs::IsDataServerMountPath(rec.strPath)) {
      if (static_cast<int32_t>(rec.uMountPathType) == kMountPathTypeCloud) {
        fresh.m_nFSType = CFSInitParams::kFSTypeCloud;
        fresh.m_nSubType = static_cast<int32_t>(rec.uDeviceType);
      } else {
        fresh.m_nFSType = CFSInitParams::kFSTypeLocal;
        fresh.m_nSubType = -1;
      }
      fresh.m_host.m_strPath = rec.strPath;
    } else {
      DataServerMountPathInfo info;
      if (!media_fs::ParseDataServerMountPath(rec.strPath, info)) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot parse dataserver mountpath info [%s].", rec.strPath.c_str());
        return kMPNotResolved;
      }
      // Types 1 to 4 pass; 0 or 5, for example, returns 789 and leaves the cache unchanged.
      if (info.m_nDataServerType < 1 || info.m_nDataServerType > 4) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "Unsupported dataserver type [%d].", info.m_nDataServerType);
        return kMPUnsupportedDataServer;
      }
      fresh.m_nFSType = CFSInitParams::kFSTypeDataServer;
      fresh.m_nSubType = info.m_nDataServerType;
      fresh.m_host.m_strPath = info.m_strPath;
      fresh.m_host.m_strDataServerPart = info.m_strHostPart;
      // Only type 3 takes over the host number and the extra host text. For types 1, 2 and 4 these
      // fields keep their CFSInitParams defaults.
      if (info.m_nDataServerType == 3) {
        fresh.m_host.m_nNumber = info.m_nHostNumber;
        fresh.m_host.m_strExtra = info.m_strHostExtra;
      }
    }
    fresh.m_user.m_strUserName = rec.strUserName;
    // Copied exactly as the record holds it; no conversion takes place here.
    fresh.m_user.m_strStoredPassword = rec.strPassword;
    fresh.m_nMountPathId = static_cast<int32_t>(mpId);
    if (m_pJobCtrlWrapper != nullptr) fresh.m_strPhysicalMachine = m_pJobCtrlWrapper->getLocalClientName();
    fresh.m_ullJobId = m_ullJobId;
    FSInitParamsCache()[mpId] = fresh;
    params = fresh;
  }
  // Changes only the caller's copy, after the plain entry was cached. If one volume on mount path
  // 5 has cache id 12 and the next has 0, the first gets the hybrid type and the second still gets
  // the plain one.
  if (cacheId != 0) {
    params.m_nFSType = CFSInitParams::kFSTypeHybridCloudCache;
    params.m_nCacheMountPathId = static_cast<int32_t>(cacheId);
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Using mountpath [%u] as cache for hybrid cloud volume [%u].", cacheId,
                   static_cast<uint32_t>(volume->m_ullVolumeId));
  }
  return 0;
}

// Asks for more only when no volume is waiting. It counts volumes, not queue elements: replies
// with 3 and 0 volumes give 3 and the answer is false, while a queue holding only an end request
// gives 0.
bool DDBReconReplicator::GetMoreMsgs() {
  if (!IsRunning() || CheckQuitFlag()) return false;
  uint64_t volumes = 0;
  {
    ZrCriticalSectionLock lock(&m_ThreadArgs.m_csQueue);
    for (const JobReplQueueElement& e : m_ThreadArgs.m_Queue)
      if (e.type == JOBREPL_REQUEST_TYPE_COPY_VOLUME && e.payload != nullptr)
        volumes += static_cast<AM_ChunkHandler_GetVolsToProcessResp*>(e.payload)->m_uNumVolumes;
  }
  return m_ThreadArgs.m_bReadMore && volumes == 0;
}

// Empties the queue under its lock and takes one semaphore count per element, so three elements
// use up three counts. The wait has a timeout of 0 and so does not block while the lock is held.
bool DDBReconReplicator::DiscardQueuedRequests() {
  JobReplThreadArgs& a = m_ThreadArgs;
  ZrCriticalSectionLock lock(&a.m_csQueue);
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "Discarding queued chunk list");
  for (JobReplQueueElement& e : a.m_Queue) {
    // The type test must come before the cast, since only copy-volume requests carry this reply as
    // payload.
    if (e.type == JOBREPL_REQUEST_TYPE_COPY_VOLUME && e.payload != nullptr) {
      AM_ChunkHandler_GetVolsToProcessResp* m = static_cast<AM_ChunkHandler_GetVolsToProcessResp*>(e.payload);
      ReleaseVolumeMsg(m);
    }
    e.payload = nullptr;
    // Every element was posted with one count; an element without a reply
    // (an end request) too, or the worker would wake later to an empty queue.
    if (a.m_pQueueSemaphore != nullptr) a.m_pQueueSemaphore->wait(0);
  }
  a.m_Queue.clear();
  // The message being worked on is held outside the queue, so it is released separately. The index
  // and the current volume refer to it and are reset with it; ProcessData returns false for a null
  // volume.
  ReleaseVolumeMsg(m_VolumeRequest.message);
  m_VolumeRequest.index = 0;
  a.m_pCurrentVolume = nullptr;
  return true;
}
