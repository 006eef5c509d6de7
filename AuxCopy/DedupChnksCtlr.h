// CDedupChunksCtlr: one session with the deduplication database of one store
// for one phase attempt of a deduplication-database verification job. Made
// only by CDedupChunksCtlrPool, which owns and deletes it.
//
// Two ways of use:
// - Threaded (Start): a thread serves the message queue first (stop and
//   wake-up messages go to the front) and otherwise does the work the shared
//   chunk cache's state asks for. The pool's default controller (id 0) collects
//   chunks into the cache, sends the results back and, in phase 1, drives the
//   checksum revalidation; extra controllers (id > 0) only look up primary ids
//   handed in by one producer thread (AppendToPrimIdsQueryList, then
//   GetRevalCRC or GetOrphanPrimaryIds for the chunk).
// - Not threaded: a connected session on which the pool runs on-demand record
//   fetches in the caller's thread.
//
// Thread lifecycle: once stopped, a controller is never started again (Start
// returns -1), so that a stop racing a start cannot leave a thread running
// that only a stop would end. The started flag is set before the thread runs and stays
// set until the thread is joined, exactly once, by Stop or WaitForCompletion
// (whichever comes first; the other then returns at once). A thread that ends
// (stop message, failed step, all work done) answers every message still
// queued, and messages sent after it ended are answered at once, so no sender
// waits for a thread that is gone. The owner stops the controller before it
// deletes it.
//
// Completion code (GetCompletedCode): 0 no failure, -1 fail the stream, -2 fail
// the job; from the fifth attempt of a phase every failure reads -2. A failure
// also fails the shared cache (CDedupChunksCache::SetFailed), so that readers
// that meet the end marker see a failure, not the end of the work; and the
// default controller ends with the cache's failure when another controller or
// a record fetch failed it.
//
// Lock order: the start lock before the query-list lock, and that before the
// message-queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AuxCopy/DVCheckSum.h"
#include "AuxCopy/DedupVerfRecords.h"
#include "platform/sidb/CSIDBClientApi.h"
#include "platform/threads/ZrCriticalSection.h"
#include "platform/threads/ZrSemaphore.h"
#include "platform/threads/ZrThread.h"
#include "service/ZRSharedRecords.h"

class CDedupChunksCache;
class EvEvent;

class CDedupChunksCtlr {
 public:
  // Work bits of ShouldDoWork.
  enum Work { kCollect = 0x1, kSend = 0x2, kCrcReval = 0x4, kQueryIds = 0x8, kAllDone = 0x20 };
  enum MessageType { kMsgStop = 2, kMsgSuspend = 3, kMsgResume = 4, kMsgWakeup = 5, kMsgGetChunkIntegrityRec = 7 };
  enum MessageLocation { kQueueBack = 0, kQueueFront = 1 };

  static constexpr size_t kQueryListLimit = 1200;  // the list holds fewer ids
  static constexpr size_t kQueryBatch = 400;       // ids per database query
  static constexpr unsigned long kIdleWaitMs = 300000;

  struct Message {
    virtual ~Message() { delete replyEvent; }
    int type = 0;
    int response = 0;
    ZrEvent* replyEvent = nullptr;  // owned; set when the sender waits
  };
  struct GetChunkIntegrityRecMessage : Message {
    CChunkIntegrityRecordCore* rec = nullptr;
  };

  CDedupChunksCtlr();
  virtual ~CDedupChunksCtlr();
  CDedupChunksCtlr(const CDedupChunksCtlr&) = delete;
  CDedupChunksCtlr& operator=(const CDedupChunksCtlr&) = delete;

  int Initialize(EvEvent* log, uint64_t jobId, uint32_t storeId, CDedupChunksCache* cache, bool quickCheck,
                 uint32_t orphanListingFlags);
  int GetNewCtlrId();
  int GetCtlrId() const { return m_nCtlrId; }
  // Gives this controller's id key back (when the controller ends).
  void ReleaseCtlrId();
  int ConnectRizi(uint32_t groupMask, bool checkOfflineSplits, int unused);

