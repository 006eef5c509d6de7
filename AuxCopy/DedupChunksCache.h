// CDedupChunksCache: the meeting point of one phase of a deduplication-database
// verification job in one process. All users of one (job id, phase, attempt)
// share one reference-counted instance (GetInstance / DeleteInstance).
//
// On one side the default session controller's thread (CDedupChunksCtlr) adds
// the chunks to verify, asks whether it may fetch more, takes the results out
// in slices and sends them to the database. On the other side the reader
// threads of the verification passes take one chunk at a time (last in, first
// out), hand back integrity records and good primary ids, and re-queue chunks
// found in use through two retry queues. The cache also answers, in phase 2,
// whether a primary record points at valid data (IsPrimaryValid), from the
// integrity records it fetches through the controller pool, and it keeps the
// phase's statistics and its two own logs.
//
// Passes and status bits: every cache starts in pass 1 (verification). Bit 1:
// the database has no more chunks for pass 1; bit 2: every pass-1 chunk was
// reported (the pass switch to pass 2, checksum revalidation); bit 4: no more
// chunks for revalidation; bit 8: every revalidated chunk was reported (in a
// compaction phase: every compaction result was sent); bit 0x10: orphan
// collection complete. A chunk counts as reported in pass 1 when its closing
// record (or a pending record) was sent; in pass 2 the chunks the database
// already held bad get no record and are not waited for.
//
// Accounting: the cache counts chunks, not producers. Every chunk handed to a
// reader stays in that reader's hand until its closing record (a record that
// reports the chunk: closing, checksum-pass or pending) is added, it goes back
// to a retry queue, or the reader calls ReleaseChunk (a chunk that needs no
// record) or AbandonChunk (the reader ends on an error with the chunk unsent;
// this fails the cache unless it is already quitting). The pass switch and bit
// 8 need, besides the counts, that no chunk is in a reader's hand; the end of a
// compaction phase too. In phase 3 every orphan pass registers as a producer
// (RegisterProducer) and unregisters when it ends; bit 0x10 ends the phase only
// once no producer is left and every record was taken out. Once the controller
// has seen the end of its results (SentAllChunksHealth in phase 3,
// SentAllChunksCRCStatus), the results are closed: a record added later is
// refused (-1), never dropped silently, and a producer can no longer register.
//
// Failure: SetFailed records a completion code (-1 fail the stream, -2 fail
// the job) and its text, wakes the default controller, then quits. A quit makes every hand-out return the end
// marker (chunk id all ones) at once and every producer drop its results, so a
// reader that meets the end marker must look at GetCompletedCode to tell a
// failure from the end of the work. SetQuitFlag alone (the job quits) is not a
// failure.
//
// Initialisation: the first InitializeEx with a pool ties the cache to that
// pool and its default controller; a later one (another holder of the shared
// instance) is refused (-1) and changes nothing. The pool's owner calls
// DetachPool before it deletes the pool, so no wake-up reaches a freed
// controller.
//
// Lock order: work lock before retry lock; counters lock before work lock;
// send lock before work lock;
// the controller lock is taken last and alone guards the default controller
// pointer. No wait happens with a lock of the cache held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "AuxCopy/DedupVerfRecords.h"
#include "platform/log/EvDebug.h"
#include "platform/threads/ZrCriticalSection.h"
#include "platform/threads/ZrSemaphore.h"
#include "service/ZRSharedRecords.h"

class CDedupChunksCtlr;
class CDedupChunksCtlrPool;

class CDedupChunksCache {
 public:
  static constexpr uint64_t kNoChunk = ~0ull;
  static constexpr size_t kMaxWorkList = 1200;
  static constexpr size_t kRefillBelow = 200;
  static constexpr size_t kSendListMax = 200;
  static constexpr size_t kSendSlice = 100;
  static constexpr size_t kSendWakeAt = 5;
  static constexpr size_t kGoodListMax = 1000;
  static constexpr size_t kGoodWakeAt = 50;
  static constexpr size_t kUrgentSendList = 1200;
  static constexpr size_t kMaxCachedIntegrityKeys = 1000;

  enum StatusBits : uint32_t {
    kAllRecvd = 0x1,
    kAllReported = 0x2,
    kAllRecvdForCrc = 0x4,
    kAllCrcReported = 0x8,
    kOrphanCollectionComplete = 0x10,
  };

  static constexpr int kLogIdContent = 749920216;
  static constexpr int kLogIdMountPath = 239957859;

  // --- Instances and work distribution ---
  static CDedupChunksCache* GetInstance(uint64_t jobId, int phaseNum, int attemptNum);
  // Gives one reference back (writing the reports); the last one destroys the
  // instance. Null, and a pointer no longer registered, are ignored.
  static void DeleteInstance(CDedupChunksCache* cache);

