// CZRRepJobCtrlWrapper: a job's single link to the job manager.
//
// The job handler owns one per job role, fills it with the job's parameters from
// the launch request, initialises it (init) and hands it to its coordinator or
// controller, which pass it to every worker. Everything asked of the job
// manager goes through it: stream reservation and release, job state, pending
// causes with their alerts, the phase result and the quit flag. It also answers
// the job's parameters and the job-type predicates the other classes branch on.
//
// Thread safety: every call into the job manager's clients, and deinit, runs
// under the wrapper's re-entrant lock, so the coordinator's thread, the
// controller's thread and the workers can share one wrapper. The setters and
// accessors take no lock; the setters run before the job's thread starts.
// After deinit every job-manager operation fails and checkQuitFlag is false.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/base/CKaString.h"
#include "platform/jm/ZRJobTypes.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "platform/threads/ZrCriticalSection.h"

class ZRJobClient;
class ZRJobCtrlClient;
struct AM_ChunkHandler_CopyStreamReport110Msg;

// Job type codes of the job manager.
enum {
  ZR_JOBTYPE_SYNTHFULL = 14,
  ZR_JOBTYPE_AUXCOPY = 104,
  ZR_JOBTYPE_ARCHIVECHECK = 106,
  ZR_JOBTYPE_MEDIAREFRESH = 127,
  ZR_JOBTYPE_DDBRECON = 131,
};

class CZRRepJobCtrlWrapper {
 public:
  CZRRepJobCtrlWrapper();
  virtual ~CZRRepJobCtrlWrapper();
  CZRRepJobCtrlWrapper(const CZRRepJobCtrlWrapper&) = delete;
  CZRRepJobCtrlWrapper& operator=(const CZRRepJobCtrlWrapper&) = delete;

  // Finds the central server and calls init(name) with it.
  bool init();
  // Creates and initialises the two job-manager clients. The clients stay
  // owned by the wrapper on every failure after their creation.
  bool init(const char* xsName);
  // Releases both clients; may run more than once.
  void deinit();

  // Parameters, set once by the job handler in this order.
  void setNonCtrlMonitor() { m_nCtrlFlags = 7; }
  void setJobId(CKaString jobId);
  void setJobToken(const char* token);
  void setJobType(int jobType);
  void setArchGroupId(int id) { m_nArchGroupId = id; }
  void setLocalClientName(std::string name) { m_strLocalClientName = std::move(name); }
  void setSubClient(ZrEntities::SubClientEntity subClient);
  void setArchGroupName(CKaString name);
  void setIsBlockLevel(bool blockLevel) { m_bIsBlockLevel = blockLevel; }
  void setRIZIStoreId(int storeId);
  void setJobFlags(int flags);
  void setSFileFragPct(int pct);
  void setIncrDV(bool incr);
  void setOCLFlags(int flags);
  // Set by the controller when it makes an offline snapshot-replication worker.
  void setReplicatortype(uint32_t type) { m_uiReplicatorType = type; }

  int64_t getJobID() const { return m_llJobId; }
  const std::string& getJobToken() const { return m_strJobToken; }
  int getJobType() const { return m_nJobType; }
  static const char* getJobTypeStr(int jobType);
  int getArchGroupId() const { return m_nArchGroupId; }
  const std::string& getArchGroupName() const { return m_strArchGroupName; }
  const std::string& getXSName() const { return m_strXSName; }
  ZRJobCtrlClient* getJobCtrl() const { return m_pJobCtrl; }
  ZRJobClient* getJobClient() const { return m_pJobClient; }
  const std::string& getLocalClientName() const { return m_strLocalClientName; }
  ZrEntities::SubClientEntity getSubClient() const { return m_SubClient; }
  int getRIZIStoreId() const { return m_nRIZIStoreId; }
  int getJobFlags() const { return m_nJobFlags; }
  int getSFileFragPct() const { return m_nSFileFragPct; }
  int getOCLFlags() const { return m_nOCLFlags; }
  bool getIncrDV() const { return m_bIncrDV; }
  bool IsBlockLevel() const { return m_bIsBlockLevel; }
  uint32_t getReplicatortype() const { return m_uiReplicatorType.load(); }

  bool IsCoordinator() const { return m_nCtrlFlags == 1; }
  bool IsAuxCopy() const { return m_nJobType == ZR_JOBTYPE_AUXCOPY; }
  bool IsArchiveCheck() const { return m_nJobType == ZR_JOBTYPE_ARCHIVECHECK; }
  bool IsMediaRefresh() const { return m_nJobType == ZR_JOBTYPE_MEDIAREFRESH; }
  bool IsDDBRecon() const { return m_nJobType == ZR_JOBTYPE_DDBRECON; }
  bool IsDDBVerf() const { return m_nJobType == ZR_JOBTYPE_ARCHIVECHECK && m_nRIZIStoreId != 0; }
  // Per-chunk status reporting: true for data-verification jobs.
  bool getReportStatusFlag(bool& flag) const {
    flag = m_nJobType == ZR_JOBTYPE_ARCHIVECHECK;
    return true;
  }
  // The job manager's quit flag; false without a job-control client.
  bool checkQuitFlag();

  // Job-manager operations; each fails (logging "m_pJobClient is NULL") when
  // there is no job client.
  bool allocateAdditionalStreams(int count, bool flag, int& allocResult, int& failStatus);
  // 0 answer received, 1 failure, 2 timed out.
  int checkStatusOfAdditionalResourceRequest(int& granted, long waitTime);
  bool freeStreams(int rcId, ZRJobFreeResult& result);
  bool streamComplete(int rcId, ZRStreamStatus status);
  bool phaseComplete(ZRJobStatus status, ZRJobStatusFor scope, bool retry);
  bool setJobStatus(ZRJobState state);
  bool setPendingCause(int code, unsigned long rcId);
  bool setPendingCauseAndEvent(uint64_t chunkId, uint64_t secondChunkId, AM_ChunkHandler_CopyStreamReport110Msg& report,
                               bool hardFailure);
  bool setPendingCauseAndEventOfflineReplication(AM_ChunkHandler_CopyStreamReport110Msg& report, const char* text);

  EvDebug& log() { return m_Log; }
  // The wrapper's own event, whose arguments accumulate until it is raised.
  const EvEvent& event() const { return m_Event; }

 private:
  EvDebug m_Log;
  EvDebugFileInstance m_LogFileInstance;
  EvEvent m_Event;
  ZRJobCtrlClient* m_pJobCtrl;
  ZRJobClient* m_pJobClient;
  std::string m_strJobToken;
  int64_t m_llJobId;
  std::string m_strJobId;
  int m_nJobType;
  int m_nArchGroupId;
  std::string m_strArchGroupName;
  int m_nCtrlFlags;
  std::string m_strXSName;
  ZrCriticalSection m_cs;
  std::string m_strLocalClientName;
  bool m_bIsBlockLevel;
  ZrEntities::SubClientEntity m_SubClient;
  // Set by the controller's thread when it makes a worker, read by workers.
  std::atomic<uint32_t> m_uiReplicatorType;
  int m_nRIZIStoreId;
  int m_nJobFlags;
  int m_nSFileFragPct;
  bool m_bIncrDV;
  int m_nOCLFlags;
};
