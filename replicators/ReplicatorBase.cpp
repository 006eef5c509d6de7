/*
 * Runs the life of a copy worker: it is started from an assign-stream request, works through
 * chunks on its own thread, reports errors and gives a final stream state to the controller. Start
 * calls Initialize, which fills m_ThreadArgs, and then creates the thread; WorkerThreadStatic sets
 * up a log for that thread and enters WorkerThread. A failed step goes to ErrorHandler, which
 * cleans up, reports and decides whether the stream goes on. SetError and SetStreamError raise
 * flags that ReportStatus reads and clears. The release functions free the nested arrays of the
 * request messages.
 */
#include "replicators/ReplicatorBase.h"

#include <algorithm>
#include <new>

#include "coordination/ZRJobReplController.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/mm/ZRMMChunkHandler.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRStringUtils.h"

namespace {

const char kRegSection[] = "RovarUreru";
const uint64_t kProcessLogId = 86153737;

// The assign-stream request and its stream records.
using Assign = MediaManager::JobReplAssignStreamReq;
using Csi = MediaManager::JobReplCopyStreamInfo;

void ReadStream(const TqMessageBase& in, ReplCopyStreamInfo& out) {
  out.m_ullCopyId = static_cast<uint64_t>(in.getint64(Csi::kCopyId));
  out.m_ullStreamNumber = static_cast<uint64_t>(in.getint64(Csi::kStreamNumber));
  out.m_ullMediaGroupId = static_cast<uint64_t>(in.getint64(Csi::kMediaGroupId));
  out.m_ullDrivePoolId = static_cast<uint64_t>(in.getint64(Csi::kDrivePoolId));
  out.m_ullDrivePoolType = static_cast<uint64_t>(in.getint64(Csi::kDrivePoolType));
  out.m_ullRCId = static_cast<uint64_t>(in.getint64(Csi::kRCId));
  out.m_ullField14 = static_cast<uint64_t>(in.getint64(Csi::kAfterRC));
  out.m_strCopyName = in.getstring(Csi::kCopyName);
  out.m_strMAName = in.getstring(Csi::kMAName);
}

}  // namespace

// ---------------------------------------------------------------------------
// Release functions

void FreeChunkMsg(ZRA_AuxCopyReadDataReq_t* message) {
  // Frees the arrays below the message but not the message itself, which the caller deletes.
  // Pointers are set to null as they are freed, so a second call on the same message finds nothing
  // left to free.
  if (message == nullptr) return;
  delete[] message->m_pArray24;
  message->m_pArray24 = nullptr;
  delete[] message->m_pArray40;
  message->m_pArray40 = nullptr;
  delete[] message->m_SrcStream.m_pOwned;
  message->m_SrcStream.m_pOwned = nullptr;
  if (message->m_pDestStreams != nullptr) {
    // Inner arrays go before the array that holds them, since their pointers cannot be reached
    // afterwards.
    for (int i = 0; i < message->m_nNumDestStreams; ++i) {
      delete[] message->m_pDestStreams[i].m_pOwned;
      message->m_pDestStreams[i].m_pOwned = nullptr;
    }
    delete[] message->m_pDestStreams;
    message->m_pDestStreams = nullptr;
  }
  if (message->m_pChunks != nullptr) {
    for (int i = 0; i < message->m_nNumChunks; ++i) {
      AuxCopyChunkMsg_t& chunk = message->m_pChunks[i];
      if (chunk.m_pArchFiles != nullptr) {
        for (uint32_t a = 0; a < chunk.m_uNumArchFiles; ++a) {
          delete[] chunk.m_pArchFiles[a].m_pTargetCopies;
          chunk.m_pArchFiles[a].m_pTargetCopies = nullptr;
        }
        delete[] chunk.m_pArchFiles;
        chunk.m_pArchFiles = nullptr;
      }
      delete[] chunk.m_pszText;
      chunk.m_pszText = nullptr;
    }
    delete[] message->m_pChunks;
    message->m_pChunks = nullptr;
  }
}

