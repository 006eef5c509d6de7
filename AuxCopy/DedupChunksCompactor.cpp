// The chunk step of the compactor: work item, lock context, construction,
// CompactChunk and the index walk that finds each container's holes.
#include "AuxCopy/DedupChunksCompactor.h"

#include <memory>
#include <mutex>

#include "platform/base/zrassert.h"
#include "platform/fs/CFileInterface.h"
#include "platform/mm/ZRMMvolInfo.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/sys/MDLock.h"
#include "platform/time/ZrTime.h"

namespace {
const char* kTag = "CompactChunk";
// Marks that GetValidRanges has not yet met a container; the first entry read replaces it.
const uint32_t kNoSFile = 0xFFFFFFFFu;

const char* TF(bool b) { return b ? "true" : "false"; }

// Serves the log lines only; the decision is made by IsSFileEligibleForCompaction. The result is
// rounded down, so 30 free and 90 used bytes give 25, and an empty container gives 0.
unsigned FragPercent(uint64_t freeSpace, uint64_t dataSize) {
  uint64_t sum = freeSpace + dataSize;
  return sum == 0 ? 0 : static_cast<unsigned>(freeSpace * 100 / sum);
}
}  // namespace

// ---------------------------------------------------------------- statics

EvDebug CDedupChunksCompactor::s_DbgPhysDel;
EvDebugFileInstance CDedupChunksCompactor::s_DbgInst;
std::atomic<uint32_t> CDedupChunksCompactor::m_uSfileTurnedHardLinkCount{0};
ZrCriticalSection CDedupChunksCompactor::s_csFSInitParams;
std::map<uint32_t, CFSInitParams> CDedupChunksCompactor::s_mFSInitParams;
std::map<uint32_t, uint32_t> CDedupChunksCompactor::s_mMPAttr;
ZrCriticalSection CDedupChunksCompactor::s_csVolSizeUpd;
std::set<uint32_t> CDedupChunksCompactor::s_stVolSizeUpd;
time_t CDedupChunksCompactor::s_tLastVolSizeUpd = ZrTime::Now();
MLMMessageInstance* CDedupChunksCompactor::s_MMConn = new MLMMessageInstance();

// ---------------------------------------------------------------- work item

SCompactWorkItem::SCompactWorkItem()
    : uMPId(0), uVolId(0), ullChunkId(0), pSFileIdx(nullptr), dReadSecs(0.0), dWriteSecs(0.0), ullBytes(0),
      pDedupChunksCtlr(nullptr), bOrphanChunk(false), bHasOrphanBlocks(false), bMergeFailure(false),
      bDataGainDetected(false), bMarkBadOnMergeFailure(false) {}

SCompactWorkItem::~SCompactWorkItem() { Reset(); }

// Closes and frees the index file, which the item owns. The pointer is cleared, so a second call
// does nothing and returns a default error object. CompactChunk calls this itself because the
// destructor drops the close error.
CKaError SCompactWorkItem::Reset() {
  CKaError err;
  if (pSFileIdx != nullptr) {
    err = pSFileIdx->Close();
    delete pSFileIdx;
    pSFileIdx = nullptr;
  }
  return err;
}

void SCompactWorkItem::UpdateRWTimeAndBytes(double readSecs, double writeSecs, uint64_t bytes) {
  dReadSecs += readSecs;
  dWriteSecs += writeSecs;
  ullBytes += bytes;
}

// A megabyte here is 1048576 bytes, so 209715200 bytes read in 4 seconds give 50.0. An item that
// moved no bytes gives 0.0 without dividing.
double SCompactWorkItem::GetReadThroughPutMBPerSec() const {
  return ullBytes == 0 ? 0.0 : static_cast<double>(ullBytes) / dReadSecs / 1048576.0;
}

double SCompactWorkItem::GetWriteThroughPutMBPerSec() const {
  return ullBytes == 0 ? 0.0 : static_cast<double>(ullBytes) / dWriteSecs / 1048576.0;
}

// ---------------------------------------------------------------- lock context

SCmpctChnkLockCtx::SCmpctChnkLockCtx(const CFSInitParams& params, const std::string& path, EvDebug* log)
    : strLockPath(path), pLockFile(nullptr), pLog(log), FSInitParams(params) {}

SCmpctChnkLockCtx::~SCmpctChnkLockCtx() { Unlock(); }

