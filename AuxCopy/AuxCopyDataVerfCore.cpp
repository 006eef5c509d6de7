// The content pass: container files of deduplicated chunks, range by range.
#include "AuxCopy/AuxCopyDataVerfCore.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "AuxCopy/DVCheckSum.h"
#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupVerfRecords.h"
#include "platform/base/zrassert.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"

namespace DedupDataVerf {

// Rounds up to the next whole step strictly above the need: one byte less than a step gives one
// step, exactly one step gives two. The result is therefore always larger than the request.
uint64_t GrownReadBufSize(uint64_t required) { return (required / kReadBufStep + 1) * kReadBufStep; }

// The setting is capped before it is multiplied, so a huge value cannot overflow the byte count. A
// setting of 2, if within the cap, gives 2097152 bytes.
uint64_t MaxReadBufSize(uint64_t settingMB) {
  if (settingMB > kMaxBlkSizeMBCap) settingMB = kMaxBlkSizeMBCap;
  return settingMB * 1048576ull;
}

}  // namespace DedupDataVerf

namespace {

namespace F = ChunkIntegrityFlags;
const char kFn[] = "CheckDedupData";
// Bad chunks are sent once this many are waiting, or once kBadReportSecs has passed since the last
// send; ReportBad decides.
constexpr uint32_t kBadBatch = 10;
constexpr time_t kBadReportSecs = 300;

// Holds the state of one reader's run over many chunks. The order of calls is ReadSettings, Setup,
// NextChunk until it returns false, then Finish. Methods that fail the pass leave the reason in
// m_text and m_code and set m_failed, or have their caller set it; Finish turns these into the
// caller's status and error. The data mover, controller, cache and log are borrowed, while the
// read buffer is owned.
class ContentPass {
 public:
  ContentPass(DataMoverSingleInstancer* dm, unsigned long ostrCellId, CDedupChunksCtlr* ctlr, CDedupChunksCache* cache,
              int jobFlags, int regFlags, long long jobId, int storeId, int fragPercent, int attempt, EvEvent& log)
      : m_dm(dm),
        m_ostrCellId(ostrCellId),
        m_ctlr(ctlr),
        m_cache(cache),
        m_regFlags(regFlags),
        m_jobId(jobId),
        m_storeId(storeId),
        m_fragPercent(fragPercent),
        m_attempt(attempt),
        m_log(log) {
    // Either of the job bits 0x1 and 0x8, or the registry bit 0x1, makes the pass quick. A quick
    // pass creates no content checker in Setup.
    m_quick = (jobFlags & 0x9) != 0 || (regFlags & 0x1) != 0;
    // A full pass reads with 0x100 and a quick one with 0x101; job bit 0x10 adds 0x400 to either.
    m_readFlags = 0x100 | (m_quick ? 0x1 : 0) | ((jobFlags & 0x10) ? 0x400 : 0);
  }
  // Finish frees the buffer too and sets the pointer to null, so this second free does nothing.
  ~ContentPass() { free(m_buf); }

  void Job(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    std::string text = Format(format, ap);
    va_end(ap);
    // The finished text is passed as an argument to "%s", so a percent sign inside it is not taken
    // for a format.
    m_log.DebugLvl(kFn, 1, m_jobId, "%s", text.c_str());
  }
  // Warnings and errors go to the job's log and to the cache's content log.
  void Both(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    std::string text = Format(format, ap);
    va_end(ap);
    m_log.DebugLvl(kFn, 1, m_jobId, "%s", text.c_str());
    m_cache->GetContentLog()->debugLvl(0, "%s", text.c_str());
  }

  static std::string Format(const char* format, va_list ap) {
    char line[2048];
    // Longer text is cut to 2047 characters plus the terminator.
    vsnprintf(line, sizeof(line), format, ap);
    return line;
  }

  void ReadSettings();
  bool Setup(ZRMADataVerification*& checker, unsigned long copyId, std::list<AuxCopyDataInfo>& archiveFiles);
  // One turn of the chunk loop: false ends the loop.
  bool NextChunk(ZRMADataVerification* checker, FnReportStatusType fnReport, void* reportContext,
                 FnIsQuitFlagSetType fnQuit, void* quitContext, unsigned long long& blocksVerified);
  void Finish(FnReportStatusType fnReport, void* reportContext, FnIsQuitFlagSetType fnQuit, void* quitContext,
              FnSetErrorType fnError, void* errorContext, int& status, int& errorCode, int& errorSubCode,
              std::string& errorText);

  int ReadFlags() const { return m_readFlags; }
  bool m_failed = false;
  // Tells a quit in the middle of a range from one between chunks. The first leaves a chunk half
  // read, which has to be abandoned in the cache, and leaves the caller's status untouched.
  bool m_quitInChunk = false;
  int m_status = 0;
  // The error code reported unless a failing step picks another, such as 5 for a buffer that
  // cannot grow.
  int m_code = 3;
  std::string m_text;
  // The chunk taken and not yet done with, or kNoChunk.
  uint64_t m_held = CDedupChunksCache::kNoChunk;

