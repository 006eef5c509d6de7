/*
 * Runs one replication job on a thread of its own, either as coordinator or as controller. The
 * constructor copies the launch request, Initialize passes those values to the job control wrapper
 * and builds the role object, and StartJobHandler starts the thread. Other threads reach the job
 * through MessageHandler, WakeIdleStep and SignalQuit; the loop takes messages off the queue,
 * delivers them to the role and gives it idle steps between them. When the loop ends the queue is
 * closed, a coordinator's result goes to the job manager, and the exit callback ends the handler's
 * life.
 */
#include "service/ZRJobReplJobHandler.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "coordination/ZRJobReplController.h"
#include "coordination/ZRJobReplCoordinator.h"
#include "platform/jm/EvTask.h"
#include "platform/jm/ZRJobClient.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "replicators/DDBReconController.h"
#include "service/ZRJobReplicatorODS.h"
#include "service/ZRMMRecords.h"

namespace {

const char kTagApp[] = "[REPL_APP]";
const char kTagHandler[] = "[JOB_HANDLER]";
const char kTagController[] = "[Controller]";
const char kTagCoordinator[] = "[Coordinator]";

using Launch = JobManager::VeskReplicatorLaunchCoordinatorReq;
using SubClient = ZrEntities::SubClientEntity;

const uint64_t kDDBReconLogId = 695595968;    // 0x2975F3C0
const uint64_t kDataVerfLogId = 2104760046;  // 0x7D7416EE
// A floor, not a fixed value: a log set to 10 versions is raised to 30, one set to 50 keeps its
// 50.
const int kMinScalableVersions = 30;

// The job option that turns a failed synthetic full into a partial success.
const uint32_t kSkipErrorsAndContinueOption = 1653811313;  // 0x62932871
// Upper limit for one wait on the queue, and so also for how long an idle loop takes to notice a
// quit request, which does not signal the semaphore.
const unsigned long kQueueWaitMs = 5000;

std::mutex g_factoryMu;
JobHandlerRoleFactory g_factory;

// Returns a copy, so the factory functions run without the lock held and may be replaced
// meanwhile.
JobHandlerRoleFactory CurrentFactory() {
  std::lock_guard<std::mutex> lock(g_factoryMu);
  return g_factory;
}

void InitScalableLogger(EvDebugFileInstance& file, EvDebug& log, uint64_t logId) {
  file.m_bScalable = true;
  log.initialize(&file, logId, -1, false, "");
  if (log.getMaxVersion() < kMinScalableVersions) log.setMaxVersion(kMinScalableVersions);
}

// The phase number of a verification job: the decimal number after the first
// ':' of the job token, 0 without one.
uint32_t PhaseFromToken(const std::string& token) {
  // For "12:3" this gives 3. Parsing stops at the first character that is not a digit, so "12:3:7"
  // also gives 3, and "12:" gives 0.
  size_t colon = token.find(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(token.c_str() + colon + 1, nullptr, 10));
}

}  // namespace

// Releases the message buffer before the envelope that points to it, then clears the caller's
// pointer so that a second call does nothing.
void FreeJobReplMsg(JobReplMsg*& envelope) {
  if (envelope == nullptr) return;
  if (envelope->m_pMsg != nullptr) CZrNetworkServer::CleanXmlBuffer(envelope->m_pMsg);
  delete envelope;
  envelope = nullptr;
}

void InitScalableDDBReconLogger(EvDebugFileInstance& file, EvDebug& log) { InitScalableLogger(file, log, kDDBReconLogId); }

void InitScalableDataVerfLogger(EvDebugFileInstance& file, EvDebug& log) { InitScalableLogger(file, log, kDataVerfLogId); }

// Affects handlers that build their role afterwards; a role object that already exists is not
// replaced.
void CZRJobReplicatorJobHandler::SetRoleFactory(const JobHandlerRoleFactory& factory) {
  std::lock_guard<std::mutex> lock(g_factoryMu);
  g_factory = factory;
}