  // --- Thread and message loop ---
  int Start(bool incrementalVerification, bool compaction, int phaseAttempt);
  void SubmitMessage(const std::shared_ptr<Message>& msg, MessageLocation where);
  int Stop();
  int Wakeup();
  int WaitForCompletion();
  int Resume(int timeoutMs);
  int Suspend(int timeoutMs);
  int StopRizi();
  bool IsThreadStarted() const { return m_bThreadStarted.load(); }
  bool IsSuspended() const { return m_bSuspended.load(); }
  bool IsConnected() const { return m_bConnected.load(); }
  bool IsThreaded() const { return m_bThreaded.load(); }
  int GetCompletedCode() const;
  const char* GetErrorStr(int* subCode) const;

  // --- Chunk collection and result sending (default controller) ---
  int CollectChunks();
  static void ExtractPendingChunks(std::vector<SDedupChunkRecordCore>& records,
                                   std::vector<SDedupChunkRecordCore>& pending);
  int CollectHealthRecordsOfPendingChunks(const std::vector<SDedupChunkRecordCore>& pending);
  int SendMountPathInfoToRIZI();
  int SendChunksAndGoodPrimaries();
  int SendGoodPrimaries();

  // --- Checksum revalidation and primary-id queries ---
  int ValidateDedupChunksCRC();
  // Queues ids of `chunkId` for the thread to look up; a new chunk id starts a
  // new chunk. 0 when queued (also, without queuing, once told to stop), -1
  // once the controller failed. A batch that never fits the list is split.
  virtual int AppendToPrimIdsQueryList(uint64_t chunkId, const std::vector<uint64_t>& ids, bool lastBatch);
  int ExtractPrimIdsFromQueryList(std::vector<uint64_t>& out);
  int QueryPrimaryIds();
  void UpdateSfileCrc(const std::vector<uint64_t>& known, const std::vector<uint64_t>& missing, uint32_t flags,
                      uint32_t type);
  int GetRevalCRC(const DVCheckSum& stored, std::string& summary, uint32_t& flags, uint32_t& type,
                  DVCheckSum& computed, uint32_t& invalidChunks);
  // Waits until every queued id of the chunk was queried, then replaces `out`
  // with the ids the database does not know.
  virtual bool GetOrphanPrimaryIds(std::list<uint64_t>& out);
  std::string GetValidBlksMapPerSplitStr();
  std::string GetInvalidChunksMapStr();
  int InitOrphanListing();

  // --- On-demand fetches (pool) ---
  bool IsControllerFree();
  bool IsSameChunkIntgyRecId(uint64_t chunkId, uint32_t sfileGroup);
  bool IsSamePrimaryRecId(uint64_t chunkId, uint64_t primaryId);
  int RegisterChunkIntgyReq(uint64_t chunkId, uint32_t sfileGroup);
  int RegisterPrimaryRecReq(uint64_t chunkId, uint64_t primaryId);
  int UnRegisterChunkIntgyReq();
  int UnRegisterPrimaryRecReq();
  int GetChunkIntegrityRecFromRizi(CChunkIntegrityRecordCore& rec, bool fetch, int timeoutMs);
  int GetPrimaryRecFromRizi(CPrimaryRecord& rec, bool fetch, int unused);

  // Test surface: the process-wide settings read once are read again.
  static void ResetProcessSettingsForTest();