 private:
  // Everything known about the chunk being read. The flags and container numbers live as long as
  // the chunk, so a fault found in range 0 also shows in the records of later ranges. ReadRange
  // resets the sums and the position at the start of each range.
  struct Chunk {
    SDedupChunkRecordCore rec;
    uint32_t retryCount = 0;
    SChunkIntegrityRecord intg;
    _SDDBMntPathInfo mp;
    uint32_t sfileNo = 0, prevSfileNo = 0, range = 0;
    bool done = false, inBadList = false, retried = false;
    uint32_t flags = 0;
    // Per range.
    DVCheckSum rangeSum, fileSum;
    uint32_t maxSfile = 0;
    uint64_t maxOffset = 0, reqSize = 0;
    bool rangeComplete = false, fileBad = false;
    // Ids the checker found good in the current container. CloseFile uses them only when that
    // container turned out bad.
    std::vector<unsigned long long> goodIds;
  };

  bool OpenFailed(Chunk& c, int rc);
  // Hands a record of the chunk to the cache; false (the pass failed) when
  // the cache refuses it.
  bool AddRecord(const SChunkIntegrityRecord& r);
  // The read loop of one range; false ends the pass (failure or quit).
  bool ReadRange(Chunk& c, ZRMADataVerification* checker, FnReportStatusType fnReport, void* reportContext,
                 FnIsQuitFlagSetType fnQuit, void* quitContext, unsigned long long& blocksVerified);
  void CloseFile(Chunk& c);
  // False when the range's record was refused (the pass failed).
  bool WriteRangeRecord(Chunk& c);
  // A chunk can have several bad containers, but it must enter the bad list, and so the count,
  // once.
  void AddBad(Chunk& c) {
    if (c.inBadList) return;
    c.inBadList = true;
    m_bad.push_back(c.rec.m_ullChunkId);
  }
  bool GrowBuffer(Chunk& c);
  bool ReportBad(bool force);

  DataMoverSingleInstancer* m_dm;
  unsigned long m_ostrCellId;
  CDedupChunksCtlr* m_ctlr;
  CDedupChunksCache* m_cache;
  int m_regFlags;
  long long m_jobId;
  int m_storeId;
  int m_fragPercent;
  int m_attempt;
  EvEvent& m_log;
  bool m_quick = false;
  int m_readFlags = 0;

  unsigned long m_chunkSleep = 0, m_rowSleep = 0, m_progressSecs = 480, m_accurateCloud = 0;
  char* m_buf = nullptr;
  uint32_t m_bufSize = 0;
  uint64_t m_maxBufSize = 0;
  std::vector<unsigned long long> m_bad;
  time_t m_lastBadReport = 0;
  // Mount paths whose offline state has already been sent to the media manager.
  std::set<uint32_t> m_offlineMPs;
  int m_inUse = 0;
  time_t m_lastProgress = 0;
};

// A setting that is missing leaves its member at the default: no delays, a progress report every
// 480 seconds, and no accurate cloud report.
void ContentPass::ReadSettings() {
  unsigned long v = 0;
  if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfPerChunkSleepInSecs", &v)) {
    m_chunkSleep = v;
    Job("Delay before each chunk is verified is [%d] secs", (int)v);
  }
  if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfPerHlthRowSleepInSecs", &v)) {
    m_rowSleep = v;
    Job("Delay before each chunk ROW is verified is [%d] secs", (int)v);
  }
  if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfProgReportIntervalInSecs", &v)) {
    m_progressSecs = v;
    Job("Chunk progress report interval is [%d] secs", (int)v);
  }
  if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfEnableAccurateCloudReport", &v) && v != 0) {
    m_accurateCloud = v;
    Job("Accurate reporting for cloud is enabled.");
  }
}

// A checker the caller already has is reused. A new one is stored in the caller's reference and is
// not deleted with this object; if its initialization fails it is deleted and the reference goes
// back to null.
bool ContentPass::Setup(ZRMADataVerification*& checker, unsigned long copyId, std::list<AuxCopyDataInfo>& archiveFiles) {
  m_buf = static_cast<char*>(malloc(DedupDataVerf::kReadBufStep));
  if (m_buf == nullptr) {
    m_text = "Failed to allocate data buf for archive check";
    return false;
  }
  m_bufSize = DedupDataVerf::kReadBufStep;
  // Starts the clock for timed reports, so the first bad chunk is not sent merely because no
  // report was made before.
  m_lastBadReport = ZrTime::Now();
  if (checker == nullptr && !m_quick) {
    checker = new (std::nothrow) ZRMADataVerification();
    if (checker == nullptr) {
      m_text = "Failed to allocate object for data verf.";
      return false;
    }
    if (!checker->Initialize(m_jobId, m_ostrCellId, static_cast<long>(copyId), static_cast<unsigned long>(m_regFlags),
                             &archiveFiles, &m_log)) {
      delete checker;
      checker = nullptr;
      m_text = "Failed to initialize object for data verf.";
      return false;
    }
  }
  return true;
}

