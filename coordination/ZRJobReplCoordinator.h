// CZRJobReplicatorCoordinator: one job in the coordinator role. It learns
// from the media manager which streams the job manager reserved, has one
// controller launched per source media server (through the on-demand
// launcher), hands each stream to the controller of its source host, follows
// each stream to its end, completes and frees its job-manager resources,
// reports failed streams to the media manager, asks the job manager for more
// streams while the job runs, and decides the phase result.
//
// It has no thread of its own. The job handler calls Initialize on the
// session thread that made it, then on its own thread Start once, per pass
// MonitorControllers, OnMsgReceived (which takes over the envelope and frees
// it) and OnIdle; on a quit signal SetQuitFlag and WaitForCoordinatorQuit; at
// the end GetJobPhaseStatus, IsJobCompleted, ShouldFailDedupDBSyncJob and
// ReportStatus. The driving steps are virtual so that tests can replace them.
//
// Trust: a controller's message is acted on only when it comes from the host
// that owns the stream it names, on the session the coordinator opened to
// that host; anything else is logged and ignored. A controller's end is
// counted once, however many end notices arrive for its session.
//
// Ownership: the coordinator owns its chunk handler, its maps and the session
// objects it creates; the wrapper and the session server are the job
// handler's and the host's.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coordination/CopyStreamPair.h"
#include "coordination/ReplControllerInfo.h"
#include "platform/log/EvDebug.h"

class CZRRepJobCtrlWrapper;
class CZrNetworkServer;
class CZrNetwork;
class TqMessageBase;
class ZRMMChunkHandler;
class ZRArchCheckClient;
struct JobReplMsg;
struct AM_ChunkHandler_ChunkReportStatus;

enum CoordinatorState {
  COORDINATOR_INVALID = 0,
  COORDINATOR_STARTING = 1,
  COORDINATOR_RUNNING = 2,
  COORDINATOR_STOPPING = 3,
};
extern const char* const CoordinatorStatePrintList[4];

// Codes put into the copy reports of a failed stream.
enum {
  kErrAgentStopped = 67001,
  kErrAgentInitFailed = 67007,
  kErrAgentFailedToStart = 67012,
  kErrStreamNotSent = 67013,
};

class CZRJobReplicatorCoordinator {
 public:
  CZRJobReplicatorCoordinator();
  virtual ~CZRJobReplicatorCoordinator();
  CZRJobReplicatorCoordinator(const CZRJobReplicatorCoordinator&) = delete;
  CZRJobReplicatorCoordinator& operator=(const CZRJobReplicatorCoordinator&) = delete;

  // --- driven by the job handler ---
  // Keeps the wrapper and the session server (neither owned), makes the chunk
  // handler, dispatches the streams reserved so far and reads the settings.
  virtual bool Initialize(CZRRepJobCtrlWrapper* wrapper, CZrNetworkServer* server);
  virtual bool Start();
  virtual void SetQuitFlag();
  // Asks the controllers to quit and returns true at once.
  virtual bool WaitForCoordinatorQuit();
  // Launches the controllers waiting for it; false when none is running.
  virtual bool MonitorControllers();
  virtual void OnMsgReceived(JobReplMsg* message);
  virtual void OnIdle();
  // Platform milliseconds until the next idle step has something to do, for
  // the job handler's wait (which never exceeds its own 5 s): short only
  // while no stream is pending and the reservation check (whole seconds,
  // strictly past its interval) or its answer is what ends the job. An
  // answer is polled for soon after the request, then ever less often, back
  // to the 5 s pace once it has been awaited for a few seconds.
  unsigned long IdleStepDueMs() const;
  // 1 success, 2 failure, 3 partial success, 14 completed with warnings.
  virtual int GetJobPhaseStatus();
  virtual bool IsJobCompleted();
  // Reconstruction jobs only: whether a stream asked to fail the job.
  virtual bool ShouldFailDedupDBSyncJob();
  // Sends one job-level chunk status to the media manager; true on success.
  virtual bool ReportStatus(AM_ChunkHandler_ChunkReportStatus& entry);

  // Controllers this coordinator launched: the session it registered and the
  // host it launched on. A controller's agent-started answer binds its
  // session to this coordinator only when it comes on such a session from
  // that host. Safe from any thread.
  void ExpectController(int64_t session, const std::string& host);
  virtual bool ExpectsController(int64_t session, const std::string& remoteClientName);
  // Set by the job handler before its thread starts: binds a session the
  // coordinator registered for a controller to the coordinator's job handler
  // in the service, so that its end notices reach it even when the
  // controller's started answer never comes.
  void SetSessionBinder(std::function<void(int64_t session)> bind) { m_BindSession = std::move(bind); }

  // --- controller records and launch ---
  bool AddNewAgent(const std::string& host);
  // 0 started, -1 launch failed, -2 handshake send failed.
  int StartAgent(const std::string& host);
  bool SendMsgToAgent(const std::string& host, TqMessageBase* message);
  bool IsAgentSessionValid(const std::string& host);
  void OnControllerStarted(const std::string& host);
  void OnControllerStartFailed(const std::string& host);
  void OnControllerInitFailed(const std::string& host);
  void RemoveAgent(const std::string& host);
  void StopAllAgents();