// Releases the lock file that OpenIndex had filled in, and does nothing when no lock was obtained.
// The handle is deleted even if closing fails, so a failed release is not tried again. The path is
// cleared only on success, and the failure log line still needs it.
int SCmpctChnkLockCtx::Unlock() {
  if (pLockFile == nullptr) return 0;
  CKaError err = pLockFile->Close();
  delete pLockFile;
  pLockFile = nullptr;
  if (err.IsError()) {
    EvDebug own;
    EvDebug* log = pLog != nullptr ? pLog : &own;
    log->debugLvl(1, "Unlock: Cannot close lock file under [%s]. Err [%s].", strLockPath.c_str(),
                  err.AsString().c_str());
    return static_cast<int>(FXErrorUtil::GetMM(err));
  }
  strLockPath.clear();
  return 0;
}

// ---------------------------------------------------------------- compactor

void CDedupChunksCompactor::InitPhysicalDeleteLog() {
  // Every compactor of the process writes this one log; setting it up again
  // while others write to it would race, so it is set up once.
  static std::once_flag once;
  std::call_once(once, [] {
    s_DbgPhysDel.initialize(&s_DbgInst, 2115725540ull, -1, false, "");
    s_DbgPhysDel.setAccessMethod(100);
    // The log's version limit is only raised here; a setting already above 50 stays.
    if (s_DbgPhysDel.getMaxVersion() < 50) s_DbgPhysDel.setMaxVersion(50);
  });
}

CDedupChunksCompactor::CDedupChunksCompactor(uint64_t jobId, unsigned long fragPercent, int flags)
    : m_ullJobId(jobId), m_bTruncatedSeen(false), m_bDrilledHoleSeen(false), m_bDeletedSeen(false),
      m_ulFragPercent(fragPercent), m_CurrOrphanChunkDirSize(0), m_CurrChunkOrphanBlksSize(0), m_iFlags(flags) {
  InitPhysicalDeleteLog();
}

CDedupChunksCompactor::~CDedupChunksCompactor() { SendVolumeSizeUpdate(); }

// Tells whether the free share of a container reaches the threshold, which itself counts as
// reached. At 25 percent, 30 free and 90 used bytes pass (30 >= 30), while 29 and 91 do not.
// Multiplying instead of dividing means a sum of zero needs no special case.
bool CDedupChunksCompactor::IsSFileEligibleForCompaction(unsigned long dataSize, unsigned long freeSpace) const {
  float threshold = static_cast<float>(m_ulFragPercent) / 100.0f;
  // Both sizes are widened before the addition, because unsigned long has only 32 bits on some
  // platforms.
  uint64_t sum = static_cast<uint64_t>(freeSpace) + static_cast<uint64_t>(dataSize);
  return static_cast<float>(freeSpace) >= threshold * static_cast<float>(sum);
}

// Adds the room one block takes up in its container. Up to index version 1 that is 16 bytes more
// than the entry's size, so a block of 100 bytes at offset 0 is followed by one at 116.
// GetValidRanges relies on this sum to tell whether two blocks touch.
int CDedupChunksCompactor::UpdateSFileSize(uint32_t indexVersion, uint64_t size, uint64_t& total) {
  total += indexVersion <= 1 ? size + 16 : size;
  return 0;
}

// Decides whether a block may become part of a hole, and records what kinds of entry the container
// holds. A block with bit 0x1 is refused before anything is recorded. The three seen flags carry
// over from call to call, so entries must be passed in order and the flags cleared between
// containers.
bool CDedupChunksCompactor::CanCompactBlock(const CFSInitParams& params, SSfileContainerIndexEntry& entry) {
  if (entry.Flags & 0x1) return false;
  uint32_t mask = 0x2C;
  // Bit 0x2 rules a block out except on cloud storage. An entry with flags 0x2 is therefore
  // compactable there and refused elsewhere, though m_bDrilledHoleSeen is set in both cases.
  if (params.m_nFSType != CFSInitParams::kFSTypeCloud) mask |= 0x2;
  bool masked = (entry.Flags & mask) != 0;
  // After a truncated or deleted entry, no later block of the same container is accepted, even if
  // its own flags would allow it.
  if (!masked && (m_bTruncatedSeen || m_bDeletedSeen)) return false;
  if (entry.Flags & 0x8) m_bTruncatedSeen = true;
  if (entry.Flags & 0x2) m_bDrilledHoleSeen = true;
  if (entry.Flags & 0x4) m_bDeletedSeen = true;
  return !masked;
}