bool ContentPass::ReportBad(bool force) {
  time_t now = ZrTime::Now();
  if (m_bad.empty()) return true;
  // Fewer than ten chunks wait until more than 300 seconds have passed: three chunks are held back
  // at 300 seconds and sent at 301.
  if (!force && m_bad.size() < kBadBatch && now - m_lastBadReport <= kBadReportSecs) return true;
  const char* text = "";
  if (!ZrAuxCopyStoreBadChunkInfoInDB(m_bad, m_ostrCellId, 0, m_jobId, m_storeId, m_cache, m_regFlags, m_log, text,
                                      2)) {
    // The list is left as it is when the send fails; it is cleared only after a success.
    m_text = text;
    return false;
  }
  m_bad.clear();
  m_lastBadReport = now;
  return true;
}

// Returning false without m_failed means that the work ended or a quit was seen. On a failure
// m_held keeps the chunk id, which tells ZrAuxCopyCheckDedupData to abandon it.
bool ContentPass::NextChunk(ZRMADataVerification* checker, FnReportStatusType fnReport, void* reportContext,
                            FnIsQuitFlagSetType fnQuit, void* quitContext, unsigned long long& blocksVerified) {
  // Asked before a chunk is taken, so a quit here leaves nothing to give back.
  if (fnQuit != nullptr && fnQuit(quitContext)) {
    m_status = 1;
    m_code = 0;
    m_text.clear();
    return false;
  }
  // The setting is in seconds and the sleep takes milliseconds: 2 becomes 2000.
  if (m_chunkSleep != 0) KASLEEP(m_chunkSleep * 1000);
  Chunk c;
  if (m_cache->GetDedupChunkToVerify(c.rec, c.retryCount) != 0) {
    m_text = "Failed to get dedup chunk record";
    m_failed = true;
    return false;
  }
  // Noted before any of the checks below can fail, because an exit that forgot the chunk would
  // leave other readers waiting for it.
  if (c.rec.m_ullChunkId != CDedupChunksCache::kNoChunk) m_held = c.rec.m_ullChunkId;
  // No text is set here, since Finish asks the controller itself for its error.
  if (m_ctlr != nullptr && m_ctlr->GetCompletedCode() < 0) {
    m_failed = true;
    return false;
  }
  if (c.rec.m_ullChunkId == CDedupChunksCache::kNoChunk) {
    // A failed cache hands out the end marker too: that is no end of the work.
    if (m_cache->GetCompletedCode() < 0) {
      const char* err = m_cache->GetErrorStr();
      m_text = err != nullptr ? err : "Dedup chunks cache failed.";
      m_code = m_cache->GetCompletedCode() == -2 ? 5 : 3;
      m_failed = true;
      return false;
    }
    Job("Finished validating dedup chunks data");
    m_status = 1;
    m_code = 0;
    m_text.clear();
    return false;
  }
  if (!ReportBad(false)) {
    m_failed = true;
    return false;
  }
  const unsigned long long chunkId = c.rec.m_ullChunkId;
  const uint32_t mpId = c.rec.m_uMountPathId, volId = c.rec.m_uVolumeId;
  Job("Going to validate Sfile for chnk [%u, %u, %llu], Flg %X, Blk %u, GetS %s%u, Seq %llu", mpId, volId, chunkId,
      (unsigned)c.rec.m_nFlags, c.rec.m_uBlockCount, static_cast<int64_t>(c.rec.m_ullWord1) < 0 ? "R:" : "",
      (unsigned)(int32_t)c.rec.m_ullWord1, (unsigned long long)c.rec.m_ullWord4);
  const bool pending = (static_cast<uint32_t>(c.rec.m_nFlags) & F::kPending) != 0;
  // Without its pending record the chunk is still read; the failure is only a warning.
  if (pending) {
    int rc = m_cache->GetPendingVerficationChunkIntegrityRecord(chunkId, c.intg);
    if (rc != 0)
      Both("Warning: Failed to get pending CI record of Chunk [%u, %u, %llu], Ret [%d]. Might run into CRC errors",
           mpId, volId, chunkId, rc);
  }
  c.mp.SetCurrChunkInfo(mpId, volId, chunkId);
  c.mp.SetIsCloudAccurate(m_accurateCloud != 0);
  int rc = m_dm->InitPrimaryFile(chunkId, volId, mpId, m_ostrCellId, &c.mp, static_cast<uint32_t>(m_storeId));
  if (rc != 0) {
    if (!OpenFailed(c, rc)) return false;
    // OpenFailed has already queued a closing record for the chunk, so it is no longer held.
    m_held = CDedupChunksCache::kNoChunk;
    return true;
  }
  if (pending) {
    // A chunk whose contents were bad before the database could take good
    // marks is read again from where its pending record stopped.
    c.sfileNo = PositionSFileNo(c.intg.m_ullPosition);
    // The range must be restored along with the container number, because ReadRange works out its
    // last container from it.
    c.range = c.intg.m_uRangeIndex;
  }
  // Each turn reads one range and writes one record, until a read result marks the chunk as done.
  while (!c.done) {
    if (!ReadRange(c, checker, fnReport, reportContext, fnQuit, quitContext, blocksVerified)) {
      m_dm->ClosePrimaryFile();
      return false;
    }
  }
  // Reached with the chunk's records handed over or the chunk put on the retry list, so the hold
  // can be dropped.
  m_dm->ClosePrimaryFile();
  m_held = CDedupChunksCache::kNoChunk;
  return true;
}

