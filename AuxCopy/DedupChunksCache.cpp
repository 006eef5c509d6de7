// Chunk cache: instances, settings, the work list and its pivot, the retry
// queues, the hand-out to readers, pending records and reader registration.
#include "AuxCopy/DedupChunksCache.h"

#include <cstdarg>
#include <cstdio>
#include <unordered_map>

#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/base/zrassert.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"

namespace {

const char kSection[] = "RovarUreru";

// byKey finds an instance for a new holder; refs holds its reference count and its key, so that a
// release, which has only the pointer, can erase both entries. Both maps change together under cs.
struct Registry {
  ZrCriticalSection cs;
  std::unordered_map<std::string, CDedupChunksCache*> byKey;
  std::unordered_map<CDedupChunksCache*, std::pair<uint32_t, std::string>> refs;
};

Registry& TheRegistry() {
  // Never deleted, so a release that runs during static destruction at process exit still finds
  // the maps and their lock.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void CDedupChunksCache::Log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogLine(m_pJobLog, level, format, ap);
  va_end(ap);
}

// Job 7, phase 1, attempt 2 share the instance under key "7_1_2". Each call adds one reference, to
// be given back by one DeleteInstance. A new instance is only constructed here; the holder still
// has to initialise it.
CDedupChunksCache* CDedupChunksCache::GetInstance(uint64_t jobId, int phaseNum, int attemptNum) {
  char key[96];
  snprintf(key, sizeof(key), "%llu_%d_%d", (unsigned long long)jobId, phaseNum, attemptNum);
  Registry& r = TheRegistry();
  ZrCriticalSectionLock l(&r.cs);
  auto it = r.byKey.find(key);
  if (it == r.byKey.end()) {
    CDedupChunksCache* c = new CDedupChunksCache(phaseNum, attemptNum);
    r.byKey[key] = c;
    r.refs[c] = std::make_pair(1u, std::string(key));
    return c;
  }
  CDedupChunksCache* pRet = it->second;
  auto& ref = r.refs[pRet];
  ref.first++;
  zrassert(ref.second == key, __FILE__, __func__, __LINE__);
  zrassert(pRet->m_nPhaseNum == phaseNum, __FILE__, __func__, __LINE__);
  zrassert(pRet->m_nPhaseAttemptNum == attemptNum, __FILE__, __func__, __LINE__);
  return pRet;
}

void CDedupChunksCache::DeleteInstance(CDedupChunksCache* pDedupCache) {
  if (pDedupCache == nullptr) return;
  Registry& r = TheRegistry();
  {
    // The registration is checked before the instance is touched: a second
    // release of a pointer already destroyed must not write its reports.
    ZrCriticalSectionLock l(&r.cs);
    if (r.refs.find(pDedupCache) == r.refs.end()) return;
  }
  // The caller's reference keeps the instance alive while its reports are
  // written, outside the registry lock: file writes must not hold up every
  // other job's GetInstance.
  pDedupCache->LogMPInfo(false);
  pDedupCache->LogMPInfo(true);
  pDedupCache->LogStats(true);
  CDedupChunksCache* toDelete = nullptr;
  {
    ZrCriticalSectionLock l(&r.cs);
    auto it = r.refs.find(pDedupCache);
    // Looked up again because the lock was free while the reports were written, and the entry may
    // have gone in the meantime.
    if (it == r.refs.end()) return;
    zrassert(it->second.first > 0, __FILE__, __func__, __LINE__);
    if (--it->second.first == 0) {
      // Both entries go in the same locked section that drops the count to zero, so GetInstance
      // can't hand out an instance about to be deleted.
      r.byKey.erase(it->second.second);
      r.refs.erase(it);
      toDelete = pDedupCache;
    }
  }
  // Null while other holders remain, which makes this a no-op. The destructor runs outside the
  // registry lock.
  delete toDelete;
}

CDedupChunksCache::CDedupChunksCache(int phaseNum, int attemptNum)
    : m_contentLog(&m_contentLogInstance),
      m_mpLog(&m_mpLogInstance),
      m_nPhaseNum(phaseNum),
      m_nPhaseAttemptNum(attemptNum) {
  // The events start cleared: readers-done is set by the last reader, the
  // others by those who make room or add work.
  m_evReadersDone.reset();
  m_evMoreChunks.reset();
  m_evSendList.reset();
  m_evPrimaryList.reset();
}

CDedupChunksCache::~CDedupChunksCache() {}

// Success is 1 here but 0 in InitializeEx. This call leaves the initialised mark alone, so
// InitializeEx can still follow.
int CDedupChunksCache::Initialize(EvDebug* jobLog) {
  m_pJobLog = jobLog;
  ReadRegistry();
  return 1;
}

int CDedupChunksCache::InitializeEx(EvDebug* jobLog, uint32_t storeId, int sfileFragPercent,
                                    CDedupChunksCtlrPool* pool, bool forCompaction) {
  {
    // A shared instance is initialised once: a later holder's pool, default
    // controller and log would be left behind, freed, when that holder goes.
    ZrCriticalSectionLock l(&m_csCtlr);
    if (m_bInitializedEx) {
      Log(0, "The dedup chunks cache is already initialized. Phase [%d], Attempt [%d]", m_nPhaseNum,
          m_nPhaseAttemptNum);
      return -1;
    }
    // Set under the lock before the rest of the setup, so that of two racing callers only one goes
    // on and the other gets -1.
    m_bInitializedEx = true;
    m_pPool = pool;
    m_pDefaultCtlr = pool != nullptr ? pool->GetDefaultCtlr() : nullptr;
  }
  m_pJobLog = jobLog;
  m_nSFileFragPercent = sfileFragPercent;
  m_uStoreId = storeId;
  m_bForCompaction = forCompaction;
  int64_t jobId = jobLog != nullptr ? jobLog->getJobId() : 0;
  m_mpLog.initialize(&m_mpLogInstance, kLogIdMountPath, jobId, false, "");
  m_contentLog.initialize(&m_contentLogInstance, kLogIdContent, jobId, false, "");
  ReadRegistry();
  return 0;
}

// Clears the pointers only for the pool that was installed; a holder whose InitializeEx was
// refused detaches nothing. Because WakeDefaultCtlr holds the same lock during its call, no
// wake-up is still using the controller once this returns.
void CDedupChunksCache::DetachPool(CDedupChunksCtlrPool* pool) {
  if (pool == nullptr) return;
  ZrCriticalSectionLock l(&m_csCtlr);
  if (m_pPool.load() != pool) return;
  m_pPool = nullptr;
  m_pDefaultCtlr = nullptr;
}

// A setting that can't be read keeps its present value. The order matters for the last two, since
// the high-water mark is checked against the list limit.
void CDedupChunksCache::ReadRegistry() {
  unsigned int v = 0;
  if (ZRPlatformInfo::getNumber(kSection, "DataVerfMaxChunkRetryCount", &v)) m_uMaxRetryCount = v;
  if (ZRPlatformInfo::getNumber(kSection, "DataVerfOldChunkRetryIntervalInSecs", &v)) m_uOldRetrySecs = v;
  if (ZRPlatformInfo::getNumber(kSection, "DataVerfNewChunkRetryIntervalInSecs", &v)) m_uNewRetrySecs = v;
  if (ZRPlatformInfo::getNumber(kSection, "DataVerfChunkRetryListMaxSize", &v)) {
    // The limit is at least 200 and the mark follows 75 below it: a setting of 100 gives 200 and
    // 125, one of 1000 gives 1000 and 925. The floor also keeps the subtraction from wrapping.
    m_uRetryListMax = v < 200 ? 200 : v;
    m_uRetryHighWater = m_uRetryListMax - 75;
  }
  // An explicit mark replaces the derived one, but only when it lies below the limit; otherwise it
  // is ignored.
  if (ZRPlatformInfo::getNumber(kSection, "DataVerfChunkRetryListHighWaterMark", &v) && v < m_uRetryListMax) {
    m_uRetryHighWater = v;
  }
  Log(0,
      "DataVerfMaxChunkRetryCount [%u], DataVerfOldChunkRetryIntervalInSecs[%u], "
      "DataVerfNewChunkRetryIntervalInSecs[%u], DataVerfChunkRetryListMaxSize[%u], "
      "DataVerfChunkRetryListHighWaterMark[%u]",
      m_uMaxRetryCount, m_uOldRetrySecs, m_uNewRetrySecs, m_uRetryListMax, m_uRetryHighWater);
}

// Callers may hold the work, retry or counters lock, so m_csCtlr is taken inside those. Code that
// holds m_csCtlr must not take any of them, or two threads could deadlock.
void CDedupChunksCache::WakeDefaultCtlr() {
  ZrCriticalSectionLock l(&m_csCtlr);
  if (m_pDefaultCtlr != nullptr) m_pDefaultCtlr->Wakeup();
}

int CDedupChunksCache::AddDedupChunkRecords(const std::vector<SDedupChunkRecordCore>& batch) {
  static const char kFn[] = "AddDedupChunkRecord";
  ZrCriticalSectionLock l(&m_csWork);
  if (batch.size() > kMaxWorkList) {
    Log(-1, "%s: Size of dedup chunk list is too big [%lu]", kFn, (unsigned long)batch.size());
    return -1;
  }
  // The size is tested before the batch is added, so the list can grow to twice kMaxWorkList. On
  // either -1 nothing of the batch has been taken.
  if (m_vWork.size() > kMaxWorkList) {
    Log(-1, "%s: Cannot add more elements to dedup chunk list. Current size [%lu]", kFn,
        (unsigned long)m_vWork.size());
    return -1;
  }
  for (const SDedupChunkRecordCore& rec : batch) {
    if (rec.IsPivotMarker()) {
      // The pivot only moves up, so a late marker with a lower chunk id changes nothing. Markers
      // are neither queued nor counted as received.
      if (rec.m_ullChunkId > m_ullPivot) {
        Log(0, "%s: Pivot ChunkId [%llu]", kFn, (unsigned long long)rec.m_ullChunkId);
        m_ullPivot = rec.m_ullChunkId;
      }
      if (!m_bRiziReadyToMarkGood && (rec.m_nFlags & SDedupChunkRecordCore::kFlagPivotReadyToMarkGood)) {
        Log(0, "%s: RIZI ready to mark primary records good", kFn);
        m_bRiziReadyToMarkGood = true;
      }
      continue;
    }
    Log(4, "%s: Adding Chunk [%u, %u, %llu], Flg %X", kFn, rec.m_uMountPathId, rec.m_uVolumeId,
        (unsigned long long)rec.m_ullChunkId, (unsigned)rec.m_nFlags);
    const char* getsSign = static_cast<int64_t>(rec.m_ullWord1) < 0 ? "R:" : "";
    // A skipped chunk is left out of m_ullRecvd too, so the end rule doesn't wait for a report on
    // it. A record whose flags are negative passes this test.
    if (m_nPass == 1 && !m_bForCompaction && (rec.m_nFlags & SDedupChunkRecordCore::kFlagAlreadyValidated) &&
        rec.m_nFlags >= 0) {
      Log(0, "%s: WARNING: Already validated chunk came for verf. Chnk [%u, %u, %llu], Flg %X, GetS %s%u, Seq %llu",
          kFn, rec.m_uMountPathId, rec.m_uVolumeId, (unsigned long long)rec.m_ullChunkId, (unsigned)rec.m_nFlags,
          getsSign, (unsigned)(uint32_t)rec.m_ullWord1, (unsigned long long)rec.m_ullWord4);
      zrassert(false, __FILE__, __func__, __LINE__);
      continue;
    }
    // Unlike the case above, this one only logs and asserts: the chunk is still queued and
    // counted.
    if (m_nPass == 1 && m_bForCompaction &&
        (!(rec.m_nFlags & SDedupChunkRecordCore::kFlagCompactionPhase) ||
         !(rec.m_nFlags & SDedupChunkRecordCore::kFlagCompactable))) {
      Log(0, "%s: WARNING: Chnk with unexpected flags came for defrag. Chnk [%u, %u, %llu], Flg %X, GetS %s%u, Seq %llu",
          kFn, rec.m_uMountPathId, rec.m_uVolumeId, (unsigned long long)rec.m_ullChunkId, (unsigned)rec.m_nFlags,
          getsSign, (unsigned)(uint32_t)rec.m_ullWord1, (unsigned long long)rec.m_ullWord4);
      zrassert(false, __FILE__, __func__, __LINE__);
    }
    // AllReportedLocked subtracts this count in pass 2, where such chunks get no record.
    if (rec.m_nFlags & SDedupChunkRecordCore::kFlagBadInDatabase) ++m_ullDbBad;
    m_vWork.push_back(rec);
    ++m_ullRecvd;
  }
  if (m_bReaderWaiting) {
    m_evMoreChunks.set();
    m_bReaderWaiting = false;
  }
  return 0;
}

int CDedupChunksCache::AddPendingVerficationChunkIntegrityRecords(const std::vector<CChunkIntegrityRecordCore>& recs) {
  ZrCriticalSectionLock l(&m_csWork);
  // emplace keeps the first record of a chunk id; a later one for the same id is dropped while the
  // first is still pending.
  for (const CChunkIntegrityRecordCore& r : recs) m_mPending.emplace(r.m_ullChunkId, r);
  return 0;
}

// Hands a pending record out once: it is erased after the copy, so a second call for the chunk
// returns -1. On -1 `out` is left as it was.
int CDedupChunksCache::GetPendingVerficationChunkIntegrityRecord(uint64_t chunkId, SChunkIntegrityRecord& out) {
  ZrCriticalSectionLock l(&m_csWork);
  auto it = m_mPending.find(chunkId);
  if (it == m_mPending.end()) return -1;
  const CChunkIntegrityRecordCore& r = it->second;
  out.m_uFlags = r.m_uFlags;
  out.m_uMountPathId = r.m_uMountPathId;
  out.m_uVolumeId = r.m_uVolumeId;
  out.m_uRangeIndex = r.m_uSFileGroup;
  std::memcpy(out.m_byValidBitmap, r.m_byValidBitmap, sizeof(out.m_byValidBitmap));
  out.m_ullPosition = r.m_ullPosition;
  out.m_ullChunkId = r.m_ullChunkId;
  out.m_ullFlags2 = r.m_ullFlags2;
  m_mPending.erase(it);
  return 0;
}

// Returns -1 when the retries are used up or the queue is full. With a maximum of 3, a retryCount
// of 3 is still queued and 4 is refused.
int CDedupChunksCache::QueueRetry(const SDedupChunkRecordCore& rec, uint32_t retryCount) {
  if (retryCount > m_uMaxRetryCount) return -1;
  ZrCriticalSectionLock l(&m_csRetry);
  // With the pivot at 100, chunk 99 goes to the old queue and chunks 100 and 150 to the new one.
  bool isNew = rec.m_ullChunkId >= m_ullPivot;
  std::deque<DedupeChunkToVerify>& q = isNew ? m_qNewRetry : m_qOldRetry;
  if (q.size() > m_uRetryListMax) {
    Log(-1, "%s: Dedup chunk retry list is already full [%d]", "AddChunkRecordToRetryList", (int)q.size());
    return -1;
  }
  DedupeChunkToVerify item(rec, retryCount);
  // Within a queue the interval is the same for each item, so items fall due in queue order and
  // readers need to test only the front. The front's due time is kept apart and must be refreshed
  // whenever the front changes.
  item.due = ZrTime::Now() + (isNew ? m_uNewRetrySecs : m_uOldRetrySecs);
  if (q.empty()) (isNew ? m_tNewFrontDue : m_tOldFrontDue) = item.due;
  q.push_back(item);
  return 0;
}

// On -1 the chunk stays in the reader's hand, and the caller must still settle it in another way,
// or AllReportedLocked stays false.
int CDedupChunksCache::AddChunkRecordToRetryList(const SDedupChunkRecordCore& rec, uint32_t retryCount) {
  // Queued first, then out of the reader's hand: the chunk is never in
  // neither place, so no end rule can see it gone.
  int r = QueueRetry(rec, retryCount);
  if (r == 0) {
    ZrCriticalSectionLock l(&m_csWork);
    SettleLocked(rec.m_ullChunkId);
  }
  return r;
}

// Blocks until there is a chunk or the work has ended, which is shown by kNoChunk in `out`; the
// return value is 0 either way. Old retries that are due come first, then new retries, then fresh
// work. passBit names the status bit that means no more chunks will arrive in the caller's pass.
int CDedupChunksCache::GetDedupChunkToVerify(SDedupChunkRecordCore& out, uint32_t& retryCount, int passBit) {
  static const char kFn[] = "GetDedupChnkToVerf";
  for (;;) {
    bool allRecvd;
    {
      // Both locks are needed to judge all three lists at one moment. The work lock comes first;
      // AddChunkRecordToRetryList never nests them, so it can't clash with this order.
      ZrCriticalSectionLock lw(&m_csWork);
      ZrCriticalSectionLock lr(&m_csRetry);
      allRecvd = (m_uStatus & static_cast<uint32_t>(passBit)) != 0;
      // A quit ends the hand-out at once, even with chunks still queued. Without it, the end needs
      // the all-received bit and three empty lists.
      if (m_bQuit || (allRecvd && m_vWork.empty() && m_qOldRetry.empty() && m_qNewRetry.empty())) {
        out.m_ullChunkId = kNoChunk;
        return 0;
      }
      time_t now = ZrTime::Now();
      // Above the high-water mark the front is handed out before it is due, which makes room for
      // further retries.
      if (!m_qOldRetry.empty() && (now >= m_tOldFrontDue || m_qOldRetry.size() > m_uRetryHighWater)) {
        out = m_qOldRetry.front().rec;
        retryCount = m_qOldRetry.front().retryCount;
        m_qOldRetry.pop_front();
        if (!m_qOldRetry.empty()) m_tOldFrontDue = m_qOldRetry.front().due;
        // Marked as held under the same lock that took it off the queue, so the end rule can't
        // find the chunk in neither place.
        TakeLocked(out);
        return 0;
      }
      // New retries wait until the fresh work is used up, even when due, unless their queue is
      // above the mark.
      if (!m_qNewRetry.empty() &&
          (m_qNewRetry.size() > m_uRetryHighWater || (m_vWork.empty() && now >= m_tNewFrontDue))) {
        out = m_qNewRetry.front().rec;
        retryCount = m_qNewRetry.front().retryCount;
        m_qNewRetry.pop_front();
        if (!m_qNewRetry.empty()) m_tNewFrontDue = m_qNewRetry.front().due;
        TakeLocked(out);
        return 0;
      }
      if (!m_vWork.empty()) {
        // Taken from the back, so the chunk added last is verified first.
        out = m_vWork.back();
        retryCount = 0;
        m_vWork.pop_back();
        TakeLocked(out);
        if (m_vWork.size() <= kRefillBelow && !allRecvd) WakeDefaultCtlr();
        return 0;
      }
      if (!allRecvd) {
        m_bReaderWaiting = true;
        // Reset under the work lock, which those adding chunks hold when they set the event. A
        // batch that arrives between here and the wait sets it again, so the wake-up isn't lost.
        m_evMoreChunks.reset();
      }
    }
    // Only retries not yet due are left at this point. Queuing a retry sets no event, so the lists
    // are polled every 5 seconds, and a quit may be noticed that much later.
    if (allRecvd) {
      Log(2, "%s: Waiting on retry list. Sleeping thread for %d secs", kFn, 5);
      KASLEEP(5000);
    } else if (!m_evMoreChunks.wait(120000)) {
      // A timeout after two minutes is only logged; the loop then looks at the lists again.
      Log(0, "%s: Waiting for more chnks from RIZI%s. Recvd [%d], Stat [%d, %d]", kFn,
          passBit == kAllRecvdForCrc ? " for REVAL." : "", (int)m_ullRecvd.load(), (int)m_uStatus.load(), passBit);
    }
  }
}

bool CDedupChunksCache::RegisterReader() {
  ZrCriticalSectionLock l(&m_csCounters);
  // Once the last reader has left, the content pass is over for good.
  if (m_evReadersDone.wait(0)) return false;
  ++m_nReaders;
  return true;
}

bool CDedupChunksCache::UnregisterReader() {
  ZrCriticalSectionLock l(&m_csCounters);
  if (--m_nReaders == 0) {
    Log(0, "Last reader exiting.");
    // The controller may wake before the event is set, but CanGetDedupChunksForCrcCheck needs the
    // counters lock held here, so it can't test the event too early.
    WakeDefaultCtlr();
    m_evReadersDone.set();
  }
  return true;
}

int CDedupChunksCache::GetReaderCount() {
  ZrCriticalSectionLock l(&m_csCounters);
  return m_nReaders;
}

void CDedupChunksCache::TakeLocked(const SDedupChunkRecordCore& rec) {
  // In the checksum pass a chunk the database already holds bad gets no
  // record: it is not waited for, so it is not held either.
  if (m_nPass == 2 && (rec.m_nFlags & SDedupChunkRecordCore::kFlagBadInDatabase)) return;
  // Counted per id, because records with the same chunk id may be in several readers' hands. The
  // caller holds the work lock.
  ++m_mInHand[rec.m_ullChunkId];
}

// Gives back one hold: an id taken twice goes from 2 to 1 and is still waited for. Returns false
// when the id isn't held.
bool CDedupChunksCache::SettleLocked(uint64_t chunkId) {
  auto it = m_mInHand.find(chunkId);
  if (it == m_mInHand.end()) return false;
  if (--it->second == 0) m_mInHand.erase(it);
  return true;
}

void CDedupChunksCache::ReleaseChunk(uint64_t chunkId) {
  ZrCriticalSectionLock l(&m_csWork);
  SettleLocked(chunkId);
}

void CDedupChunksCache::AbandonChunk(uint64_t chunkId, const char* text) {
  {
    ZrCriticalSectionLock l(&m_csWork);
    // A chunk already reported, released or queued for retry is no longer held, so abandoning it
    // then does nothing. The work lock ends with this block because SetFailed takes the counters
    // lock, which elsewhere comes before the work lock.
    if (!SettleLocked(chunkId)) return;
  }
  Log(0, "Chunk [%llu] was taken and left without a result. %s", (unsigned long long)chunkId,
      text != nullptr ? text : "");
  // A quitting cache waits for no chunk: the reader most likely failed
  // because the job's quit stopped its controller, which is no failure of
  // the phase (a failure already set keeps its code).
  if (m_bQuit) return;
  // Nobody will report the chunk: the others would wait for it for ever.
  SetFailed(-1, text != nullptr && *text != '\0' ? text : "A dedup chunk was taken and left without a result.");
}

size_t CDedupChunksCache::GetChunksInHand() {
  ZrCriticalSectionLock l(&m_csWork);
  size_t n = 0;
  // Adds up the holds, not the ids: one id held twice counts as 2.
  for (const auto& kv : m_mInHand) n += kv.second;
  return n;
}

bool CDedupChunksCache::IsReaderWaitingForTest() {
  ZrCriticalSectionLock l(&m_csWork);
  return m_bReaderWaiting;
}

void CDedupChunksCache::SetAllDedupChunksRecvd(int dataPathMACount) {
  ZrCriticalSectionLock l(&m_csWork);
  if (m_nPass == 1) {
    m_uStatus |= kAllRecvd;
    // Saved now because SwitchPassLocked clears the running count for pass 2.
    m_ullRecvdVerfPass = m_ullRecvd.load();
    // The last report may have come in before this call, so the end of the pass has to be tested
    // here too. The totals are logged before the switch clears them.
    if (AllReportedLocked()) {
      Log(0, "Total chnk(s) recvd [%llu], verified chnks sent [%llu], verified chnk recs sent [%llu]",
          (unsigned long long)m_ullRecvd.load(), (unsigned long long)m_ullReported.load(),
          (unsigned long long)m_ullRecordsSent.load());
      SwitchPassLocked();
    }
    m_nDataPathMACount = dataPathMACount;
  } else {
    m_uStatus |= kAllRecvdForCrc;
    if (AllReportedLocked()) {
      m_uStatus |= kAllCrcReported;
      LogCrcTotals(
          "Total chnk(s) recvd for CRC reval [%llu], Status sent for chunks [%llu], Bad chunks - from Rizi [%llu], "
          "found by Auxcpy [%llu]");
    }
  }
  // A waiting reader must look again to see the new status bit; otherwise it would sleep on until
  // its wait timed out.
  if (m_bReaderWaiting) {
    m_evMoreChunks.set();
    m_bReaderWaiting = false;
  }
}

bool CDedupChunksCache::AllReportedLocked() const {
  // Pass 1 reports every chunk it received (a chunk bad in the database is
  // verified too); pass 2 sends no record for a chunk the database already
  // holds bad. The bad count belongs to the current pass (cleared at the switch).
  // A chunk still in a reader's hand is not reported, whatever the counts say.
  if (!m_mInHand.empty()) return false;
  uint64_t recvd = m_ullRecvd, reported = m_ullReported;
  if (m_nPass == 1) return reported >= recvd;
  uint64_t bad = m_ullDbBad;
  // With 10 received and 3 bad, 7 reports end the pass. The comparison keeps the unsigned
  // subtraction from wrapping when the bad count is the larger.
  uint64_t expected = recvd > bad ? recvd - bad : 0;
  return expected <= reported;
}

// The work lock must be held, so that no one sees the counts of one pass with the number of the
// other. The reported total is saved before it is cleared.
void CDedupChunksCache::SwitchPassLocked() {
  m_uStatus |= kAllReported;
  m_ullReportedVerfPass = m_ullReported.load();
  m_ullRecvd = 0;
  m_ullReported = 0;
  m_ullRecordsSent = 0;
  m_ullDbBad = 0;
  m_nPass = 2;
}

bool CDedupChunksCache::CanGetDedupChunks(bool& /*unused*/) {
  ZrCriticalSectionLock l(&m_csWork);
  return !(m_uStatus & kAllRecvd) && m_vWork.size() < kRefillBelow;
}

bool CDedupChunksCache::CanGetDedupChunksForCrcCheck() {
  if (m_bForCompaction) return false;
  ZrCriticalSectionLock lc(&m_csCounters);
  ZrCriticalSectionLock lw(&m_csWork);
  // The checksum pass collects only after the last reader of the content pass has left. The
  // counters lock is taken before the work lock, an order other code must keep.
  return !(m_uStatus & kAllRecvdForCrc) && m_evReadersDone.wait(0) && m_vWork.size() < kRefillBelow;
}

void CDedupChunksCache::SetQuitFlag() {
  // Set before the events, so that a thread they wake finds the flag and ends instead of waiting
  // again.
  m_bQuit = true;
  m_evMoreChunks.set();
  m_evSendList.set();
  m_evPrimaryList.set();
  m_evReadersDone.set();
}

void CDedupChunksCache::SetFailed(int code, const char* text) {
  {
    ZrCriticalSectionLock l(&m_csCounters);
    // The first failure wins; later ones change neither code nor text. A code of 0 or above
    // records no failure, yet the cache still quits below.
    if (m_nCompletedCode == 0 && code < 0) {
      m_strError = text != nullptr ? text : "";
      m_bErrorSet = true;
      m_nCompletedCode = code;
    }
  }
  SetQuitFlag();
  // The default controller may be idle for minutes: it must see the failure now.
  WakeDefaultCtlr();
}

const char* CDedupChunksCache::GetErrorStr() const {
  // The text is written once, before the code that publishes it.
  return m_bErrorSet.load() ? m_strError.c_str() : nullptr;
}
