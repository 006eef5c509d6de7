// Chunk cache: validation of primary records against the integrity records of
// phase 1, and the two record caches behind it.
//
// Integrity records are cached per (chunk, group of 256 container files), at
// most a little over 1000, first in first out. Readers of the cache only count
// themselves in a ZrSafeFlags; the writer enters its monitor and waits until no
// reader is counted, so lookups never take an exclusive lock. The primary
// flags cached under an entry are read and written under the primary-cache lock.
#include "AuxCopy/DedupChunksCache.h"

#include <mutex>

#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/base/zrassert.h"
#include "platform/registry/ZRPlatformInfo.h"

namespace {

const char kFn[] = "IsPrimaryValid";
const char kTextOtherJob[] = "JobId of existing data verf. tables with RIZI does not match with current jobId.";

// Read once per process.
bool BlockLevelVerificationEnabled(CDedupChunksCache* cache, EvDebug* log) {
  // The first caller fixes the answer for the whole process, so a later change of the registry
  // value has no effect here. A missing value leaves the check enabled and a stored 0 disables it.
  // The line goes to the first caller's log only.
  static std::once_flag once;
  static bool enabled = true;
  std::call_once(once, [&] {
    unsigned long v = 0;
    if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfEnableBlockLevelVerification", &v)) enabled = v != 0;
    if (log != nullptr) log->debugLvl(0, "BlockLevelVerification %s", enabled ? "Enabled" : "Disabled");
  });
  (void)cache;
  return enabled;
}

}  // namespace

// Takes no other lock while it holds the counter's own, so it can be called with the primary-cache
// lock held, as PrimaryRecCacheRead does.
void CDedupChunksCache::LockedIncrement(ZrCriticalSection& cs, uint64_t& counter) {
  ZrCriticalSectionLock l(&cs);
  ++counter;
}

// The three figures are read under the lock that guards their increments, so they belong to one
// moment.
void CDedupChunksCache::GetIntegrityCacheCounts(uint64_t& hits, uint64_t& overlapped, uint64_t& misses) {
  ZrCriticalSectionLock l(&m_csIntgyHits);
  hits = m_ullIntgyHits;
  overlapped = m_ullIntgyOverlapped;
  misses = m_ullIntgyMisses;
}

void CDedupChunksCache::GetPrimaryCacheCounts(uint64_t& hits, uint64_t& overlapped, uint64_t& misses) {
  ZrCriticalSectionLock l(&m_csPrimHits);
  hits = m_ullPrimHits;
  overlapped = m_ullPrimOverlapped;
  misses = m_ullPrimMisses;
}

// Changes the bitmap of the caller's record only, not a cached copy. Container files are numbered
// from 1, so zero or a negative number is ignored and still returns 0.
int CDedupChunksCache::MarkPrimaryFileValidity(SChunkIntegrityRecord& rec, int sfileNo, bool valid) {
  if (sfileNo <= 0) return 0;
  SFileBitmap::Set(rec.m_byValidBitmap, static_cast<uint32_t>(sfileNo), valid);
  return 0;
}

