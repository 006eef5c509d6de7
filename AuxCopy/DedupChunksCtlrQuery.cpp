// Session controller: checksum revalidation (the chunks whose stored checksum
// is to be checked again) and primary-id queries for one producer thread.
//
// A chunk's queries are complete when its last batch was handed in and every
// queued id was queried, or when the thread has ended. Completion is tracked
// per chunk under the query-list lock: a new chunk (or a new list of the
// same chunk after its last batch) clears it (and the queries-done event),
// so a chunk completed without any wait cannot leave a set event behind for
// the next one.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCache.h"
#include "platform/base/zrassert.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"

namespace {

const char kSection[] = "RovarUreru";

struct RevalSettings {
  std::once_flag preOnce, postOnce;
  uint32_t batchSize = 1000;
};

RevalSettings* g_reval = new RevalSettings();

}  // namespace

int CDedupChunksCtlr::ValidateDedupChunksCRC() {
  std::call_once(g_reval->preOnce, [this] {
    unsigned int v = 0;
    if (ZRPlatformInfo::getNumber(kSection, "DataVerfCRCSleepPreInSecs", &v)) {
      Log(0, "Sleeping for %d secs BEFORE CRC validation for StoreId [%u].", (int)v, m_uStoreId);
      KASLEEP(static_cast<unsigned long>(v) * 1000);
    }
    if (ZRPlatformInfo::getNumber(kSection, "DataVerfCRCRevalBatchSize", &v)) {
      g_reval->batchSize = v;
      Log(0, "CRC Reval batch size is set to %u.", v);
    }
  });
  zrassert(m_bConnected, __FILE__, __func__, __LINE__);
  if (m_hEnum == nullptr) Log(0, "Starting dedup chunks CRC validation for StoreId [%u].", m_uStoreId);
  bool wait = false;
  std::vector<SDedupChunkRecordCore> records;
  SIDBHandle_t handle = static_cast<SIDBHandle_t>(m_hEnum);
  int r = m_sidb.ValidateDedupChunksCRC(&handle, m_uGroupMask, g_reval->batchSize, &records, wait);
  m_hEnum = handle;
  if (r == 0) {
    if (!records.empty()) {
      m_ullCrcChunksRecvd += records.size();
      for (const SDedupChunkRecordCore& c : records) {
        if (c.m_nFlags & SDedupChunkRecordCore::kFlagBadInDatabase) {
          Log(0, "Warning: Chnk [%u, %u, %llu], Flg [%X] was found bad by RIZI", c.m_uMountPathId, c.m_uVolumeId,
              (unsigned long long)c.m_ullChunkId, (unsigned)c.m_nFlags);
        } else {
          Log(0, "Warning: Chnk [%u, %u, %llu], Flg [%X], Blks [%u] is sent for CRC reval", c.m_uMountPathId,
              c.m_uVolumeId, (unsigned long long)c.m_ullChunkId, (unsigned)c.m_nFlags, c.m_uBlockCount);
        }
      }
      int a = m_pCache->AddDedupChunkRecords(records);
      if (a != 0) {
        Log(0, "Failed to add dedup chunks in cache during CRC validation. Ret [%d], StoreId [%u]", a, m_uStoreId);
        return -1;
      }
    }
    return wait ? 3 : 2;
  }
  if (r == SIDBCode::kEnumerationEnded) {
    std::call_once(g_reval->postOnce, [this] {
      unsigned int v = 0;
      if (ZRPlatformInfo::getNumber(kSection, "DataVerfCRCSleepPostInSecs", &v)) {
        Log(0, "Sleeping for %d secs AFTER CRC validation for StoreId [%u].", (int)v, m_uStoreId);
        KASLEEP(static_cast<unsigned long>(v) * 1000);
      }
    });
    Log(0, "Finished getting dedup chunks for CRC reval. StoreId [%u]. Total chunks got [%llu]", m_uStoreId,
        (unsigned long long)m_ullCrcChunksRecvd);
    m_pCache->SetAllDedupChunksRecvd(0);
    return 4;
  }
  int result;
  switch (r) {
    case SIDBCode::kConnectLocal:
      SetError(0, r, "Failed to connect to RIZI. Err [%d]", r);
      result = -5;
      break;
    case SIDBCode::kConnectRemote:
      SetError(0, r, "Could not connect to ZRD. Failed to validate dedup chunks CRC. RIZI Err [%d]", r);
      result = -4;
      break;
    case SIDBCode::kRemoteGroupsNotTold:
      SetError(0, r, "RIZI failed to notify DV success to remote groups. RIZI Err [%d]", r);
      result = -3;
      break;
    default:
      SetError(0, r, "Failed to validate dedup chunks CRC. RIZI Err [%d]", r);
      result = -1;
      break;
  }
  Log(0, "%s", m_szErrorStr);
  return result;
}

