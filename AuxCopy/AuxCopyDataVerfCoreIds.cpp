// The checksum revalidation pass: each chunk's valid primary ids, looked up
// in the database by an extra session controller, against the chunk's
// stored checksum.
#include <cstdarg>
#include <cstdio>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DVCheckSum.h"
#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "AuxCopy/DedupVerfRecords.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/registry/ZRPlatformInfo.h"

namespace {

namespace F = ChunkIntegrityFlags;
const char kFn[] = "CheckDedupDataIds";
constexpr unsigned long kDefaultBatch = 400;
// Ids read per call at most, whatever the setting: one batch is held in
// memory and handed to the controller, which splits it into queries.
constexpr unsigned long kMaxBatch = 100000;

class ChecksumPass {
 public:
  ChecksumPass(DataMoverSingleInstancer* dm, unsigned long ostrCellId, CDedupChunksCtlrPool* pool,
               CDedupChunksCache* cache, int regFlags, long long jobId, int storeId, EvEvent& log)
      : m_dm(dm), m_ostrCellId(ostrCellId), m_pool(pool), m_cache(cache), m_regFlags(regFlags), m_jobId(jobId),
        m_storeId(storeId), m_log(log) {}

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    m_log.DebugLvl(kFn, 1, m_jobId, "%s", line);
  }
  void Fail(int code, const std::string& text) {
    m_code = code;
    m_text = text;
    m_failed = true;
  }
  // A failed controller's text and class; false when it has not failed.
  bool CtlrFailed(CDedupChunksCtlr* c, bool classByCode) {
    if (c == nullptr || c->GetCompletedCode() >= 0) return false;
    const char* err = c->GetErrorStr(nullptr);
    std::string text = err != nullptr ? err : "";
    Log("%s", text.c_str());
    Fail(classByCode && c->GetCompletedCode() == -2 ? 5 : 3, text);
    return true;
  }
  bool ReportBad(bool force) {
    if (!force && m_bad.size() < 10) return true;
    const char* text = "";
    if (!ZrAuxCopyStoreBadChunkInfoInDB(m_bad, m_ostrCellId, 0, m_jobId, m_storeId, m_cache, m_regFlags, m_log, text,
                                        2)) {
      Log("%s", text);
      Fail(3, text);
      return false;
    }
    m_bad.clear();
    return true;
  }

  void ReadSettings() {
    unsigned long v = 0;
    if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfQueryPrimIdsMaxSize", &v)) {
      if (v == 0) v = kDefaultBatch;
      if (v > kMaxBatch) v = kMaxBatch;
      m_batch = v;
      Log("Query PrimaryIds max size is [%lu]", m_batch);
    }
  }

  // One chunk; false ends the loop.
  bool NextChunk(FnIsQuitFlagSetType fnQuit, void* quitContext);
  // Hands the chunk's record to the cache; false (the pass failed) when the
  // cache refuses it.
  bool AddRecord(const SChunkIntegrityRecord& r) {
    const int rc = m_cache->AddChunkIntegrityRecord(r);
    if (rc == 0) return true;
    Log("Failed to add the chunk integrity record. iRet [%d]", rc);
    Fail(3, "Failed to add the chunk integrity record.");
    return false;
  }

  DataMoverSingleInstancer* m_dm;
  unsigned long m_ostrCellId;
  CDedupChunksCtlrPool* m_pool;
  CDedupChunksCache* m_cache;
  int m_regFlags;
  long long m_jobId;
  int m_storeId;
  EvEvent& m_log;
  CDedupChunksCtlr* m_default = nullptr;
  int m_extraIndex = -1;
  CDedupChunksCtlr* m_extra = nullptr;
  std::vector<unsigned long long> m_bad;
  int m_inUse = 0;
  unsigned long m_batch = kDefaultBatch;
  bool m_failed = false;
  bool m_quitInChunk = false;
  int m_status = 0;
  int m_code = 0;
  std::string m_text;
  // The chunk taken and not yet done with, or kNoChunk.
  uint64_t m_held = CDedupChunksCache::kNoChunk;
};