void FreeChunkArray(AM_ChunkHandler_VolMsg* volume) {
  if (volume == nullptr) return;
  delete[] volume->m_pChunks;
  volume->m_pChunks = nullptr;
  volume->m_uNumChunks = 0;
}

void FreeVolumeMsg(AM_ChunkHandler_GetVolsToProcessResp* response) {
  // Chunk arrays are freed before the volume array that points to them. The counts drop to 0 as
  // well, so a later loop over the response runs zero times.
  if (response == nullptr || response->m_pVolumes == nullptr) return;
  for (uint32_t i = 0; i < response->m_uNumVolumes; ++i) FreeChunkArray(&response->m_pVolumes[i]);
  delete[] response->m_pVolumes;
  response->m_pVolumes = nullptr;
  response->m_uNumVolumes = 0;
}

bool IsChunkHardFailure(unsigned long mmError) {
  // Exact match on the listed codes; any other value, 0 included, is not a hard failure.
  switch (mmError) {
    case 30017:
    case 30032:
    case 30074:
    case 1208:
    case 65103:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Request holders

AuxCopyChunkMsg_t* JobReplCopyRequest::getNextChunk(EvDebug* log, int64_t jobId) {
  // Hands out chunks in order. With two chunks, the first call returns chunk 0 and leaves index at
  // 1, the second returns chunk 1 and leaves it at 2, and the third frees the message and returns
  // null. The returned pointer points into the message, so it must not be used after that last
  // call.
  if (message == nullptr) return nullptr;
  if (log != nullptr)
    log->DebugTag("[REPL_APP]", 5, jobId, "ChunkIndex:[%d] , chunkArray_len:[%d]", index, message->m_nNumChunks);
  if (index < message->m_nNumChunks && message->m_pChunks != nullptr) {
    ++index;
    return &message->m_pChunks[index - 1];
  }
  FreeChunkMsg(message);
  delete message;
  message = nullptr;
  index = 0;
  return nullptr;
}

AM_ChunkHandler_VolMsg* JobReplCopyVolumeRequest::getNextVolume(EvDebug* log, int64_t jobId) {
  if (message == nullptr) return nullptr;
  if (log != nullptr)
    log->DebugTag("[REPL_APP]", 5, jobId, "volumeIndex:[%d] , volumeArray_len:[%d]", index,
                  static_cast<int>(message->m_uNumVolumes));
  // The unsigned count is cast to int to compare with the signed index. Once the list is used up
  // the holder is emptied as in getNextChunk, and volume pointers handed out earlier become
  // invalid.
  if (index < static_cast<int>(message->m_uNumVolumes) && message->m_pVolumes != nullptr) {
    ++index;
    return &message->m_pVolumes[index - 1];
  }
  FreeVolumeMsg(message);
  delete message;
  message = nullptr;
  index = 0;
  return nullptr;
}

// ---------------------------------------------------------------------------
// ReplicatorBase

ReplicatorBase::ReplicatorBase(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper)
    : m_pController(controller),
      m_bQuitFlag(false),
      m_pJobCtrlWrapper(wrapper),
      m_ullWorkerId(0),
      m_ullJobId(0),
      m_szLogTag{},
      m_bContinueOnError(false),
      m_bErrorRecorded(false),
      m_bStreamErrorRecorded(false),
      m_bSrcArchFilesOpen(false),
      m_bControllerDeInit(false),
      m_uCountersLogInterval(0),
      m_tLastDataProgress(0),
      m_nWorkerSeqNum(0),
      m_tLastProgress(0),
      m_ullLastArchFileId(0),
      m_ullLastOstrCellId(0),
      m_bStopOnError(false),
      m_bThreadStarted(false) {
  StringCbCopyA(m_szLogTag, sizeof(m_szLogTag), "[Reader_0]");
}

ReplicatorBase::~ReplicatorBase() {
  m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "Inside destructor of ReplicatorBae Object");
  {
    ZrCriticalSectionLock lock(&m_ThreadArgs.m_csQueue);
    ReleaseChunkMsg(m_CopyRequest.message);
    ReleaseVolumeMsg(m_VolumeRequest.message);
    // Requests posted after the thread's last discard.
    for (JobReplQueueElement& e : m_ThreadArgs.m_Queue) {
      // The payload is a void pointer, so the type tag must pick the cast: delete needs the real
      // type of the message.
      if (e.type == JOBREPL_REQUEST_TYPE_COPY_CHUNK) {
        ZRA_AuxCopyReadDataReq_t* m = static_cast<ZRA_AuxCopyReadDataReq_t*>(e.payload);
        ReleaseChunkMsg(m);
      } else if (e.type == JOBREPL_REQUEST_TYPE_COPY_VOLUME) {
        AM_ChunkHandler_GetVolsToProcessResp* m = static_cast<AM_ChunkHandler_GetVolsToProcessResp*>(e.payload);
        ReleaseVolumeMsg(m);
      }
    }
    m_ThreadArgs.m_Queue.clear();
  }
  JoinThread();
}

void ReplicatorBase::ReleaseChunkMsg(ZRA_AuxCopyReadDataReq_t*& message) {
  // Takes the pointer by reference so that the owner's copy becomes null and a second release does
  // nothing.
  if (message == nullptr) return;
  FreeChunkMsg(message);
  delete message;
  message = nullptr;
}

void ReplicatorBase::ReleaseVolumeMsg(AM_ChunkHandler_GetVolsToProcessResp*& message) {
  if (message == nullptr) return;
  FreeVolumeMsg(message);
  delete message;
  message = nullptr;
}

void ReplicatorBase::OnUpdatePerfCounter(void*) {}

time_t ReplicatorBase::GetLastStatusUpdateTime() { return ZrTime::Now(); }

bool ReplicatorBase::InitSpecific(MediaManager::JobReplAssignStreamReq*) { return true; }

int ReplicatorBase::GetOstrcellId() {
  // 0 stands for no current chunk. Otherwise the low 32 bits are read as a signed number:
  // 0x100000005 gives 5.
  AuxCopyChunkMsg_t* chunk = m_ThreadArgs.m_pReplChunkMsg;
  return chunk == nullptr ? 0 : static_cast<int>(static_cast<int32_t>(chunk->m_ullOstrCellId & 0xFFFFFFFFu));
}

bool ReplicatorBase::Start(MediaManager::JobReplAssignStreamReq* req) {
  m_bQuitFlag = false;
  if (req == nullptr) return false;
  m_ullWorkerId = static_cast<uint32_t>(req->getint64(Assign::kReaderId));
  if (!Initialize(req)) return false;
  // Set before create, so the flag is already true when the new thread runs, and taken back if
  // create fails so that JoinThread does not wait for a thread that never began.
  m_bThreadStarted = true;
  if (m_Thread.create(WorkerThreadStatic, this) == -1) {
    m_bThreadStarted = false;
    m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId), "Failed to begin worker thread");
    return false;
  }
  return true;
}

