/*
 * Runs the workers of one job on behalf of a coordinator. OnMsgReceived answers the coordinator's
 * handshake, starts a worker for an assigned stream or begins the shutdown, while repeated OnIdle
 * calls collect ended workers, feed the live ones and report chunk statuses. Messages go out
 * through UseCoordinatorSession, which works only after the handshake has stored a session. An
 * error sets m_bStoppedOnError and the quit flag; the next running step sees the flag and calls
 * Deinitialize, which ends the workers, makes the last report and moves the state to stopping.
 */
#include "coordination/ZRJobReplController.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>

#include "platform/cipher/CipherCacheSingleton.h"
#include "platform/jm/ZRArchCheckClient.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/mm/ZRMMconfig.h"
#include "platform/mm/ZRMMChunkHandler.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sys/CKaLibrary.h"
#include "platform/time/ZrTime.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRReplJobCtrlWrapper.h"

// 0 before the try, 1 once the three entries below are set, -1 after a failed load. A failure is
// kept for the life of the process and not tried again.
std::atomic<int> g_iIsIBMiVTLInited{0};
IsIBMiVTLResources_t g_fIsIBMiVTLResources = nullptr;
IsIBMiVTLDrivePool_t g_fIsIBMiVTLDrivePool = nullptr;
GetIBMVTLAuxCopyReplicator_t g_fGetIBMVTLAuxCopyReplicator = nullptr;

namespace {

const char kTag[] = "[Controller]";
const char kRegSection[] = "RovarUreru";
const int kDefaultStreamUpdatesInAMessage = 50;
// 210 passes of 10000 ms make the stop wait at most about 2100 seconds, or 35 minutes, before the
// remaining workers are given up on.
const int kStopWaitPasses = 210;
const unsigned long kStopWaitPassMs = 10000;
const int kStopWaitLogEvery = 18;

// Wire statuses of the stream-status request.
const int kStatusCompleted = 4;
const int kStatusFailed = 5;
const int kStatusFailTheJob = 6;

// Process-wide time of the last state print (0: the first call prints).
std::atomic<time_t> g_tLastStatePrint{0};
std::mutex g_pluginMu;

// The globals are assigned after the last lookup has succeeded, so a library that lacks one entry
// leaves all three null rather than half set.
bool LoadPlugin() {
  // Never unloaded: the entries stay callable for the life of the process.
  CKaLibrary library(false);
  if (library.Load(CKaLibrary::GetLibraryNameForName("ZrIBMTape"), false).IsError()) return false;
  void* resources = library.GetProcAddress("isIBMiVTLResources");
  if (resources == nullptr) return false;
  void* drivePool = library.GetProcAddress("isIBMiVTLDrivePool");
  if (drivePool == nullptr) return false;
  void* factory = library.GetProcAddress("getIBMVTLAuxCopyReplicator");
  if (factory == nullptr) return false;
  g_fIsIBMiVTLResources = reinterpret_cast<IsIBMiVTLResources_t>(resources);
  g_fIsIBMiVTLDrivePool = reinterpret_cast<IsIBMiVTLDrivePool_t>(drivePool);
  g_fGetIBMVTLAuxCopyReplicator = reinterpret_cast<GetIBMVTLAuxCopyReplicator_t>(factory);
  return true;
}

// Controllers of concurrent jobs come here at once. The state leaves 0 only
// when the try is over, so one that finds 0 waits on the lock for the try in
// progress, and one that finds it set may use the entries set before it.
void TryLoadPlugin() {
  std::lock_guard<std::mutex> lock(g_pluginMu);
  // Tested again under the lock, because the constructor's test is made without it and several
  // threads may have passed that one.
  if (g_iIsIBMiVTLInited != 0) return;
  g_iIsIBMiVTLInited = LoadPlugin() ? 1 : -1;
}

}  // namespace