// Sorts open errors into those of one chunk and those of the whole pass. An offline mount path
// (-10) or an invalid one (-8) closes this chunk and the pass goes on, so true is returned. Any
// other code fails the pass.
bool ContentPass::OpenFailed(Chunk& c, int rc) {
  const unsigned long long chunkId = c.rec.m_ullChunkId;
  const uint32_t mpId = c.rec.m_uMountPathId, volId = c.rec.m_uVolumeId;
  Both("InitPrimaryFile failed. Chunk [%u, %u, %llu], Ret [%d]", mpId, volId, chunkId, rc);
  const char* reason = nullptr;
  if (rc == -10) {
    reason = "MP is set offline by user";
    // Only the first chunk of an offline mount path is sent, with the path's id. With 40 chunks on
    // it there is one message and 39 plain increments; as the sender counts its own chunk, the
    // total still rises by 40.
    if (m_offlineMPs.count(mpId) == 0) {
      std::vector<unsigned long long> one{chunkId};
      const char* text = "";
      if (!ZrAuxCopyStoreBadChunkInfoInDB(one, m_ostrCellId, mpId, m_jobId, m_storeId, m_cache, m_regFlags, m_log,
                                          text, 2)) {
        Both("%s", text);
        m_code = 3;
        m_text = text;
        m_failed = true;
        return false;
      }
      // Remembered only after the send worked.
      m_offlineMPs.insert(mpId);
    } else {
      m_cache->IncrTotalBadChunksCount(1);
    }
  } else if (rc == -8) {
    reason = "It has invalid MPId";
    AddBad(c);
  } else {
    // No record is written on this exit. The chunk stays in m_held and is abandoned by the caller.
    m_cache->DisableCRCCheck();
    m_text = "Failed to get mountpath info.";
    m_failed = true;
    return false;
  }
  SChunkIntegrityRecord r;
  // Closing and validated together complete the chunk in a single record, although none of its
  // blocks were read.
  r.m_uFlags = F::kChunkClosing | F::kValidated | F::kMountPathInvalid | F::kIndexBad;
  r.m_ullChunkId = chunkId;
  r.m_uMountPathId = mpId;
  r.m_uVolumeId = volId;
  if (!AddRecord(r)) return false;
  Job("Validated(%c) Sfile - Chnk [%llu]. %s.", m_quick ? 'Q' : 'F', chunkId, reason);
  return true;
}

// A refused record fails the whole pass, so callers must stop when this returns false.
bool ContentPass::AddRecord(const SChunkIntegrityRecord& r) {
  const int rc = m_cache->AddChunkIntegrityRecord(r);
  if (rc == 0) return true;
  Both("Failed to add the chunk integrity record. iRet [%d]", rc);
  m_code = 3;
  m_text = "Failed to add the chunk integrity record.";
  m_failed = true;
  return false;
}

// Does something only for a bad container: it hands over the primaries that were still good and
// marks the container invalid. It works on prevSfileNo because sfileNo may already be the next
// container by the time it is called.
void ContentPass::CloseFile(Chunk& c) {
  if (c.fileBad) {
    if (!c.goodIds.empty() && m_cache->IsMarkPrimaryGoodSupported()) {
      Job("Info: Adding [%d] primary records to mark good for SFile [%u] in Chunk [%u, %u, %llu]",
          (int)c.goodIds.size(), c.prevSfileNo, c.rec.m_uMountPathId, c.rec.m_uVolumeId,
          (unsigned long long)c.rec.m_ullChunkId);
      // Copied element by element because the two vector types need not be the same where uint64_t
      // is not unsigned long long.
      std::vector<uint64_t> ids(c.goodIds.begin(), c.goodIds.end());
      m_cache->AddGoodPrimaryRecords(c.rec.m_ullChunkId, ids);
    }
    m_cache->MarkPrimaryFileValidity(c.intg, static_cast<int>(c.prevSfileNo), false);
  }
}