bool ReplicatorBase::Initialize(MediaManager::JobReplAssignStreamReq* req) {
  // Job id, tag and logger are set up before the null checks below, so that a refusal is logged
  // under the right reader. A missing wrapper gives job id 0 here.
  m_ullJobId = m_pJobCtrlWrapper != nullptr ? static_cast<uint64_t>(m_pJobCtrlWrapper->getJobID()) : 0;
  const int readerId = static_cast<int>(req->getint64(Assign::kReaderId));
  StringCbPrintfA(m_szLogTag, sizeof(m_szLogTag), "[Reader_%d]", readerId);
  if (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsDDBRecon())
    InitScalableDDBReconLogger(m_LogFile, m_Log);
  else if (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsDDBVerf())
    InitScalableDataVerfLogger(m_LogFile, m_Log);
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.setJobId(jobId);
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Initializing Worker Thread");
  if (m_pController == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "m_pController is NULL");
    return false;
  }
  if (m_pJobCtrlWrapper == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "m_pJobCtrlWrapper is NULL");
    return false;
  }
  // InitThreadArgs uses the wrapper without testing it, so this call must stay after the check
  // above.
  if (!InitThreadArgs(req)) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "InitThreadArgs() failed");
    return false;
  }
  // Read before the counters are set up, because EnableLogging takes the value. If getNumber
  // returns 0, the interval stays at the constructor's 0.
  unsigned int interval = 0;
  if (ZRPlatformInfo::getNumber(kRegSection, "VeskCopyCountersLogInterval", &interval) != 0)
    m_uCountersLogInterval = interval;
  struct {
    CCounterBase* counter;
    const char* name;
  } counters[] = {{&m_PLAllocTimes, "PL Alloc Times"},
                  {&m_MediaOpenTimes, "Media Open Times"},
                  {&m_NextChunkRecvTimes, "Next chunk recv times"},
                  {&m_MediaReadSpeed, "Media Read Speed"}};
  for (auto& c : counters) {
    c.counter->Init(c.name, jobId);
    c.counter->EnableLogging(CCounterBase::DefaultLog, m_uCountersLogInterval);
  }
  m_tLastDataProgress = ZrTime::Now();
  // Runs last, so an override finds the thread arguments and counters ready.
  InitSpecific(req);
  return true;
}

