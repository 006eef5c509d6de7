// Chunk cache: totals, per-mount-path statistics and their log lines. The two
// timers are process-wide: with several caches alive, one statistics line and
// one read-speed report per interval is written in all.
#include "AuxCopy/DedupChunksCache.h"

#include <atomic>

#include "platform/time/ZrTime.h"

namespace {

// Zero makes the first LogStats call due at once, because the time since zero is far above its
// 301-second interval.
std::atomic<time_t> g_lastStatsTime{0};
// Zero means not yet armed: the first LogReadSpeed call only sets a start time and reports
// nothing.
std::atomic<time_t> g_nextReadSpeedTime{0};

}  // namespace

void CDedupChunksCache::ResetStatsTimersForTest() {
  g_lastStatsTime = 0;
  g_nextReadSpeedTime = 0;
}

// Merges one chunk's block statistics into its mount path's entry and returns the chunk's idle
// share in whole percent, rounded down. With 30 idle and 90 valid bytes it returns 3000 / 120 =
// 25. The test for zero idle bytes also keeps an empty chunk from dividing by zero.
int CDedupChunksCache::AddChunkBlocksInfo(const _SDDBMntPathInfo& chunkInfo) {
  uint64_t idle = chunkInfo.m_sBlksInfo.m_ullIdleBytes, valid = chunkInfo.m_sBlksInfo.m_ullValidBytes;
  int percent = idle == 0 ? 0 : static_cast<int>(idle * 100 / (idle + valid));
  ZrCriticalSectionLock l(&m_csMountPath);
  auto it = m_mMountPaths.find(chunkInfo.m_uMountPathId);
  // The entry's four small counters count chunks per fragmentation bucket.
  // The data mover keeps counts of its own (container files) in the same
  // fields of the chunk's statistics: those are not chunks, and merging them
  // in would make the report count container files as chunks.
  uint32_t chunks[4] = {0, 0, 0, 0};
  if (it == m_mMountPaths.end()) {
    it = m_mMountPaths.emplace(chunkInfo.m_uMountPathId, chunkInfo).first;
    it->second.m_uChunksRead = 1;
  } else {
    // The bucket counts are saved before the merge, because += may change these fields; the loop
    // below then writes them back from the saved values.
    for (int i = 0; i < 4; ++i) chunks[i] = it->second.m_uCounters[i];
    it->second.m_uChunksRead++;
    it->second += chunkInfo;
  }
  for (int i = 0; i < 4; ++i) {
    // A chunk adds at most one to each bucket, however large its bucket value. A saved count of 4
    // and a bucket value of 37 give 5.
    it->second.m_uCounters[i] = chunks[i] + (chunkInfo.m_ullFragBuckets[i] != 0 ? 1 : 0);
  }
  return percent;
}

// An id of 0 means there is nothing to count for that argument. Chunks are counted on each call,
// while archive file ids go into sets, so a file named by many chunks counts once.
void CDedupChunksCache::UpdateChunkMetadataPhaseStats(uint64_t verifiedChunk, uint64_t badChunk,
                                                      uint64_t verifiedAfile, uint64_t badAfile) {
  ZrCriticalSectionLock l(&m_csCounters);
  if (verifiedChunk != 0) ++m_nVerifiedChunks;
  if (badChunk != 0) ++m_nBadOrInUseChunks;
  if (verifiedAfile != 0) m_sVerifiedAfiles.insert(verifiedAfile);
  if (badAfile != 0) m_sBadOrInUseAfiles.insert(badAfile);
}

void CDedupChunksCache::IncrTotalBadChunksCount(int n) {
  ZrCriticalSectionLock l(&m_csCounters);
  m_nTotalBad += n;
}

void CDedupChunksCache::IncrTotalInUseChunksCount(int n) {
  ZrCriticalSectionLock l(&m_csCounters);
  m_nTotalInUse += n;
}