// Called after a read answered that the buffer is too small and left the needed size in reqSize.
// True means the same read can be tried again.
bool ContentPass::GrowBuffer(Chunk& c) {
  const unsigned long long chunkId = c.rec.m_ullChunkId;
  const uint32_t mpId = c.rec.m_uMountPathId, volId = c.rec.m_uVolumeId;
  // 0 stands for a limit not worked out yet, so the setting is looked up at the first growth and
  // then kept for the pass.
  if (m_maxBufSize == 0) {
    unsigned long mb = DedupDataVerf::kDefaultMaxBlkSizeMB;
    if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfMaxDedupBlkSizeInMB", &mb)) {
      // Capped here as well so that the logged figure is the one in force.
      if (mb > DedupDataVerf::kMaxBlkSizeMBCap) mb = DedupDataVerf::kMaxBlkSizeMBCap;
      Both("Max. dedup block buffer size supported = %lu MB", mb);
    }
    m_maxBufSize = DedupDataVerf::MaxReadBufSize(mb);
  }
  if (c.reqSize > m_maxBufSize) {
    Both("Error: Cannot continue data verf. Bigger buf size is req. Chunk [%u, %u, %llu], SFile [%u], Req Size [%llu]",
         mpId, volId, chunkId, c.sfileNo, (unsigned long long)c.reqSize);
    m_text = "Cannot continue data verf. Bigger buf size is req.";
    m_code = 5;
    return false;
  }
  if (c.reqSize > m_bufSize) {
    uint64_t size = DedupDataVerf::GrownReadBufSize(c.reqSize);
    Job("Resizing read buffer size. Curr. size [%u], Req. Size [%llu], Allocated Size [%llu]", m_bufSize,
        (unsigned long long)c.reqSize, (unsigned long long)size);
    // m_bufSize has 32 bits, so larger sizes are refused before realloc. The result goes to a
    // separate pointer because a failed realloc leaves the old block valid, and m_buf must still
    // point to it to be freed.
    char* grown = size <= UINT32_MAX ? static_cast<char*>(realloc(m_buf, static_cast<size_t>(size))) : nullptr;
    if (grown == nullptr) {
      Both("Error: Cannot resize buffer for data verf. Curr. chunk [%u, %u, %llu], SFile [%u], Req Size [%llu]", mpId,
           volId, chunkId, c.sfileNo, (unsigned long long)c.reqSize);
      m_text = "Cannot continue data verf. Failed to allocate buffer.";
      m_code = 5;
      return false;
    }
    m_buf = grown;
    m_bufSize = static_cast<uint32_t>(size);
    return true;
  }
  // Reached when the need already fits the buffer. Growing would change nothing and the read loop
  // would repeat forever, so the pass ends instead.
  zrassert(c.reqSize > m_bufSize, __FILE__, __FUNCTION__, __LINE__);
  Both("Error: Cannot continue data verf. Bigger buf size is req. Chunk [%u, %u, %llu], Req Size [%llu]", mpId, volId,
       chunkId, (unsigned long long)c.reqSize);
  m_text = "Cannot continue data verf. Bigger buf size is req.";
  m_code = 5;
  return false;
}