// The intervals and limits set here are the values that stay in force when LoadConfiguration finds
// nothing in the registry.
CZRJobReplicatorController::CZRJobReplicatorController()
    : m_nState(kStateNone),
      m_pJobCtrlWrapper(nullptr),
      m_JobId(0),
      m_pChunkHandler(nullptr),
      m_bQuitFlag(false),
      m_bStoppedOnError(false),
      m_hCoordinatorSession(0),
      m_pServer(nullptr),
      m_ullStuckCheckPeriod(1800),
      m_tLastStuckCheck(0),
      m_ullReaderInactiveInterval(1800),
      m_ullReaderStuckInterval(5400),
      m_ullStopOnGetNextChunkError(0),
      m_nWorkerSeq(0),
      m_MaxNumberOfStreamUpdatesInAMessage(kDefaultStreamUpdatesInAMessage),
      m_UpdateProgressToJMInterval(900),
      m_ReportStatusInterval(900),
      m_tLastReportStatus(0) {
  if (g_iIsIBMiVTLInited == 0) TryLoadPlugin();
}

// Workers go before the chunk handler and the progress clients, because one still running holds
// this controller and with it both of these.
CZRJobReplicatorController::~CZRJobReplicatorController() {
  m_Log.DebugTag(kTag, 1, m_JobId, "~Controller");
  JoinAllWorkers();
  delete m_pChunkHandler;
  m_pChunkHandler = nullptr;
  for (ZRArchCheckClient* client : m_ProgressClients) delete client;
  m_ProgressClients.clear();
}

void CZRJobReplicatorController::JoinAllWorkers() {
  // Workers given up on by the stop wait: they hold this controller and the
  // wrapper, which go right after this. Wait for each to end.
  for (ReplicatorBase* worker : m_Workers) {
    if (worker->IsRunning()) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Waiting for Reader_%d to end before the controller goes.",
                     worker->GetWorkerId());
      worker->SetControllerDeInitFlag();
      JobReplQueueElement end(JOBREPL_REQUEST_TYPE_END_STREAM, nullptr);
      worker->AddRequestToReplQueue(end);
    }
    // Workers that have already ended are joined too, since the object must outlive its thread.
    // There is no time limit here, so destruction takes as long as the slowest worker.
    worker->JoinThread();
    delete worker;
  }
  // Emptied so that a second call, such as the base destructor's after a derived one, finds
  // nothing to join or delete again.
  m_Workers.clear();
}

// The wrapper is kept by pointer and not deleted by the controller, so it must outlive it. The
// result is false for a null wrapper or a failed allocation of the chunk handler.
bool CZRJobReplicatorController::Initialize(CZRRepJobCtrlWrapper* wrapper, int, const char*,
                                            const std::string& jobToken) {
  if (wrapper == nullptr) return false;
  m_pJobCtrlWrapper = wrapper;
  m_JobId = wrapper->getJobID();
  m_strJobToken = jobToken;
  // The logger is chosen before the first line is written, so that reconstruction and verification
  // jobs log through their own from the start.
  if (wrapper->IsDDBRecon())
    InitScalableDDBReconLogger(m_LogFile, m_Log);
  else if (wrapper->IsDDBVerf())
    InitScalableDataVerfLogger(m_LogFile, m_Log);
  m_Log.setJobId(m_JobId);
  m_Log.DebugTag(kTag, 1, m_JobId, "Initializing Controller: Local client name [%s]",
                 wrapper->getLocalClientName().c_str());
  {
    ZrCriticalSectionLock lock(&m_csChunkHandler);
    // The nothrow form turns an exhausted heap into the null tested below, and so into a false
    // result instead of an exception.
    m_pChunkHandler = new (std::nothrow) ZRMMChunkHandler(2, m_JobId);
  }
  if (m_pChunkHandler == nullptr) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Memory Allocation for  Failed.");
    return false;
  }
  LoadConfiguration();
  m_Log.DebugTag(kTag, 1, m_JobId, "Initialization Successfull , Client Name:%s",
                 wrapper->getLocalClientName().c_str());
  m_tLastStuckCheck = ZrTime::Now();
  // From here OnIdle has a step to run; in the state before this one it does nothing but sleep.
  m_nState = kStateStarting;
  InitSpecific(wrapper, m_strJobToken.c_str());
  return true;
}

// Hook for derived controllers, called when the common settings are loaded. DDBVerfController uses
// it to read its own settings and set up its cache and pool.
bool CZRJobReplicatorController::InitSpecific(CZRRepJobCtrlWrapper*, const char*) { return true; }