// Copies what the job needs out of the request and does not keep the pointer. No role object
// exists yet and no thread runs until Initialize and StartJobHandler are called.
CZRJobReplicatorJobHandler::CZRJobReplicatorJobHandler(TqMessageBase* req, const std::string& localClientName)
    : m_ullJobId(0),
      m_nJobType(0),
      m_bCoordinator(false),
      m_nArchGroupId(0),
      m_nRIZIStoreId(0),
      m_nJobFlags(0),
      m_nSFileFragPct(0),
      m_bIncrDV(false),
      m_nOCLFlags(0),
      m_nControllerParam(0),
      m_Log(),
      m_pThread(new ZrThread()),
      m_nThreadId(-1),
      m_bQuitFlag(false),
      m_bRunning(true),
      m_bIsBlockLevel(false),
      m_pController(nullptr),
      m_pCoordinator(nullptr),
      m_semMsgQueue(0),
      m_bQueueClosed(false),
      m_bWakePending(false) {
  m_ullJobId = static_cast<uint64_t>(req->getint64(Launch::kJobId));
  m_Log.setJobId(static_cast<int64_t>(m_ullJobId));
  m_strJobToken = req->getstring(Launch::kJobToken);
  m_nJobType = static_cast<int>(req->getint64(Launch::kJobType));
  m_bCoordinator = req->getint64(Launch::kCoordinator) != 0;
  m_nArchGroupId = static_cast<int>(req->getint64(Launch::kArchGroupId));
  m_strArchGroupName = req->getstring(Launch::kArchGroupName);
  m_nControllerParam = static_cast<int>(req->getint64(Launch::kControllerParam));
  m_strControllerParam = req->getstring(Launch::kControllerText);
  m_strLocalClientName = localClientName;
  m_nRIZIStoreId = static_cast<int>(req->getint64(Launch::kStoreId));
  m_nJobFlags = static_cast<int>(req->getint64(Launch::kJobFlags));
  m_nSFileFragPct = static_cast<int>(req->getint64(Launch::kFragPct));
  m_bIncrDV = req->getint64(Launch::kIncrDV) != 0;
  m_nOCLFlags = static_cast<int>(req->getint64(Launch::kOCLFlags));
  // The field is optional: when it is not set, the false from the initializer list stands.
  if (req->isSet(Launch::kBlockLevel)) {
    m_bIsBlockLevel = req->getint64(Launch::kBlockLevel) != 0;
    m_Log.DebugTag(kTagApp, 1, GetJobId(), "Blocklevel Backup [%s]", m_bIsBlockLevel ? "True" : "False");
  }
  if (m_nJobType == ZR_JOBTYPE_SYNTHFULL) {
    ReadSubClient(req);
  }
}

void CZRJobReplicatorJobHandler::ReadSubClient(TqMessageBase* req) {
  TqMessageBase* sub = req->getObjectAccessor(false, Launch::kSubClient, SubClient::kBase1, SubClient::kBase2);
  // Without the entity m_SubClient keeps its default state, and Initialize passes it to the
  // wrapper like that.
  if (sub == nullptr) return;
  static_cast<TqMessageBase&>(m_SubClient) = *sub;
  m_Log.DebugTag(kTagApp, 1, GetJobId(),
                 "Received BkpSetID [%d], SubClientId [%d], OstrCellID [%d],SrcClientId [%d], InstanceId [%d] from JM.",
                 static_cast<int>(m_SubClient.getint64(SubClient::kBackupSetId)),
                 static_cast<int>(m_SubClient.getint64(SubClient::kSubClientId)),
                 static_cast<int>(m_SubClient.getint64(SubClient::kOstrCellId)),
                 static_cast<int>(m_SubClient.getint64(SubClient::kClientId)),
                 static_cast<int>(m_SubClient.getint64(SubClient::kInstanceId)));
}

// The role object goes first, while the semaphore and queue its callbacks use still exist. Closing
// the queue last frees messages that were never taken, for example when the thread was never
// started.
CZRJobReplicatorJobHandler::~CZRJobReplicatorJobHandler() {
  if (m_bCoordinator) {
    delete m_pCoordinator;
  } else if (m_pController != nullptr) {
    // Workers given up on hold the controller: they end before any part of a
    // derived controller goes.
    m_pController->JoinAllWorkers();
    delete m_pController;
  }
  m_pCoordinator = nullptr;
  m_pController = nullptr;
  CloseQueue();
}