// Returns 0 for a valid block, otherwise the code of the first test that fails. The tests run from
// the link itself, through the chunk's integrity record, down to the single block, so a primary
// record is fetched only when its container file is not marked valid. The code 993 means that a
// record could not be obtained, which includes a quit, and is no verdict on the block.
int CDedupChunksCache::IsPrimaryValid(const CPrimaryRecord& primary, bool skipFetch) {
  // The link holds the container file number in its high 32 bits and the offset in its low 32
  // bits: 0x0000000300000100 is container file 3, offset 256.
  uint32_t n = static_cast<uint32_t>(primary.m_ullLink >> 32);
  uint64_t offset = primary.m_ullLink & 0xFFFFFFFFull;
  uint32_t mp = primary.m_uMountPathId, vol = primary.m_uVolumeId;
  unsigned long long chunk = primary.m_ullChunkId;
  if (n == 0) {
    Log(0, "%s: Error: Invalid SFile no. 0 in Chnk [%u, %u, %llu]", kFn, mp, vol, chunk);
    return 1005;
  }
  if (mp == 0 || vol == 0 || chunk == 0) {
    Log(0, "%s: Error: Invalid chnkId, volId or MPId present in link. Chnk [%u, %u, %llu]", kFn, mp, vol, chunk);
    // With several fields zero the mount path is reported before the volume, and the volume before
    // the chunk.
    return mp == 0 ? 68011 : (vol == 0 ? 68010 : 68008);
  }
  CChunkIntegrityRecordCore ci;
  ci.m_ullChunkId = chunk;
  ci.m_uSFileGroup = SFileBitmap::GroupOf(n);
  // The record goes in with just its key, chunk and group, and comes back filled. A quit also
  // makes this fail, so the error is logged only when the cache is not quitting.
  if (!GetChunkIntegrityRecFromMRUCache(ci)) {
    if (!m_bQuit) Log(1, "%s: Error: Chnk [%u, %u, %llu] does not exist in chunk intgy table", kFn, mp, vol, chunk);
    return 993;
  }
  struct FlagTest {
    uint32_t bit;
    const char* text;
    int code;
  };
  // The order decides the code when several bits are set: a pending chunk that also has a checksum
  // mismatch gives 68041, not 68007. The placeholder kept for a chunk unknown to the database must
  // be caught here, because its position and ids did not come from a stored record.
  static const FlagTest kTests[] = {
      {ChunkIntegrityFlags::kPending, "%s: Warning: Pend-verf chunk queried. Link chnk [%u, %u, %llu], Flg [%X]", 68041},
      {ChunkIntegrityFlags::kInUse, "%s: Warning: In-use chunk queried. Link chnk [%u, %u, %llu], Flg [%X]", 68041},
      {ChunkIntegrityFlags::kMountPathInvalid, "%s: Error: Invalid MPId found. Link chnk [%u, %u, %llu], Flg [%X]", 68011},
      {ChunkIntegrityFlags::kIndexBad, "%s: Error: Sfile idx was found bad. Link chnk [%u, %u, %llu], Flg [%X]", 68005},
      {ChunkIntegrityFlags::kChunkFolderMissing, "%s: Error: Chunk folder inaccessible. Link chnk [%u, %u, %llu], Flg [%X]", 68006},
      {ChunkIntegrityFlags::kChecksumMismatch, "%s: Error: Checksum was found bad. Link chnk [%u, %u, %llu], Flg [%X]", 68007},
      {ChunkIntegrityFlags::kNoRecordInDatabase, "%s: Error: ChnkIntgy rec. not found with Rizi. Link chnk [%u, %u, %llu], Flg [%X]", 68008},
  };
  for (const FlagTest& t : kTests) {
    if (ci.m_uFlags & t.bit) {
      Log(1, t.text, kFn, mp, vol, chunk, ci.m_uFlags);
      return t.code;
    }
  }
  uint32_t maxSFile = PositionSFileNo(ci.m_ullPosition);
  if (n - 1 > maxSFile) {
    Log(0, "%s: Error: SFile [%d] does not exist in Chnk [%u, %u, %llu]. Max valid SFile is [%d]", kFn, (int)n, mp, vol,
        chunk, (int)maxSFile);
    return 68009;
  }
  // The integrity record is looked up by chunk and group alone, so a link with the right chunk but
  // a wrong volume or mount path gets this far and has to be compared.
  if (vol != ci.m_uVolumeId) {
    Log(0, "%s: Error: Invalid volId [%u] found in link. Valid is [%u, %u, %llu]", kFn, vol, ci.m_uMountPathId,
        ci.m_uVolumeId, chunk);
    return 68010;
  }
  if (mp != ci.m_uMountPathId) {
    Log(0, "%s: Error: Invalid MPId [%u] found in link. Valid is [%u, %u, %llu]", kFn, mp, ci.m_uMountPathId,
        ci.m_uVolumeId, chunk);
    return 68011;
  }
  if (SFileBitmap::Test(ci.m_byValidBitmap, n)) {
    // The end offset is that of the highest container file read; every
    // earlier container file of the group was read to its end.
    bool beyondEnd = n == maxSFile && offset > PositionOffset(ci.m_ullPosition);
    // With a highest container file of 5 ending at offset 4096, a link to file 5 at 5000 gives
    // 68012, while file 3 at 5000 passes because only the lower limit of 128 applies to it.
    if (offset < 128 || beyondEnd) {
      Log(0, "%s: Error: Invalid SFile offset [%llu]. Valid range is [%d]-[%u:%llu] in Chnk [%u, %u, %llu]", kFn,
          (unsigned long long)offset, 128, maxSFile, (unsigned long long)PositionOffset(ci.m_ullPosition), mp, vol, chunk);
      return 68012;
    }
    return 0;
  }
  // The container file is not marked valid as a whole, but this block may still be good, so its
  // own flags decide. They are read into a copy because the argument is const. With skipFetch the
  // flags the caller supplied are used as they are.
  CPrimaryRecord copy = primary;
  if (!skipFetch && !GetPrimaryRecFromCache(copy)) {
    if (!m_bQuit) {
      Log(0, "%s: Error: Failed to fetch primary [%016llX] in Chnk [%u, %u, %llu] from RIZI", kFn,
          (unsigned long long)copy.m_ullPrimaryId, mp, vol, chunk);
    }
    return 993;
  }
  if (copy.m_uFlags & CPrimaryRecord::kFlagGoodInCorruptContainer) {
    Log(3, "%s: Info  : Block[%u, %u, %llu, %u, %016llX](Flg [%08X]) is in partially corrupted SFile, CIFlg [%X]", kFn,
        mp, vol, chunk, n, (unsigned long long)copy.m_ullPrimaryId, copy.m_uFlags, ci.m_uFlags);
    return 0;
  }
  Log(0, "%s: Error : Block[%u, %u, %llu, %u, %016llX](Flg [%08X]) does not exist or is corrupted, CIFlg [%X]", kFn, mp,
      vol, chunk, n, (unsigned long long)copy.m_ullPrimaryId, copy.m_uFlags, ci.m_uFlags);
  return 68013;
}