// A default is replaced just when getNumber returns non-zero. The wrapper must be set beforehand,
// as the kind of job decides which further settings are read.
bool CZRJobReplicatorController::LoadConfiguration() {
  unsigned long value = 0;
  if (ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_READERINACTIVETIMEINTERVAL", &value) != 0)
    m_ullReaderInactiveInterval = value;
  if (ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_READERSTUCKTIMEINTERVAL", &value) != 0)
    m_ullReaderStuckInterval = value;
  if (ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_StopOnGetNextChunkError", &value) != 0)
    m_ullStopOnGetNextChunkError = value;
  unsigned int value32 = 0;
  if (ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_MaxPendingChunks", &value32) != 0)
    m_ReaderConfigParams.m_uMaxPendingChunksPerReader = value32;
  if (m_pJobCtrlWrapper->IsAuxCopy()) {
    unsigned long allow = 0;
    if (ZRPlatformInfo::getNumber(kRegSection, "EnableAuxCopyCorruptedChunk", &allow) != 0 && allow != 0)
      m_ReaderConfigParams.m_bAllowCopyCorruptedDedupChunk = true;
    m_Log.DebugTag(kTag, 1, m_JobId, "Allow Copy Corrupted Dedup Chunk [%d]",
                   m_ReaderConfigParams.m_bAllowCopyCorruptedDedupChunk ? 1 : 0);
    // Success is 0 here, the reverse of getNumber. The setting's value is the first integer, and
    // nothing but exactly 1 turns concatenation off.
    MMConfigsParam param;
    if (ZRMMconfig(2).getMMConfigsParam("MMCONFIG_AUXCOPY_DISABLE_CHUNK_CONCATENATION", param) == 0 &&
        param.m_nValues[0] == 1)
      m_ReaderConfigParams.m_bDisableChunkConcatenation = true;
    m_Log.DebugTag(kTag, 1, m_JobId, "Disable concatenation of chunks [%d]",
                   m_ReaderConfigParams.m_bDisableChunkConcatenation ? 1 : 0);
  }
  if (m_pJobCtrlWrapper->IsDDBRecon() || m_pJobCtrlWrapper->IsDDBVerf()) {
    // The registry value is unsigned but the field is signed: 4294967295 arrives as -1, which the
    // check below replaces with 50.
    unsigned int updates = static_cast<unsigned int>(m_MaxNumberOfStreamUpdatesInAMessage);
    if (ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_MaxStreamUpdatesToJM", &updates) != 0)
      m_MaxNumberOfStreamUpdatesInAMessage = static_cast<int>(updates);
    // Workers are grouped by this many per progress client; 0 or less would
    // divide by zero or index below the client vector.
    if (m_MaxNumberOfStreamUpdatesInAMessage <= 0) {
      m_Log.DebugTag(kTag, 1, m_JobId, "ZRJobReplicator_MaxStreamUpdatesToJM [%d] is not valid. Using [%d].",
                     m_MaxNumberOfStreamUpdatesInAMessage, kDefaultStreamUpdatesInAMessage);
      m_MaxNumberOfStreamUpdatesInAMessage = kDefaultStreamUpdatesInAMessage;
    }
    unsigned int interval = static_cast<unsigned int>(m_UpdateProgressToJMInterval);
    if (ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_JMProgressInterval", &interval) != 0)
      m_UpdateProgressToJMInterval = static_cast<int>(interval);
    m_Log.DebugTag(kTag, 1, m_JobId, "m_MaxNumberOfStreamUpdatesInAMessage [%d] m_UpdateProgressToJMInterval [%d].",
                   m_MaxNumberOfStreamUpdatesInAMessage, m_UpdateProgressToJMInterval);
  }
  if (m_pJobCtrlWrapper->IsArchiveCheck()) {
    unsigned int interval = static_cast<unsigned int>(m_ReportStatusInterval);
    if (ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_DVReportStatusInterval", &interval) != 0)
      m_ReportStatusInterval = static_cast<int>(interval);
    m_Log.DebugTag(kTag, 1, m_JobId, "Data verification report status interval [%d]", m_ReportStatusInterval);
  }
  // The report interval is counted from this moment and not from the constructor's 0, which would
  // look like an interval long past.
  m_tLastReportStatus = ZrTime::Now();
  return true;
}

// ---------------------------------------------------------------------------
// Messages from the coordinator

void CZRJobReplicatorController::OnMsgReceived(JobReplMsg* envelope) {
  // The envelope belongs to this method: past this test, both ways out free it. Handlers must not
  // keep a pointer to it.
  if (envelope == nullptr) return;
  TqMessageBase* message = envelope->m_pMsg;
  if (message == nullptr) {
    // An envelope without a message but with a client name stands for a lost coordinator and
    // brings the controller down. Without a name it is merely logged.
    if (!envelope->m_strRemoteClientName.empty()) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Coordinator abruptly exited/crashed. Setting controller quit flag.");
      // Cleared before the quit, so that later sends stop at the handle test in
      // UseCoordinatorSession instead of trying a dead session. With the launch handle at 0,
      // EndLaunchSession has nothing to do either.
      m_hCoordinatorSession = 0;
      m_hLaunchSession = 0;
      SetQuitFlag();
    } else {
      m_Log.DebugTag(kTag, 1, m_JobId, "Message buffer received from agent [%s] is not valid.",
                     envelope->m_strRemoteClientName.c_str());
    }
    FreeJobReplMsg(envelope);
    return;
  }
  const long tag = message->getTagID();
  if (tag == MediaManager::JobReplAgentStartReq::kTagId) {
    // The server is stored before the handle, and UseCoordinatorSession reads them the other way
    // round. A thread that sees the new handle therefore finds its server set.
    m_pServer = envelope->m_pServer;
    m_hCoordinatorSession = envelope->m_hSession;
    m_Log.DebugTag(kTag, 1, m_JobId, "Received Agent StartReq. Coordinator [%s] Session Handle [%lld]",
                   envelope->m_strRemoteClientName.c_str(), static_cast<long long>(envelope->m_hSession));
    OnControllerStarted();
  } else if (tag == MediaManager::JobReplAssignStreamReq::kTagId &&
             dynamic_cast<MediaManager::JobReplAssignStreamReq*>(message) != nullptr) {
    // The condition has already proved the type, so the static cast holds. A message with this tag
    // but another type falls through to the branches below.
    OnMsgStartNewStream(static_cast<MediaManager::JobReplAssignStreamReq*>(message));
  } else if (tag == static_cast<long>(ZRS_PRIM_DISCONNECT_REQ) || tag == static_cast<long>(ZRS_PRIM_ABORT)) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Received [%s] from Coordinator. Setting controller quit flag.",
                   tag == static_cast<long>(ZRS_PRIM_DISCONNECT_REQ) ? "Disconnect" : "Abort");
    m_hCoordinatorSession = 0;
    m_hLaunchSession = 0;
    SetQuitFlag();
  } else if (tag == MediaManager::JobReplAgentQuitReq::kTagId) {
    OnMsgAgentQuit(dynamic_cast<MediaManager::JobReplAgentQuitReq*>(message));
  } else {
    m_Log.DebugTag(kTag, 1, m_JobId, "Unknown Msg Received");
  }
  FreeJobReplMsg(envelope);
}

// A reader id that is already in the list is refused without a response, and the existing worker
// carries on. Otherwise the result says whether the response went out, not whether the worker
// started.
bool CZRJobReplicatorController::OnMsgStartNewStream(MediaManager::JobReplAssignStreamReq* req) {
  using Assign = MediaManager::JobReplAssignStreamReq;
  const int readerId = static_cast<int>(req->getint64(Assign::kReaderId));
  m_Log.DebugTag(kTag, 1, m_JobId, "Received JobReplAssignStreamReq for Reader_%d.", readerId);
  for (ReplicatorBase* worker : m_Workers) {
    if (worker->GetWorkerId() == readerId) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Received duplicate Reader_%d in JobReplAssignStreamReq ", readerId);
      return false;
    }
  }
  MediaManager::JobReplAssignStreamResp resp;
  using AssignResp = MediaManager::JobReplAssignStreamResp;
  resp.setint64(AssignResp::kReaderId, readerId);
  resp.setint64(AssignResp::kJobId, m_JobId);
  const bool started = StartWorker(req);
  // The coordinator learns the outcome from this field: 1 for a started worker, 2 for one that
  // could not be started.
  resp.setint64(AssignResp::kStatus, started ? 1 : 2);
  const bool sent = SendMsgToServer(&resp);
  if (!sent)
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot send assign stream response to coordinator for Reader_%d", readerId);
  return sent;
}

// Deinitialize runs on the thread that delivered the message and can hold it for the whole stop
// wait. The request itself is not read, so a null one does no harm.
bool CZRJobReplicatorController::OnMsgAgentQuit(MediaManager::JobReplAgentQuitReq*) {
  m_Log.DebugTag(kTag, 1, m_JobId, "Received JobReplAgentQuitReq");
  Deinitialize();
  return true;
}

// Needs the server and the handle that OnMsgReceived has just stored; without them the send fails
// and is only logged.
void CZRJobReplicatorController::OnControllerStarted() {
  m_Log.DebugTag(kTag, 1, m_JobId, "Sending JobReplAgentStartedResp to coordinator");
  m_strLocalClientName = m_pJobCtrlWrapper != nullptr ? m_pJobCtrlWrapper->getLocalClientName() : std::string();
  MediaManager::JobReplAgentStartedResp resp;
  using Started = MediaManager::JobReplAgentStartedResp;
  resp.setstring(Started::kClientName, m_strLocalClientName);
  resp.setint64(Started::kStatus, 1);
  resp.setint64(Started::kJobId, m_JobId);
  if (!SendMsgToServer(&resp)) m_Log.DebugTag(kTag, 1, m_JobId, "Cannot send agent started response to coordinator");
}

// ---------------------------------------------------------------------------
// The coordinator session

bool CZRJobReplicatorController::UseCoordinatorSession(const std::function<bool(CZrNetwork*, ZrnHandle_t)>& use) {
  // Read once into a local, so that acquire and release use the same handle even if a disconnect
  // clears the member in between.
  const ZrnHandle_t handle = m_hCoordinatorSession;
  CZrNetworkServer* server = m_pServer.load();
  if (handle <= 0 || server == nullptr) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot send message to coordinator as controller is not in valid state yet.");
    return false;
  }
  CZrNetwork* session = nullptr;
  CKaError err = server->AcquireSession(handle, &session);
  if (err.IsError()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot acquire coordinator session using handle [%lld]. Error [%s]",
                   static_cast<long long>(handle), err.AsString().c_str());
    return false;
  }
  bool ok = true;
  if (session == nullptr || !session->IsConnected()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Session connected to coordinator is not valid.");
    ok = false;
  } else {
    ok = use(session, handle);
  }
  // Reached after each successful acquire, including when the session proved null or disconnected,
  // so the two stay paired. A failed release makes the result false even if the callback
  // succeeded.
  err = server->ReleaseSession(handle);
  if (err.IsError()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot release coordinator session using handle [%lld]. Error [%s]",
                   static_cast<long long>(handle), err.AsString().c_str());
    return false;
  }
  return ok;
}

