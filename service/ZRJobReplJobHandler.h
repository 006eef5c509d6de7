// The per-job handler thread, its message envelope and the service's entry for it.
//
// CZRJobReplicatorJobHandler: one per job role in the process (a job's
// coordinator, or one of its controllers). The dispatcher constructs it from a
// launch request on a session thread, calls Initialize (which fills and
// initialises the job-control wrapper and makes the role object), starts it,
// and from then on hands it every session message of its job. Its thread takes
// one message per pass (waiting at most 5 s), hands it to the role object under
// the queue lock, runs the role's idle step (skipped on a pass woken with
// nothing queued), and when the loop ends sends the phase result (coordinator
// role, unless the job manager's quit flag is set), de-initialises the wrapper
// and calls the service's exit callback, which deletes the handler.
//
// The queue lock guards only the queue: a message is taken off it under the
// lock and handled after the lock is left, so that the session thread queueing
// the next message (which holds the service's routing lock) never waits for a
// long handling, such as a controller's stop that waits for its workers.
//
// Early idle steps: 5 s is the longest a pass waits, not the pace of a job.
// WakeIdleStep (any thread; the controller's workers call it through the
// controller when they want their next chunk list) ends the current wait at
// once so that the idle step runs now. A wake is not a message: it sets a
// pending flag and releases the queue semaphore only when the flag was clear,
// so the semaphore counts the queued messages plus at most one wake. A pass
// that finds the queue empty runs the idle step when it can clear that flag
// (the wake it was signalled for) and otherwise is a genuine empty signal:
// logged, no idle step. A pass that takes a message while a wake is pending
// leaves the flag, so its count is consumed by one more idle step later, never
// mistaken for an empty signal. The coordinator also shortens the wait itself
// when its next reservation check falls due sooner (IdleStepDueMs), so a
// finished job is not held for the rest of the 5 s.
//
// Ownership: the handler owns its wrapper, its role object, its log, its thread
// object and every envelope in its queue. Envelopes routed after its loop has
// ended, and those still queued then, are freed by the handler. Only the
// handler's own thread may end its life (through the exit callback), which
// first takes the thread object away (TakeThread) so that the service can join
// the thread once it has left the library's code. The controller's workers
// are joined before the controller is deleted, so that none of them outlives
// a member of a derived controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/CKaError.h"
#include "platform/log/EvDebug.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "platform/network/CZrNetwork.h"
#include "platform/threads/ZrCriticalSection.h"
#include "platform/threads/ZrSemaphore.h"
#include "platform/threads/ZrThread.h"
#include "service/ZRReplJobCtrlWrapper.h"

class TqMessageBase;
class CZRJobReplicatorController;
class CZRJobReplicatorCoordinator;
class CZRJobReplicatorJobHandler;

// The envelope of one session event queued to a job handler. Whoever consumes
// it frees the message (CZrNetworkServer::CleanXmlBuffer) and the envelope;
// FreeJobReplMsg does both.
struct JobReplMsg {
  JobReplMsg() : m_nCallbackType(0), m_hSession(0), m_pServer(nullptr), m_pMsg(nullptr) {}
  int m_nCallbackType;
  ZrnHandle_t m_hSession;
  CZrNetworkServer* m_pServer;
  TqMessageBase* m_pMsg;  // null for a lost connection
  std::string m_strRemoteClientName;
};

// Frees the envelope's message and the envelope; clears the pointer.
void FreeJobReplMsg(JobReplMsg*& envelope);

// The service's entry for one job handler (owned through the entry).
struct ODSJobHandler {
  ODSJobHandler() : m_pJobHandler(nullptr), m_llJobId(0), m_bCoordinator(false) {}
  CZRJobReplicatorJobHandler* m_pJobHandler;
  int64_t m_llJobId;
  std::string m_strJobToken;
  bool m_bCoordinator;
};

// Switch a log to the reconstruction or the deduplication-database
// verification log file (fixed ids, at least 30 kept versions).
void InitScalableDDBReconLogger(EvDebugFileInstance& file, EvDebug& log);
void InitScalableDataVerfLogger(EvDebugFileInstance& file, EvDebug& log);

// Makes the role objects of a job handler. The default makes the classes of
// coordination/ and replicators/; tests install their own doubles.
struct JobHandlerRoleFactory {
  std::function<CZRJobReplicatorCoordinator*()> makeCoordinator;
  // Called with the wrapper after its parameters are set.
  std::function<CZRJobReplicatorController*(CZRRepJobCtrlWrapper&)> makeController;
};

