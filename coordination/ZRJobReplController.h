// CZRJobReplicatorController: the controller role of a job on one media server
// (one worker per stream assigned by the coordinator). This is the interface
// the job handler drives; the stream work itself is not here yet.
//
// The job handler calls, on its own thread: Initialize once, then per pass
// OnMsgReceived (which takes over the envelope and frees it) and OnIdle, and
// CheckQuitFlag; on a quit signal SetQuitFlag and WaitForControllerQuit; when
// the controller stopped by itself OnControllerStopped. The steps are virtual
// so that job kinds (and tests) can replace them.
//
// As it stands the controller stops on the coordinator's quit request or when
// its session is lost, disconnected or aborted.
//
// DDBVerfController: the controller of one deduplication-database verification
// phase; the job handler uses only the base operations on it.
#pragma once

#include <atomic>
#include <string>

class CZRRepJobCtrlWrapper;
struct JobReplMsg;

class CZRJobReplicatorController {
 public:
  CZRJobReplicatorController();
  virtual ~CZRJobReplicatorController();
  CZRJobReplicatorController(const CZRJobReplicatorController&) = delete;
  CZRJobReplicatorController& operator=(const CZRJobReplicatorController&) = delete;

  // Keeps the wrapper (not owned) and runs InitSpecific, whose result does not
  // change this one. The int and the first text are not used.
  bool Initialize(CZRRepJobCtrlWrapper* wrapper, int param, const char* text, const std::string& jobToken);

  virtual void SetQuitFlag();
  // Stops the workers, runs OnControllerStopped and returns true.
  virtual bool WaitForControllerQuit();
  virtual void OnMsgReceived(JobReplMsg* message);
  virtual void OnIdle();
  virtual bool CheckQuitFlag();
  virtual void OnControllerStopped();

 protected:
  virtual bool InitSpecific(CZRRepJobCtrlWrapper* wrapper, const std::string& jobToken);
  virtual void SetQuitFlagSpecific() {}
  virtual void WaitForAllWorkersSpecific() {}

  CZRRepJobCtrlWrapper* m_pJobCtrlWrapper;
  std::string m_strJobToken;
  // Goes only from false to true.
  std::atomic<bool> m_bQuitFlag;
};

class DDBVerfController : public CZRJobReplicatorController {
 public:
  DDBVerfController();
  ~DDBVerfController() override;

 protected:
  bool InitSpecific(CZRRepJobCtrlWrapper* wrapper, const std::string& jobToken) override;
  void SetQuitFlagSpecific() override {}
  void WaitForAllWorkersSpecific() override {}
};