bool ReplicatorBase::InitThreadArgs(MediaManager::JobReplAssignStreamReq* req) {
  JobReplThreadArgs& a = m_ThreadArgs;
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  const int readerId = static_cast<int>(req->getint64(Assign::kReaderId));
  StringCbPrintfA(a.m_szLogTag, sizeof(a.m_szLogTag), "[Reader_%d]", readerId);
  // Starts with a count of 1, so the first wait passes at once; the queue semaphore below starts
  // at 0, so a wait on it blocks until something is posted. With nothrow a failed allocation gives
  // null, which the check can log.
  a.m_pMsgSemaphore = new (std::nothrow) ZrSemaphore(1);
  if (a.m_pMsgSemaphore == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to create a new m_pMsgSemaphore object!");
    return false;
  }
  ZrSemaphore* queueSemaphore = new (std::nothrow) ZrSemaphore(0);
  if (queueSemaphore == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Failed to create a new m_pQueueSemaphore object!");
    return false;
  }
  {
    // Posts test the queue semaphore under the queue lock.
    ZrCriticalSectionLock lock(&a.m_csQueue);
    a.m_pQueueSemaphore = queueSemaphore;
  }
  a.m_ullJobId = m_ullJobId;
  a.m_ullJobType = static_cast<uint64_t>(m_pJobCtrlWrapper->getJobType());
  a.m_ullArchGroupId = static_cast<uint64_t>(m_pJobCtrlWrapper->getArchGroupId());
  a.m_strArchGroupName = m_pJobCtrlWrapper->getArchGroupName();
  a.m_ullReaderId = static_cast<uint64_t>(readerId);
  a.m_Log.setJobId(jobId);

  TqMessageBase* src = req->getObjectAccessor(false, Assign::kSrcStream, Csi::kBase1, Csi::kBase2);
  if (src != nullptr) ReadStream(*src, a.m_SrcStream);
  TqMessageList* dests = req->getlistobject(Assign::kDestStreams, false);
  a.m_DestStreams.clear();
  if (dests != nullptr) {
    for (size_t i = 0; i < dests->size(); ++i) {
      ReplCopyStreamInfo d;
      // A null entry is still pushed with its default values, so the list keeps the length and
      // order of the request.
      if (dests->at(i) != nullptr) ReadStream(*dests->at(i), d);
      a.m_DestStreams.push_back(d);
    }
  }
  a.m_strXSName = m_pJobCtrlWrapper->getXSName();
  a.m_pDataReader = nullptr;
  a.m_pJobMgr = m_pJobCtrlWrapper;
  // For a DDBRecon job no chunk handler is allocated here, so code that serves such jobs too must
  // not count on this one.
  if (!m_pJobCtrlWrapper->IsDDBRecon()) {
    a.m_zrmmChunkHandler = new (std::nothrow) ZRMMChunkHandler(2, static_cast<long long>(m_ullJobId));
    if (a.m_zrmmChunkHandler == nullptr) {
      m_Log.DebugTag(m_szLogTag, 1, jobId, "m_zrmmChunkHandler Memory Allocation for  Failed.");
      return false;
    }
  }
  bool perChunk = false;
  m_pJobCtrlWrapper->getReportStatusFlag(perChunk);
  a.m_bPerChunkReporting = perChunk;
  a.m_ReportRequest.m_ullJobId = m_ullJobId;
  a.m_ReportRequest.m_ullJobType = a.m_ullJobType;
  a.m_ReportRequest.m_ullReaderId = a.m_ullReaderId;
  a.m_ReportRequest.m_uSeconds = 0;
  // Plain assignment sets the starting flags; the error paths later add theirs with |=, which
  // keeps this one.
  a.m_ReportRequest.m_ullFlags = AM_ChunkHandler_ReportStatus110Req::kFlagFilledByReader;
  a.m_tLastReport = ZrTime::Now();
  a.ClearReportStausChunksList();
  a.m_ullSrcDrivePoolType = a.m_SrcStream.m_ullDrivePoolType;
  // The first destination stands for all of them. With no destination the source type is used:
  // source type 4 and an empty list give 4 for both.
  a.m_ullDestDrivePoolType =
      a.m_DestStreams.empty() ? a.m_SrcStream.m_ullDrivePoolType : a.m_DestStreams.front().m_ullDrivePoolType;
  return true;
}