bool CDedupChunksCtlr::ChunkQueriesDoneLocked() const {
  return m_bQueriesStopped || (m_bLastBatch && m_uQueued <= m_uQueried);
}

void CDedupChunksCtlr::SignalQueriesDone() {
  ZrCriticalSectionLock l(&m_csQueryList);
  m_bQueriesStopped = true;
  m_evQueriesDone.set();
  m_evQueryList.set();
}

int CDedupChunksCtlr::AppendSlice(const uint64_t* ids, size_t count) {
  for (;;) {
    {
      ZrCriticalSectionLock l(&m_csQueryList);
      if (m_nCompletedCode < 0) return -1;
      if (m_bQuit || m_bQueriesStopped) return 0;
      if (m_vQueryList.size() + count < kQueryListLimit) {
        m_uQueued += static_cast<uint32_t>(count);
        m_vQueryList.insert(m_vQueryList.end(), ids, ids + count);
        Wakeup();
        return 0;
      }
      m_bQueryListFull = true;
      m_evQueryList.reset();
    }
    if (!m_evQueryList.wait(120000)) {
      ZrCriticalSectionLock l(&m_csQueryList);
      Log(0, "WARNING - Waiting for query list to get empty. Queried [%u/%u], List size [%lu]", m_uQueried, m_uQueued,
          (unsigned long)m_vQueryList.size());
    }
  }
}

int CDedupChunksCtlr::AppendToPrimIdsQueryList(uint64_t chunkId, const std::vector<uint64_t>& ids, bool lastBatch) {
  {
    ZrCriticalSectionLock l(&m_csQueryList);
    // A new list starts with another chunk, or with the same chunk once its
    // list was closed: a chunk found in use comes back for a fresh attempt,
    // possibly straight after the one abandoned, and must not be summed
    // with the ids handed in before.
    if (chunkId != m_ullCurrChunkId || m_bLastBatch) {
      m_bLastBatch = false;
      m_uQryFlags = m_uQryType = m_uMissingCount = m_uQueried = m_uQueued = 0;
      m_runningSum = DVCheckSum();
      m_lOrphanIds.clear();
      m_mPerSplit.clear();
      m_mInvalidChunks.clear();
      m_vQueryList.clear();
      m_ullCurrChunkId = chunkId;
      if (!m_bQueriesStopped) m_evQueriesDone.reset();
    }
  }
  // Slices of one query each: a batch that would never fit the list is split
  // rather than waited on for ever.
  for (size_t at = 0; at < ids.size(); at += kQueryBatch) {
    size_t n = std::min(kQueryBatch, ids.size() - at);
    int r = AppendSlice(ids.data() + at, n);
    if (r != 0) return r;
  }
  ZrCriticalSectionLock l(&m_csQueryList);
  if (ids.empty() && m_nCompletedCode < 0) return -1;
  // The last-batch mark comes after the last id is queued, so that the
  // thread cannot see the chunk complete before all of it was handed in.
  m_bLastBatch = lastBatch;
  if (ChunkQueriesDoneLocked()) m_evQueriesDone.set();
  return 0;
}