// Loops between the cache and the pool until there is an answer. True means that rec is filled,
// possibly with the placeholder for an unknown chunk, so callers must test its flags. False means
// a quit, a failure or a stopping pool.
bool CDedupChunksCache::GetChunkIntegrityRecFromMRUCache(CChunkIntegrityRecordCore& rec) {
  const uint64_t chunkId = rec.m_ullChunkId;
  const uint32_t group = rec.m_uSFileGroup;
  for (;;) {
    if (m_bQuit) return false;
    if (ChunkIntegrityCacheRead(rec)) return true;
    CDedupChunksCtlrPool* pool = m_pPool.load();
    // Without a pool nothing can be fetched, so the answer is treated as -4 and fails the cache.
    int r = pool != nullptr ? pool->GetChunkIntegrityRecFromRizi(rec) : -4;
    switch (r) {
      case 1:
        // Must come before the release below, so that a thread that looks again after the release
        // finds the record.
        ChunkIntegrityCacheInsert(rec);
        break;
      case -2:
        // Remembered as unknown, so the database is not asked again.
        rec.m_ullChunkId = chunkId;
        rec.m_uSFileGroup = group;
        // The validated bit is needed because ChunkIntegrityCacheRead asserts it on each exact
        // hit. The other bit makes IsPrimaryValid answer 68008.
        rec.m_uFlags |= ChunkIntegrityFlags::kValidated | ChunkIntegrityFlags::kNoRecordInDatabase;
        ChunkIntegrityCacheInsert(rec);
        break;
      case -3:
        SetFailed(-2, kTextOtherJob);
        break;
      case 0:
      case 2:
        break;
      default:
        // -4, and any other negative answer: retrying it would only spin.
        SetFailed(-1, "Failed to get chunk integrity record from RIZI");
        break;
    }
    // Every request that reached the pool is released once, after failures too. The saved key is
    // used because the fetch may have changed rec.
    if (pool != nullptr) pool->ReleaseChunkIntegrityFetchController(chunkId, group);
    if (r == 1 || r == -2) return true;
    // Only 0 goes round again: the next pass looks in the cache first and asks the pool if the
    // record is still not there.
    if (r != 0) return false;  // a failure, or the pool is stopping
    rec.m_ullChunkId = chunkId;
    rec.m_uSFileGroup = group;
  }
}