// Sets up the wrapper, the log and then the role, and returns a different code for each failing
// stage: 67006 for job control, 67007 for the controller, 67008 for the coordinator. A role object
// created before the failure is left for the destructor to delete.
CKaError CZRJobReplicatorJobHandler::Initialize(CZrNetworkServer* server) {
  const int64_t jobId = GetJobId();
  if (!m_bCoordinator) {
    m_JobCtrlWrapper.setNonCtrlMonitor();
    m_Log.DebugTag(kTagApp, 1, jobId, "Running in controller mode.");
  }
  m_JobCtrlWrapper.setJobId(CKaString(std::to_string(m_ullJobId)));
  m_JobCtrlWrapper.setJobToken(m_strJobToken.c_str());
  m_JobCtrlWrapper.setJobType(m_nJobType);
  m_JobCtrlWrapper.setArchGroupId(m_nArchGroupId);
  m_JobCtrlWrapper.setLocalClientName(m_strLocalClientName);
  m_JobCtrlWrapper.setSubClient(m_SubClient);
  m_JobCtrlWrapper.setArchGroupName(CKaString(m_strArchGroupName));
  m_JobCtrlWrapper.setIsBlockLevel(m_bIsBlockLevel);
  m_JobCtrlWrapper.setRIZIStoreId(m_nRIZIStoreId);
  m_JobCtrlWrapper.setJobFlags(m_nJobFlags);
  m_JobCtrlWrapper.setSFileFragPct(m_nSFileFragPct);
  m_JobCtrlWrapper.setIncrDV(m_bIncrDV);
  m_JobCtrlWrapper.setOCLFlags(m_nOCLFlags);

  // Asked after the setters above, so the wrapper already has the job type and flags when it
  // classifies the job. Other kinds of job keep the log as it is.
  if (m_JobCtrlWrapper.IsDDBRecon())
    InitScalableDDBReconLogger(m_LogFileInstance, m_Log);
  else if (m_JobCtrlWrapper.IsDDBVerf())
    InitScalableDataVerfLogger(m_LogFileInstance, m_Log);

  const FXCodeLocation where("ZRJobReplJobHandler", __PRETTY_FUNCTION__, __LINE__);
  m_Log.DebugTag(kTagApp, 1, jobId, "Initializing Job manager object");
  // Runs once the whole job description is in the wrapper; the role objects below receive that
  // wrapper already initialized.
  if (!m_JobCtrlWrapper.init()) {
    m_Log.DebugTag(kTagApp, 1, jobId, "ZRRepJobCtrlWrapper::init() failed");
    return FXErrorUtil::ErrorInt(where, 67006, "Job Control initialization failure");
  }
  if (!m_bCoordinator && !InitializeController()) {
    m_Log.DebugTag(kTagApp, 1, jobId, "Controller Initialization Failed");
    return FXErrorUtil::ErrorInt(where, 67007, "Controller Initialization failure");
  }
  if (m_bCoordinator && !InitializeCoordinator(server)) {
    m_Log.DebugTag(kTagApp, 1, jobId, "Coordinator Initialzation Failed");
    return FXErrorUtil::ErrorInt(where, 67008, "Coordinator initialization failure.");
  }
  return CKaError::Success();
}