 private:
  static void* DedupChunksCtlrStatic(void* arg);
  int Run();
  bool ShouldDoWork(int& work);
  bool DoWork(int work);
  int StopInternal(bool allDone);
  // The thread's creation (start lock held).
  int StartThreadLocked(bool incrementalVerification, bool compaction, int phaseAttempt);
  int ConnectRiziInternal(uint32_t groupMask, bool checkOfflineSplits);
  void OnStop(Message* msg, bool quit);
  void OnGetChunkIntegrityRec(GetChunkIntegrityRecMessage* msg);
  // Answers every queued message and every later one: the thread is gone.
  void CloseMessageQueue();
  int WaitForReply(Message* msg, int timeoutMs);
  void JoinThread();
  int FetchChunkIntegrityRec(CChunkIntegrityRecordCore& rec);
  void SetError(int code, int subCode, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Per-chunk query completion (query-list lock held).
  bool ChunkQueriesDoneLocked() const;
  void SignalQueriesDone();
  bool WaitForChunkQueries(const char* what);
  int AppendSlice(const uint64_t* ids, size_t count);

  ZrSemaphore m_semMessages{0};
  ZrThread m_thread;
  std::atomic<bool> m_bQuit{false};
  std::atomic<int> m_nCompletedCode{0};
  int m_nErrorSubCode = 0;
  char m_szErrorStr[256];
  bool m_bQuickCheck = false;
  bool m_bIncrementalVerf = false;
  bool m_bCompaction = false;
  EvEvent* m_pLog = nullptr;
  std::atomic<bool> m_bThreadStarted{false};
  bool m_bStopRequested = false;  // start lock
  std::atomic<bool> m_bThreaded{false};
  std::atomic<bool> m_bSuspended{true};
  CSIDBClientApi m_sidb{nullptr};
  void* m_hEnum = nullptr;
  uint32_t m_uGroupMask = 0;
  uint64_t m_ullCrcChunksRecvd = 0;
  CDedupChunksCache* m_pCache = nullptr;
  int m_nCtlrId = -1;
  std::string m_sCtlrIdKey;  // the key this controller's id was taken under
  int m_nPhaseAttempt = 0;
  uint32_t m_uStoreId = 0xFFFFFFFFu;
  uint64_t m_ullJobId = 0;

  // Fetch registration (under the pool lock).
  uint64_t m_ullRegChunkId = ~0ull;
  uint32_t m_uRegGroup = 0xFFFFFFFFu;
  int m_nRequesters = 0;
  bool m_bFetchPending = false;
  uint64_t m_ullRegPrimaryId = ~0ull;
  bool m_bPrimarySupportTested = false;
  bool m_bPrimarySupported = false;

  // Primary-id query state of the current chunk (query-list lock).
  uint32_t m_uQryFlags = 0;
  uint32_t m_uQryType = 0;
  uint32_t m_uMissingCount = 0;
  uint32_t m_uQueried = 0;
  uint32_t m_uQueued = 0;
  DVCheckSum m_runningSum;
  uint64_t m_ullCurrChunkId = 0;
  bool m_bLastBatch = false;
  bool m_bQueriesStopped = false;  // the thread ended: nothing more is queried
  std::vector<uint64_t> m_vQueryList;
  std::map<int32_t, int32_t> m_mPerSplit;
  std::list<uint64_t> m_lOrphanIds;
  std::map<uint64_t, int32_t> m_mInvalidChunks;

  std::atomic<bool> m_bConnected{false};
  bool m_bClientInitialized = false;
  ZrCriticalSection m_csCompletion;
  ZrCriticalSection m_csStart;  // never held while a thread is joined
  ZrCriticalSection m_csQueryList;
  ZrCriticalSection m_csMessages;
  ZrEvent m_evQueryList{true};
  ZrEvent m_evQueriesDone{true};
  ZrEvent m_evFetchDone{true};
  std::list<std::shared_ptr<Message>> m_lMessages;
  bool m_bQueueClosed = false;  // the thread has ended (message-queue lock)
  unsigned long m_ulIdleWaitMs = kIdleWaitMs;
  bool m_bQueryListFull = false;
  bool m_bEnumStarted = false;
  uint32_t m_uOrphanListingFlags = 0;
};