bool CDedupChunksCache::ChunkIntegrityCacheRead(CChunkIntegrityRecordCore& rec, bool counted) {
  // Being counted keeps writers out until the function returns, so the iterators and references
  // below stay valid.
  ZrSafeFlagsInc reader(&m_intgyReaders, 1);
  auto chunkIt = m_mIntgyCache.find(rec.m_ullChunkId);
  if (chunkIt != m_mIntgyCache.end()) {
    auto groupIt = chunkIt->second.find(rec.m_uSFileGroup);
    if (groupIt != chunkIt->second.end()) {
      zrassert(groupIt->second.chunkIntegrityRec.m_uFlags & ChunkIntegrityFlags::kValidated, __FILE__, __func__,
               __LINE__);
      if (counted) LockedIncrement(m_csIntgyHits, m_ullIntgyHits);
      rec = groupIt->second.chunkIntegrityRec;
      return true;
    }
    // These flags hold for the whole chunk, whichever group was fetched.
    const CChunkIntegrityRecordCore& first = chunkIt->second.begin()->second.chunkIntegrityRec;
    // If group 0 is cached with a bad index, a request for group 3 is answered with the record of
    // group 0, so rec may come back with another group number. The first entry exists because
    // eviction removes a chunk together with its last group.
    if (first.m_uFlags & (ChunkIntegrityFlags::kIndexBad | ChunkIntegrityFlags::kChunkFolderMissing |
                       ChunkIntegrityFlags::kChecksumMismatch)) {
      if (counted) LockedIncrement(m_csIntgyHits, m_ullIntgyHits);
      rec = first;
      return true;
    }
  }
  if (counted) LockedIncrement(m_csIntgyHits, m_ullIntgyMisses);
  return false;
}

void CDedupChunksCache::ChunkIntegrityCacheInsert(const CChunkIntegrityRecordCore& rec) {
  // The calling thread must not be counted as a reader itself, or the wait for zero readers would
  // never end.
  ZrMonitorLock writer(&m_intgyReaders);
  while (static_cast<int>(m_intgyReaders) != 0) m_intgyReaders.wait();
  // One key leaves for each one added once the limit is passed: 1001 keys drop to 1000 and the
  // push below makes 1001 again. A key inserted twice is queued twice; the first to come up
  // removes the entry and the second finds nothing.
  if (m_qEviction.size() > kMaxCachedIntegrityKeys) {
    ChunkIntegrityCacheKeys k = m_qEviction.front();
    m_qEviction.pop_front();
    auto chunkIt = m_mIntgyCache.find(k.chunkId);
    if (chunkIt != m_mIntgyCache.end()) {
      chunkIt->second.erase(k.group);
      if (chunkIt->second.empty()) m_mIntgyCache.erase(chunkIt);
    }
  }
  // Replacing an existing entry also discards the primary flags cached under it.
  m_mIntgyCache[rec.m_ullChunkId][rec.m_uSFileGroup] = ChunkIntegrityCacheEntry(rec);
  m_qEviction.push_back(ChunkIntegrityCacheKeys{rec.m_ullChunkId, rec.m_uSFileGroup});
}

