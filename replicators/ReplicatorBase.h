// ReplicatorBase: the worker of one stream (reader) of a job, with its
// per-reader state JobReplThreadArgs and its request queue.
//
// The controller makes one worker per assigned stream, starts it with the
// assign-stream request, feeds its queue with chunk lists (or volume lists)
// and end-of-stream requests, and collects it once IsRunning() is false:
// JoinThread, then delete. The worker's thread runs the template method
// WorkerThread chunk after chunk: GetNextChunk (true = stop), the checks and
// opens, ProcessData (non-zero = failure), ErrorHandler (true = continue with
// a fresh chunk list), and at the end reports its stream's final state
// through the controller.
//
// A stream ends with STREAM_COMPLETED_SUCCESS only when GetNextChunk asked to
// stop for a reason that is not an error (end of stream, quit, no more
// chunks); a stop caused by an error (a failed chunk-list fetch, a drive-pool
// mismatch, an unusable chunk, a quit of a controller that went down on an
// error of its own) records an error in the chunk's report and ends with
// STREAM_COMPLETED_FAILURE.
//
// Threads: the worker's own thread runs WorkerThread and what it calls; the
// controller's thread posts requests, asks the feeding test, the getters,
// SetControllerDeInitFlag, JoinThread and deletes the worker. The current
// chunk message is assigned and released under the queue lock, under which the
// feeding test counts the pending chunks. The controller never deletes a
// running worker and never lets one outlive it (CZRJobReplicatorController).
//
// The data-reader steps (InitializeDataReader, OpenSourceArchiveFile,
// CloseSourceArchiveFile, ReInitializeIfNeeded) have base bodies in
// ReplicatorBaseDataReader.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "coordination/CopyStreamState.h"
#include "platform/counters/ZrCounters.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/pipeline/CUpdatePerfCounter.h"
#include "platform/threads/ZrCriticalSection.h"
#include "platform/threads/ZrSemaphore.h"
#include "platform/threads/ZrThread.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "service/ZRMMRecords.h"

class CZRJobReplicatorController;
class CZRRepJobCtrlWrapper;
class ZRMMChunkHandler;
class DataMoverBase;
class ZRArchive;
namespace MediaManager {
class JobReplAssignStreamReq;
}

// Request types of a worker's queue.
enum {
  JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR_VOLUME = 251,
  JOBREPL_REQUEST_TYPE_COPY_VOLUME = 252,
  JOBREPL_REQUEST_TYPE_END_STREAM_ON_ERROR = 253,
  JOBREPL_REQUEST_TYPE_END_STREAM = 254,
  JOBREPL_REQUEST_TYPE_COPY_CHUNK = 255,
};

// One queued request. The payload (a chunk or volume message) belongs to
// whoever takes the element.
struct JobReplQueueElement {
  JobReplQueueElement() : type(0), payload(nullptr) {}
  JobReplQueueElement(int t, void* p) : type(t), payload(p) {}
  int type;
  void* payload;
};

// The current chunk message of a worker and how many of its chunks were
// handed out. getNextChunk releases the message when asked past its end.
struct JobReplCopyRequest {
  JobReplCopyRequest() : index(0), message(nullptr) {}
  AuxCopyChunkMsg_t* getNextChunk(EvDebug* log, int64_t jobId);
  int index;
  ZRA_AuxCopyReadDataReq_t* message;
};

struct JobReplCopyVolumeRequest {
  JobReplCopyVolumeRequest() : index(0), message(nullptr) {}
  AM_ChunkHandler_VolMsg* getNextVolume(EvDebug* log, int64_t jobId);
  int index;
  AM_ChunkHandler_GetVolsToProcessResp* message;
};