bool CZRJobReplicatorJobHandler::InitializeController() {
  if (m_bCoordinator) {
    m_pController = nullptr;
    return true;
  }
  JobHandlerRoleFactory factory = CurrentFactory();
  // An installed factory takes precedence over the job type, so with one set the reconstruction
  // and verification controllers below are not considered.
  if (factory.makeController) {
    m_pController = factory.makeController(m_JobCtrlWrapper);
  } else if (m_JobCtrlWrapper.IsDDBRecon()) {
    // The nothrow form yields null when memory runs out, which lets one test below cover all the
    // ways of creating a controller.
    m_pController = new (std::nothrow) DDBReconController();
    if (m_pController != nullptr) m_Log.DebugTag(kTagApp, 1, GetJobId(), "DDB Recon controller object created");
  } else if (m_JobCtrlWrapper.IsDDBVerf()) {
    m_pController = new (std::nothrow) DDBVerfController();
    if (m_pController != nullptr) m_Log.DebugTag(kTagApp, 1, GetJobId(), "DDB Verf controller object created");
  } else {
    m_pController = new (std::nothrow) CZRJobReplicatorController();
  }
  if (m_pController == nullptr) {
    m_Log.DebugTag(kTagApp, 1, GetJobId(), "Cannot allocate memory for controller object");
    return false;
  }
  // Workers ask for their next chunk list through this; the controller, and
  // with it every worker, is gone before the handler's semaphore is.
  m_pController->SetIdleWake([this]() { WakeIdleStep(); });
  // On failure the controller stays in m_pController; the destructor joins its workers and deletes
  // it.
  if (!m_pController->Initialize(&m_JobCtrlWrapper, m_nControllerParam, m_strControllerParam.c_str(),
                                 m_strJobToken)) {
    m_Log.DebugTag(kTagApp, 1, GetJobId(), "CZRJobReplicatorController::Initialize() Failed");
    return false;
  }
  return true;
}

bool CZRJobReplicatorJobHandler::InitializeCoordinator(CZrNetworkServer* server) {
  if (!m_bCoordinator) {
    m_pCoordinator = nullptr;
    return true;
  }
  JobHandlerRoleFactory factory = CurrentFactory();
  m_pCoordinator =
      factory.makeCoordinator ? factory.makeCoordinator() : new (std::nothrow) CZRJobReplicatorCoordinator();
  if (m_pCoordinator == nullptr) {
    m_Log.DebugTag(kTagApp, 1, GetJobId(), "Cannot allocate memory for controller object");
    return false;
  }
  // Each controller session is the coordinator's from the moment it is
  // registered: a controller that goes away before its started answer must
  // still be seen to go.
  m_pCoordinator->SetSessionBinder([this](int64_t session) {
    static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance()))
        ->BindControllerSession(this, session);
  });
  if (!m_pCoordinator->Initialize(&m_JobCtrlWrapper, server)) {
    m_Log.DebugTag(kTagApp, 1, GetJobId(), "ReplicationCoordinator::Initialzie() Failed");
    return false;
  }
  return true;
}

void CZRJobReplicatorJobHandler::SetLaunchSession(CZrNetworkServer* server, ZrnHandle_t session) {
  // Has an effect only for a controller, and only after Initialize has created it; for a
  // coordinator the call does nothing.
  if (m_pController != nullptr) m_pController->SetLaunchSession(server, session);
}

CKaError CZRJobReplicatorJobHandler::StartJobHandler() {
  int threadId = -1;
  {
    std::lock_guard<std::mutex> lock(m_muThread);
    // The lock is held across create so that TakeThread, which needs the same lock, cannot move
    // the thread object away while create is still working on it, even if the job ends at once.
    m_nThreadId = m_pThread != nullptr ? m_pThread->create(JobHandlerThreadStatic, this) : -1;
    threadId = m_nThreadId;
  }
  // Once the thread runs it may end and delete this handler: only the local
  // copy may be read from here on.
  if (threadId == -1) {
    m_Log.DebugTag(kTagApp, 1, GetJobId(), "Cannot start new thread to handle new job");
    return FXErrorUtil::ErrorInt(FXCodeLocation("ZRJobReplJobHandler", __PRETTY_FUNCTION__, __LINE__), 67005,
                                 "Cannot start new thread to handle new job");
  }
  return CKaError::Success();
}