bool CZRJobReplicatorController::SendMsgToServer(TqMessageBase* message) {
  return UseCoordinatorSession([this, message](CZrNetwork* session, ZrnHandle_t) {
    // A null message sends nothing and succeeds if the session could be acquired and is connected.
    // AttachBackToCoordinator relies on this to test the link.
    if (message == nullptr) return true;
    bool flag = false;
    CKaError err = session->SendXMLMessage(message, 0, -1, flag);
    if (err.IsError()) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Cannot send message to coordinator. Error [%s].", err.AsString().c_str());
      return false;
    }
    return true;
  });
}

bool CZRJobReplicatorController::AttachBackToCoordinator() { return SendMsgToServer(nullptr); }

bool CZRJobReplicatorController::DisconnectAgent() {
  return UseCoordinatorSession(
      [this](CZrNetwork* session, ZrnHandle_t handle) { return Disconnect(session, handle); });
}

// The session must be held by the caller, who also releases it. The handle serves the log line
// alone.
bool CZRJobReplicatorController::Disconnect(CZrNetwork* session, ZrnHandle_t handle) {
  bool flag = false;
  CKaError err = session->Disconnect(2, flag);
  if (err.IsError()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Cannot disconnectg session with handle [%lld]. Error [%s]",
                   static_cast<long long>(handle), err.AsString().c_str());
    return false;
  }
  return true;
}