// Reads until the range is complete or the chunk is done, then writes the range's record. Each
// read may move c.sfileNo on to the next container; the sums of finished containers are gathered
// in rangeSum and the current one stays in fileSum. On a false return from inside the loop no
// record is written.
bool ContentPass::ReadRange(Chunk& c, ZRMADataVerification* checker, FnReportStatusType fnReport, void* reportContext,
                            FnIsQuitFlagSetType fnQuit, void* quitContext, unsigned long long& blocksVerified) {
  const unsigned long long chunkId = c.rec.m_ullChunkId;
  const uint32_t mpId = c.rec.m_uMountPathId, volId = c.rec.m_uVolumeId;
  c.rangeSum = DVCheckSum();
  c.fileSum = DVCheckSum();
  c.maxSfile = 0;
  c.maxOffset = 0;
  c.reqSize = 0;
  c.rangeComplete = false;
  // The bound given to the read call: range 0 gets one group of container files, range 1 two
  // groups, and so on.
  const uint32_t lastSfile = (c.range + 1) * kContainerFilesPerGroup;
  std::vector<ReadPrimary> primaries;
  while (!c.rangeComplete && !c.done) {
    if (fnQuit != nullptr && fnQuit(quitContext)) {
      m_quitInChunk = true;
      return false;
    }
    // Emptied before each read so that no primary of an earlier read is added to the sum twice.
    primaries.clear();
    bool endOfChunk = false;
    uint64_t maxOffset = 0;
    // A positive result is the number of bytes in the buffer, zero is a read without data, and
    // negative codes are handled in the switch.
    int rc = m_dm->ReadPrimaryFiles(m_readFlags, c.retryCount != 0, lastSfile, m_buf, m_bufSize, c.reqSize, c.sfileNo,
                                    primaries, maxOffset, &c.mp, endOfChunk);
    // The first result from a new container settles the previous one. After -14 the new container
    // belongs to the next range, and after -4 it has not been read yet, so both leave the switch
    // to a later read.
    if (c.sfileNo != c.prevSfileNo && rc != -14 && rc != -4) {
      // Must run before goodIds, prevSfileNo and fileBad are overwritten, since it still needs the
      // old container's values.
      CloseFile(c);
      c.goodIds.clear();
      // The container is taken as valid until shown otherwise; codes -5 and -6 or a failed parse
      // take the mark back.
      m_cache->MarkPrimaryFileValidity(c.intg, static_cast<int>(c.sfileNo), true);
      c.rangeSum += c.fileSum;
      c.fileSum = DVCheckSum();
      c.prevSfileNo = c.sfileNo;
      c.maxSfile = c.sfileNo;
      c.fileBad = false;
      c.maxOffset = 0;
    }
    // The position word holds the offset reached in the highest container.
    if (rc > 0) c.maxOffset = maxOffset;
    for (const ReadPrimary& p : primaries) c.fileSum += DVCheckSum(p.m_ullPrimaryId);
    bool returnedData = false;
    switch (rc) {
      case -1:
        Both("Error: Mount path is inaccessible. MPId [%u]", mpId);
        // Trouble with the mount path or with access rights says nothing about the chunk's
        // contents. The pass fails and the chunk is not put on the bad list.
        m_cache->DisableCRCCheck();
        m_text = "Mount path inaccessible.";
        m_failed = true;
        return false;
      case -2:
        Both("Error: Chunk folder missing. Chunk [%u, %u, %llu]", mpId, volId, chunkId);
        AddBad(c);
        c.flags |= F::kChunkFolderMissing | F::kChunkClosing;
        c.done = true;
        break;
      case -3:
        Both("Error: Bad SFile.idx. Chunk [%u, %u, %llu], SFile [%u]", mpId, volId, chunkId, c.sfileNo);
        // A bad index closes the chunk through its flags alone; it is not added to the bad list.
        c.flags |= F::kIndexBad | F::kChunkClosing;
        c.done = true;
        break;
      case -4:
        // After a successful growth the loop simply reads again with the larger buffer.
        if (!GrowBuffer(c)) {
          m_failed = true;
          return false;
        }
        break;
      case -5:
      case -6:
        m_cache->MarkPrimaryFileValidity(c.intg, static_cast<int>(c.sfileNo), false);
        if (rc == -5)
          Both("Warning: SFile container found missing. Chunk [%u, %u, %llu], SFile [%u]", mpId, volId, chunkId,
               c.sfileNo);
        else
          Both("Warning: SFile container found bad while reading. Chunk [%u, %u, %llu], SFile [%u]", mpId, volId,
               chunkId, c.sfileNo);
        // A missing or bad container marks the chunk as bad but does not end it, so the containers
        // after it are still read.
        AddBad(c);
        c.flags |= rc == -5 ? F::kContainerMissing : F::kContainerBad;
        if (endOfChunk) {
          blocksVerified += primaries.size();
        }
        break;
      case -7:
        Both("Error: Impersonation failure. Check access rights of Log Files folder. MPId [%u]", mpId);
        m_cache->DisableCRCCheck();
        m_text = "Impersonation failure. Check access rights of Log Files folder.";
        m_failed = true;
        return false;
      case -11:
        Both("Warning: Chunk [%u, %u, %llu] is in use by bkp, SFile [%u] retryCount [%d]", mpId, volId, chunkId,
             c.sfileNo, (int)c.retryCount);
        // The chunk goes back to the cache for a later try with its count raised by one. When the
        // cache refuses, the chunk is closed as in use, so that it does get a record.
        if (m_cache->AddChunkRecordToRetryList(c.rec, c.retryCount + 1) == 0) {
          c.retried = true;
        } else {
          Both("Warning: Max retry reached for Chunk [%u, %u, %llu] in use by bkp, SFile [%u], marking chunk as done",
               mpId, volId, chunkId, c.sfileNo);
          c.flags |= F::kInUse | F::kChunkClosing;
        }
        c.done = true;
        break;
      case -13:
        Both("Warning: Sfile for Chunk [%u, %u, %llu] is in use by bkp, SFile [%u]", mpId, volId, chunkId, c.sfileNo);
        c.flags |= F::kInUse | F::kChunkClosing;
        c.done = true;
        break;
      case -14:
        // Ends the range without the closing flag; NextChunk then starts the next range of the
        // same chunk.
        c.rangeComplete = true;
        break;
      case 0:
        blocksVerified += primaries.size();
        break;
      default:
        if (rc > 0) returnedData = true;
        break;
    }
    if (returnedData) {
      blocksVerified += primaries.size();
      // With registry bit 0x2, or without a checker, the blocks are counted but their contents are
      // not parsed.
      if (!(m_regFlags & 0x2) && checker != nullptr) {
        int vr = checker->OnPrimaryFileBufferRead(m_buf, rc, primaries, c.goodIds);
        // A transient error does not prove the data bad, so the pass fails and the chunk is not
        // marked.
        if (vr == ZRMADataVerification::kErrTransient) {
          Both("Error: Unable to verify SFile contents - Transient error. Chnk [%u, %u, %llu], SFile [%u]", mpId, volId,
               chunkId, c.sfileNo);
          m_cache->DisableCRCCheck();
          m_text = "Unable to verify SFile contents - Transient error.";
          m_failed = true;
          return false;
        }
        if (vr != 0) {
          // One warning per container, however many of its buffers fail.
          if (!c.fileBad)
            Both("Warning: SFile contents found bad while parsing. Chnk [%u, %u, %llu], SFile [%u], Ret [%d]", mpId,
                 volId, chunkId, c.sfileNo, vr);
          c.fileBad = true;
          AddBad(c);
          c.flags |= F::kContainerBad;
          // Good marks are supported but cannot be taken yet, so reading stops at this container.
          // The pending record keeps the position from which the chunk is later read again.
          if (m_cache->IsMarkPrimaryGoodSupported() && !m_cache->IsRIZIReadyToMarkPrimaryGood()) {
            c.flags |= F::kPending;
            c.done = true;
          }
        }
      }
    }
    time_t now = ZrTime::Now();
    // m_lastProgress starts at 0, so the first read of the pass reports at once; after that more
    // than m_progressSecs must go by.
    if (fnReport != nullptr && now - m_lastProgress > static_cast<time_t>(m_progressSecs)) {
      fnReport(reportContext, 1, 1);
      m_lastProgress = now;
    }
    // These four codes have already settled how the chunk ends. Above all, a chunk put back for a
    // retry must not be closed here.
    if (endOfChunk && rc != -11 && rc != -13 && rc != -2 && rc != -3) {
      c.flags |= F::kChunkClosing;
      c.done = true;
    }
  }
  return WriteRangeRecord(c);
}