// Takes over the message: it is either queued for the loop or freed here. The closed test and the
// push share one lock with CloseQueue, so nothing can slip into the queue after it has been
// emptied.
CKaError CZRJobReplicatorJobHandler::MessageHandler(JobReplMsg* message) {
  ZrCriticalSectionLock lock(&m_csMsgQueue);
  if (m_bQueueClosed) {
    // The loop has ended: nobody would ever take it.
    FreeJobReplMsg(message);
    return CKaError::Success();
  }
  m_MsgQueue.push_back(message);
  m_semMsgQueue.release(1);
  return CKaError::Success();
}

void CZRJobReplicatorJobHandler::WakeIdleStep() {
  // Several wakes before the next idle step fold into one: the first sets the flag and releases a
  // count, the others find the flag set and add nothing. Without this, busy workers would pile up
  // counts with no message behind them.
  if (!m_bWakePending.exchange(true)) m_semMsgQueue.release(1);
}

CKaError CZRJobReplicatorJobHandler::SignalQuit() {
  // Sets the flag without waking the loop, which reads it at the top of its next round, after the
  // current wait or message is done.
  m_bQuitFlag = true;
  return CKaError::Success();
}

void CZRJobReplicatorJobHandler::WaitForQuit() {
  ZrThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_muThread);
    thread = m_pThread.get();
  }
  // Joined outside the lock, which would otherwise keep TakeThread blocked until the thread had
  // ended. If the thread object was already taken, the call returns at once.
  if (thread != nullptr) thread->join();
}

// Hands ownership of the thread object to the caller. Afterwards m_pThread is null, so WaitForQuit
// no longer waits.
std::unique_ptr<ZrThread> CZRJobReplicatorJobHandler::TakeThread() {
  std::lock_guard<std::mutex> lock(m_muThread);
  return std::move(m_pThread);
}

// Called by the loop when it ends and again by the destructor; the second call finds an empty
// queue. Setting the flag under the lock makes MessageHandler free later arrivals instead of
// queueing them.
void CZRJobReplicatorJobHandler::CloseQueue() {
  ZrCriticalSectionLock lock(&m_csMsgQueue);
  m_bQueueClosed = true;
  while (!m_MsgQueue.empty()) {
    JobReplMsg* message = m_MsgQueue.front();
    m_MsgQueue.pop_front();
    FreeJobReplMsg(message);
  }
}

void* CZRJobReplicatorJobHandler::JobHandlerThreadStatic(void* arg) {
  if (arg == nullptr) return nullptr;
  // The handler may be deleted by the time RunJob returns, so arg must not be used after this
  // call.
  static_cast<CZRJobReplicatorJobHandler*>(arg)->RunJob();
  return nullptr;
}

CKaError CZRJobReplicatorJobHandler::RunJob() {
  // Kept in a local because the exit callback below deletes the handler before the value is
  // returned. The status is sent first, while the role object still exists.
  CKaError result = m_bCoordinator ? RunCoordinator() : RunController();
  SendJobStatusToJM();
  // The exit callback takes this thread's object over and deletes the handler.
  CZRJobReplicatorApp* app = static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(
      GetOnDemandSvcLibInstance()));
  app->JobHandlerExitCallBack(this);
  return result;
}

// Returns true when the caller should go on to its idle step: after a delivered message, a timeout
// or a wake. False means the signal brought nothing usable, and both loops then start a new round
// without idling.
bool CZRJobReplicatorJobHandler::TakeOneMessage(const std::function<void(JobReplMsg*)>& deliver,
                                                unsigned long waitMs) {
  if (!m_semMsgQueue.wait(waitMs)) return true;
  JobReplMsg* message = nullptr;
  {
    ZrCriticalSectionLock lock(&m_csMsgQueue);
    // A count does not say whether a wake or a message released it. If a wake and then one message
    // arrive, there are two counts: the first takes the message, the second finds the queue empty
    // with the flag set and stands for the wake. The flag is cleared before the idle step runs, so
    // a wake during that step releases a new count.
    if (m_MsgQueue.empty()) {
      // The count was a wake's: the idle step it asked for runs now.
      if (m_bWakePending.exchange(false)) return true;
      m_Log.DebugTag(kTagHandler, 1, GetJobId(), "New message arrival signaled but queue is empty..");
      return false;
    }
    message = m_MsgQueue.front();
    m_MsgQueue.pop_front();
  }
  if (message == nullptr) {
    m_Log.DebugTag(kTagHandler, 1, GetJobId(), "Message retrieved from queue is null..");
    return false;
  }
  // Handled outside the queue lock: the routing of the next message must
  // never wait for this one.
  deliver(message);
  return true;
}