bool CZRJobReplicatorController::SendStreamStatusToCoordinator(int readerId, CopyStreamState state) {
  // Held through the status report and the send, so workers that end together go through this one
  // after the other.
  ZrCriticalSectionLock lock(&m_csSend);
  // Statuses buffered here for verification jobs must reach the media manager
  // before the stream counts as completed: a stream whose bad-chunk statuses
  // were lost has not succeeded.
  if (state == STREAM_COMPLETED_SUCCESS && m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->IsArchiveCheck() &&
      !ReportStatus(true)) {
    m_Log.DebugTag(kTag, 1, m_JobId,
                   "Chunk statuses of Reader_%d could not be reported to the media manager. Reporting the stream as "
                   "failed.",
                   readerId);
    state = STREAM_COMPLETED_FAILURE;
  }
  MediaManager::JobReplStreamStatusReq req;
  using Status = MediaManager::JobReplStreamStatusReq;
  // Any state other than success and fail-the-job goes out as 5. A success whose chunk statuses
  // could not be reported was turned into a failure above, so it is sent as 5 and not 4.
  const int status = state == STREAM_COMPLETED_SUCCESS    ? kStatusCompleted
                     : state == STREAM_FAILED_FAIL_THE_JOB ? kStatusFailTheJob
                                                           : kStatusFailed;
  req.setint64(Status::kReaderId, readerId);
  req.setint64(Status::kJobId, m_JobId);
  req.setint64(Status::kStatus, status);
  if (SendMsgToServer(&req)) return true;
  // The coordinator would wait for this stream forever: go down, so that the
  // end of this controller's session fails its pending streams there. It is a
  // stop on an error: the other streams must not end as completed.
  m_Log.DebugTag(kTag, 1, m_JobId, "Failed to send status to Coordinator..Quit flag will be set");
  StopOnError();
  return false;
}

