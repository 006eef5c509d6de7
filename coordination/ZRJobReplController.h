// CZRJobReplicatorController: the controller role of a job on one media
// server. It answers the coordinator's handshake, makes one worker
// (ReplicatorBase) per stream the coordinator assigns, feeds each worker chunk
// lists from the media manager while its pending chunks are at or below the
// threshold, relays the workers' stream states and freed destinations to the
// coordinator, buffers and reports the chunk statuses of data-verification
// workers, detects stuck readers, reports progress to the job manager, and at
// the end stops and collects its workers and tells the coordinator it goes.
//
// The job handler calls, on its own thread: Initialize once, then per pass
// OnMsgReceived (which takes over the envelope and frees it), OnIdle and
// CheckQuitFlag; on a quit signal SetQuitFlag and WaitForControllerQuit; when
// the controller stopped by itself OnControllerStopped; then deletes it.
// Workers call, on their own threads, CheckQuitFlag, GetReaderConfigParams,
// SendStreamStatusToCoordinator, SendFreeCopyStreamToCoordinator, the
// per-chunk ReportStatus and the progress updates.
//
// Locks: the send lock serialises the workers' stream-status and free-stream
// sends; the status lock guards the buffered chunk statuses; every call on the
// chunk handler, and its replacement after a failed fetch, runs under the
// chunk-handler lock (workers report through it on their threads while the
// job handler's thread fetches with it). Order: send, status, chunk handler;
// a worker's hand-off semaphore is never taken while holding any of them. The
// progress lock guards the progress clients and their send times.
//
// Ownership: the controller owns its chunk handler, its progress clients and
// its workers, and never the wrapper or the session. No worker outlives the
// controller: one still running after the stop wait is told the controller
// gave up on it (it sends nothing more), and JoinAllWorkers, which the job
// handler calls before it deletes the controller, waits for it to end and
// deletes it, since it holds pointers to the controller (derived parts
// included) and to the wrapper that the job handler deletes next.
//
// DDBVerfController: the controller of one phase of a deduplication-database
// verification job. On top of the base it reads the phase and attempt from
// the job token and the verification settings from the wrapper and the
// registry, and makes what every worker of the phase shares: the chunk cache
// (one per job, phase and attempt in the process) and the pool of database
// session controllers, whose default controller it connects and, in phases 1
// and (with job flag 0x8) 3 and 4, starts as the chunk collector. A quit stops
// the pool and the cache without waiting; the destructor joins the workers,
// deletes the pool, then gives the cache back.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <utility>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coordination/CopyStreamState.h"
#include "coordination/ZRControllerRecords.h"
#include "platform/base/CKaError.h"
#include "platform/log/EvDebug.h"
#include "platform/network/CZrNetwork.h"
#include "platform/threads/ZrCriticalSection.h"
#include "service/ZRMMRecords.h"

class CZRRepJobCtrlWrapper;
class ZRMMChunkHandler;
class ZRArchCheckClient;
class ReplicatorBase;
class CDedupChunksCache;
class CDedupChunksCtlrPool;
class EvEvent;
class TqMessageBase;
struct JobReplMsg;
namespace MediaManager {
class JobReplAssignStreamReq;
class JobReplAgentQuitReq;
}  // namespace MediaManager

// Entries of the optional virtual-tape plug-in ("ZrIBMTape").
typedef void (*IsIBMiVTLResources_t)(int64_t jobId, TqMessageBase* srcStream, TqMessageBase* destStream,
                                     bool& resources, bool& drivePool, CKaError& error);
typedef void (*IsIBMiVTLDrivePool_t)(int64_t jobId, int64_t drivePoolId, bool& isVTL, CKaError& error);
typedef ReplicatorBase* (*GetIBMVTLAuxCopyReplicator_t)(class CZRJobReplicatorController* controller,
                                                       CZRRepJobCtrlWrapper* wrapper);