// Two ways lead out of the loop: a quit request from outside, where the controller is told to stop
// and waited for, and a controller that reports after an idle step that it has finished by itself.
CKaError CZRJobReplicatorJobHandler::RunController() {
  const int64_t jobId = GetJobId();
  m_Log.DebugTag(kTagController, 1, jobId, "Controller thread started.");
  int errorNumber = 0;
  for (;;) {
    if (m_bQuitFlag) {
      m_Log.DebugTag(kTagHandler, 1, jobId, "Got quit signal. Controller is exiting.");
      m_pController->SetQuitFlag();
      if (m_pController->WaitForControllerQuit()) {
        m_Log.DebugTag(kTagHandler, 1, jobId, "Controller thread exiting normally.");
      } else {
        m_Log.DebugTag(kTagHandler, 1, jobId, "Coordinator returned error while quitting.");
        // The loop still ends when the controller reports an error while stopping; the number is
        // kept and turned into the returned error after the queue is closed.
        errorNumber = 67009;
      }
      break;
    }
    if (!TakeOneMessage([this](JobReplMsg* m) { m_pController->OnMsgReceived(m); }, kQueueWaitMs)) continue;
    m_pController->OnIdle();
    if (m_pController->CheckQuitFlag()) {
      m_Log.DebugTag(kTagHandler, 1, jobId, "Controller has already exited.");
      m_pController->OnControllerStopped();
      break;
    }
  }
  m_bRunning = false;
  CloseQueue();
  m_Log.DebugTag(kTagController, 1, jobId, "Controller thread is exiting.");
  if (errorNumber == 0) return CKaError::Success();
  m_Log.DebugTag(kTagController, 1, jobId, "MM Error [%d] from controller thread.", errorNumber);
  return FXErrorUtil::ErrorInt(FXCodeLocation("ZRJobReplJobHandler", __PRETTY_FUNCTION__, __LINE__), errorNumber,
                               "Error from coordincator thread.");
}

CKaError CZRJobReplicatorJobHandler::RunCoordinator() {
  const int64_t jobId = GetJobId();
  m_Log.DebugTag(kTagCoordinator, 1, jobId, "Coordinator thread started.");
  // Starts the coordinator before the first round, since MonitorControllers ends the loop as soon
  // as it returns false.
  m_pCoordinator->Start();
  for (;;) {
    if (m_bQuitFlag) {
      m_Log.DebugTag(kTagHandler, 1, jobId, "Got quit signal. Coordinator is exiting.");
      m_pCoordinator->SetQuitFlag();
      m_pCoordinator->WaitForCoordinatorQuit();
      m_Log.DebugTag(kTagHandler, 1, jobId, "Coordinator thread exiting normally.");
      break;
    }
    if (!m_pCoordinator->MonitorControllers()) {
      m_Log.DebugTag(kTagHandler, 1, jobId, "Found no running agents while monitoring agents.");
      // With no controller left the coordinator gets the quit flag and the loop ends directly,
      // without the WaitForCoordinatorQuit call of the requested quit.
      m_pCoordinator->SetQuitFlag();
      break;
    }
    // Waits no longer than the coordinator's next due step: 200 ms due gives a wait of 200, 60000
    // ms due is cut to 5000 so that the quit flag and the controllers are still checked.
    const unsigned long waitMs = std::min(kQueueWaitMs, m_pCoordinator->IdleStepDueMs());
    if (!TakeOneMessage([this](JobReplMsg* m) { m_pCoordinator->OnMsgReceived(m); }, waitMs)) continue;
    m_pCoordinator->OnIdle();
  }
  m_bRunning = false;
  CloseQueue();
  m_Log.DebugTag(kTagCoordinator, 1, jobId, "Coordinator thread is exiting.");
  return CKaError::Success();
}