// Unlike a lost stream status, a failed send here does not stop the controller; the caller gets
// false and decides.
bool CZRJobReplicatorController::SendFreeCopyStreamToCoordinator(int readerId, FreeCopyStreamInfo& info) {
  ZrCriticalSectionLock lock(&m_csSend);
  MediaManager::JobReplFreeCopyStreamReq req;
  using Free = MediaManager::JobReplFreeCopyStreamReq;
  req.setint64(Free::kReaderId, readerId);
  req.setint64(Free::kCopyId, static_cast<int64_t>(info.m_ullCopyId));
  req.setint64(Free::kStreamNumber, static_cast<int64_t>(info.m_ullStreamNumber));
  req.setint64(Free::kRCId, static_cast<int64_t>(info.m_ullRCId));
  req.setint64(Free::kJobId, m_JobId);
  return SendMsgToServer(&req);
}

// ---------------------------------------------------------------------------
// Idle steps and quit

void CZRJobReplicatorController::OnIdle() {
  switch (m_nState.load()) {
    case kStateStarting:
      OnIdle_Starting();
      break;
    case kStateRunning:
      OnIdle_Running();
      break;
    case kStateStopping:
      OnIdle_Stopping();
      break;
    default:
      break;
  }
  // The pause follows the step in every state, so a caller that loops on OnIdle does not spin.
  KASLEEP(100);
}

// Waits in the starting state until a first stream has been assigned, since the running step has
// no one to feed before that.
void CZRJobReplicatorController::OnIdle_Starting() {
  if (m_Workers.empty()) return;
  m_nState = kStateRunning;
  // The first running step feeds the new workers: run it at once rather than
  // after the handler's wait.
  WakeIdleStep();
}

// Removes ended workers and leaves running ones in place. The callback runs while the worker is
// still in m_Workers, so a count taken there includes it: the last worker is logged with a count
// of 1. The callback must not change the list, as that would break the iterator held here.
template <class F>
void CZRJobReplicatorController::CollectStoppedWorkers(F beforeDelete) {
  for (auto it = m_Workers.begin(); it != m_Workers.end();) {
    ReplicatorBase* worker = *it;
    if (worker->IsRunning()) {
      ++it;
      continue;
    }
    beforeDelete(worker);
    worker->JoinThread();
    delete worker;
    it = m_Workers.erase(it);
  }
}