bool ChecksumPass::NextChunk(FnIsQuitFlagSetType fnQuit, void* quitContext) {
  m_held = CDedupChunksCache::kNoChunk;
  if (fnQuit != nullptr && fnQuit(quitContext)) {
    m_status = 0;
    m_code = 0;
    m_text.clear();
    return false;
  }
  SDedupChunkRecordCore rec;
  uint32_t retryCount = 0;
  if (m_cache->GetDedupChunkToVerifyCRC(rec, retryCount) != 0) {
    Log("Failed to get dedup chunk record for CRC check");
    Fail(3, "Failed to get dedup chunk record for CRC check");
    return false;
  }
  m_held = rec.m_ullChunkId;
  if (CtlrFailed(m_default, true)) return false;
  if (rec.m_ullChunkId == CDedupChunksCache::kNoChunk) {
    // A failed cache hands out the end marker too: that is no end of the work.
    if (m_cache->GetCompletedCode() < 0) {
      const char* err = m_cache->GetErrorStr();
      Log("%s", err != nullptr ? err : "");
      Fail(m_cache->GetCompletedCode() == -2 ? 5 : 3, err != nullptr ? err : "Dedup chunks cache failed.");
      return false;
    }
    Log("Finished CRC check for all dedup chunks");
    m_status = 0;
    m_code = 0;
    m_text.clear();
    return false;
  }
  if (!ReportBad(false)) return false;
  const unsigned long long chunkId = rec.m_ullChunkId;
  const uint32_t mpId = rec.m_uMountPathId, volId = rec.m_uVolumeId;
  const uint32_t chunkFlags = static_cast<uint32_t>(rec.m_nFlags);
  if (chunkFlags & SDedupChunkRecordCore::kFlagBadInDatabase) {
    Log("Chunk [%u, %u, %llu] will be marked bad in XS.", mpId, volId, chunkId);
    m_bad.push_back(chunkId);
    return true;
  }
  if (m_extra == nullptr) {
    m_extraIndex = m_pool->StartNewCtlr(-1, true, true);
    if (m_extraIndex == -1) {
      Log("Failed to start new dedup chunk controller");
      Fail(3, "Failed to start new dedup chunk controller");
      return false;
    }
    m_extra = (*m_pool)[m_extraIndex];
  }
  if (CtlrFailed(m_extra, false)) return false;
  Log("Going to validate primaryIds for chnk [%u, %u, %llu]", mpId, volId, chunkId);
  SChunkIntegrityRecord r;
  int rc = m_dm->InitPrimaryFile(chunkId, volId, mpId, m_ostrCellId, nullptr, static_cast<uint32_t>(m_storeId));
  if (rc != 0) {
    Log("InitPrimaryFile failed. Chunk [%u, %u, %llu], OCId [%lu], Ret [%d]", mpId, volId, chunkId, m_ostrCellId, rc);
    if (rc != -8) {
      Fail(3, "Failed to get mountpath info.");
      return false;
    }
    m_bad.push_back(chunkId);
    r.m_uFlags = F::kChecksumPass | F::kMountPathInvalid | F::kChecksumMismatch;
    r.m_ullChunkId = chunkId;
    r.m_uMountPathId = mpId;
    r.m_uVolumeId = volId;
    if (!AddRecord(r)) return false;
    Log("Validated CRC for Chunk [%u, %u, %llu]. It has invalid MPId", mpId, volId, chunkId);
    return true;
  }
  uint64_t idsRead = 0;
  bool endOfIds = false, done = false, retried = false, inUse = false, listOpen = false;
  std::vector<uint64_t> ids;
  while (!done) {
    if (fnQuit != nullptr && fnQuit(quitContext)) {
      // The controller must not keep waiting for the rest of this chunk.
      if (listOpen) m_extra->AppendToPrimIdsQueryList(chunkId, std::vector<uint64_t>(), true);
      m_quitInChunk = true;
      m_dm->ClosePrimaryFile();
      return false;
    }
    ids.clear();
    rc = m_dm->ReadPrimaryIds(ids, static_cast<uint32_t>(m_batch), endOfIds, retryCount != 0);
    if (rc == -1 || rc == -7) {
      Log("Error: Mount path is inaccessible. MPId [%u]", mpId);
      if (listOpen) m_extra->AppendToPrimIdsQueryList(chunkId, std::vector<uint64_t>(), true);
      Fail(3, "Mount path inaccessible.");
      m_dm->ClosePrimaryFile();
      return false;
    }
    if (rc == -2 || rc == -3) {
      Log("Error: Bad SFile.idx. Chunk [%u, %u, %llu]", mpId, volId, chunkId);
      r.m_uFlags |= F::kIndexBad;
      ids.clear();
      if (idsRead != 0) endOfIds = true;
      done = true;
    } else if (rc == -11) {
      Log("Warning: Chunk [%u, %u, %llu] is in use by bkp, retryCount [%d]", mpId, volId, chunkId, (int)retryCount);
      if (m_cache->AddChunkRecordToRetryList(rec, retryCount + 1) == 0) {
        retried = true;
      } else {
        Log("Warning: Max retry reached for Chunk [%u, %u, %llu] in use by bkp, marking chunk as done", mpId, volId,
            chunkId);
        inUse = true;
      }
      ids.clear();
      // Whatever was handed in for the chunk is closed here, so that its
      // queries end before the next chunk's ids come.
      if (idsRead != 0) endOfIds = true;
      done = true;
    }
    idsRead += ids.size();
    if (!ids.empty() || endOfIds) {
      if (m_extra->AppendToPrimIdsQueryList(chunkId, ids, endOfIds) < 0) {
        CtlrFailed(m_extra, false);
        if (!m_failed) Fail(3, "Failed to query primary ids.");
        m_dm->ClosePrimaryFile();
        return false;
      }
      listOpen = !endOfIds;
    }
    if (endOfIds) done = true;
  }
  DVCheckSum stored(rec);
  const char* verdict = "GOOD";
  uint32_t revFlags = 0, revType = 0, invalid = 0;
  DVCheckSum computed;
  std::string summary;
  if (retried) {
    // Its verdict does not count: the chunk comes back later. Its queries
    // are still waited for, so none spills into the next chunk.
    if (idsRead != 0) m_extra->GetRevalCRC(stored, summary, revFlags, revType, computed, invalid);
    m_dm->ClosePrimaryFile();
    return true;
  }
  if (inUse) {
    // Found in use by a backup: the ids read before say nothing of what the
    // chunk holds now, so it is never compared (a partial list would judge
    // an intact chunk BAD). Its queries are still waited for, so that none
    // spills into the next chunk.
    if (idsRead != 0 && m_extra->GetRevalCRC(stored, summary, revFlags, revType, computed, invalid) < 0) {
      CtlrFailed(m_extra, false);
      if (!m_failed) Fail(3, "Failed to revalidate the chunk's checksum.");
      m_dm->ClosePrimaryFile();
      return false;
    }
    revFlags = 0;
    revType = 0;
    computed = DVCheckSum();
    summary.clear();
    r.m_uFlags |= F::kInUse;
    verdict = "IN USE";
  } else if (idsRead == 0) {
    Log("WARNING: Could not find valid blks for chnk [%u, %u, %llu] during REVAL. Marking it IN-USE.", mpId, volId,
        chunkId);
    r.m_uFlags |= F::kInUse;
    verdict = "IN USE";
  } else {
    if (m_extra->GetRevalCRC(stored, summary, revFlags, revType, computed, invalid) < 0) {
      CtlrFailed(m_extra, false);
      if (!m_failed) Fail(3, "Failed to revalidate the chunk's checksum.");
      m_dm->ClosePrimaryFile();
      return false;
    }
    r.m_uFlags |= chunkFlags & (F::kNotCommitted | F::kNotCommitted2);
    const bool uncommitted = (chunkFlags & (F::kNotCommitted | F::kNotCommitted2)) != 0;
    if (invalid != 0 && uncommitted) {
      m_log.DebugLvl(kFn, 0, m_jobId,
                     "WARNING - Cross commit (%u) detected for chnk [%u, %u, %llu], Flg [%X]. But chunk is uncommitted "
                     "so marking it GOOD",
                     invalid, mpId, volId, chunkId, chunkFlags);
      r.m_uFlags |= F::kChecksumGood;
      verdict = "GOOD";
    } else if (computed == stored) {
      r.m_uFlags |= F::kChecksumGood;
      verdict = "GOOD";
    } else if (chunkFlags & F::kNotCommitted) {
      r.m_uFlags |= F::kInUse;
      verdict = "IN USE";
    } else if (stored < computed) {
      r.m_uFlags |= F::kInUse;
      verdict = "IN USE";
    } else {
      m_bad.push_back(chunkId);
      r.m_uFlags |= F::kChecksumMismatch;
      verdict = "BAD";
    }
  }
  r.m_uFlags |= revFlags | F::kChecksumPass;
  r.m_ullFlags2 |= revType;
  r.m_uMountPathId = mpId;
  r.m_uVolumeId = volId;
  r.m_ullChunkId = chunkId;
  r.m_uCount = computed.m_uCount;
  if (!AddRecord(r)) {
    m_dm->ClosePrimaryFile();
    return false;
  }
  Log("Validated CRC for Chnk [%u, %u, %llu], Flg [%X, %X]%s, %s. Found %s", mpId, volId, chunkId, chunkFlags,
      revFlags, (revFlags & F::kNotCommitted2) ? " - UC" : "", summary.c_str(), verdict);
  if (r.m_uFlags & F::kInUse) ++m_inUse;
  m_dm->ClosePrimaryFile();
  return true;
}

}  // namespace