  CDedupChunksCache(int phaseNum, int attemptNum);
  ~CDedupChunksCache();
  CDedupChunksCache(const CDedupChunksCache&) = delete;
  CDedupChunksCache& operator=(const CDedupChunksCache&) = delete;

  int Initialize(EvDebug* jobLog);
  int InitializeEx(EvDebug* jobLog, uint32_t storeId, int sfileFragPercent, CDedupChunksCtlrPool* pool,
                   bool forCompaction);
  // Unties the cache from `pool` (when it is the one tied) before the pool goes.
  void DetachPool(CDedupChunksCtlrPool* pool);
  void ReadRegistry();

  int AddDedupChunkRecords(const std::vector<SDedupChunkRecordCore>& batch);
  int AddPendingVerficationChunkIntegrityRecords(const std::vector<CChunkIntegrityRecordCore>& recs);
  int GetPendingVerficationChunkIntegrityRecord(uint64_t chunkId, SChunkIntegrityRecord& out);
  int AddChunkRecordToRetryList(const SDedupChunkRecordCore& rec, uint32_t retryCount);
  int GetDedupChunkToVerify(SDedupChunkRecordCore& out, uint32_t& retryCount) {
    return GetDedupChunkToVerify(out, retryCount, kAllRecvd);
  }
  int GetDedupChunkToVerifyCRC(SDedupChunkRecordCore& out, uint32_t& retryCount) {
    return GetDedupChunkToVerify(out, retryCount, kAllRecvdForCrc);
  }
  int GetDedupChunkToVerify(SDedupChunkRecordCore& out, uint32_t& retryCount, int passBit);

  bool RegisterReader();
  bool UnregisterReader();
  int GetReaderCount();

  // --- Chunks in the readers' hands ---
  // A chunk taken that needs no record (the database already holds it bad).
  void ReleaseChunk(uint64_t chunkId);
  // A chunk taken and left unreported on an error: fails the cache (-1, text),
  // unless the cache is already quitting.
  void AbandonChunk(uint64_t chunkId, const char* text);
  // Chunks handed out and not yet settled, in the current pass.
  size_t GetChunksInHand();

  // --- Producers of records that no chunk accounts for (orphan passes) ---
  // False once the results are closed: the records would never be sent.
  bool RegisterProducer();
  void UnregisterProducer();

  void SetAllDedupChunksRecvd(int dataPathMACount);
  bool CanGetDedupChunks(bool& unused);
  bool CanGetDedupChunksForCrcCheck();

  void SetQuitFlag();
  // A failure of the phase: keeps the first code (-1 or -2) and its text, then
  // quits so that readers and producers end.
  void SetFailed(int code, const char* text);
  bool IsQuitting() const { return m_bQuit.load(); }

  uint64_t GetRecvdChunksCount() const { return m_ullRecvd.load(); }
  int GetPhaseNum() const { return m_nPhaseNum; }
  int GetPhaseAttemptNum() const { return m_nPhaseAttemptNum; }
  bool IsForCompaction() const { return m_bForCompaction; }
  uint32_t GetStatus() const { return m_uStatus.load(); }
  int GetPass() const { return m_nPass.load(); }
  uint64_t GetPivot() const { return m_ullPivot; }
  EvDebug* GetContentLog() { return &m_contentLog; }

  // --- Results to the database, phases and status ---
  // Queues one record for the default controller to send (waiting for room
  // while the send list is full). 0: queued, or dropped because the cache
  // quits. -1: refused, the results are closed and nobody would send it; a
  // chunk it would report stays in the caller's hand. A refusal is the
  // failure of the caller's pass: the record is lost, so its chunk must not
  // count as done.
  [[nodiscard]] int AddChunkIntegrityRecord(const SChunkIntegrityRecord& rec);
  int AddGoodPrimaryRecords(const uint64_t& chunkId, const std::vector<uint64_t>& ids);
  bool ExtractChunkIntegrityRecords(std::vector<SChunkIntegrityRecord>& out, int& chunkCount);
  bool ExtractGoodPrimaryIds(std::vector<PrimaryId>& out);
  int UpdateSentChunksCount(int chunks, int records);
  void IncrPrimaryEntriesMarkedGoodCount(int n);
  uint64_t GetSentChunksCount() const { return m_ullReported.load(); }
  uint64_t GetPrimaryEntriesMarkedGood() const { return m_ullMarkedGood.load(); }

  bool CanSendDedupChunks(bool& urgent);
  bool SentAllChunksHealth();
  bool SentAllChunksCRCStatus();