void CZRJobReplicatorController::OnIdle_Running() {
  if (CheckQuitFlag()) {
    Deinitialize();
    return;
  }
  // Collected before the general report, so that a worker's remaining statuses are reported under
  // its id before it is deleted, and the empty test below already reflects its departure.
  CollectStoppedWorkers([this](ReplicatorBase* worker) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Reporting status for reader [%d] on exit. Worker count [%u].",
                   worker->GetWorkerId(), static_cast<unsigned>(m_Workers.size()));
    if (!ReportStatusForReader(static_cast<unsigned long>(worker->GetWorkerId()))) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Error while Reporting status for worker. Signalling quit flag.");
      StopOnError();
    }
  });
  // Passes true once the last worker has been collected, the same value Deinitialize uses for its
  // final report; while workers remain it is false.
  if (!ReportStatus(m_Workers.empty())) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Error while Reporting status for workers. Signalling quit flag.");
    // Does not cut this step short: the remaining checks still run, and the flag is acted on at
    // the top of the next running step.
    StopOnError();
  }
  if (!m_Workers.empty() && !GetNextMsgsForWorkers()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Error while getting next chunk for workers. Signalling quit flag.");
    StopOnError();
  }
  if (!CheckStreamStatus()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Readers are stuck. Setting quit flag.");
    StopOnError();
  }
  PrintControllerState();
}

void CZRJobReplicatorController::StopOnError() {
  // Noted before the quit flag, so that a worker that sees the flag sees why.
  m_bStoppedOnError = true;
  SetQuitFlag();
}

// The flag is set before the hook, so whatever the hook wakes finds it set. Errors, coordinator
// messages and Deinitialize can each come here, so an override must stand being called more than
// once.
void CZRJobReplicatorController::SetQuitFlag() {
  m_bQuitFlag = true;
  SetQuitFlagSpecific();
}

// More than a test: a quit of the job is turned into a quit of the controller here, hook included.
// Later calls then end at the first check.
bool CZRJobReplicatorController::CheckQuitFlag() {
  if (m_bQuitFlag) {
    m_Log.DebugTag(kTag, 3, m_JobId, "controller quit flag is set");
    return true;
  }
  if (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->checkQuitFlag()) {
    m_Log.DebugTag(kTag, 1, m_JobId, "JobManager quit flag is set");
    SetQuitFlag();
    return true;
  }
  return false;
}

// A worker still running may get two end requests, one from here and one from Deinitialize inside
// OnControllerStopped. If the controller is already stopping, Deinitialize returns at once and
// just the closing messages follow.
bool CZRJobReplicatorController::WaitForControllerQuit() {
  StopAllWorkers();
  OnControllerStopped();
  return true;
}

// Only queues the requests and does not wait; WaitForAllWorkers does that. Ended workers are
// skipped, as they have nothing left to read their queue.
bool CZRJobReplicatorController::StopAllWorkers() {
  m_Log.DebugTag(kTag, 1, m_JobId, "Going to stop all workers");
  for (ReplicatorBase* worker : m_Workers) {
    if (!worker->IsRunning()) continue;
    JobReplQueueElement end(JOBREPL_REQUEST_TYPE_END_STREAM, nullptr);
    worker->AddRequestToReplQueue(end);
  }
  return true;
}

// Returns true in either case. Workers left after the last pass stay in m_Workers with the de-init
// flag set, and JoinAllWorkers later waits for them without a limit.
bool CZRJobReplicatorController::WaitForAllWorkers() {
  for (int pass = 0; pass < kStopWaitPasses; ++pass) {
    CollectStoppedWorkers([](ReplicatorBase*) {});
    if (m_Workers.empty()) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Worker list is empty.");
      return true;
    }
    // Logs on passes 0, 18, 36 and so on, which is about every 180 seconds.
    if (pass % kStopWaitLogEvery == 0) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Waiting for [%lu] workers to stop", static_cast<unsigned long>(m_Workers.size()));
      PrintControllerState();
    }
    KASLEEP(kStopWaitPassMs);
  }
  WaitForAllWorkersSpecific();
  for (ReplicatorBase* worker : m_Workers) worker->SetControllerDeInitFlag();
  return true;
}