// One copy's stream, the source or one destination. Copies share the pipeline
// writer; only the record in the worker's destination list owns it.
struct ReplCopyStreamInfo {
  uint64_t m_ullCopyId = 0;
  uint64_t m_ullStreamNumber = 0;
  uint64_t m_ullMediaGroupId = 0;
  uint64_t m_ullDrivePoolId = 0;
  uint64_t m_ullDrivePoolType = 0;
  uint64_t m_ullRCId = 0;
  uint64_t m_ullField14 = 0;
  std::string m_strCopyName;
  bool m_bPipelineUp = false;
  bool m_bTransferStarted = false;
  ZRArchive* m_pPipeline = nullptr;
  char* m_pRawBufPos = nullptr;
  char* m_pRawBufStart = nullptr;
  uint32_t m_uRawBufSize = 0;
  char* m_pLastRecord = nullptr;
  std::map<uint64_t, int64_t> m_mReadStartOffsets;
  bool m_bFailed = false;
  bool m_bDedup = false;
  std::string m_strMAName;
  std::map<uint64_t, uint64_t> m_mLastChunkNumbers;
  bool m_bCommitOnAfileChange = true;
  uint64_t m_ullLastCommittedAfile = 0;
};

// True for the media-manager errors that fail a chunk for good.
bool IsChunkHardFailure(unsigned long mmError);

class JobReplThreadArgs;
// Clean-up of what the copy path owns in the per-reader state: the data reader
// (closed and deleted) and a destination's pipeline writer. Both are safe to
// repeat.
void DestroyDataReader(JobReplThreadArgs& args);
void DestroyPipeline(ReplCopyStreamInfo& stream);

// The state of one reader: its ids and streams, its request queue, its data
// reader and the chunk status it reports to the media manager. Touched by the
// worker's thread, except the queue and its semaphores, which the controller's
// thread posts to.
class JobReplThreadArgs {
 public:
  JobReplThreadArgs();
  ~JobReplThreadArgs();
  JobReplThreadArgs(const JobReplThreadArgs&) = delete;
  JobReplThreadArgs& operator=(const JobReplThreadArgs&) = delete;

  bool InsertToReportStatusChunksList(unsigned long long chunkId, unsigned long ostrCellId);
  bool UpdateReportStatusChunksList(unsigned long long chunkId, unsigned long ostrCellId);
  bool ClearReportStausChunksList();
  bool SetError(int errorClass, int mmError, const char* text);
  bool SetStreamError(int copyId, int streamNumber, int errorClass, int mmError, const char* text);
  bool FillReportStatusRequest();
  bool ReportStatus();
  // Worker-exit clean-up; safe to repeat.
  void Destroy();
  void DestroySharedMembers();

  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
  uint64_t m_ullJobId = 0;
  uint64_t m_ullJobType = 0;
  uint64_t m_ullArchGroupId = 0;
  std::string m_strArchGroupName;
  uint64_t m_ullReaderId = 0;
  ReplCopyStreamInfo m_SrcStream;
  std::vector<ReplCopyStreamInfo> m_DestStreams;
  std::list<AuxCopyDataInfo> m_DataList;
  std::list<JobReplQueueElement> m_Queue;
  ZrSemaphore* m_pQueueSemaphore = nullptr;
  ZrSemaphore* m_pMsgSemaphore = nullptr;
  ZrCriticalSection m_csQueue;
  AuxCopyChunkMsg_t* m_pReplChunkMsg = nullptr;
  // The data reader is replaced and deleted by the worker's thread, and called
  // from the controller's thread (quit) and the pipeline's (counters): it is
  // set, cleared and used from other threads only under m_csDataReader.
  DataMoverBase* m_pDataReader = nullptr;
  ZrCriticalSection m_csDataReader;
  std::string m_strXSName;
  uint64_t m_ullSequenceNumber = 0;
  bool m_bSDM = false;
  bool m_bSI = false;
  bool m_bZRSI = false;
  bool m_bZRSIWeb = false;
  std::atomic<bool> m_bReadMore{true};
  std::atomic<bool> m_bExited{false};
  ZRMMChunkHandler* m_zrmmChunkHandler = nullptr;
  CZRRepJobCtrlWrapper* m_pJobMgr = nullptr;
  char m_szLogTag[1024] = {};
  std::vector<AM_ChunkHandler_ChunkReportStatus> m_ReportList;
  time_t m_tLastReport = 0;
  AM_ChunkHandler_ReportStatus110Req m_ReportRequest;
  bool m_bPerChunkReporting = false;
  bool m_bFirstReportDone = false;
  std::atomic<bool> m_bControllerGaveUp{false};
  uint64_t m_ullSrcDrivePoolType = 0;
  uint64_t m_ullDestDrivePoolType = 0;
  bool m_bErrorInReport = false;
  AM_ChunkHandler_VolMsg* m_pCurrentVolume = nullptr;

