// CZRJobReplicatorCoordinator: the coordinator role of a job (stream
// reservation, controller launch and the phase result). This is the interface
// the job handler drives; the coordination itself is not here yet.
//
// The job handler calls Initialize on the session thread that made it, then on
// its own thread Start once, per pass MonitorControllers, OnMsgReceived (which
// takes over the envelope and frees it) and OnIdle; on a quit signal
// SetQuitFlag and WaitForCoordinatorQuit; at the end GetJobPhaseStatus,
// IsJobCompleted, ShouldFailDedupDBSyncJob and ReportStatus for the phase
// result. The steps are virtual so that tests can replace them.
//
// As it stands the coordinator runs until it is told to quit, and then reports
// a failed phase, since it has copied nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

class CZRRepJobCtrlWrapper;
class CZrNetworkServer;
struct JobReplMsg;
struct AM_ChunkHandler_ChunkReportStatus;

class CZRJobReplicatorCoordinator {
 public:
  CZRJobReplicatorCoordinator();
  virtual ~CZRJobReplicatorCoordinator();
  CZRJobReplicatorCoordinator(const CZRJobReplicatorCoordinator&) = delete;
  CZRJobReplicatorCoordinator& operator=(const CZRJobReplicatorCoordinator&) = delete;

  // Keeps the wrapper and the session server (neither owned).
  virtual bool Initialize(CZRRepJobCtrlWrapper* wrapper, CZrNetworkServer* server);
  virtual void Start();
  virtual void SetQuitFlag();
  // Asks the controllers to quit; true.
  virtual bool WaitForCoordinatorQuit();
  // False when no controller is running any more.
  virtual bool MonitorControllers();
  virtual void OnMsgReceived(JobReplMsg* message);
  virtual void OnIdle();
  // 1 success, 2 failure, 3 partial success.
  virtual int GetJobPhaseStatus();
  virtual bool IsJobCompleted();
  virtual bool ShouldFailDedupDBSyncJob();
  // Sends one chunk (or job-level) status entry to the media manager.
  virtual bool ReportStatus(AM_ChunkHandler_ChunkReportStatus& entry);

  // Controllers this coordinator launched and has not yet heard from: the
  // session it attached to and the host it launched on. A controller's
  // agent-started answer binds its session to this coordinator only when it
  // comes on such a session from that host. Safe from any thread.
  void ExpectController(int64_t session, const std::string& host);
  virtual bool ExpectsController(int64_t session, const std::string& remoteClientName);

 protected:
  CZRRepJobCtrlWrapper* m_pJobCtrlWrapper;
  CZrNetworkServer* m_pServer;
  std::atomic<bool> m_bQuitFlag;

 private:
  std::mutex m_muExpected;
  std::set<std::pair<int64_t, std::string>> m_Expected;
};