// The order matters: the quit flag lets workers see the stop, the end requests and the wait let
// them finish, and the final report then includes what they buffered on the way out. A call made
// once the state is stopping does nothing.
void CZRJobReplicatorController::Deinitialize() {
  if (m_nState == kStateStopping) return;
  m_Log.DebugTag(kTag, 1, m_JobId, "Controller is being deinitialized.");
  SetQuitFlag();
  StopAllWorkers();
  WaitForAllWorkers();
  if (!ReportStatus(true)) {
    size_t pending = 0;
    {
      ZrCriticalSectionLock lock(&m_csStatus);
      // Adds up what is still buffered for the log line: two readers with 3 and 2 statuses give 5.
      for (const auto& reader : m_mReaderChunkStatus) pending += reader.second.size();
    }
    m_Log.DebugTag(kTag, 1, m_JobId, "Final chunk status report failed. [%lu] chunk statuses did not reach the media manager.",
                   static_cast<unsigned long>(pending));
  }
  // Done after the wait, so workers that ended in time no longer need the job's entries. With no
  // cache instance there is nothing to remove.
  if (CipherCacheSingleton* cache = CipherCacheSingleton::GetCurrentInstance()) cache->RemoveMap(m_JobId);
  m_nState = kStateStopping;
  m_Log.DebugTag(kTag, 1, m_JobId, "Controller is stopping");
}

// The shutdown message must precede the disconnect, which ends the session it travels on. If the
// handshake never took place, both merely log a failure and EndLaunchSession closes the launch
// session instead.
void CZRJobReplicatorController::OnControllerStopped() {
  m_Log.DebugTag(kTag, 1, m_JobId, "OnControllerStopped Callback");
  Deinitialize();
  MediaManager::JobReplAgentShutdownReq req;
  req.setint64(MediaManager::JobReplAgentShutdownReq::kJobId, m_JobId);
  if (!SendMsgToServer(&req)) m_Log.DebugTag(kTag, 1, m_JobId, "Cannot send agent shutdown msg to coordinator");
  DisconnectAgent();
  EndLaunchSession();
}

void CZRJobReplicatorController::EndLaunchSession() {
  const ZrnHandle_t handle = m_hLaunchSession;
  // Goes on only if there is a launch session and no coordinator session; with a handshake,
  // DisconnectAgent has dealt with the session already.
  if (handle <= 0 || m_pLaunchServer == nullptr || m_hCoordinatorSession.load() > 0) return;
  // Cleared before the session is used, so a second call returns at the test above.
  m_hLaunchSession = 0;
  CZrNetwork* session = nullptr;
  if (m_pLaunchServer->AcquireSession(handle, &session).IsError()) return;
  if (session != nullptr && session->IsConnected()) {
    m_Log.DebugTag(kTag, 1, m_JobId,
                   "Controller stopped before the coordinator's handshake. Ending the session [%lld] it was launched on.",
                   static_cast<long long>(handle));
    Disconnect(session, handle);
  }
  m_pLaunchServer->ReleaseSession(handle);
}

// The interval is shared by the controllers of the process, not kept per job. With 300 and a last
// print at 1000, a call at 1300 is silent and one at 1301 prints. If the clock was set back, the
// negative difference becomes a huge unsigned number and the state is printed.
void CZRJobReplicatorController::PrintControllerState() {
  unsigned long interval = 300;
  ZRPlatformInfo::getNumber(kRegSection, "ZRJobReplicator_LOGTIMEINTERVAL", &interval);
  const time_t now = ZrTime::Now();
  time_t last = g_tLastStatePrint.load();
  if (last != 0 && static_cast<uint64_t>(now - last) <= interval) return;
  // Of several controllers that read the same last time, one succeeds in the exchange and prints;
  // the others return.
  if (!g_tLastStatePrint.compare_exchange_strong(last, now)) return;
  m_Log.DebugTag(kTag, 1, m_JobId, "==================== Controller Current State =======================");
  if (!m_Workers.empty()) {
    std::string readers;
    for (ReplicatorBase* worker : m_Workers) {
      if (!readers.empty()) readers += ",";
      readers += std::to_string(worker->GetWorkerId());
    }
    m_Log.DebugTag(kTag, 1, m_JobId, "\tController is Waiting for [%lu] Readers to be processed. Pending Readers List:[%s]",
                   static_cast<unsigned long>(m_Workers.size()), readers.c_str());
  } else {
    m_Log.DebugTag(kTag, 1, m_JobId, "\tWorker List is Empty , Controller is waiting for Coordinator Quit Message");
  }
  m_Log.DebugTag(kTag, 1, m_JobId, "=====================================================================");
}

// Does no work of its own: the controller is driven by OnMsgReceived and OnIdle.
void CZRJobReplicatorController::Run(int, char**) {
  m_Log.DebugTag(kTag, 1, m_JobId, "Controller Run called.");
  m_Log.DebugTag(kTag, 1, m_JobId, "Controller Run returns.");
}