 private:
  // The job is a data-verification job: its status goes through the controller.
  bool IsArchiveCheck() const;
  // Logs and frees everything of one report call.
  void LogEntry(const AM_ChunkHandler_ChunkReportStatus& entry);
  // The second chunk id of a failed entry's pending causes: for a source of
  // media type 10001, the data reader's current chunk when it is not the
  // entry's; 0 otherwise.
  uint64_t SecondChunkId(const AM_ChunkHandler_ChunkReportStatus& entry);
};


class ReplicatorBase : public CUpdatePerfCounter {
 public:
  ReplicatorBase(CZRJobReplicatorController* controller, CZRRepJobCtrlWrapper* wrapper);

  // --- virtual steps, in slot order ---
  void OnUpdatePerfCounter(void* counters) override;
  ~ReplicatorBase() override;
  virtual void Deinitialize() {}
  // The feeding test: true asks the controller for more work.
  virtual bool GetMoreMsgs();
  virtual time_t GetLastStatusUpdateTime();
  virtual void WorkerThread();
  virtual bool ValidateChunkSequence();
  virtual bool InitializeDataReader();
  virtual bool OpenSourceArchiveFile();
  virtual bool CloseSourceArchiveFile();
  virtual bool SetupEncryptionKeys() = 0;
  // 0 success, non-zero failure.
  virtual int ProcessData() = 0;
  virtual bool SetupPipeline() { return true; }
  virtual bool ClosePipeline() { return true; }
  virtual bool SignalStartDataTransfer() { return true; }
  virtual bool SignalStopDataTransfer() { return true; }
  virtual int ReInitializeIfNeeded();
  virtual bool HandleDestErrorsForParallelCopy() { return true; }
  virtual bool SetError(int errorClass, int mmError, const char* text);
  // True: continue with the next chunk; false: stop the stream.
  virtual bool ErrorHandler();
  virtual bool InitSpecific(MediaManager::JobReplAssignStreamReq* req);
  virtual bool DiscardQueuedRequests();
  // True: stop; false: a chunk is current.
  virtual bool GetNextChunk();
  virtual bool GetNextChunkSpecific() { return true; }
  virtual bool GetNextVolume();
  virtual int UpdateProgressToJM() { return 0; }
  virtual int GetOstrcellId();
  virtual bool OnNextChunk(unsigned long long /*chunkId*/) { return true; }

  // --- called by the controller ---
  bool Start(MediaManager::JobReplAssignStreamReq* req);
  int GetWorkerId() const { return static_cast<int>(m_ullWorkerId); }
  ReplCopyStreamInfo* GetSrcStreamInfo() { return &m_ThreadArgs.m_SrcStream; }
  unsigned long GetSrcDrivePoolType() const { return m_ThreadArgs.m_ullSrcDrivePoolType; }
  unsigned long GetLastArchFileId() const { return m_ullLastArchFileId.load(); }
  unsigned long GetLastOstrCellId() const { return m_ullLastOstrCellId.load(); }
  bool IsRunning() const { return m_bThreadStarted && !m_ThreadArgs.m_bExited.load(); }
  void JoinThread();
  void SetControllerDeInitFlag();
  bool IsControllerDeInitialized() const { return m_bControllerDeInit.load(); }
  bool CheckQuitFlag();
  void SetQuitFlag();
  bool AddRequestToReplQueue(JobReplQueueElement& element);
  void WaitForWorker();
  void SignalWorker();
  // Asks the controller for an idle step now when the feeding test wants more
  // (not once the controller gave up on this worker).
  void WakeControllerIfHungry();
  int GetWorkerSeqNum() const { return m_nWorkerSeqNum; }
  void SetWorkerSeqNum(int n) { m_nWorkerSeqNum = n; }
  time_t GetLastProgressTime() const { return m_tLastProgress; }
  void SetLastProgressTime(time_t t) { m_tLastProgress = t; }
  // Whether the last stop of the stream came from an error.
  bool StoppedOnError() const { return m_bStopOnError; }

