// CDedupChunksCompactor: compaction of the deduplicated container files of one
// chunk at a time, and the disposal of orphan chunks and orphan blocks.
//
// CompactChunk resolves the chunk's mount path, deletes (or measures) an
// orphan chunk, or opens the chunk's container index, prunes (or measures) its
// orphan blocks, finds the holes of each container, rewrites every container
// fragmented beyond the threshold without its holes (a ".compact2" copy with a
// compaction map, switched in by the platform), then brings the index up to
// date (in-place marks, or a rewritten index) and queues the volume for a size
// update at the media manager. Every change to the index is flushed and
// checked before CompactChunk reports success; containers switched before a
// failure still get their index update, and the next run of an interrupted
// chunk finds the removed holes already gone and completes the index.
//
// Mode flags: 1 measure only (the index is opened read-only, no lock is taken,
// nothing on disk changes; it overrides 2 and 4), 2 delete orphan chunks, 4
// prune orphan blocks. Results: 0 done, -11 the chunk's prune lock is held
// elsewhere, -12 the mount path is unknown, -13 the chunk was given up (its
// lock for recovery is held elsewhere, or a container's rewrite gave 996),
// else the code of the step that failed, or of the last container or index
// update when that failed, and -1 when a container failed but whatever came
// after it succeeded.
//
// One thread uses a compactor at a time; several compactors run at once on
// different chunks and share the process-wide mount-path cache, volume-size
// batch, physical-delete log and hard-link counter. Callers keep two
// compactions off one chunk with the named lock "COMPACTING_CHUNK_<id>".
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/SFileContainerRecords.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/CKaError.h"
#include "platform/log/EvDebug.h"
#include "platform/threads/ZrCriticalSection.h"
#include "service/ZRSharedRecords.h"

class CFileInterface;
class CStopWatch;
class MDLock;
class MLMMessageInstance;
class ZRBaseRemoteFile;

// One chunk for the compactor. The caller fills the ids, the controller and
// the two orphan flags; the compactor fills the rest. Owns its index file.
struct SCompactWorkItem {
  SCompactWorkItem();
  ~SCompactWorkItem();
  SCompactWorkItem(const SCompactWorkItem&) = delete;
  SCompactWorkItem& operator=(const SCompactWorkItem&) = delete;

  // Closes and deletes the index; returns what the close gave.
  CKaError Reset();
  void UpdateRWTimeAndBytes(double readSecs, double writeSecs, uint64_t bytes);
  double GetReadThroughPutMBPerSec() const;
  double GetWriteThroughPutMBPerSec() const;

  CFSInitParams FSInitParams;
  uint32_t uMPId;
  uint32_t uVolId;
  uint64_t ullChunkId;
  CSFileIndexFile* pSFileIdx;
  double dReadSecs;
  double dWriteSecs;
  uint64_t ullBytes;
  CDedupChunksCtlr* pDedupChunksCtlr;
  bool bOrphanChunk;
  bool bHasOrphanBlocks;
  bool bMergeFailure;
  bool bDataGainDetected;
  bool bMarkBadOnMergeFailure;
};

// One container chosen for compaction.
struct SCompactSFileArgs {
  SCompactSFileArgs() : pWorkItem(nullptr), uSFileNo(0), ullFreeSpace(0), ullDataSize(0),
                        bMergeFailure(false), bDataGainDetected(false) {}

  SCompactWorkItem* pWorkItem;
  uint32_t uSFileNo;
  std::vector<SSFileRange> vHoles;  // original offsets, index order
  uint64_t ullFreeSpace;
  uint64_t ullDataSize;
  bool bMergeFailure;
  bool bDataGainDetected;
};

// The platform's chunk lock for compaction, released by Unlock or destruction.
struct SCmpctChnkLockCtx {
  SCmpctChnkLockCtx(const CFSInitParams& params, const std::string& path, EvDebug* log);
  ~SCmpctChnkLockCtx();
  SCmpctChnkLockCtx(const SCmpctChnkLockCtx&) = delete;
  SCmpctChnkLockCtx& operator=(const SCmpctChnkLockCtx&) = delete;

  bool IsLocked() const { return pLockFile != nullptr; }
  int Unlock();

  std::string strLockPath;
  CFileInterface* pLockFile;
  EvDebug* pLog;
  CFSInitParams FSInitParams;
};

class CDedupChunksCompactor {
 public:
  enum Flags { kMeasureOnly = 1, kDeleteOrphanChunks = 2, kPruneOrphanBlocks = 4 };

  CDedupChunksCompactor(uint64_t jobId, unsigned long fragPercent, int flags);
  ~CDedupChunksCompactor();
  CDedupChunksCompactor(const CDedupChunksCompactor&) = delete;
  CDedupChunksCompactor& operator=(const CDedupChunksCompactor&) = delete;

  int CompactChunk(SCompactWorkItem& item);
  uint64_t GetCurrOrphanChunkDirSize() const { return m_CurrOrphanChunkDirSize; }
  uint64_t GetCurrChunkOrphanBlksSize() const { return m_CurrChunkOrphanBlksSize; }
  static uint32_t GetHardLinksfileCount() { return m_uSfileTurnedHardLinkCount.load(); }

