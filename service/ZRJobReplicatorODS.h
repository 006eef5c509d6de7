// The replication service object: the library's face toward the host.
//
// One CZRJobReplicatorApp exists per process, made by the first call of
// GetOnDemandSvcLibInstance and destroyed only by the host. It accepts or
// rejects job submissions against a budget of worker threads, routes session
// events to per-job handlers (coordinator or controller role) kept in two maps,
// raises the host's idle signal when no job is left, and stops every job on
// KillAllJobs. Lock order: the session-map lock, then the coordinator-map lock.
//
// Nothing waits for a worker, joins a thread or waits for a job handler's
// queue lock while it holds a map lock: a finished job handler is unlinked
// from the maps under the locks, stays counted as ending (so that the idle
// signal and KillAllJobs still wait for it), and is deleted, with its role
// object and that object's workers, outside them. Its thread is joined later
// (by the next ending handler, KillAllJobs or the destructor), so that
// KillAllJobs returns only once no thread of a job runs the library's code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DataPipe/Shared/ZROnDemandSvcInterface.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/threads/ZrCriticalSection.h"
#include "platform/threads/ZrThread.h"

class CZRJobReplicatorJobHandler;
struct JobReplMsg;
struct ODSJobHandler;

class CZRJobReplicatorApp : public IOnDemandSvcInterface {
 public:
  CZRJobReplicatorApp();
  ~CZRJobReplicatorApp() override;

  CKaError Initialize(int argc, char** argv, std::string& idleSemaphoreName, int& hostValue,
                      IOnDemandSvcApp* hostTable) override;
  CKaError SubmitJob(std::string& jobXml, TqSession::OnDemandServiceStatusType& status,
                     TqSession::OnDemandServiceMode mode) override;
  CKaError IncomingMsgXMLCallback(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                  ZrnHandle_t session, TqMessageBase* message) override;
  CKaError IncomingMsgXDRCallback(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                  ZrnHandle_t session, unsigned long messageType, zrsDatabuf_v2* data) override;
  CKaError KillAllJobs() override;
  void CleanUp() override;

  // Counts one more worker started in this process; the count never goes down.
  void IncrementThreadCount();
  // Releases the host's idle semaphore once when no job handler is left
  // (HasJobHandlers).
  void CheckAndSignalJobCompletionEvent();

  // Routing of session events to job handlers.
  CKaError AllocatAndDispatchMessage(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                     ZrnHandle_t session, TqMessageBase* message,
                                     const std::string& remoteClientName);
  CKaError MessageHandler(JobReplMsg* envelope);
  CKaError CreateNewJobHandler(JobReplMsg* envelope);
  // Binds a session that the coordinator of `handler` registered for a
  // controller it launches: from then on every event of that session, its end
  // notices included, goes to that handler, whether or not the controller's
  // started answer ever comes. Called on the handler's thread; takes the
  // session-map and coordinator-map locks.
  void BindControllerSession(CZRJobReplicatorJobHandler* handler, ZrnHandle_t session);
  // Called by a job handler on its own thread as the last step of its run.
  void JobHandlerExitCallBack(CZRJobReplicatorJobHandler* handler);
  bool SendMsgToServer(CZrNetworkServer* server, ZrnHandle_t session, int64_t jobId, TqMessageBase* message);

  static void* AdminThreadStatic(void* service);

  // Sets the quit flag of every job handler in the session map; the caller
  // holds the session-map lock.
  void SignalQuitAllLocked();
  // Whether any job handler is still registered (in either map, or replaced
  // and still ending on its own thread, or being finished by its exit
  // callback).
  bool HasJobHandlers();

  const std::string& GetLocalClientName() const { return m_strLocalClientName; }
  const std::string& GetIdleSemaphoreName() const { return m_strIdleSemName; }
  uint32_t GetThreadCount();
  uint32_t GetMaxThreadCount() const { return m_uiMaxThreadCount; }
  EvEvent& GetLog() { return m_Log; }

  // Sizes of the two maps (each read under its lock).
  size_t CoordinatorMapSize();
  size_t SessionMapSize();

 private:
  friend class CZRJobReplicatorAppTestPeer;

  // Joins the threads of the job handlers that have finished. Holds no lock.
  void JoinEndedThreads();
  // Under both map locks, takes a finished handler's entry out of the maps
  // (or the retired coordinators) and counts it as ending; null when the
  // handler has no entry.
  ODSJobHandler* UnlinkEndingHandler(CZRJobReplicatorJobHandler* handler);

  EvEvent m_Log;
  std::string m_strIdleSemName;
  std::string m_strLocalClientName;
  std::map<uint64_t, ODSJobHandler*> m_CoordinatorMap;
  ZrCriticalSection m_csCoordinatorMap;
  std::map<ZrnHandle_t, ODSJobHandler*> m_SessionToJobMap;
  ZrCriticalSection m_csSessionToJobMap;
  // Coordinators replaced by a newer attempt of their job while still ending
  // on their own thread; their exit callback frees them. Under the
  // coordinator-map lock.
  std::vector<ODSJobHandler*> m_RetiredCoordinators;
  // Handlers unlinked by their exit callback and being deleted outside the
  // locks. Under the coordinator-map lock.
  std::vector<ODSJobHandler*> m_EndingHandlers;
  // Threads of job handlers that have finished; each has only to return.
  std::mutex m_muEndedThreads;
  std::vector<std::unique_ptr<ZrThread>> m_EndedThreads;
  ZrThread m_AdminThread;
  ZrCriticalSection m_csThreadCount;
  uint32_t m_uiThreadCount;
  uint32_t m_uiMaxThreadCount;
};

// The data server of the media server is told to stop its threads; failures
// are only logged.
void ShutdownDataServer(EvDebug& log);

// The process's service object and the host's table.
extern CZRJobReplicatorApp* gAppPtr;
extern IOnDemandSvcApp* gpSvcApp;