int CDedupChunksCtlr::ExtractPrimIdsFromQueryList(std::vector<uint64_t>& out) {
  ZrCriticalSectionLock l(&m_csQueryList);
  if (m_vQueryList.empty()) return 0;
  size_t n = std::min(m_vQueryList.size(), kQueryBatch);
  out.insert(out.end(), m_vQueryList.begin(), m_vQueryList.begin() + n);
  m_vQueryList.erase(m_vQueryList.begin(), m_vQueryList.begin() + n);
  if (m_bQueryListFull) {
    m_evQueryList.set();
    m_bQueryListFull = false;
  }
  return 1;
}

int CDedupChunksCtlr::QueryPrimaryIds() {
  zrassert(m_bConnected, __FILE__, __func__, __LINE__);
  std::vector<uint64_t> batch;
  uint64_t chunkId;
  {
    // The batch and its chunk are taken together: ids of a chunk that the
    // producer started in between would otherwise be queried for the chunk
    // before, dropped with it, and never counted as queried.
    ZrCriticalSectionLock l(&m_csQueryList);
    chunkId = m_ullCurrChunkId;
    if (ExtractPrimIdsFromQueryList(batch) == 0) return 0;
  }
  const size_t n = batch.size();
  std::sort(batch.begin(), batch.end());
  uint32_t inOut = 1, flags = 0, type = 0;
  std::vector<uint64_t> missing;
  std::map<uint64_t, int32_t> invalid;
  int r = m_sidb.QueryPrimaryIds(&batch, chunkId, inOut, missing, invalid);
  if (r != 0) {
    SetError(0, 0, "Failed to query primary Ids from RIZI. Size [%lld], StoreId [%u]", (long long)n, m_uStoreId);
    Log(0, "%s", m_szErrorStr);
    return -1;
  }
  if (!missing.empty()) {
    type = 2;
    flags = 0x40 | (inOut & kSIDBQueryChunkNotCommitted);
    std::sort(missing.begin(), missing.end());
    std::vector<uint64_t> known;
    std::set_difference(batch.begin(), batch.end(), missing.begin(), missing.end(), std::back_inserter(known));
    batch.swap(known);
    Log(4, "MissingIds Count [%lu]", (unsigned long)missing.size());
  }
  ZrCriticalSectionLock l(&m_csQueryList);
  // A producer that moved to another chunk meanwhile dropped this one.
  if (chunkId != m_ullCurrChunkId) return 0;
  m_lOrphanIds.insert(m_lOrphanIds.end(), missing.begin(), missing.end());
  // The database counts into the map across the chunk's queries.
  for (const auto& kv : invalid) m_mInvalidChunks[kv.first] += kv.second;
  UpdateSfileCrc(batch, missing, flags, type);
  m_uQueried += static_cast<uint32_t>(n);
  if (ChunkQueriesDoneLocked()) m_evQueriesDone.set();
  return 0;
}

void CDedupChunksCtlr::UpdateSfileCrc(const std::vector<uint64_t>& known, const std::vector<uint64_t>& missing,
                                      uint32_t flags, uint32_t type) {
  for (uint64_t id : known) {
    m_runningSum += DVCheckSum(id);
    m_mPerSplit[static_cast<int32_t>(id >> 60)]++;
  }
  m_uQryFlags |= flags;
  m_uQryType |= type;
  m_uMissingCount += static_cast<uint32_t>(missing.size());
}

bool CDedupChunksCtlr::WaitForChunkQueries(const char* what) {
  for (;;) {
    {
      ZrCriticalSectionLock l(&m_csQueryList);
      if (ChunkQueriesDoneLocked()) return true;
    }
    if (!m_evQueriesDone.wait(120000)) {
      ZrCriticalSectionLock l(&m_csQueryList);
      Log(0, "WARNING - Waiting for completion of queried %s. Queried [%u/%u], List size [%lu]", what, m_uQueried,
          m_uQueued, (unsigned long)m_vQueryList.size());
    }
  }
}