void CDedupChunksCompactor::DumpSFileIdxEntry(const SSfileContainerIndexEntry& e, int64_t position,
                                              const char* tag) {
  m_Log.DebugLvl("DumpSFileIdxEntry", 10, static_cast<int64_t>(m_ullJobId),
                 "Position [%llu]. Tag [%s]. AfOffset [%llu]. ObjectNumber [%llu]. DataFileOffset [%llu]. Size "
                 "[%llu]. PrimaryId [%llu]. SFileNumber [%u]. Flags [%u]. CRC32 [%u]. Deleted [%u].",
                 static_cast<unsigned long long>(position), tag, static_cast<unsigned long long>(e.AfOffset),
                 static_cast<unsigned long long>(e.ObjectNumber), static_cast<unsigned long long>(e.DataFileOffset),
                 static_cast<unsigned long long>(e.Size), static_cast<unsigned long long>(e.PrimaryId),
                 e.SFileNumber, e.Flags, e.CRC32, e.Deleted);
}

// Walks the index once and appends one candidate to out for each container that has usable holes.
// Adjacent compactable blocks are joined into one hole. The walk relies on entries arriving in
// rising container number, and on a position of -1 without an error marking the end. On an error
// the container in progress is not added, and the caller gives up the whole list.
CKaError CDedupChunksCompactor::GetValidRanges(CSFileIndexFile& idx, SCompactWorkItem& item,
                                               std::vector<SCompactSFileArgs>& out) {
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  const uint32_t version = idx.GetVersion();
  const bool cloud = item.FSInitParams.m_nFSType == CFSInitParams::kFSTypeCloud;
  uint32_t current = kNoSFile;
  SSFileRange hole;
  bool holeOpen = false;
  std::vector<SSFileRange> holes;
  uint64_t freeSpace = 0, dataSize = 0;
  int64_t pos = -1;
  SSfileContainerIndexEntry entry;

  CKaError err = idx.GetFirstEntry(&pos, &entry);
  while (!err.IsError()) {
    if (current == kNoSFile) current = entry.SFileNumber;

    // While a hole is open, an entry of the next container must not reach CanCompactBlock here, as
    // it would set seen flags that the finished container is still to be judged by. The last
    // condition splits holes at a gap: a hole at 4096 with length 8192 continues only with a block
    // at 12288.
    bool endHole = pos == -1 || entry.SFileNumber != hole.uSFileNo || !CanCompactBlock(item.FSInitParams, entry) ||
                   (holeOpen && hole.ullOffset + hole.ullLength != entry.DataFileOffset);
    // The block test above ran only when the first two conditions were false;
    // its side effects on the entry flags are wanted exactly then.
    if (endHole && holeOpen) {
      freeSpace += hole.ullLength;
      holes.push_back(hole);
      hole.Reset();
      holeOpen = false;
    }

    // The end of the index closes the last container in the same way as a higher number does, so
    // it needs no code after the loop.
    if (current < entry.SFileNumber || pos == -1) {
      // One deleted entry disqualifies the whole container, and so does a drilled one outside
      // cloud storage. A truncated entry does not: the holes found before it still count.
      bool qualifies = !holes.empty() && !m_bDeletedSeen && (cloud || !m_bDrilledHoleSeen);
      if (qualifies) {
        SCompactSFileArgs args;
        // The candidate only points at the work item, so the item must outlive the list.
        args.pWorkItem = &item;
        args.uSFileNo = current;
        args.vHoles = holes;
        args.ullFreeSpace = freeSpace;
        args.ullDataSize = dataSize;
        out.push_back(args);
        m_Log.DebugLvl("GetValidRngs", 1, job,
                       "Sfile [%d] is eligible for compaction. Holes [%lu], Drilled hole [%d], Deleted [%d], "
                       "Truncated [%d].",
                       static_cast<int>(current), static_cast<unsigned long>(holes.size()), m_bDrilledHoleSeen ? 1 : 0,
                       m_bDeletedSeen ? 1 : 0, m_bTruncatedSeen ? 1 : 0);
      } else {
        m_Log.DebugLvl("GetValidRngs", 2, job,
                       "Sfile [%d] not eligible for compaction. Holes [%lu], Drilled hole [%d], Deleted [%d].",
                       static_cast<int>(current), static_cast<unsigned long>(holes.size()), m_bDrilledHoleSeen ? 1 : 0,
                       m_bDeletedSeen ? 1 : 0);
      }
      holes.clear();
      // These must be cleared before the block test below looks at the new container's first
      // entry, or that container would inherit the findings of the one before.
      m_bTruncatedSeen = m_bDrilledHoleSeen = m_bDeletedSeen = false;
      current = entry.SFileNumber;
      freeSpace = dataSize = 0;
    }
    if (pos == -1) break;

    // This is the second test of an entry that was already tested above. The answer is the same,
    // because the flags an entry sets affect only other entries that carry no masked bit.
    if (CanCompactBlock(item.FSInitParams, entry)) {
      if (!holeOpen) {
        hole.llStartPos = pos;
        hole.ullOffset = entry.DataFileOffset;
        hole.uSFileNo = entry.SFileNumber;
        holeOpen = true;
      }
      // The start and end positions are index positions and both belong to the hole; for a hole of
      // one block they are equal.
      hole.llEndPos = pos;
      UpdateSFileSize(version, entry.Size, hole.ullLength);
      DumpSFileIdxEntry(entry, pos, "Compactable block");
    } else {
      DumpSFileIdxEntry(entry, pos, "Not a compactable block");
    }
    // Only entries with bit 0x1 count as data. Refused entries without it enter neither total: 300
    // bytes in use, 100 in holes and 50 in a truncated entry give 100 free of 400, or 25 percent.
    if (entry.Flags & 0x1) UpdateSFileSize(version, entry.Size, dataSize);
    err = idx.GetNextEntry(&pos, &entry);
  }
  return err;
}