// Process-wide plug-in state: 0 not tried, -1 tried and not loaded, 1 loaded.
// Atomic, since controllers of concurrent jobs read it while one sets it; the
// entries below are set before it becomes 1 and never change after.
extern std::atomic<int> g_iIsIBMiVTLInited;
extern IsIBMiVTLResources_t g_fIsIBMiVTLResources;
extern IsIBMiVTLDrivePool_t g_fIsIBMiVTLDrivePool;
extern GetIBMVTLAuxCopyReplicator_t g_fGetIBMVTLAuxCopyReplicator;

class CZRJobReplicatorController {
 public:
  enum State { kStateNone = 0, kStateStarting = 1, kStateRunning = 2, kStateStopping = 3 };

  CZRJobReplicatorController();
  CZRJobReplicatorController(const CZRJobReplicatorController&) = delete;
  CZRJobReplicatorController& operator=(const CZRJobReplicatorController&) = delete;

  // --- virtual operations, in the slot order that plug-ins built apart rely
  // on (after the two destructor slots); nothing may be declared between them ---
  virtual ~CZRJobReplicatorController();
  // StopAllWorkers, then OnControllerStopped; true.
  virtual bool WaitForControllerQuit();
  // Buffers one chunk status of a worker; returns ReportStatus(false).
  virtual bool ReportStatus(const AM_ChunkHandler_VolChunkMsg& status, ReplicatorBase* worker);

 protected:
  // Run by SetQuitFlag after the flag is set.
  virtual void SetQuitFlagSpecific() {}
  // Run once by WaitForAllWorkers before it gives up on running workers.
  virtual void WaitForAllWorkersSpecific() {}

 public:
  // Feeds the workers with chunk lists; false stops the controller.
  virtual bool GetNextMsgsForWorkers();

 protected:
  // Last step of Initialize; its result is ignored.
  virtual bool InitSpecific(CZRRepJobCtrlWrapper* wrapper, const char* jobToken);

 public:
  // Sends the buffered chunk statuses (data-verification jobs only); false
  // when a report failed.
  virtual bool ReportStatus(bool force);
  virtual bool ReportStatusForReader(unsigned long readerId);

  // --- further virtual operations, after those above: seams for tests ---
  virtual void SetQuitFlag();
  virtual void OnMsgReceived(JobReplMsg* message);
  virtual void OnIdle();
  virtual bool CheckQuitFlag();
  virtual void OnControllerStopped();

  // --- driven by the job handler ---
  // The int and the first text are not used.
  bool Initialize(CZRRepJobCtrlWrapper* wrapper, int param, const char* text, const std::string& jobToken);
  // Whether the controller stopped because of an error of its own (a failed
  // fetch or report, stuck readers) rather than because it was told to. A
  // stream that ends on that stop has not completed.
  bool StoppedOnError() const { return m_bStoppedOnError.load(); }

  void Deinitialize();
  // Tells every worker still running that the controller gave up on it, waits
  // for each to end and deletes it. Whoever deletes a controller calls it
  // first (the destructor calls it too, but only after a derived
  // controller's members are gone). Never called under a lock other jobs need.
  void JoinAllWorkers();
  bool StopAllWorkers();
  bool WaitForAllWorkers();
  bool CheckStreamStatus();
  void PrintControllerState();
  bool LoadConfiguration();
  void OnControllerStarted();
  bool OnMsgStartNewStream(MediaManager::JobReplAssignStreamReq* req);
  bool OnMsgAgentQuit(MediaManager::JobReplAgentQuitReq* req);
  bool SendMsgToServer(TqMessageBase* message);
  // Acquires the coordinator's session, runs `use` on it when it is connected,
  // and releases it; false when any step or `use` failed.
  bool UseCoordinatorSession(const std::function<bool(CZrNetwork*, ZrnHandle_t)>& use);
  bool DisconnectAgent();
  // Ends `session`, logging a failure; true when it was ended.
  bool Disconnect(CZrNetwork* session, ZrnHandle_t handle);
  // Ends the launch session of a controller that stops before the handshake.
  void EndLaunchSession();
  bool AttachBackToCoordinator();
  void Run(int argc, char** argv);

  ReplicatorBase* CreateWorker(MediaManager::JobReplAssignStreamReq* req);
  bool StartWorker(MediaManager::JobReplAssignStreamReq* req);