class CZRJobReplicatorJobHandler {
 public:
  CZRJobReplicatorJobHandler(TqMessageBase* launchRequest, const std::string& localClientName);
  ~CZRJobReplicatorJobHandler();
  CZRJobReplicatorJobHandler(const CZRJobReplicatorJobHandler&) = delete;
  CZRJobReplicatorJobHandler& operator=(const CZRJobReplicatorJobHandler&) = delete;

  CKaError Initialize(CZrNetworkServer* server);
  // Controller role, after Initialize: the session the launch request came on.
  void SetLaunchSession(CZrNetworkServer* server, ZrnHandle_t session);
  CKaError StartJobHandler();
  // Queues the envelope and takes it over; always success.
  CKaError MessageHandler(JobReplMsg* message);
  CKaError SignalQuit();
  void WaitForQuit();
  // Ends the job thread's current wait so that the role's idle step runs at
  // once; wakes that come before that step are one. Any thread, never blocks.
  void WakeIdleStep();
  // Hands the job thread's object over (none when the thread never started or
  // was taken already). Called by the exit callback on the thread itself.
  std::unique_ptr<ZrThread> TakeThread();

  int64_t GetJobId() const { return static_cast<int64_t>(m_ullJobId); }
  std::string GetJobToken() const { return m_strJobToken; }
  bool IsCoordinator() const { return m_bCoordinator; }
  bool IsRunning() const { return m_bRunning; }
  int GetJobType() const { return m_nJobType; }
  bool IsBlockLevel() const { return m_bIsBlockLevel; }
  CZRRepJobCtrlWrapper& GetJobCtrlWrapper() { return m_JobCtrlWrapper; }
  CZRJobReplicatorController* GetController() const { return m_pController; }
  CZRJobReplicatorCoordinator* GetCoordinator() const { return m_pCoordinator; }

  static void* JobHandlerThreadStatic(void* arg);

  CKaError RunJob();
  CKaError RunController();
  CKaError RunCoordinator();
  CKaError SendJobStatusToJM();
  bool InitializeController();
  bool InitializeCoordinator(CZrNetworkServer* server);

  // Replaces the role factory for the whole process (tests); an empty factory
  // restores the default.
  static void SetRoleFactory(const JobHandlerRoleFactory& factory);

 private:
  // Waits up to `waitMs` for one message and hands it to `deliver`; false
  // when the pass was signalled with nothing usable queued and no wake
  // pending (no idle step then).
  bool TakeOneMessage(const std::function<void(JobReplMsg*)>& deliver, unsigned long waitMs);
  // Stops queueing and frees everything still queued.
  void CloseQueue();
  // Copies the synthetic-full job's sub-client out of the launch request.
  void ReadSubClient(TqMessageBase* launchRequest);

  uint64_t m_ullJobId;
  std::string m_strJobToken;
  int m_nJobType;
  bool m_bCoordinator;
  int m_nArchGroupId;
  std::string m_strArchGroupName;
  int m_nRIZIStoreId;
  int m_nJobFlags;
  int m_nSFileFragPct;
  bool m_bIncrDV;
  int m_nOCLFlags;
  int m_nControllerParam;
  std::string m_strControllerParam;
  EvDebug m_Log;
  EvDebugFileInstance m_LogFileInstance;
  std::unique_ptr<ZrThread> m_pThread;
  // Keeps the thread's own hand-over of its object from racing with the
  // creation that is still storing it.
  std::mutex m_muThread;
  int m_nThreadId;
  std::atomic<bool> m_bQuitFlag;
  std::string m_strLocalClientName;
  std::atomic<bool> m_bRunning;
  bool m_bIsBlockLevel;
  ZrEntities::SubClientEntity m_SubClient;
  CZRJobReplicatorController* m_pController;
  CZRJobReplicatorCoordinator* m_pCoordinator;
  CZRRepJobCtrlWrapper m_JobCtrlWrapper;
  std::deque<JobReplMsg*> m_MsgQueue;
  ZrCriticalSection m_csMsgQueue;
  ZrSemaphore m_semMsgQueue;
  bool m_bQueueClosed;  // under m_csMsgQueue
  // A wake's count is on the semaphore while this is set.
  std::atomic<bool> m_bWakePending;
};