bool CDedupChunksCache::GetPrimaryRecFromCache(CPrimaryRecord& primary) {
  // True without a lookup leaves the flags as the caller passed them, and IsPrimaryValid then
  // decides on those.
  if (!BlockLevelVerificationEnabled(this, m_pJobLog) || !m_bMarkPrimaryGoodSupported) return true;
  const uint64_t chunkId = primary.m_ullChunkId, primaryId = primary.m_ullPrimaryId;
  while (!m_bQuit) {
    if (PrimaryRecCacheRead(primary)) return true;
    CDedupChunksCtlrPool* pool = m_pPool.load();
    int r = pool != nullptr ? pool->GetPrimaryRecFromRizi(primary) : -4;
    switch (r) {
      case 1:
        // Into the cache before the release: the joiners of this fetch wake
        // on the release and look for the record there.
        PrimaryRecCacheInsert(primary);
        break;
      case 0:
      case 2:
        break;
      case -5:
        // Turns the lookup off for the whole cache: later calls return at the top without asking
        // the pool. This call still succeeds, with the flags the record holds now.
        m_bMarkPrimaryGoodSupported = false;
        break;
      case -3:
        SetFailed(-2, kTextOtherJob);
        break;
      default:
        // -4, and any other negative answer: retrying it would only spin.
        if (r != -4) zrassert(false, __FILE__, __func__, __LINE__);
        SetFailed(-1, "Failed to get primary record from RIZI");
        break;
    }
    if (pool != nullptr) pool->ReleasePrimaryRecordFetchController(chunkId, primaryId);
    if (r == 1 || r == -5) return true;
    if (r != 0) return false;  // a failure, or the pool is stopping
    primary.m_ullChunkId = chunkId;
    primary.m_ullPrimaryId = primaryId;
  }
  return false;
}

// On a hit only the flags are filled in. The group comes from the container file number in the
// link, so the link must be set as well as the chunk and primary ids.
bool CDedupChunksCache::PrimaryRecCacheRead(CPrimaryRecord& primary, bool counted) {
  ZrSafeFlagsInc reader(&m_intgyReaders, 1);
  auto chunkIt = m_mIntgyCache.find(primary.m_ullChunkId);
  if (chunkIt != m_mIntgyCache.end()) {
    auto groupIt = chunkIt->second.find(SFileBitmap::GroupOf(static_cast<uint32_t>(primary.m_ullLink >> 32)));
    if (groupIt != chunkIt->second.end()) {
      ZrCriticalSectionLock l(&m_csPrimCache);
      auto p = groupIt->second.primaryCache.find(primary.m_ullPrimaryId);
      if (p != groupIt->second.primaryCache.end()) {
        primary.m_uFlags = p->second;
        if (counted) LockedIncrement(m_csPrimHits, m_ullPrimHits);
        return true;
      }
    }
  }
  if (counted) LockedIncrement(m_csPrimHits, m_ullPrimMisses);
  return false;
}

void CDedupChunksCache::PrimaryRecCacheInsert(const CPrimaryRecord& primary) {
  // Counting as a reader is enough although this writes: the outer maps keep their shape, and the
  // lock below guards the flags map against other threads counted at the same time.
  ZrSafeFlagsInc reader(&m_intgyReaders, 1);
  auto chunkIt = m_mIntgyCache.find(primary.m_ullChunkId);
  // Flags live only under their integrity record. If that was evicted meanwhile they are not
  // stored, and the next lookup fetches them again.
  if (chunkIt == m_mIntgyCache.end()) return;
  auto groupIt = chunkIt->second.find(SFileBitmap::GroupOf(static_cast<uint32_t>(primary.m_ullLink >> 32)));
  if (groupIt == chunkIt->second.end()) return;
  ZrCriticalSectionLock l(&m_csPrimCache);
  groupIt->second.primaryCache[primary.m_ullPrimaryId] = primary.m_uFlags;
}