  // --- the steps of CompactChunk (public so that each can be exercised) ---
  CKaError GetValidRanges(CSFileIndexFile& idx, SCompactWorkItem& item, std::vector<SCompactSFileArgs>& out);
  bool IsSFileEligibleForCompaction(unsigned long dataSize, unsigned long freeSpace) const;
  int CompactSFile(SCompactSFileArgs& args);
  CKaError CreateCompactFile(CFileInterface* pSFileIfc, const std::string& target, const std::vector<char>& header,
                             const std::vector<SSFileRange>& ranges, uint64_t& ioBytes, CStopWatch& readWatch,
                             CStopWatch& writeWatch);
  CKaError CreateCompactFileCloud(CFileInterface* pSFileIfc, const std::string& target,
                                  const std::vector<char>& header, const std::vector<SSFileRange>& ranges,
                                  uint64_t& ioBytes, CStopWatch& readWatch, CStopWatch& writeWatch);
  static bool IsRFRangeTagHeaderStatic(void* context, const char* data, long long size, const ZRRFRange& range);
  bool IsRFRangeTagHeader(const char* data, long long size, const ZRRFRange& range);

  // Orphans.
  int PruneOrphanChunkWithRetry(SCompactWorkItem& item);
  int PruneOrphanChunk(SCompactWorkItem& item);
  int CalcOrphanChunkSize(SCompactWorkItem& item);
  int LogChunkTrailer(const std::string& path, SCompactWorkItem& item);
  int PruneOrphanBlocks(CSFileIndexFile& idx, SCompactWorkItem& item);

  // Mount paths, paths and the volume-size batch.
  int GetFSInitParamsForMP(uint32_t mpId, CFSInitParams& params, bool& canCompact, bool& attr40);
  bool CanCompactMountpath(const CFSInitParams& params, uint32_t attributes);
  int MarkMountPathCompacted(uint32_t mpId);
  ZRBaseRemoteFile* GetZRRemoteFile(const CFSInitParams& params);
  static std::string GetVolPath(const SCompactWorkItem& item);
  static std::string GetChunkPath(const SCompactWorkItem& item);
  static std::string GetSFileIdxPath(const SCompactWorkItem& item, const char* suffix);
  static std::string GetSFilePath(const SCompactSFileArgs& args);
  static std::string GetVolPath(const char* mountPath, uint32_t volumeId);
  static std::string GetChunkPath(const char* mountPath, uint32_t volumeId, uint64_t chunkId);
  void MarkVolumeForSizeUpdate(uint32_t volumeId);
  void SendVolumeSizeUpdate();

  // Index update after compaction.
  int CompactSFileIdx(SCompactWorkItem& item, const std::list<uint32_t>& compacted);
  int MarkSfileIdxCompacted(SCompactWorkItem& item, const std::list<uint32_t>& compacted);
  bool CanCompactBlock(const CFSInitParams& params, SSfileContainerIndexEntry& entry);
  static int UpdateSFileSize(uint32_t indexVersion, uint64_t size, uint64_t& total);
  void DumpSFileIdxEntry(const SSfileContainerIndexEntry& entry, int64_t position, const char* tag);

  // Tests: forget the process-wide mount-path caches, volume batch and
  // once-read settings.
  static void ResetProcessStateForTests();
  static EvDebug& PhysicalDeleteLog() { return s_DbgPhysDel; }
  // Tests: while a hook is set, CompactChunk returns what the hook gives for
  // the item without touching the chunk, so that callers can be shown every
  // result the compactor has (the hook also sets the item's flags it wants).
  // nullptr restores real compaction. The hook is process wide.
  using ResultHookForTests = int (*)(SCompactWorkItem& item);
  static void SetResultHookForTests(ResultHookForTests hook) { s_ResultHook.store(hook); }

 private:
  // How one step of CompactChunk ended: go on with the next step, or end the
  // chunk there with `code` (0 when the chunk is done).
  struct StepOutcome {
    bool stop = false;
    int code = 0;
    static StepOutcome Next() { return StepOutcome(); }
    static StepOutcome Stop(int code) {
      StepOutcome o;
      o.stop = true;
      o.code = code;
      return o;
    }
  };
  struct ChunkTally;

  StepOutcome DisposeOfOrphanChunk(SCompactWorkItem& item);
  StepOutcome TakePruneLock(SCompactWorkItem& item, std::unique_ptr<MDLock>& lock);
  StepOutcome OpenIndex(SCompactWorkItem& item, const std::string& path, int mode);
  StepOutcome CheckIndexVersion(SCompactWorkItem& item);
  StepOutcome PruneOrphanBlocksOfChunk(SCompactWorkItem& item, const std::string& path);
  StepOutcome CompactContainers(SCompactWorkItem& item, const std::string& path, ChunkTally& tally);
  bool WorthCompacting(const SCompactWorkItem& item, const SCompactSFileArgs& c);
  void NoteContainerResult(SCompactWorkItem& item, const SCompactSFileArgs& c, int rc);
  static int ChunkResult(const ChunkTally& tally);
  int UpdateIndexAfterCompaction(SCompactWorkItem& item, const std::list<uint32_t>& compacted);
  void LogHoles(const SCompactSFileArgs& args, int level);
  static void InitPhysicalDeleteLog();

  EvDebug m_Log;
  uint64_t m_ullJobId;
  bool m_bTruncatedSeen;
  bool m_bDrilledHoleSeen;
  bool m_bDeletedSeen;
  unsigned long m_ulFragPercent;
  uint64_t m_CurrOrphanChunkDirSize;
  uint64_t m_CurrChunkOrphanBlksSize;
  int m_iFlags;

  static EvDebug s_DbgPhysDel;
  static std::atomic<ResultHookForTests> s_ResultHook;
  static EvDebugFileInstance s_DbgInst;
  static std::atomic<uint32_t> m_uSfileTurnedHardLinkCount;
  static ZrCriticalSection s_csFSInitParams;
  static std::map<uint32_t, CFSInitParams> s_mFSInitParams;
  static std::map<uint32_t, uint32_t> s_mMPAttr;
  static ZrCriticalSection s_csVolSizeUpd;
  static std::set<uint32_t> s_stVolSizeUpd;
  static time_t s_tLastVolSizeUpd;
  static MLMMessageInstance* s_MMConn;
};