// ---------------------------------------------------------------- the chunk step

// What the steps of one CompactChunk call came to. A step that ends the chunk
// early leaves its code here; the container step leaves the running result
// (the last container attempt, then the index update) and what went wrong.
struct CDedupChunksCompactor::ChunkTally {
  // Also true for an ordinary stop with code 0, such as a skipped chunk, which is why ChunkResult
  // looks at the code as well.
  bool ended = false;
  int stepCode = 0;
  int running = 0;
  bool containerFailed = false;
  bool abandoned = false;  // a container returned 996
  // Stays false in a measure-only run, where CompactChunk ignores a close error.
  bool indexNotClosed = false;
};

// The chunk's result: the first row that applies wins.
//   a container returned 996, so the chunk was abandoned          -13
//   a step ended the chunk early with a non-zero code             that code
//   the running result is not 0                                   the running result
//   a container failed, or the index did not close cleanly        -1
//   otherwise                                                      0
// The running result is the last container's code (a skipped container
// counts as 0), replaced by the index update's result whenever one ran, so a
// failed container followed by a good index update gives -1, not its code.
int CDedupChunksCompactor::ChunkResult(const ChunkTally& t) {
  // This comes first because the running result may no longer show the 996: if an earlier
  // container was compacted, the index update that follows replaces it, perhaps with 0.
  if (t.abandoned) return -13;
  if (t.ended && t.stepCode != 0) return t.stepCode;
  if (t.running != 0) return t.running;
  if (t.containerFailed || t.indexNotClosed) return -1;
  return 0;
}

// Removes a whole orphan chunk. Each path returns a stop, since no container is left to compact
// afterwards.
CDedupChunksCompactor::StepOutcome CDedupChunksCompactor::DisposeOfOrphanChunk(SCompactWorkItem& item) {
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugLvl(kTag, 1, job, "Chunk [%u, %u, %llu] is orphan", item.uMPId, item.uVolId,
                 static_cast<unsigned long long>(item.ullChunkId));
  const int type = item.FSInitParams.m_nFSType;
  // A storage type outside these three is skipped with code 0, so the chunk does not count as
  // failed.
  if (type != 0 && type != 1 && type != 2) {
    m_Log.DebugLvl(kTag, 1, job, "Unsupported FS type [%d] for orphaned chunk cleanup. Skip chunk [%llu].", type,
                   static_cast<unsigned long long>(item.ullChunkId));
    return StepOutcome::Stop(0);
  }
  const int rc = PruneOrphanChunkWithRetry(item);
  if (rc != 0) {
    m_Log.DebugLvl(kTag, 1, job, "Failed to prune the orphan chunk. iRet [%d]", rc);
    return StepOutcome::Stop(rc);
  }
  if ((m_iFlags & kMeasureOnly) == 0) MarkVolumeForSizeUpdate(item.uVolId);
  return StepOutcome::Stop(0);
}