void CDedupChunksCache::LogStats(bool force) {
  int totalBad, totalInUse, verifiedChunks, badChunks;
  size_t verifiedAfiles, badAfiles;
  {
    ZrCriticalSectionLock l(&m_csCounters);
    time_t now = ZrTime::Now();
    bool due = now - g_lastStatsTime.load() >= 301;
    // Only a due call restarts the interval. A forced line written 100 seconds after the last
    // periodic one does not postpone the next periodic one.
    if (due) g_lastStatsTime = now;
    if (!force && !due) return;
    // The figures are copied under the lock so that the log lines below are written without
    // holding it.
    totalBad = m_nTotalBad;
    totalInUse = m_nTotalInUse;
    verifiedChunks = m_nVerifiedChunks;
    badChunks = m_nBadOrInUseChunks;
    verifiedAfiles = m_sVerifiedAfiles.size();
    badAfiles = m_sBadOrInUseAfiles.size();
  }
  uint32_t status = m_uStatus;
  if (m_nPhaseNum == 1) {
    // The live counters also serve the checksum pass, so once the status bit is set the
    // verification figure comes from its own total.
    uint64_t recvd = (status & kAllRecvd) ? m_ullRecvdVerfPass.load() : m_ullRecvd.load();
    uint64_t sent = (status & kAllReported) ? m_ullReportedVerfPass.load() : m_ullReported.load();
    Log(0,
        "Total chunks BAD [%u], IN USE [%d], RECVD from RIZI [%llu], VALIDATED sent to RIZI [%llu], Primary records "
        "marked good [%llu]",
        (unsigned)totalBad, totalInUse, (unsigned long long)recvd, (unsigned long long)sent,
        (unsigned long long)m_ullMarkedGood.load());
    return;
  }
  uint64_t h, o, m;
  // The out-parameters come back as hits, overlapped, missed, but the log line prints missed
  // before overlapped.
  GetIntegrityCacheCounts(h, o, m);
  Log(0, "MRU Cache Hits [%llu], Missed [%llu], Overlapped Hits [%llu]", (unsigned long long)h, (unsigned long long)m,
      (unsigned long long)o);
  GetPrimaryCacheCounts(h, o, m);
  Log(0, "Primary Record Cache Hits [%llu], Missed [%llu], Overlapped Hits [%llu]", (unsigned long long)h,
      (unsigned long long)m, (unsigned long long)o);
  Log(0, "Total verified Afiles [%lu], chunks [%d]; Bad+InUse chunks [%d], Bad+InUse Afiles [%lu]",
      (unsigned long)verifiedAfiles, verifiedChunks, badChunks, (unsigned long)badAfiles);
}

void CDedupChunksCache::LogReadSpeed() {
  // This first look at the timer spares callers the lock while no report is due. It is repeated
  // under the lock, since another thread may have moved the timer on in the meantime.
  if (ZrTime::Now() < g_nextReadSpeedTime.load()) return;
  ZrCriticalSectionLock l(&m_csMountPath);
  time_t now = ZrTime::Now();
  if (now < g_nextReadSpeedTime.load()) return;
  if (g_nextReadSpeedTime.load() == 0) {
    g_nextReadSpeedTime = now + 300;
    return;
  }
  // Returning before the timer moves lets a later call report as soon as there are mount paths and
  // a job log, instead of losing half an hour.
  if (m_mMountPaths.empty() || m_pJobLog == nullptr) return;
  g_nextReadSpeedTime = now + 1800;
  m_pJobLog->debugLvl(0, "-----------------------------------------------------------");
  int i = 0;
  for (const auto& kv : m_mMountPaths) {
    m_pJobLog->debugLvl(0, "EngId [%u], MPId [%u] (%d/%lu), Path [%s]", m_uStoreId, kv.first, ++i,
                        (unsigned long)m_mMountPaths.size(), kv.second.m_strMountPath.c_str());
    LogMntPathReadSpeed(kv.second, m_pJobLog);
  }
}

// Writes one block per mount path, or with total set a single block for their sum. The lock is
// held throughout, so no chunk is merged in halfway through the report.
void CDedupChunksCache::LogMPInfo(bool total) {
  ZrCriticalSectionLock l(&m_csMountPath);
  if (m_mMountPaths.empty()) return;
  if (!total) {
    m_mpLog.debugLvl(0, "-----------------------------------------------------------");
    int i = 0;
    for (const auto& kv : m_mMountPaths) {
      m_mpLog.debugLvl(0, "EngId [%u], MPId [%u] (%d/%lu), Path [%s]", m_uStoreId, kv.first, ++i,
                       (unsigned long)m_mMountPaths.size(), kv.second.m_strMountPath.c_str());
      LogMntPathInfo(kv.second, &m_mpLog);
    }
    return;
  }
  _SDDBMntPathInfo sum;
  for (const auto& kv : m_mMountPaths) {
    // The chunk count is added by hand beside the +=, just as AddChunkBlocksInfo counts it apart
    // from its merge.
    sum.m_uChunksRead += kv.second.m_uChunksRead;
    sum += kv.second;
  }
  m_mpLog.debugLvl(0, "====================================================================");
  m_mpLog.debugLvl(0,
                   "TOTAL for all MPs [%lu], EngId [%u], Frag. threshold [%u%%], Attempt # [%d], Datapath MAs # [%d]",
                   (unsigned long)m_mMountPaths.size(), m_uStoreId, (unsigned)m_nSFileFragPercent, m_nPhaseAttemptNum,
                   m_nDataPathMACount.load());
  LogMntPathInfo(sum, &m_mpLog);
}