  bool CanDoCRCRevalidation();
  void DisableCRCCheck();
  bool IsCRCCheckDisabled() const { return m_bCrcCheckDisabled.load(); }
  void SetOrphanCollectionComplete();
  void SetMarkPrimaryGoodSupportStatus(bool on) { m_bMarkPrimaryGoodSupported = on; }
  bool IsMarkPrimaryGoodSupported() const { return m_bMarkPrimaryGoodSupported.load(); }
  void SetRIZIMarkPrimaryGoodReadyStatus(bool on) { m_bRiziReadyToMarkGood = on; }
  bool IsRIZIReadyToMarkPrimaryGood() const { return m_bRiziReadyToMarkGood.load(); }
  int GetCompletedCode() const { return m_nCompletedCode.load(); }
  // The failure's text, or null before a failure.
  const char* GetErrorStr() const;

  // --- Integrity and primary record caches ---
  int IsPrimaryValid(const CPrimaryRecord& primary, bool skipFetch);
  int MarkPrimaryFileValidity(SChunkIntegrityRecord& rec, int sfileNo, bool valid);
  bool GetChunkIntegrityRecFromMRUCache(CChunkIntegrityRecordCore& rec);
  // `counted`: the lookup counts as a hit or miss of the cache's figures.
  bool ChunkIntegrityCacheRead(CChunkIntegrityRecordCore& rec, bool counted = true);
  void ChunkIntegrityCacheInsert(const CChunkIntegrityRecordCore& rec);
  bool GetPrimaryRecFromCache(CPrimaryRecord& primary);
  // `counted`: as for ChunkIntegrityCacheRead.
  bool PrimaryRecCacheRead(CPrimaryRecord& primary, bool counted = true);
  void PrimaryRecCacheInsert(const CPrimaryRecord& primary);
  void IncrMRUOverlappedHits() { LockedIncrement(m_csIntgyHits, m_ullIntgyOverlapped); }
  void IncrPrimaryRecOverlappedHits() { LockedIncrement(m_csPrimHits, m_ullPrimOverlapped); }
  // Hit counters, for the statistics: hits, overlapped hits, misses.
  void GetIntegrityCacheCounts(uint64_t& hits, uint64_t& overlapped, uint64_t& misses);
  void GetPrimaryCacheCounts(uint64_t& hits, uint64_t& overlapped, uint64_t& misses);

  // --- Statistics and logs ---
  void LogStats(bool force);
  void LogReadSpeed();
  void LogMPInfo(bool total);
  int AddChunkBlocksInfo(const _SDDBMntPathInfo& chunkInfo);
  void UpdateChunkMetadataPhaseStats(uint64_t verifiedChunk, uint64_t badChunk, uint64_t verifiedAfile,
                                     uint64_t badAfile);
  void IncrTotalBadChunksCount(int n);
  void IncrTotalInUseChunksCount(int n);

  // Test surface: the process-wide statistics timers back to their start.
  static void ResetStatsTimersForTest();
  // Test surface: whether a reader waits for more chunks.
  bool IsReaderWaitingForTest();
  // Test surface: the results closed, as once the controller has seen their end.
  void CloseResultsForTest() { CloseResults(); }

 private:
  struct DedupeChunkToVerify {
    DedupeChunkToVerify(const SDedupChunkRecordCore& r, uint32_t n) : rec(r), retryCount(n), due(0) {}
    SDedupChunkRecordCore rec;
    uint32_t retryCount;
    time_t due;
  };
  typedef std::unordered_map<uint64_t, uint32_t> PrimaryEntryCache;
  struct ChunkIntegrityCacheEntry {
    ChunkIntegrityCacheEntry() {}
    explicit ChunkIntegrityCacheEntry(const CChunkIntegrityRecordCore& r) : chunkIntegrityRec(r) {}
    CChunkIntegrityRecordCore chunkIntegrityRec;
    PrimaryEntryCache primaryCache;
  };
  struct ChunkIntegrityCacheKeys {
    uint64_t chunkId;
    uint32_t group;
  };

  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void WakeDefaultCtlr();
  // The revalidation totals (received, reported, bad in the database, found
  // bad) in one of the lines that tell them.
  void LogCrcTotals(const char* format);
  bool Due(const std::deque<DedupeChunkToVerify>& q, time_t frontDue, time_t now) const;
  // Whether every chunk received in the current pass was reported and none is
  // in a reader's hand (work lock held).
  bool AllReportedLocked() const;
  // The retry queueing itself, without the accounting.
  int QueueRetry(const SDedupChunkRecordCore& rec, uint32_t retryCount);
  // One chunk into a reader's hand (work lock held).
  void TakeLocked(const SDedupChunkRecordCore& rec);
  // One chunk out of the readers' hands; false when it was not there (work lock held).
  bool SettleLocked(uint64_t chunkId);
  // Once the controller has seen the end: later records are refused.
  void CloseResults();
  // From pass 1 to pass 2 (work lock held).
  void SwitchPassLocked();
  static void LockedIncrement(ZrCriticalSection& cs, uint64_t& counter);