// Finishes the range: settles the last container, fills c.intg and queues it, then clears what the
// next range must not inherit. False means the cache refused the record.
bool ContentPass::WriteRangeRecord(Chunk& c) {
  const unsigned long long chunkId = c.rec.m_ullChunkId;
  const uint32_t mpId = c.rec.m_uMountPathId, volId = c.rec.m_uVolumeId;
  // A chunk on the retry list gets no record now, since its next try will write one.
  if (!c.retried) {
    // For a pending chunk the current container is left out of the sum and its good ids are not
    // handed over, because that container will be read again.
    if (!(c.flags & F::kPending)) {
      CloseFile(c);
      c.rangeSum += c.fileSum;
      c.fileSum = DVCheckSum();
    }
    c.goodIds.clear();
    char detail[256];
    snprintf(detail, sizeof(detail), "Blks %u", c.rangeSum.m_uCount);
    char frag[160] = "";
    // The block figures build up in c.mp over all reads of the chunk, so they are added to the
    // cache once, with the closing record.
    if (c.flags & F::kChunkClosing) {
      int percent = m_cache->AddChunkBlocksInfo(c.mp);
      const _SBlksInfo& b = c.mp.m_sBlksInfo;
      if (b.m_ullIdleBytes != 0) {
        int bucket = _SDDBMntPathInfo::GetIndexFromFragPercentage(m_fragPercent);
        uint64_t files = c.mp.m_ullFragBuckets[bucket];
        if (files != 0) {
          // A chunk is offered for compaction only if it has idle bytes, at least one file in the
          // configured fragmentation bucket, a sound index, no use by a backup, and a device for
          // which such reports are allowed.
          if (!(c.flags & (F::kIndexBad | F::kInUse)) && CanReportCompactableChunks(m_dm, m_log))
            c.flags |= F::kCompactable;
          else
            Job("Info: Skipping chunk [%u, %u, %llu] for compaction. SFILE.idx is corrupt or in use. uFlags [%x].",
                mpId, volId, chunkId, c.flags);
        }
        snprintf(frag, sizeof(frag), ", FrChnk %u%%, FrSf# %d, IdlS %llu, ValS %llu", (unsigned)percent,
                 (int)files, (unsigned long long)b.m_ullIdleBytes, (unsigned long long)b.m_ullValidBytes);
      }
      snprintf(detail, sizeof(detail), "Blks (Idl/Rmv/Val = %llu/%llu/%llu)", (unsigned long long)b.m_ullIdleBlks,
               (unsigned long long)b.m_ullRemovedBlks, (unsigned long long)b.m_ullValidBlks);
    }
    SChunkIntegrityRecord& r = c.intg;
    r.m_uFlags = c.flags | F::kValidated;
    r.m_uRangeIndex = c.range;
    r.m_ullChunkId = chunkId;
    r.m_uMountPathId = mpId;
    r.m_uVolumeId = volId;
    r.m_uCount = c.rangeSum.m_uCount;
    r.m_ullSumLow = c.rangeSum.m_ullSumLow;
    r.m_ullSumHigh = c.rangeSum.m_ullSumHigh;
    r.m_ullSquareSumLow = c.rangeSum.m_ullSqSumLow;
    r.m_ullSquareSumHigh = c.rangeSum.m_ullSqSumHigh;
    // The container number takes the upper 32 bits and the offset the lower 32. Container 3 at
    // offset 4096 gives 0x0000000300001000.
    r.m_ullPosition = (static_cast<uint64_t>(c.maxSfile) << 32) | (c.maxOffset & 0xFFFFFFFFull);
    if (!AddRecord(r)) return false;
    Job("Validated(%c) Sfile - Chnk [%u, %u, %llu], Rng %u, MxSFile %u, MxOff %llu, Flg %X, %s%s", m_quick ? 'Q' : 'F',
        mpId, volId, chunkId, c.range, c.maxSfile, (unsigned long long)c.maxOffset, r.m_uFlags, detail, frag);
    // Counted from the record's flags and handed to the cache in one sum by Finish.
    if (r.m_uFlags & F::kInUse) ++m_inUse;
    ++c.range;
  }
  m_cache->LogReadSpeed();
  // c.intg is reused for the next range, so container marks and the position left in it would end
  // up in the wrong record.
  std::memset(c.intg.m_byValidBitmap, 0, sizeof(c.intg.m_byValidBitmap));
  c.intg.m_ullPosition = 0;
  if (m_rowSleep != 0) KASLEEP(m_rowSleep * 1000);
  return true;
}