// Takes the named lock that belongs to this chunk, so work on different chunks does not block each
// other. The caller owns the lock object and keeps it until the index is closed. A measure-only
// run goes on without a lock, and a lock that cannot be had ends the chunk with -11.
CDedupChunksCompactor::StepOutcome CDedupChunksCompactor::TakePruneLock(SCompactWorkItem& item,
                                                                        std::unique_ptr<MDLock>& lock) {
  if ((m_iFlags & kMeasureOnly) != 0) return StepOutcome::Next();
  char name[512];
  snprintf(name, sizeof(name), "ZRMA_RIZI_PRUNE_PHASE_3_LOCK_CHUNK_%llu",
           static_cast<unsigned long long>(item.ullChunkId));
  lock.reset(new MDLock(name));
  if (lock->set(0) != 0) return StepOutcome::Next();
  m_Log.DebugLvl(kTag, 1, static_cast<int64_t>(m_ullJobId), "Cannot lock chunk [%llu].",
                 static_cast<unsigned long long>(item.ullChunkId));
  return StepOutcome::Stop(-11);
}

// Opens the chunk's index, with one recovery of an interrupted index rewrite.
CDedupChunksCompactor::StepOutcome CDedupChunksCompactor::OpenIndex(SCompactWorkItem& item, const std::string& path,
                                                                    int mode) {
  // The index is opened at most twice: a first failure may lead to one recovery, and a second
  // failure is then judged by whether the file exists.
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  bool recovered = false;
  for (;;) {
    CKaError err = item.pSFileIdx->Open(path, mode);
    if (!err.IsError()) return StepOutcome::Next();
    m_Log.DebugLvl(kTag, 1, job, "Unable to open SFILE.idx at [%s]. Err [%s].", path.c_str(), err.AsString().c_str());
    // Recovery changes files: only a read-write run under the prune lock may
    // do it, and not when the index is merely held by someone else.
    bool heldElsewhere = FXErrorUtil::GetNumber(err) == 13;
    if (recovered || mode != 2 || heldElsewhere) {
      bool exists = false;
      CKaError e = CSingleInstancerPruner::PathExistsStatic(item.FSInitParams, path, exists, &m_Log, nullptr);
      if (e.IsError()) {
        m_Log.DebugLvl(kTag, 1, job, "Error: Unable to check if Sfile.idx [%s] exists. Err [%s].", path.c_str(),
                       e.AsString().c_str());
        return StepOutcome::Stop(-1);
      }
      if (!exists) {
        m_Log.DebugLvl(kTag, 1, job, "INFO: Sfile.idx [%s] not found. Pruning may have deleted it.", path.c_str());
        // A missing index ends the chunk with 0, because there is nothing left to compact. An
        // index that exists but cannot be opened is an error.
        return StepOutcome::Stop(0);
      }
      m_Log.DebugLvl(kTag, 1, job, "Error: Unable to open Sfile.idx even when it exists [%s].", path.c_str());
      return StepOutcome::Stop(-1);
    }
    // Set before the recovery is tried, so that any path back to the top of the loop ends in the
    // final judgement and the loop cannot run on.
    recovered = true;
    // The lock lives only for this pass of the loop. Its destructor releases it on continue, on
    // return and at the end of the body, so it is gone before the index is opened again.
    SCmpctChnkLockCtx lock(item.FSInitParams, GetChunkPath(item), &m_Log);
    CKaError le = SingleInstancer_FS::LockChunkForCompaction(item.FSInitParams, lock.strLockPath, &lock.pLockFile,
                                                             &m_Log, false);
    if (le.IsError()) {
      m_Log.DebugLvl(kTag, 1, job, "Unable to lock path [%s] for recovery. Error [%s],", lock.strLockPath.c_str(),
                     le.AsString().c_str());
      // Only a lock held by another compaction gives the chunk up. Any other
      // failure (the chunk directory is gone) leaves nothing to recover: the
      // index is judged as it is.
      if (FXErrorUtil::GetNumber(le) == 13) return StepOutcome::Stop(-13);
      continue;
    }
    CKaError re = SingleInstancer_FS::RecoverCompactableFileByParams(item.FSInitParams, path, 0, &m_Log, false);
    if (re.IsError()) {
      m_Log.DebugLvl(kTag, 1, job, "Unable to recover Idx from .compact. Sfile [%s]. Err [%s].", path.c_str(),
                     re.AsString().c_str());
      return StepOutcome::Stop(-1);
    }
  }
}

