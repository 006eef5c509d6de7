// The compaction pass: chunks with compaction hints go to the compactor one
// at a time, each under a cross-process lock of its own.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCompactor.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "AuxCopy/DedupVerfRecords.h"
#include "platform/sys/MDLock.h"
#include "platform/time/ZrTime.h"

namespace {

const char kFn[] = "CompactData";
constexpr time_t kProgressSecs = 300;
// Counted per mount path in permErrors; the fifth in a row ends the pass, the first four only cost
// their own chunk.
constexpr uint32_t kMaxPermErrors = 5;  // -13 in a row on one mount path

const char* TF(bool b) { return b ? "true" : "false"; }

}  // namespace

// Returns true when the pass failed, false when it ran out of chunks or was told to quit. Each
// turn takes one chunk from the cache, locks it, compacts it, queues an integrity record and gives
// the chunk back at the top of the next turn. After the loop the remaining bad chunks go out, the
// default controller is drained, and only then are the callbacks told the result.
bool ZrAuxCopyCompactData(CDedupChunksCtlrPool* pool, CDedupChunksCache* cache, int readerId,
                          unsigned long ostrCellId, int regFlags, long long jobId, int storeId, int fragPercent,
                          int orphanListingFlags, FnReportStatusType fnReport, void* reportContext,
                          FnIsQuitFlagSetType fnQuit, void* quitContext, FnSetErrorType fnError, void* errorContext,
                          EvEvent& log, unsigned long long& orphanChunkDirSize, unsigned long long& orphanBlockSize,
                          unsigned long long& chunksCompacted, unsigned long long& lastCompactedChunk,
                          char*& failureText, int& status, int& errorClass, int& errorSubCode,
                          std::string& errorText) {
  char line[2048];
#define CLOG(...)                                    \
  do {                                               \
    snprintf(line, sizeof(line), __VA_ARGS__);       \
    log.DebugLvl(kFn, 1, jobId, "%s", line);         \
  } while (0)
  // Leaves before RegisterReader, so there is nothing to unregister on this path.
  if (pool == nullptr || cache == nullptr) {
    status = 2;
    errorClass = 3;
    errorSubCode = 0;
    errorText = "No controller pool or chunk cache for compaction.";
    return true;
  }
  CDedupChunksCtlr* ctlr = pool->GetDefaultCtlr();
  cache->RegisterReader();
  bool ok = true, allDone = false;
  unsigned long long compacted = 0;
  time_t lastReport = 0;
  std::unique_ptr<CDedupChunksCompactor> compactor;
  int extraIndex = -1;
  CDedupChunksCtlr* extra = nullptr;
  // The current run of -13 results for each mount path.
  std::map<uint32_t, uint32_t> permErrors;
  std::vector<unsigned long long> bad;
  std::string failures;
  int failedCount = 0;
  // Sends bad chunks in tens, or whatever is there when forced. A send that fails is only logged
  // and the list is cleared all the same, so it neither fails the pass nor is tried again.
  auto SendBadChunksToXS = [&](bool force) {
    if (!force && bad.size() < 10) return;
    const char* text = "";
    if (!ZrAuxCopyStoreBadChunkInfoInDB(bad, ostrCellId, 0, jobId, storeId, cache, regFlags, log, text, 2))
      log.DebugLvl("SendBadChunksToXS", 1, jobId, "Error: Unable to mark [%u] chunks as bad. iRet [%d]. szErr [%s].",
                   (unsigned)bad.size(), 0, text);
    bad.clear();
  };

  // A refused record would be lost: the pass fails on it, and its chunk does
  // not count as compacted.
  auto AddRecord = [&](const SChunkIntegrityRecord& r) {
    const int rc = cache->AddChunkIntegrityRecord(r);
    if (rc == 0) return true;
    CLOG("Failed to add the chunk integrity record. iRet [%d]", rc);
    errorClass = 3;
    errorSubCode = 0;
    errorText = "Failed to add the chunk integrity record.";
    ok = false;
    return false;
  };

  // The chunk taken in the last turn. A compaction result is written only for
  // chunks compacted, so every chunk taken is given back once done with,
  // whatever became of it.
  uint64_t held = 0;
  for (;;) {
    // Releasing here covers every continue in the loop; the exits by break are covered by the
    // release after the loop.
    if (held != 0) {
      cache->ReleaseChunk(held);
      held = 0;
    }
    if (fnQuit != nullptr && fnQuit(quitContext)) break;
    // The default controller is looked at before a new chunk is taken, so a collector failure
    // stops the pass without another chunk being compacted. Code -2 becomes error class 5, other
    // negative codes class 3.
    if (ctlr != nullptr && ctlr->GetCompletedCode() < 0) {
      const char* err = ctlr->GetErrorStr(nullptr);
      CLOG("Failure in collector. Error [%d] [%s].", ctlr->GetCompletedCode(), err != nullptr ? err : "");
      errorClass = ctlr->GetCompletedCode() == -2 ? 5 : 3;
      errorSubCode = 0;
      errorText = err != nullptr ? err : "";
      ok = false;
      break;
    }
    SDedupChunkRecordCore rec;
    uint32_t retry = 0;
    int rc = cache->GetDedupChunkToVerify(rec, retry);
    if (rc != 0) {
      CLOG("%s. Error [%d].", "Failed to get dedup chunk record", rc);
      errorClass = 3;
      errorSubCode = 0;
      errorText = "Failed to get dedup chunk record";
      ok = false;
      break;
    }
    if (rec.m_ullChunkId == CDedupChunksCache::kNoChunk) {
      CLOG("No more chunks to compact. [%llu]", (unsigned long long)rec.m_ullChunkId);
      // A cache that ended on a failure is not the end of the work.
      if (cache->GetCompletedCode() < 0) {
        errorClass = cache->GetCompletedCode() == -2 ? 5 : 3;
        errorSubCode = 0;
        errorText = cache->GetErrorStr() != nullptr ? cache->GetErrorStr() : "";
        ok = false;
        break;
      }
      // ok goes false together with allDone, and failed is computed as !ok && !allDone, so this
      // exit is a success. A quit leaves ok true and is no failure either.
      ok = false;
      allDone = true;
      break;
    }
    held = rec.m_ullChunkId;
    char lockName[64];
    // The lock is named after the chunk, for example COMPACTING_CHUNK_42 for chunk 42, so
    // different chunks can be compacted side by side while the same one cannot.
    snprintf(lockName, sizeof(lockName), "COMPACTING_CHUNK_%llu", (unsigned long long)rec.m_ullChunkId);
    std::unique_ptr<MDLock> lock(new MDLock(lockName));
    // A result of 0 means another holder has the chunk. It is skipped without an integrity record
    // and without counting as a failure.
    if (lock->set(0) == 0) {
      CLOG("Chunk [%llu] is already being compacted. Skip it.", (unsigned long long)rec.m_ullChunkId);
      continue;
    }
    // Started when the first chunk has been locked and kept for the later turns, so a pass that
    // finds no chunk to work on starts no extra controller.
    if (extra == nullptr) {
      extraIndex = pool->StartNewCtlr(-1, true, true);
      if (extraIndex == -1) {
        // Without a controller nothing can be compacted: the pass fails
        // rather than ending as if every chunk was done.
        lock->unset();
        CLOG("Failed to start new dedup chunk controller");
        errorClass = 3;
        errorSubCode = 0;
        errorText = "Failed to start new dedup chunk controller";
        ok = false;
        break;
      }
      extra = (*pool)[extraIndex];
    }
    // Tested on each turn before the compactor runs, so a database failure seen here leaves the
    // current chunk untouched.
    if (extra->GetCompletedCode() < 0) {
      lock->unset();
      const char* err = extra->GetErrorStr(nullptr);
      CLOG("Failure in the compaction's database controller. Error [%d] [%s].", extra->GetCompletedCode(),
           err != nullptr ? err : "");
      errorClass = 3;
      errorSubCode = 0;
      errorText = err != nullptr ? err : "";
      ok = false;
      break;
    }
    SCompactWorkItem item;
    item.uMPId = rec.m_uMountPathId;
    item.uVolId = rec.m_uVolumeId;
    item.ullChunkId = rec.m_ullChunkId;
    item.pDedupChunksCtlr = extra;
    item.bOrphanChunk = (rec.m_ullWord3 & SDedupChunkRecordCore::kHintOrphanChunk) != 0;
    // The two hints exclude each other and the orphan chunk wins: with both bits set, bOrphanChunk
    // is true and this one is false.
    item.bHasOrphanBlocks = (rec.m_ullWord3 & SDedupChunkRecordCore::kHintOrphanBlocks) != 0 && !item.bOrphanChunk;
    // Built on first use and then reused for all chunks of the pass.
    if (compactor == nullptr)
      compactor.reset(new CDedupChunksCompactor(static_cast<uint64_t>(jobId), static_cast<unsigned long>(fragPercent),
                                                orphanListingFlags));
    rc = compactor->CompactChunk(item);
    // The lock covers the compaction only; the bookkeeping below runs without it.
    lock->unset();
    lock.reset();
    uint32_t& perm = permErrors[rec.m_uMountPathId];
    // Any other result breaks the run: -13, -13, 0, -13 on one mount path gives 1, 2, 0, 1. Chunks
    // on other mount paths do not disturb it.
    perm = rc == -13 ? perm + 1 : 0;
    // These getters describe the chunk just handled, so they must be added up before the next
    // CompactChunk call. A chunk that failed is added too.
    if (orphanListingFlags & 0x1) {
      orphanChunkDirSize += compactor->GetCurrOrphanChunkDirSize();
      orphanBlockSize += compactor->GetCurrChunkOrphanBlksSize();
    }
    if (rc != 0) {
      CLOG("%s. Chunk [%llu]. iRet [%d]. iPermErrorCnt [%d], bMergeFailure [%s], bDataGainDetected [%s].",
           "Failed to compact chunk.", (unsigned long long)rec.m_ullChunkId, rc, (int)perm, TF(item.bMergeFailure),
           TF(item.bDataGainDetected));
      // The failure text stops growing after 100 chunks, while failedCount keeps counting and each
      // failure is still logged.
      if (++failedCount <= 100) {
        char one[1024];
        snprintf(one, sizeof(one), "Chunk [%llu] iRet [%d] Merge failure [%s] Data gain [%s]",
                 (unsigned long long)rec.m_ullChunkId, rc, TF(item.bMergeFailure), TF(item.bDataGainDetected));
        if (!failures.empty()) failures += ", ";
        failures += one;
      }
      // A data gain is recorded whatever kind of failure came with it. The record goes in before
      // the branches below, one of which leaves the turn early.
      if (item.bDataGainDetected) {
        SChunkIntegrityRecord r;
        r.m_uFlags = static_cast<uint32_t>(rec.m_nFlags);
        r.m_uMountPathId = rec.m_uMountPathId;
        r.m_uVolumeId = rec.m_uVolumeId;
        r.m_ullChunkId = rec.m_ullChunkId;
        r.m_ullFlags2 = ChunkIntegrityFlags::kCompacted | ChunkIntegrityFlags::kDataGain;
        if (!AddRecord(r)) break;
      }
      // Failures other than a merge failure to be marked bad get no plain kCompacted record. The
      // pass goes on to the next chunk, except after -12 or a fifth -13 in a row. The error class
      // set here is kept, so a pass that later reaches its end still calls fnError, though its
      // status is 0.
      if (!(item.bMergeFailure && item.bMarkBadOnMergeFailure)) {
        errorClass = 3;
        errorSubCode = 0;
        errorText = "Failed to compact chunk.";
        if (rc == -12 || perm >= kMaxPermErrors) {
          ok = false;
          break;
        }
        continue;
      }
      // A merge failure that marks the chunk bad falls through: the chunk also gets its kCompacted
      // record below and counts as compacted.
      bad.push_back(rec.m_ullChunkId);
      SendBadChunksToXS(false);
    }
    SChunkIntegrityRecord r;
    r.m_uFlags = static_cast<uint32_t>(rec.m_nFlags);
    r.m_uMountPathId = rec.m_uMountPathId;
    r.m_uVolumeId = rec.m_uVolumeId;
    r.m_ullChunkId = rec.m_ullChunkId;
    r.m_ullFlags2 = ChunkIntegrityFlags::kCompacted;
    if (!AddRecord(r)) break;
    ++compacted;
    const time_t now = ZrTime::Now();
    // compacted restarts at 0 after each report, so a report carries the chunks done since the one
    // before. Since lastReport begins at 0, the first compacted chunk is reported at once.
    if (now - lastReport > kProgressSecs) {
      lastCompactedChunk = rec.m_ullChunkId;
      chunksCompacted = compacted;
      if (fnReport != nullptr) fnReport(reportContext, 1, 3);
      compacted = 0;
      lastReport = now;
    }
  }
  if (held != 0) cache->ReleaseChunk(held);
  SendBadChunksToXS(true);
  cache->UnregisterReader();
  bool failed = !ok && !allDone;
  // The records still queued in the cache reach the database before the
  // stream's end is reported: the default controller sends them and ends.
  const bool quit = fnQuit != nullptr && fnQuit(quitContext);
  // Only a pass that neither failed nor was told to quit waits for the controller. A failure that
  // shows up while it drains still turns the pass into a failed one.
  if (!failed && !quit && ctlr != nullptr) {
    ctlr->Wakeup();
    ctlr->WaitForCompletion();
    if (ctlr->GetCompletedCode() < 0) {
      const char* err = ctlr->GetErrorStr(nullptr);
      CLOG("Failure in collector. Error [%d] [%s].", ctlr->GetCompletedCode(), err != nullptr ? err : "");
      errorClass = ctlr->GetCompletedCode() == -2 ? 5 : 3;
      errorSubCode = 0;
      errorText = err != nullptr ? err : "";
      failed = true;
    }
  }
  // After a quit the status, the failure text and the callbacks are left alone.
  if (!quit) {
    // The caller's pointer must be null or come from malloc, since it is freed here and replaced
    // by a strdup copy that the caller then owns.
    free(failureText);
    failureText = strdup(failures.c_str());
    if (fnReport != nullptr) fnReport(reportContext, 7, 3);
    if (failed) {
      status = 2;
    } else {
      // What is left since the last progress report: with 12 chunks done and one report after the
      // first, that report carried 1 and this carries 11.
      lastCompactedChunk = 0;
      chunksCompacted = compacted;
      status = 0;
    }
    if (fnError != nullptr && errorClass != 0) fnError(errorContext, errorClass, errorSubCode, errorText.c_str());
    if (fnReport != nullptr) fnReport(reportContext, status, 3);
  }
  // Bytes are shown as MB: 3145728 is printed as 3.00.
  if (orphanListingFlags & 0x1)
    CLOG("Orphan chunk dir size is [%.2f] MB, Blk size is [%.2f] MB. Rdr [%lu]", orphanChunkDirSize / 1048576.0,
         orphanBlockSize / 1048576.0, (unsigned long)readerId);
  if (compactor != nullptr && CDedupChunksCompactor::GetHardLinksfileCount() != 0)
    CLOG("Warning: Skipped some sfile compaction as they were found to be hard links to compact files. Count [%u]",
         CDedupChunksCompactor::GetHardLinksfileCount());
#undef CLOG
  return failed;
}