void* ReplicatorBase::WorkerThreadStatic(void* worker) {
  ReplicatorBase* self = static_cast<ReplicatorBase*>(worker);
  // The thread's own log file, for the whole run: lines of logs that were
  // never initialised go there.
  EvDebug log;
  EvDebugFileInstance file;
  ThLvlEvDebugFileInstance threadLog(&file);
  CZRRepJobCtrlWrapper* wrapper = self != nullptr ? self->m_pJobCtrlWrapper : nullptr;
  if (wrapper != nullptr && wrapper->IsDDBRecon())
    InitScalableDDBReconLogger(file, log);
  else if (wrapper != nullptr && wrapper->IsDDBVerf())
    InitScalableDataVerfLogger(file, log);
  else
    log.initialize(&file, kProcessLogId, 0, false, "");
  file.m_ullJobId = self != nullptr ? self->m_ullJobId : 0;
  if (self != nullptr) self->WorkerThread();
  return nullptr;
}

void ReplicatorBase::JoinThread() {
  // Does nothing for a worker whose Start was not called or failed, so the caller need not know
  // how far it got.
  if (m_bThreadStarted && m_Thread.started()) m_Thread.join();
}

void ReplicatorBase::WorkerThread() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread Started ");
  // Failure is the starting value, so leaving the loop on the quit flag, or on an error that
  // ErrorHandler does not let pass, ends as a failed stream. Success needs GetNextChunk to have
  // ended the loop.
  CopyStreamState finalState = STREAM_COMPLETED_FAILURE;
  bool stopped = false;
  for (;;) {
    stopped = GetNextChunk();
    if (stopped) break;
    const char* failure = nullptr;
    // The steps run in this order; the first that fails skips the rest and sets its own text. A
    // null failure afterwards means that all of them succeeded.
    if (!ValidateChunkSequence())
      failure = "Chunk Sequence Number Validation Failed.";
    else if (!InitializeDataReader())
      failure = "Cannot initialize data reader. ";
    else if (!SetupPipeline())
      failure = "Cannot setup the pipeline.";
    else if (!SignalStartDataTransfer())
      failure = "Cannot signal start data transfer data.";
    else if (!OpenSourceArchiveFile())
      failure = "Cannot open archive file on source media.";
    if (failure == nullptr) {
      // Checked after the setup and before the data, so a quit request stops the worker before it
      // starts on this chunk's data.
      if (CheckQuitFlag()) {
        m_Log.DebugTag(m_szLogTag, 1, jobId, "The quit flag has been set for the WorkerThread");
        break;
      }
      if (ProcessData() == 0) {
        HandleDestErrorsForParallelCopy();
        continue;
      }
      failure = "Cannot process data for the chunk.";
    }
    m_Log.DebugTag(m_szLogTag, 1, jobId, "%s", failure);
    if (!ErrorHandler()) break;
  }

  // The closing steps run however the loop ended, and one failing does not hold back the next.
  // ErrorHandler is called here to clean up and report; its answer is not needed, as the loop is
  // already over.
  if (!CloseSourceArchiveFile()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot close source archive file.");
    ErrorHandler();
  }
  if (!SignalStopDataTransfer()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot signal stop data tranfer to destination side.");
    m_ThreadArgs.m_ReportRequest.m_ullFlags |= AM_ChunkHandler_ReportStatus110Req::kFlagStopTransferFailed;
    ErrorHandler();
  }
  if (!ClosePipeline()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot stop pipeline.");
    ErrorHandler();
  }
  // A stop that an error caused is a failed stream, not a completed one.
  if (stopped && !m_bStopOnError) finalState = STREAM_COMPLETED_SUCCESS;
  if (UpdateProgressToJM() != 0) m_Log.DebugTag(m_szLogTag, 1, jobId, "Unable to update progress to JM.");
  if (m_bControllerDeInit) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Not Sending Stream Status to Coordinator as Controller is already de-initialized.");
  } else {
    if (!m_pController->SendStreamStatusToCoordinator(GetWorkerId(), finalState))
      m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot send stream status [%s] to coordinator.",
                     CopyStreamStateName(finalState));
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Sent Stream Status [%s] to coordinator.", CopyStreamStateName(finalState));
  }
  // Stops further reading first, then drops what is queued, then sends errors still pending.
  // Destroy must follow ReportStatus, which sends through m_ThreadArgs.
  m_ThreadArgs.m_bReadMore = false;
  DiscardQueuedRequests();
  ReportStatus();
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread cleanup before exit");
  m_ThreadArgs.Destroy();
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Worker Thread is exiting");
  // Last: from here the controller may join and delete this worker.
  m_ThreadArgs.m_bExited = true;
}