  // --- used by the worker's thread and derived workers ---
  bool SetStreamError(int copyId, int streamNumber, int errorClass, int mmError, const char* text);
  bool ReportStatus();
  void* GetNextRequestFromReplQueue(bool& stop);

  static void* WorkerThreadStatic(void* worker);

 protected:
  bool Initialize(MediaManager::JobReplAssignStreamReq* req);
  bool InitThreadArgs(MediaManager::JobReplAssignStreamReq* req);
  void OnNewChunkMsg(void* message);
  void OnNewVolMsg(void* message);
  // Ends the stream from GetNextChunk because of an error: remembers that, and
  // records `text` in the chunk's report when nothing was recorded for it.
  bool StopOnError(int errorClass, int mmError, const char* text);
  // A stop on the quit flag or an end-of-stream request: when the controller
  // is going down because of an error of its own, the stream did not complete.
  void NoteControllerStop();
  // The log block of a chunk that became current, and the lines of one of
  // its archive files (with its target copies).
  void LogChunkParams(const AuxCopyChunkMsg_t& chunk);
  void LogArchFile(uint32_t index, const AuxCopyArchFileMsg_t& af, const AuxCopyDataInfo& info);
  // Releases a chunk message with all its arrays.
  static void ReleaseChunkMsg(ZRA_AuxCopyReadDataReq_t*& message);
  static void ReleaseVolumeMsg(AM_ChunkHandler_GetVolsToProcessResp*& message);
  // Source access (data reader selection, read errors, the NAS decision).
  bool HandleReadErrors();
  bool CheckAndSetNASParams(bool& useNas);
  bool DoNasAuxCopy(const unsigned long& srcType, const unsigned long& dstType, const bool& isDataClean,
                    const bool& isDataFormatRaw, const bool& isNRSData, const bool& isNASIndex);
  bool IsDrivePoolTypeNAS();
  // Makes `fresh` (may be null) the data reader and deletes the old one, under
  // the data-reader lock.
  void ReplaceDataReader(DataMoverBase* fresh);
  // The data reader's platform calls; nothing while there is no data reader.
  void DataReaderOnError();
  void DataReaderResetError();
  void DataReaderQuit();

  EvDebug m_Log;
  EvDebugFileInstance m_LogFile;
  EvEvent m_Event;
  CZRJobReplicatorController* m_pController;
  std::atomic<bool> m_bQuitFlag;
  CZRRepJobCtrlWrapper* m_pJobCtrlWrapper;
  uint64_t m_ullWorkerId;
  uint64_t m_ullJobId;
  JobReplThreadArgs m_ThreadArgs;
  ZrThread m_Thread;
  JobReplCopyRequest m_CopyRequest;
  JobReplCopyVolumeRequest m_VolumeRequest;
  char m_szLogTag[1024];
  bool m_bContinueOnError;
  bool m_bErrorRecorded;
  bool m_bStreamErrorRecorded;
  bool m_bSrcArchFilesOpen;
  std::atomic<bool> m_bControllerDeInit;
  CAverageCounter m_PLAllocTimes;
  CAverageCounter m_MediaOpenTimes;
  CAverageCounter m_NextChunkRecvTimes;
  CMediaSpeedCounter m_MediaReadSpeed;
  uint32_t m_uCountersLogInterval;
  std::atomic<time_t> m_tLastDataProgress;
  int m_nWorkerSeqNum;
  time_t m_tLastProgress;
  std::atomic<uint64_t> m_ullLastArchFileId;
  std::atomic<uint64_t> m_ullLastOstrCellId;
  // Set when the stream stops because of an error; the final state is then
  // a failure even when GetNextChunk asked to stop.
  bool m_bStopOnError;
  bool m_bThreadStarted;
};