  EvDebug m_contentLog;
  EvDebug* m_pJobLog = nullptr;
  EvDebug m_mpLog;
  EvDebugFileInstance m_mpLogInstance;
  EvDebugFileInstance m_contentLogInstance;

  ZrEvent m_evReadersDone{true};
  ZrEvent m_evMoreChunks{true};
  ZrEvent m_evSendList{true};
  ZrEvent m_evPrimaryList{true};

  ZrCriticalSection m_csWork;
  ZrCriticalSection m_csSend;
  ZrCriticalSection m_csRetry;
  ZrCriticalSection m_csCounters;
  ZrCriticalSection m_csIntgyHits;
  ZrCriticalSection m_csPrimHits;
  ZrCriticalSection m_csPrimCache;
  ZrCriticalSection m_csMountPath;

  std::atomic<bool> m_bQuit{false};
  std::atomic<int> m_nCompletedCode{0};
  std::atomic<int> m_nPass{1};
  std::atomic<int> m_nDataPathMACount{0};
  std::atomic<uint32_t> m_uStatus{0};
  bool m_bReaderWaiting = false;
  bool m_bSendWaiting = false;
  bool m_bPrimaryWaiting = false;
  bool m_bResultsClosed = false;  // send lock
  int m_nProducers = 0;           // send lock
  std::string m_strError;
  std::atomic<bool> m_bErrorSet{false};

  std::atomic<uint64_t> m_ullRecvd{0};
  std::atomic<uint64_t> m_ullRecvdVerfPass{0};
  std::atomic<uint64_t> m_ullDbBad{0};
  std::atomic<uint64_t> m_ullFoundBad{0};
  std::atomic<uint64_t> m_ullRecordsSent{0};
  std::atomic<uint64_t> m_ullReported{0};
  std::atomic<uint64_t> m_ullReportedVerfPass{0};
  std::atomic<uint64_t> m_ullMarkedGood{0};
  uint64_t m_ullIntgyHits = 0, m_ullIntgyOverlapped = 0, m_ullIntgyMisses = 0;
  uint64_t m_ullPrimHits = 0, m_ullPrimOverlapped = 0, m_ullPrimMisses = 0;

  std::atomic<uint64_t> m_ullPivot{0};
  std::vector<SDedupChunkRecordCore> m_vWork;
  std::unordered_map<uint64_t, CChunkIntegrityRecordCore> m_mPending;
  std::unordered_map<uint64_t, uint32_t> m_mInHand;  // chunk id -> times handed out, not settled
  std::vector<SChunkIntegrityRecord> m_vSend;
  std::vector<PrimaryId> m_vGood;
  std::deque<DedupeChunkToVerify> m_qOldRetry;
  std::deque<DedupeChunkToVerify> m_qNewRetry;
  std::map<uint64_t, std::map<uint32_t, ChunkIntegrityCacheEntry>> m_mIntgyCache;
  std::map<uint32_t, _SDDBMntPathInfo> m_mMountPaths;
  std::deque<ChunkIntegrityCacheKeys> m_qEviction;
  ZrSafeFlags m_intgyReaders{0};

  ZrCriticalSection m_csCtlr;
  bool m_bInitializedEx = false;               // controller lock
  CDedupChunksCtlr* m_pDefaultCtlr = nullptr;  // controller lock
  std::atomic<CDedupChunksCtlrPool*> m_pPool{nullptr};

  std::atomic<bool> m_bMarkPrimaryGoodSupported{true};
  std::atomic<bool> m_bRiziReadyToMarkGood{false};

  int m_nReaders = 0;
  int m_nSFileFragPercent = 20;
  uint32_t m_uStoreId = 0;
  int m_nCrcReaders = 0;
  int m_nPhaseNum;
  int m_nPhaseAttemptNum;
  int m_nTotalBad = 0;
  int m_nTotalInUse = 0;
  std::atomic<bool> m_bCrcCheckDisabled{false};
  bool m_bForCompaction = false;
  int m_nBadOrInUseChunks = 0;
  int m_nVerifiedChunks = 0;
  std::set<uint64_t> m_sVerifiedAfiles;
  std::set<uint64_t> m_sBadOrInUseAfiles;

  uint32_t m_uMaxRetryCount = 5;
  uint32_t m_uOldRetrySecs = 10;
  uint32_t m_uNewRetrySecs = 60;
  uint32_t m_uRetryListMax = 600;
  uint32_t m_uRetryHighWater = 525;
  time_t m_tOldFrontDue = 0;
  time_t m_tNewFrontDue = 0;
};