bool ReplicatorBase::ErrorHandler() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  // Copied at entry, so a change of the member during the cleanup does not alter this decision.
  // The permission is good for one error: the member is cleared below and has to be set again for
  // the next.
  const bool continueOnError = m_bContinueOnError;
  // WaitForWorker and SignalWorker enclose the cleanup. There is no return between them, and an
  // added one would skip SignalWorker.
  WaitForWorker();
  DataReaderOnError();
  bool ok = DiscardQueuedRequests();
  if (!ok) m_Log.DebugTag(m_szLogTag, 1, jobId, "Error discarding queued chunk list.");
  // Going on takes the permission, a discarded queue, a stopped transfer and a successful report.
  // Example: with permission given and the queue discarded, a false from ReportStatus still makes
  // cont false.
  bool cont = ok && continueOnError;
  if (!SignalStopDataTransfer()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Cannot signal stop data transfer.");
    // Set before ReportStatus below, so that the flag is in place when this error is reported.
    m_ThreadArgs.m_ReportRequest.m_ullFlags |= AM_ChunkHandler_ReportStatus110Req::kFlagStopTransferFailed;
    cont = false;
  }
  // With per-chunk reporting off, false also comes back when no error is recorded, so a failure
  // that recorded none ends the stream here.
  if (!ReportStatus()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "ReportStatus Failed");
    cont = false;
  }
  m_Log.DebugTag(m_szLogTag, 1, jobId, "Error handler: ContinueStream set to [%s], ContinueOnError set to [%s].",
                 cont ? "True" : "False", continueOnError ? "True" : "False");
  if (m_bContinueOnError) {
    m_Log.DebugTag(m_szLogTag, 1, jobId,
                   "Resetting error occurred flag on Data Mover as we are continuing stream after error.");
    DataReaderResetError();
    m_bContinueOnError = false;
  }
  if (cont) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "Setting controller Read more chunks flag after cleanup.");
    m_ThreadArgs.m_bReadMore = true;
  }
  SignalWorker();
  return cont;
}