// Accepts index versions up to 4. The version can be asked for only once the index is open, and
// the test must come before the orphan block step and the compaction, which work on the entries.
CDedupChunksCompactor::StepOutcome CDedupChunksCompactor::CheckIndexVersion(SCompactWorkItem& item) {
  if (item.pSFileIdx->GetVersion() <= 4) return StepOutcome::Next();
  m_Log.DebugLvl(kTag, 1, static_cast<int64_t>(m_ullJobId), "Invalid container version [%u]. Chunk [%u, %u, %llu].",
                 item.pSFileIdx->GetVersion(), item.uMPId, item.uVolId,
                 static_cast<unsigned long long>(item.ullChunkId));
  return StepOutcome::Stop(-1);
}

// Runs before the compaction, so that GetValidRanges walks the index as the pruning left it. It
// also runs for chunks on mount paths where compaction is not allowed, because CompactChunk checks
// that only afterwards.
CDedupChunksCompactor::StepOutcome CDedupChunksCompactor::PruneOrphanBlocksOfChunk(SCompactWorkItem& item,
                                                                                   const std::string& path) {
  if (!item.bHasOrphanBlocks) return StepOutcome::Next();
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  m_Log.DebugLvl(kTag, 1, job, "Chunk [%u, %u, %llu] has orphan blocks.", item.uMPId, item.uVolId,
                 static_cast<unsigned long long>(item.ullChunkId));
  const int rc = PruneOrphanBlocks(*item.pSFileIdx, item);
  if (rc != 0) {
    m_Log.DebugLvl(kTag, 1, job, "PruneOrphanBlocks Failed for chnk [%llu]. Ret [%d]",
                   static_cast<unsigned long long>(item.ullChunkId), rc);
    return StepOutcome::Stop(rc);
  }
  if ((m_iFlags & kMeasureOnly) != 0) return StepOutcome::Next();
  // The pruned index is written out before the volume is marked; if the flush fails, the chunk
  // ends with -1 and the volume stays unmarked.
  CKaError fe = item.pSFileIdx->Flush();
  if (fe.IsError()) {
    m_Log.DebugLvl(kTag, 1, job, "Failed to flush SFILE.idx [%s] after pruning. Err [%s].", path.c_str(),
                   fe.AsString().c_str());
    return StepOutcome::Stop(-1);
  }
  MarkVolumeForSizeUpdate(item.uVolId);
  return StepOutcome::Next();
}

// The fragmentation test of one candidate, with its log line.
bool CDedupChunksCompactor::WorthCompacting(const SCompactWorkItem& item, const SCompactSFileArgs& c) {
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  const unsigned frg = FragPercent(c.ullFreeSpace, c.ullDataSize);
  // The exact sizes decide here, not the rounded percentage, which appears only in the log.
  if (!IsSFileEligibleForCompaction(c.ullDataSize, c.ullFreeSpace)) {
    m_Log.DebugLvl(kTag, 1, job,
                   "SFILE [%u] not eligible for compaction. Free space [%llu]. Data size [%llu]. Frg [%u%%].",
                   c.uSFileNo, static_cast<unsigned long long>(c.ullFreeSpace),
                   static_cast<unsigned long long>(c.ullDataSize), frg);
    return false;
  }
  if (!item.FSInitParams.IsFSTypeCloud())
    m_Log.DebugLvl(kTag, 1, job,
                   "Sfile [%u] is eligible for compaction. Free space [%llu]. Data size [%llu]. Frg [%u%%].",
                   c.uSFileNo, static_cast<unsigned long long>(c.ullFreeSpace),
                   static_cast<unsigned long long>(c.ullDataSize), frg);
  return true;
}