  // --- called by workers ---
  bool SendStreamStatusToCoordinator(int readerId, CopyStreamState state);
  bool SendFreeCopyStreamToCoordinator(int readerId, FreeCopyStreamInfo& info);
  int UpdateProgressToJM(ReplicatorBase* worker);
  int UpdateProgressToJM(ReplicatorBase* worker, long long processed, long long total, long long part);
  const ReaderConfigParams* GetReaderConfigParams() const { return &m_ReaderConfigParams; }
  // A worker whose pending chunks fell to its threshold, or whose queue ran
  // dry, asks for the next idle step now rather than at the end of the job
  // handler's wait, so that its next chunk list is fetched at once.
  void WakeIdleStep() {
    if (m_IdleWake) m_IdleWake();
  }

  // --- set by the job handler before its thread starts ---
  void SetIdleWake(std::function<void()> wake) { m_IdleWake = std::move(wake); }
  // The session the launch request came on (the coordinator's handshake
  // comes on it too). A controller that stops before the handshake ends this
  // session, so that the coordinator, which counts it as running until its
  // session ends, learns that it went.
  void SetLaunchSession(CZrNetworkServer* server, ZrnHandle_t session) {
    m_pLaunchServer = server;
    m_hLaunchSession = session;
  }

  // --- observers ---
  int GetState() const { return m_nState.load(); }
  int64_t GetJobId() const { return m_JobId; }
  size_t GetWorkerCount() const { return m_Workers.size(); }
  ZrnHandle_t GetCoordinatorSession() const { return m_hCoordinatorSession.load(); }
  int GetMaxStreamUpdatesInAMessage() const { return m_MaxNumberOfStreamUpdatesInAMessage; }
  size_t GetProgressClientCount();

 protected:
  // Joins and deletes every worker that is no longer running, running
  // `beforeDelete` on each first.
  template <class F>
  void CollectStoppedWorkers(F beforeDelete);
  // Makes the progress client of a numbered worker's group when it is missing.
  void NumberWorker(ReplicatorBase* worker, int operationType, bool logInitFailure);
  // Replaces the chunk handler after a failed fetch; false when no new one
  // could be made. Caller holds the chunk-handler lock.
  bool RecreateChunkHandlerLocked();
  // A reader whose next list could not be fetched: ends that reader's stream
  // with `endRequest` and renews the chunk handler, or, when set to, stops
  // the controller (logging `stopText`). False when the controller must stop.
  // The caller has freed the reply.
  bool FailReaderOnFetchError(ReplicatorBase* worker, int readerId, int endRequest, const char* stopText);
  void OnIdle_Starting();
  void OnIdle_Running();
  void OnIdle_Stopping() {}
  // Sets the quit flag because of an error of the controller.
  void StopOnError();

  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
  std::atomic<int> m_nState;
  CZRRepJobCtrlWrapper* m_pJobCtrlWrapper;
  int64_t m_JobId;
  ZRMMChunkHandler* m_pChunkHandler;
  std::string m_strLocalClientName;
  std::list<ReplicatorBase*> m_Workers;
  ZrCriticalSection m_csSend;
  std::atomic<bool> m_bQuitFlag;
  std::atomic<bool> m_bStoppedOnError;
  std::atomic<ZrnHandle_t> m_hCoordinatorSession;
  // Set by the agent-start request on the job handler's thread, read by
  // workers when they send.
  std::atomic<CZrNetworkServer*> m_pServer;
  // The launch session; 0 once the coordinator ended it. Job handler's thread.
  CZrNetworkServer* m_pLaunchServer = nullptr;
  ZrnHandle_t m_hLaunchSession = 0;
  uint64_t m_ullStuckCheckPeriod;
  time_t m_tLastStuckCheck;
  uint64_t m_ullReaderInactiveInterval;
  uint64_t m_ullReaderStuckInterval;
  ReaderConfigParams m_ReaderConfigParams;
  uint64_t m_ullStopOnGetNextChunkError;
  std::vector<ZRArchCheckClient*> m_ProgressClients;
  std::vector<time_t> m_ProgressSendTimes;
  ZrCriticalSection m_csProgress;
  int m_nWorkerSeq;
  int m_MaxNumberOfStreamUpdatesInAMessage;
  int m_UpdateProgressToJMInterval;
  ZrCriticalSection m_csChunkHandler;
  ZrCriticalSection m_csStatus;
  std::unordered_map<int, std::list<AM_ChunkHandler_VolChunkMsg>> m_mReaderChunkStatus;
  std::unordered_map<int, AM_ChunkHandler_CopyStreamReport110Msg> m_mReaderReportHeader;
  int m_ReportStatusInterval;
  time_t m_tLastReportStatus;
  std::string m_strJobToken;
  std::function<void()> m_IdleWake;  // set before any worker exists; empty in tests that drive OnIdle
};