// Must be called after a failed Setup as well. Works out the final status, sends the remaining bad
// chunks and then tells the callbacks.
void ContentPass::Finish(FnReportStatusType fnReport, void* reportContext, FnIsQuitFlagSetType fnQuit,
                         void* quitContext, FnSetErrorType fnError, void* errorContext, int& status, int& errorCode,
                         int& errorSubCode, std::string& errorText) {
  free(m_buf);
  m_buf = nullptr;
  m_dm->ClosePrimaryFile();
  // A quit skips the final bad-chunk report and both callbacks. The status is written only if no
  // chunk was cut short.
  if (fnQuit != nullptr && fnQuit(quitContext)) {
    if (!m_quitInChunk) status = m_status;  // stopped between chunks: finished
    return;
  }
  status = 2;
  // A controller failure takes precedence over the pass's own error, which may only be a
  // consequence of it.
  const int completed = m_ctlr != nullptr ? m_ctlr->GetCompletedCode() : 0;
  if (completed < 0) {
    int mmCode = 0;
    const char* err = m_ctlr->GetErrorStr(&mmCode);
    std::string text = err != nullptr ? err : "";
    Both("%s", text.c_str());
    if (mmCode != 0) {
      char mmText[2048];
      MMS2BaseError::getErrorStringForCode(mmCode, mmText, sizeof(mmText), 0);
      text = text + " [" + mmText + "]";
      // The joined text is limited to 2303 characters.
      if (text.size() > 2303) text.resize(2303);
    }
    errorCode = completed == -2 ? 5 : 3;
    errorSubCode = 0;
    errorText = text;
    m_failed = true;
  } else if (m_failed) {
    // From the fifth attempt on, a failure is reported with code 5 whatever its cause.
    if (m_attempt > 4) m_code = 5;
    Both("%s", m_text.c_str());
    errorCode = m_code;
    errorSubCode = 0;
    errorText = m_text;
  } else {
    status = 1;
    errorCode = 0;
    errorSubCode = 0;
    errorText.clear();
  }
  // Comes after the status has been chosen, so that a failed last report can still turn a
  // successful pass into a failed one.
  if (!ReportBad(true)) {
    status = 2;
    Both("%s", m_text.c_str());
    errorCode = 3;
    errorSubCode = 0;
    errorText = m_text;
    m_failed = true;
  }
  m_cache->IncrTotalInUseChunksCount(m_inUse);
  // The error is handed over before the status report, so it is known by the time the status
  // arrives.
  if (fnError != nullptr && errorCode != 0) fnError(errorContext, errorCode, errorSubCode, errorText.c_str());
  if (fnReport != nullptr) fnReport(reportContext, status, 1);
}

}  // namespace

// Runs one reader's content pass and returns true if it failed. The work is split between readers
// through the cache, which hands out the chunks, so every chunk taken must be recorded, put back
// for a retry or abandoned before this returns.
bool ZrAuxCopyCheckDedupData(DataMoverSingleInstancer* dataMover, unsigned long ostrCellId, CDedupChunksCtlr* ctlr,
                             CDedupChunksCache* cache, int jobFlags, int regFlags, int readerId,
                             ZRMADataVerification*& checker, long long jobId, unsigned long copyId,
                             std::list<AuxCopyDataInfo>& archiveFiles, int storeId, int fragPercent, int attempt,
                             FnReportStatusType fnReport, void* reportContext, FnIsQuitFlagSetType fnQuit,
                             void* quitContext, FnSetErrorType fnError, void* errorContext, EvEvent& log,
                             unsigned long long& blocksVerified, int& status, int& errorCode, int& errorSubCode,
                             std::string& errorText) {
  // ContentPass uses both pointers without testing them, so they are checked before it is built.
  if (dataMover == nullptr || cache == nullptr) {
    status = 2;
    errorCode = 3;
    errorSubCode = 0;
    errorText = "No data mover or chunk cache for data verf.";
    return true;
  }
  ContentPass pass(dataMover, ostrCellId, ctlr, cache, jobFlags, regFlags, jobId, storeId, fragPercent, attempt, log);
  pass.ReadSettings();
  pass.Job("Started thread for deduped data validation. Flags [0x%x], Rdr [%lu]", (unsigned)pass.ReadFlags(),
           (unsigned long)readerId);
  // A refusal means the content work is already done. The function returns without failure, leaves
  // the status as it was and must not unregister.
  if (!cache->RegisterReader()) {
    pass.Job("Jumping to CRC check and skipping Sfile validation as its already done. Rdr [%lu]",
             (unsigned long)readerId);
    return false;
  }
  if (!pass.Setup(checker, copyId, archiveFiles)) {
    pass.m_failed = true;
  } else {
    // NextChunk does all the work; its result only says whether to go on.
    while (pass.NextChunk(checker, fnReport, reportContext, fnQuit, quitContext, blocksVerified)) {
    }
  }
  // A chunk left unreported on a failure would keep every other reader
  // waiting for its record: the cache fails, and every reader with it.
  if (pass.m_failed && pass.m_held != CDedupChunksCache::kNoChunk) cache->AbandonChunk(pass.m_held, pass.m_text.c_str());
  // So does a quit of this stream alone in the middle of a chunk (a quit of
  // the whole job quits the cache too, and every reader with it).
  if (!pass.m_failed && pass.m_quitInChunk && pass.m_held != CDedupChunksCache::kNoChunk && !cache->IsQuitting())
    cache->AbandonChunk(pass.m_held, "The stream quit with a dedup chunk not validated.");
  pass.Finish(fnReport, reportContext, fnQuit, quitContext, fnError, errorContext, status, errorCode, errorSubCode,
              errorText);
  // Balances RegisterReader on every path that got past it, and comes last because Finish still
  // uses the cache.
  cache->UnregisterReader();
  return pass.m_failed;
}