  // --- additional stream reservation ---
  bool CheckAdditionalStreams();
  // (job completed, job status) of a deduplication-database verification phase.
  std::pair<bool, int> IsDDBVerfComplete();

  // --- read-only views (tests and the state print) ---
  int GetState() const { return m_nState; }
  const std::map<int, CopyStreamPair>& Streams() const { return m_StreamMap; }
  const std::map<std::string, ReplControllerInfo>& Controllers() const { return m_ControllerMap; }
  int RunningControllers() const { return m_nRunningControllers; }
  uint64_t CheckInterval() const { return m_ullCheckInterval; }
  int ReservationResult() const { return m_nReservationResult; }
  bool IsWaiting() const { return m_bWaiting; }
  size_t RetryListSize() const { return m_RetryList.size(); }
  int LastCompletedReader() const { return m_nLastCompletedReader; }

 protected:
  // Releases the stream's job-manager resources with `finalState` while it is
  // pending; false when a free failed.
  bool ReleaseStream(CopyStreamPair& stream, CopyStreamState finalState);
  // Reports a failed stream to the media manager.
  bool ReportStatus(const CopyStreamPair& stream, int code, const char* text);

  CZRRepJobCtrlWrapper* m_pJobMgr;
  CZrNetworkServer* m_pServer;
  std::atomic<bool> m_bQuitFlag;

 private:
  // Stream dispatch.
  bool DispatchStreams();
  bool GetAllocatedStreamInfo();
  bool AssignNewStreamsToAgents();
  bool SendAStreamToAgent(CopyStreamPair& stream);
  ZRArchCheckClient* GetNewJMClient();
  // Releases with state 8, marks failed and reports with `code`.
  void FailStream(CopyStreamPair& stream, int code, const char* text);
  void RetryFailedFreeStreams();
  bool FreeRc(uint64_t rc, uint64_t copyId, const char* retryLog);
  void StopCoordinator();
  void PrintCoordinatorState(bool force);
  int CountPendingStreams() const;

  // Messages.
  void OnAssignStreamResp(JobReplMsg* envelope);
  void OnStreamStatusReq(JobReplMsg* envelope);
  void OnFreeCopyStreamReq(JobReplMsg* envelope);
  bool OnMsgJobReplAgentStartedResp(const std::string& host, JobReplMsg* envelope);
  // The stream `readerId` when the envelope comes from its owner; else null
  // (logged).
  CopyStreamPair* StreamFromOwner(int readerId, JobReplMsg* envelope);
  // True (logged) when the stream already reached a final state.
  bool HasEnded(const CopyStreamPair& stream, const std::string& host, int status);

  // Controller ends.
  bool DisconnectController(const std::string& host, int64_t session);
  bool AbortController(const std::string& host, int64_t session);
  bool StopController(const std::string& host, int64_t session);
  void OnControllerStopped(const std::string& host, int previousState);
  // A controller no longer counted as running (its end, or a failed
  // handshake); true when it was counted.
  bool Uncount(ReplControllerInfo& info);
  // Sets the pending cause `code` with the host name as event argument.
  void SetHostPendingCause(int code, const std::string& host);
  // Fails every pending stream of `host` with `code`.
  void FailHostStreams(const std::string& host, int code, const char* text, const char* logLine);

  EvDebug m_Log;
  EvDebugFileInstance m_LogFileInstance;
  int m_nState;
  int64_t m_llJobId;
  ZRMMChunkHandler* m_zrmmChunkHandler;
  bool m_bJobCompleted;
  std::map<int, CopyStreamPair> m_StreamMap;
  std::map<std::string, ReplControllerInfo> m_ControllerMap;
  uint64_t m_ullCheckInterval;
  int m_PhaseCompleteSatus;
  uint64_t m_ullReserveStreams;
  int m_nReservationResult;
  int m_nPendingStreams;
  int m_nRunningControllers;
  bool m_bWaiting;
  time_t m_tLastReservation;
  int m_nFailedReservations;
  int m_nAllocationFailures;
  int m_nMoreDataAnswers;
  int m_nChunkPopulateInterval;
  std::list<uint64_t> m_RetryList;
  time_t m_tLastRetry;
  uint64_t m_ullFreeRetryInterval;
  int m_nLastCompletedReader;
  // Destination RC ids given up through a free request; a stream's final
  // release neither completes nor frees them again.
  std::set<uint64_t> m_GivenUpRcIds;
  // Session objects made for controllers; the records only point at them.
  std::vector<std::unique_ptr<CZrNetwork>> m_Sessions;

  std::mutex m_muExpected;
  std::set<std::pair<int64_t, std::string>> m_Expected;
  std::function<void(int64_t)> m_BindSession;
};