bool ZrAuxCopyCheckDedupDataIds(DataMoverSingleInstancer* dataMover, unsigned long ostrCellId,
                                CDedupChunksCtlrPool* pool, CDedupChunksCache* cache, int regFlags, int readerId,
                                long long jobId, int storeId, FnReportStatusType fnReport, void* reportContext,
                                FnIsQuitFlagSetType fnQuit, void* quitContext, FnSetErrorType fnError,
                                void* errorContext, EvEvent& log, int& status, int& errorCode, int& errorSubCode,
                                std::string& errorText) {
  if (dataMover == nullptr || pool == nullptr || cache == nullptr) {
    status = 2;
    errorCode = 3;
    errorSubCode = 0;
    errorText = "No data mover, controller pool or chunk cache for the CRC check.";
    return true;
  }
  if (!cache->CanDoCRCRevalidation()) return false;
  if (cache->IsCRCCheckDisabled()) {
    errorCode = 3;
    errorSubCode = 0;
    errorText = "MP is inaccessible or read error encountered on one or more stream(s).";
    if (fnReport != nullptr) fnReport(reportContext, 2, 1);
    return false;
  }
  ChecksumPass pass(dataMover, ostrCellId, pool, cache, regFlags, jobId, storeId, log);
  pass.Log("Started doing dedup chunks primaryIds validation. Rdr [%lu]", (unsigned long)readerId);
  pass.ReadSettings();
  pass.m_default = pool->GetDefaultCtlr();
  while (pass.NextChunk(fnQuit, quitContext)) {
  }
  // A chunk left unreported on a failure would keep every other reader
  // waiting for its record: the cache fails, and every reader with it.
  if (pass.m_failed && pass.m_held != CDedupChunksCache::kNoChunk) cache->AbandonChunk(pass.m_held, pass.m_text.c_str());
  // So does a quit of this stream alone in the middle of a chunk (a quit of
  // the whole job quits the cache too, and every reader with it).
  if (!pass.m_failed && pass.m_quitInChunk && pass.m_held != CDedupChunksCache::kNoChunk && !cache->IsQuitting())
    cache->AbandonChunk(pass.m_held, "The stream quit with a dedup chunk whose CRC was not checked.");
  dataMover->ClosePrimaryFile();
  if (fnQuit != nullptr && fnQuit(quitContext)) {
    if (!pass.m_quitInChunk && !pass.m_failed) status = pass.m_status;
    return pass.m_failed;
  }
  status = 2;
  if (pass.m_failed) {
    errorCode = pass.m_code;
    errorSubCode = 0;
    errorText = pass.m_text;
  } else {
    CDedupChunksCtlr* first = (*pool)[0];
    if (first != nullptr) {
      first->Wakeup();
      first->WaitForCompletion();
    }
    if (!pass.CtlrFailed(first, true) && !pass.CtlrFailed(pass.m_extra, true)) {
      status = 0;
      errorCode = 0;
      errorSubCode = 0;
      errorText.clear();
    } else {
      errorCode = pass.m_code;
      errorSubCode = 0;
      errorText = pass.m_text;
      pass.m_failed = true;
    }
  }
  if (!pass.ReportBad(true)) {
    errorCode = 3;
    errorSubCode = 0;
    errorText = pass.m_text;
  }
  cache->IncrTotalInUseChunksCount(pass.m_inUse);
  if (fnError != nullptr && errorCode != 0) fnError(errorContext, errorCode, errorSubCode, errorText.c_str());
  if (fnReport != nullptr) fnReport(reportContext, status, 1);
  return pass.m_failed;
}