// A coordinator settles status, scope and retry and reports them as the end of the phase; a
// controller skips that part and just unregisters. The adjustments below run in a fixed order, and
// a later one sees what an earlier one changed.
CKaError CZRJobReplicatorJobHandler::SendJobStatusToJM() {
  const int64_t jobId = GetJobId();
  if (m_bCoordinator) {
    int status = m_pCoordinator->GetJobPhaseStatus();
    int scope = m_pCoordinator->IsJobCompleted() ? 2 : 1;
    bool retry = true;
    // As the log texts below show, 2 stands for a failed job and 3 for a partial success. A
    // verification job that already failed sends no report here.
    if (m_JobCtrlWrapper.IsDDBVerf() && (status == 1 || status == 3)) {
      AM_ChunkHandler_CopyStreamReport110Msg copyReport;
      AM_ChunkHandler_ChunkReportStatus entry;
      entry.m_ullChunkId = 0;
      // Several fields carry other things than their names suggest in this report: this one holds
      // the job flags, and m_uResponse holds the store id.
      entry.m_ullOstrCellId = static_cast<uint64_t>(static_cast<int64_t>(m_JobCtrlWrapper.getJobFlags()));
      entry.m_ullType = AM_ChunkHandler_ChunkReportStatus::kTypeDDBVerfJob;
      entry.m_uResponse = static_cast<uint32_t>(m_nRIZIStoreId);
      entry.m_uNumCopyReports = 1;
      // Points to a local of this block, so entry must not be used after the block ends.
      entry.m_pCopyReports = &copyReport;
      entry.m_uPhaseNum = PhaseFromToken(m_strJobToken);
      entry.m_ullOCLFlags = static_cast<uint64_t>(static_cast<int64_t>(m_nOCLFlags));
      if (!m_pCoordinator->ReportStatus(entry)) {
        m_Log.DebugTag(kTagHandler, 1, jobId, "Changing job status to FAIL as AUXCOPY_UPDATE_STATUS failed.");
        status = 2;
      }
    }
    if (m_nJobType == ZR_JOBTYPE_DDBRECON) {
      // Must come before the next line, which replaces scope. With status 3, an unfinished job
      // (scope 1) is retried and a completed one (scope 2) is not; status 2 is retried in both
      // cases.
      retry = status == 2 || (scope == 1 && status == 3);
      scope = m_pCoordinator->ShouldFailDedupDBSyncJob() ? 2 : 1;
    }
    if (m_nJobType == ZR_JOBTYPE_SYNTHFULL) {
      // Overrides the completion test above: a synthetic full reports scope 1 whether or not the
      // coordinator calls the job completed.
      scope = 1;
      EvTask task(jobId);
      bool skipErrors = false;
      // The option counts only if it could be read and is set. Status 1 is left alone, so the
      // option cannot lower it to a partial success.
      if (task.getBoolOption(kSkipErrorsAndContinueOption, &skipErrors) && skipErrors && status != 1) {
        m_Log.DebugTag(kTagHandler, 1, jobId, "Changing job status to PARTIALSUCCESS due to job option SKIP_ERRORS_AND_CONTINUE");
        status = 3;
      }
    }
    // When the job manager has already asked the job to quit, no phase result is sent, but the
    // unregistering below still takes place.
    if (!m_JobCtrlWrapper.checkQuitFlag()) {
      m_JobCtrlWrapper.phaseComplete(status, scope, retry);
    } else {
      m_Log.DebugTag(kTagHandler, 1, jobId, "JOB Manager Quit Flag is Set!! , Skipping Phase complete Message to JM");
    }
  }
  m_Log.DebugTag(kTagController, 5, jobId,
                 m_bCoordinator ? "Unregistering job from control-monitor thread."
                                : "Unregistering job from noncontrol-monitor thread.");
  // Runs for both roles and after phaseComplete, which still needs the wrapper's connection to the
  // job.
  m_JobCtrlWrapper.deinit();
  ZRJobClient::terminateAllSessions();
  return CKaError::Success();
}