bool ReplicatorBase::CheckQuitFlag() {
  const int64_t jobId = static_cast<int64_t>(m_ullJobId);
  // Asks the worker's own flag, then the job manager, then the controller. A quit from the job
  // manager is kept through SetQuitFlag, so later calls return at the first test; the controller's
  // answer is not kept here.
  if (m_bQuitFlag) {
    m_Log.DebugTag(m_szLogTag, 3, jobId, "m_bQuitFlag is set");
    return true;
  }
  if (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->checkQuitFlag()) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "JobManager quit flag is set");
    SetQuitFlag();
    return true;
  }
  if (m_pController == nullptr) {
    m_Log.DebugTag(m_szLogTag, 1, jobId, "controller pointer is null");
    return true;
  }
  return m_pController->CheckQuitFlag();
}

void ReplicatorBase::SetQuitFlag() {
  m_bQuitFlag = true;
  DataReaderQuit();
}

void ReplicatorBase::SetControllerDeInitFlag() {
  // From here ReportStatus returns false and WorkerThread sends no stream state. ErrorHandler can
  // therefore no longer let the stream go on, even with m_bContinueOnError set.
  m_bControllerDeInit = true;
  m_ThreadArgs.m_bControllerGaveUp = true;
  m_bQuitFlag = true;
}

// ---------------------------------------------------------------------------
// Errors and status

bool ReplicatorBase::SetError(int errorClass, int mmError, const char* text) {
  // 0 for both means no error, and nothing is recorded. A class alone is enough: (3, 0) is
  // recorded, as for failures that have no media manager code.
  if (errorClass == 0 && mmError == 0) return false;
  m_bErrorRecorded = true;
  return m_ThreadArgs.SetError(errorClass, mmError, text);
}

bool ReplicatorBase::SetStreamError(int copyId, int streamNumber, int errorClass, int mmError, const char* text) {
  // Same rule as in SetError, but with a flag of its own; ReportStatus looks at both.
  if (errorClass == 0 && mmError == 0) return false;
  m_bStreamErrorRecorded = true;
  return m_ThreadArgs.SetStreamError(copyId, streamNumber, errorClass, mmError, text);
}

bool ReplicatorBase::ReportStatus() {
  if (m_bControllerDeInit) {
    m_Log.DebugTag(m_szLogTag, 1, static_cast<int64_t>(m_ullJobId),
                   "ReportStatus is skipped as Controller is already de-initialized.");
    return false;
  }
  // With per-chunk reporting a report is sent even when no error is recorded. Otherwise one is
  // sent only for a recorded error, and false can simply mean that nothing was pending.
  if (m_ThreadArgs.m_bPerChunkReporting) return m_ThreadArgs.ReportStatus();
  if (!m_bErrorRecorded && !m_bStreamErrorRecorded) return false;
  bool ok = m_ThreadArgs.ReportStatus();
  // Cleared only after a successful report, so an error that could not be sent stays pending for
  // the next call.
  if (ok) {
    m_bErrorRecorded = false;
    m_bStreamErrorRecorded = false;
  }
  return ok;
}

void ReplicatorBase::NoteControllerStop() {
  // Turns an error stop of the controller into one of this worker, so that a stream ended for that
  // reason does not pass as a success.
  if (m_pController != nullptr && m_pController->StoppedOnError())
    StopOnError(3, 0, "The controller of the stream stopped on an error.");
}

bool ReplicatorBase::StopOnError(int errorClass, int mmError, const char* text) {
  // Makes WorkerThread choose STREAM_COMPLETED_FAILURE even when GetNextChunk ended the loop.
  // ReportStatus does not clear this flag, so it still holds after the error has been sent.
  m_bStopOnError = true;
  // An error already pending is kept instead of this one. With both numbers 0 SetError records
  // nothing, but the stop flag above still holds.
  if (!m_bErrorRecorded && !m_bStreamErrorRecorded) SetError(errorClass, mmError, text);
  return true;
}