// What follows one container's rewrite: its physical-delete lines when it was
// compacted, its merge flags and a log line when it failed.
void CDedupChunksCompactor::NoteContainerResult(SCompactWorkItem& item, const SCompactSFileArgs& c, int rc) {
  if (rc == 0) {
    // One line is written per hole. A hole of 8192 bytes at offset 4096 in container 3 of chunk
    // 5001, mount path 7, volume 12, gives "O 7 12 5001 3 4096 8192".
    for (const SSFileRange& h : c.vHoles)
      LogDelete(&s_DbgPhysDel, __LINE__, "O %u %u %llu %u %llu %llu", item.uMPId, item.uVolId,
                static_cast<unsigned long long>(item.ullChunkId), c.uSFileNo,
                static_cast<unsigned long long>(h.ullOffset), static_cast<unsigned long long>(h.ullLength));
  } else if (rc != 1) {
    // The flags are gathered with OR, so one container's failure stays on the item when later ones
    // succeed. The log line below thus shows the state of the chunk so far, not of this container
    // alone.
    item.bDataGainDetected |= c.bDataGainDetected;
    item.bMergeFailure |= c.bMergeFailure;
    m_Log.DebugLvl(kTag, 1, static_cast<int64_t>(m_ullJobId),
                   "Failed to compact SFile [%d]. iRet [%d]. bMergeFailure [%s]. bDataGainDetected [%s].",
                   static_cast<int>(c.uSFileNo), rc, TF(item.bMergeFailure), TF(item.bDataGainDetected));
  }
}

// Marks the mount path, finds the holes, rewrites every fragmented container
// and brings the index up to date. Ends the chunk early only when the mount
// path cannot be marked or the index cannot be walked.
CDedupChunksCompactor::StepOutcome CDedupChunksCompactor::CompactContainers(SCompactWorkItem& item,
                                                                            const std::string& path,
                                                                            ChunkTally& tally) {
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  const unsigned long long chunk = item.ullChunkId;
  m_Log.DebugLvl(kTag, 1, job, "Compacting chunk [%u, %u, %llu].", item.uMPId, item.uVolId, chunk);
  // The mark is set before any container is touched, so no container is rewritten on a mount path
  // that could not be marked.
  int rc = MarkMountPathCompacted(item.uMPId);
  if (rc != 0) {
    m_Log.DebugLvl(kTag, 1, job, "Error: Failed to mark mountpath [%u] as compacted. iRet [%d].", item.uMPId, rc);
    return StepOutcome::Stop(rc);
  }
  std::vector<SCompactSFileArgs> candidates;
  CKaError we = GetValidRanges(*item.pSFileIdx, item, candidates);
  if (we.IsError()) {
    m_Log.DebugLvl(kTag, 1, job, "Failed to walk thru Sfile.idx [%s]. Err [%s].", path.c_str(), we.AsString().c_str());
    return StepOutcome::Stop(-1);
  }
  if (candidates.empty())
    m_Log.DebugLvl(kTag, 1, job, "Nothing to compact in chunk [%u, %u, %llu].", item.uMPId, item.uVolId, chunk);

  std::list<uint32_t> compacted;
  // The candidate is taken by reference and not const, so that NoteContainerResult sees the
  // failure flags left in it by CompactSFile.
  for (SCompactSFileArgs& c : candidates) {
    if (!WorthCompacting(item, c)) continue;
    rc = CompactSFile(c);
    NoteContainerResult(item, c, rc);
    tally.running = rc == 1 ? 0 : rc;
    // Only containers that were really rewritten are listed; skipped and failed ones keep their
    // index entries.
    if (rc == 0) compacted.push_back(c.uSFileNo);
    if (rc == 0 || rc == 1) continue;
    tally.containerFailed = true;
    // Code 996 leaves the remaining candidates untouched, while after any other failure the loop
    // goes on with the next container.
    if (rc == 996) {
      tally.abandoned = true;
      break;
    }
  }

  // Containers already switched must reach the index even when the chunk is
  // abandoned, or their entries would describe bytes that are gone.
  if (!compacted.empty()) {
    // This replaces the last container's code. If one container succeeds, the next fails with 5
    // and the update returns 0, the failure survives only in containerFailed and the chunk gives
    // -1. With no success there is no update, and the chunk gives 5.
    tally.running = UpdateIndexAfterCompaction(item, compacted);
    if (tally.running != 0)
      m_Log.DebugLvl(kTag, 1, job, "Failed to rewrite SFILE.idx in chunk [%u, %u, %llu]. iRet [%d].", item.uMPId,
                     item.uVolId, chunk, tally.running);
    m_Log.DebugLvl(kTag, 1, job, "Compacted chunk [%u, %u, %llu]. Speed Read [%.2f] MB/sec. Write [%.2f] MB/sec.",
                   item.uMPId, item.uVolId, chunk, item.GetReadThroughPutMBPerSec(), item.GetWriteThroughPutMBPerSec());
  }
  // The volume is left unmarked only when the chunk was abandoned before any container was
  // compacted; a chunk with nothing to compact still marks it.
  if (!tally.abandoned || !compacted.empty()) MarkVolumeForSizeUpdate(item.uVolId);
  return StepOutcome::Next();
}