class DDBVerfController : public CZRJobReplicatorController {
 public:
  DDBVerfController();
  ~DDBVerfController() override;

  // The phase of the job (second colon-separated field of the job token):
  // 1 content and primary-id verification, 2 ordinary data verification,
  // 3 orphan chunk collection, 4 compaction.
  int GetPhaseNum() const { return m_nPhaseNum; }
  int GetPhaseAttemptNum() const { return m_nPhaseAttemptNum; }
  CDedupChunksCache* GetDedupChunksCache() { return m_pDedupChunksCache; }
  CDedupChunksCtlrPool* GetDedupChunksCtlrPool() { return m_pDedupChunksCtlrPool; }
  // Run on a worker's thread when its quit test held. A quit of the whole job
  // (the job manager's quit flag, or this controller's) may reach a stream
  // before this controller quits the shared chunk cache: the cache is quit
  // here, so that a pass left with a chunk in hand is seen to quit, not to
  // abandon the chunk and fail the phase.
  void OnWorkerQuit();

  // (phase, attempt) of a job token "<x>:<phase>:<attempt>", each field read
  // as atoi reads it; a missing field gives 0. The token must not be null.
  static std::pair<int, int> ParseJobTokenStatic(const char* jobToken);
  // True when the token's phase (1, 3 or 4) is worked by DDBVerfReplicator.
  static bool IsPhaseRunByDDBStatic(const char* jobToken);
  // The deduplication database's compaction progress of a store: 0 with the
  // three counts filled, or the database client's error code (logged to `log`).
  static int HasCompactableChunksStatic(int storeId, uint64_t& compactable, uint64_t& compacted, uint64_t& dataGain,
                                        EvDebug& log);

  void ParseJobToken(const char* jobToken);
  void LoadRegistryConfig();
  int InitDedupChunksCache();

  bool IsQuickCheck() const { return (m_nJobFlags & 0x9) != 0; }
  bool IsForCompaction() const { return (m_nJobFlags & 0x8) != 0 && m_nPhaseNum == 4; }
  bool IsForOrphanChunkCollection() const { return (m_nJobFlags & 0x8) != 0 && m_nPhaseNum == 3; }
  bool IsIncrDV() const { return m_nIncrDV != 0; }
  bool ShouldStartCollector() const { return m_nPhaseNum == 1 || IsForOrphanChunkCollection() || IsForCompaction(); }

  // Written during initialisation, before any worker exists; read-only after.
  int32_t m_nJobFlags;
  uint32_t m_RIZIStoreId;
  int32_t m_nSfileFragPercent;
  int32_t m_nIncrDV;
  int32_t m_nOCLFlags;
  int32_t m_nDataVerfRegFlags;
  int32_t m_bContinueDataVerOnChunkErr;
  int32_t m_nPhaseNum;
  int32_t m_nPhaseAttemptNum;

 protected:
  bool InitSpecific(CZRRepJobCtrlWrapper* wrapper, const char* jobToken) override;
  void SetQuitFlagSpecific() override;
  void WaitForAllWorkersSpecific() override;

 private:
  CDedupChunksCache* m_pDedupChunksCache;
  CDedupChunksCtlrPool* m_pDedupChunksCtlrPool;
  EvEvent* m_pEvent;
};