int CDedupChunksCtlr::GetRevalCRC(const DVCheckSum& stored, std::string& summary, uint32_t& flags, uint32_t& type,
                                  DVCheckSum& computed, uint32_t& invalidChunks) {
  WaitForChunkQueries("primaryIds");
  if (m_bSuspended && m_bThreaded) {
    Log(0, "Ctlr Id [%d] is suspended so, not performing CRC check", m_nCtlrId);
    return -1;
  }
  if (m_nCompletedCode < 0) return -1;
  std::string splits = GetValidBlksMapPerSplitStr();
  std::string invalid = GetInvalidChunksMapStr();
  ZrCriticalSectionLock l(&m_csQueryList);
  flags = m_uQryFlags;
  type = m_uQryType;
  computed = m_runningSum;
  invalidChunks = static_cast<uint32_t>(m_mInvalidChunks.size());
  char buf[512];
  int w = snprintf(buf, sizeof(buf), "Blks Val=%u (%s)%s, Idl=%u, Ddb=%u", m_runningSum.m_uCount, splits.c_str(),
                   invalid.c_str(), m_uMissingCount, stored.m_uCount);
  if (w > 0 && static_cast<size_t>(w) < sizeof(buf) && m_runningSum.m_uCount == stored.m_uCount &&
      m_runningSum != stored) {
    snprintf(buf + w, sizeof(buf) - w, "; CRC [%llX:%llX; %llX:%llX]", (unsigned long long)m_runningSum.m_ullSumHigh,
             (unsigned long long)m_runningSum.m_ullSumLow, (unsigned long long)m_runningSum.m_ullSqSumHigh,
             (unsigned long long)m_runningSum.m_ullSqSumLow);
  }
  summary = buf;
  return 0;
}

bool CDedupChunksCtlr::GetOrphanPrimaryIds(std::list<uint64_t>& out) {
  WaitForChunkQueries("orphan primIds");
  ZrCriticalSectionLock l(&m_csQueryList);
  out.clear();
  out.swap(m_lOrphanIds);
  return true;
}

std::string CDedupChunksCtlr::GetValidBlksMapPerSplitStr() {
  ZrCriticalSectionLock l(&m_csQueryList);
  std::string s;
  for (const auto& kv : m_mPerSplit) {
    char part[32];
    snprintf(part, sizeof(part), "%d:%d, ", kv.first, kv.second);
    s += part;
  }
  if (s.size() >= 2) s.resize(s.size() - 2);
  if (s.size() > 255) s.resize(255);
  return s;
}

std::string CDedupChunksCtlr::GetInvalidChunksMapStr() {
  ZrCriticalSectionLock l(&m_csQueryList);
  if (m_mInvalidChunks.empty()) return "";
  std::string list;
  int i = 0;
  for (const auto& kv : m_mInvalidChunks) {
    if (i++ == 6) break;
    char part[48];
    snprintf(part, sizeof(part), "%llu:%d, ", (unsigned long long)kv.first, kv.second);
    list += part;
  }
  if (list.size() >= 2) list.resize(list.size() - 2);
  char buf[1024];
  snprintf(buf, sizeof(buf), ", Invld Chnks (%d)=(%s)", (int)m_mInvalidChunks.size(), list.c_str());
  return buf;
}

int CDedupChunksCtlr::InitOrphanListing() {
  uint32_t flags = 8;
  if (m_pCache != nullptr && m_pCache->GetPhaseNum() == 3) flags |= 0x1000 | 0x8000;
  bool wait = false;
  SIDBHandle_t handle = nullptr;
  int r = m_sidb.GetDedupChunkRecsStart(&handle, m_uGroupMask, static_cast<uint32_t>(m_nPhaseAttempt), flags, wait);
  m_hEnum = handle;
  if (r != 0) {
    Log(1, "GetDedupChunkRecsStart failed. iRet [%d]", r);
    return r;
  }
  std::vector<SDedupChunkRecordCore> records;
  r = m_sidb.GetDedupChunkRecs(handle, m_uGroupMask, 1, static_cast<uint32_t>(m_nPhaseAttempt), &records, wait, flags,
                               6, 4);
  if (r != 0) {
    Log(1, "GetDedupChunkRecs failed. iRet [%d]", r);
    return r;
  }
  r = m_sidb.GetDedupChunkRecsEnd(handle);
  if (r != 0) {
    Log(1, "GetDedupChunksRecsEnd failed. iRet [%d]", r);
    return r;
  }
  m_hEnum = nullptr;
  return 0;
}