std::atomic<CDedupChunksCompactor::ResultHookForTests> CDedupChunksCompactor::s_ResultHook{nullptr};

// Runs one chunk through its steps in a fixed order, each of which can stop the rest, then closes
// the index, releases the lock and works out the result. Both kinds of stop, early and late, pass
// through the same closing part. Only a test hook, missing mount path parameters (-12) and a chunk
// with nothing to do (0) return before the index object exists.
int CDedupChunksCompactor::CompactChunk(SCompactWorkItem& item) {
  if (ResultHookForTests hook = s_ResultHook.load()) return hook(item);
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  // One compactor handles many chunks, and a walk that broke off on an error can leave these flags
  // set from the chunk before.
  m_bTruncatedSeen = m_bDrilledHoleSeen = m_bDeletedSeen = false;
  m_CurrOrphanChunkDirSize = 0;
  m_CurrChunkOrphanBlksSize = 0;
  const bool measureOnly = (m_iFlags & kMeasureOnly) != 0;

  bool canCompact = false;
  int rc = GetFSInitParamsForMP(item.uMPId, item.FSInitParams, canCompact, item.bMarkBadOnMergeFailure);
  if (rc != 0) {
    m_Log.DebugLvl(kTag, 1, job, "Unable to get FSInitParams for MP [%u]. iRet [%d].", item.uMPId, rc);
    return -12;
  }
  const bool allowed = !measureOnly && canCompact;
  // Orphan work goes on even where compaction is not allowed; only a chunk with neither is dropped
  // here, before anything is locked or opened.
  if (!item.bOrphanChunk && !item.bHasOrphanBlocks && !allowed) {
    m_Log.DebugLvl(kTag, 1, job, "INFO: Skipping chunk [%u, %u, %llu] because MP can drill holes.", item.uMPId,
                   item.uVolId, static_cast<unsigned long long>(item.ullChunkId));
    return 0;
  }

  // The index object keeps company with the item's parameters, so these must be filled in first.
  // The item owns it, and Reset below frees it.
  item.pSFileIdx = new CSFileIndexFile(&m_Log, &item.FSInitParams);
  ChunkTally tally;
  std::unique_ptr<MDLock> pruneLock;
  StepOutcome step;
  if (item.bOrphanChunk) {
    step = DisposeOfOrphanChunk(item);
  } else {
    const std::string path = GetSFileIdxPath(item, nullptr);
    step = TakePruneLock(item, pruneLock);
    // Mode 1 goes with a run that only measures and mode 2 with one that may change the index;
    // OpenIndex tries a recovery in mode 2 only.
    if (!step.stop) step = OpenIndex(item, path, measureOnly ? 1 : 2);
    if (!step.stop) step = CheckIndexVersion(item);
    if (!step.stop) step = PruneOrphanBlocksOfChunk(item, path);
    if (!step.stop && !allowed) {
      m_Log.DebugLvl(kTag, 1, job,
                     "INFO: Skip chunk [%u, %u, %llu] because MP can drill holes or compaction is not allowed.",
                     item.uMPId, item.uVolId, static_cast<unsigned long long>(item.ullChunkId));
      step = StepOutcome::Stop(0);
    }
    if (!step.stop) step = CompactContainers(item, path, tally);
  }
  tally.ended = step.stop;
  tally.stepCode = step.code;

  // The index is closed while the prune lock is still held, so that nobody else who takes this
  // lock meets an index that is still open here.
  CKaError ce = item.Reset();
  if (ce.IsError() && !measureOnly) {
    m_Log.DebugLvl(kTag, 1, job, "Failed to close SFILE.idx of chunk [%u, %u, %llu]. Err [%s].", item.uMPId,
                   item.uVolId, static_cast<unsigned long long>(item.ullChunkId), ce.AsString().c_str());
    // A close error is kept apart from the step codes, so it turns an otherwise good result into
    // -1 but never hides a more exact code.
    tally.indexNotClosed = true;
  }
  if (pruneLock) pruneLock->unset();
  pruneLock.reset();
  return ChunkResult(tally);
}
