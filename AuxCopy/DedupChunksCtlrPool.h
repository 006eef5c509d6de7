// CDedupChunksCtlrPool: the database session controllers of one verification
// phase on one media server. Index 0 is the default controller, made by
// Initialize; the passes add threaded controllers for primary-id queries
// (StartNewCtlr), and on-demand record fetches of the chunk cache add
// unthreaded ones, at most 5 in all for fetches.
//
// Fetches: a fetch runs in the caller's thread on a free controller; requests
// for the same record join the fetch in flight and wait for it, so the
// database is asked once; when 5 controllers are busy a new request waits for
// one to be released. After every fetch the caller releases its key.
//
// Stop: every controller is stopped, and no controller thread is started
// afterwards (StartNewCtlr with a thread returns -1); a controller appended
// while Stop walks the pool is refused its start by the controller itself.
//
// Controllers keep their index for the pool's life and are deleted only by its
// destructor, which stops and joins every controller thread first. Walks over
// the controllers take a snapshot under the pool lock and call the
// controllers outside it, so that StartNewCtlr may append meanwhile and no
// thread is joined with the pool lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "AuxCopy/DedupChnksCtlr.h"
#include "platform/threads/ZrCriticalSection.h"
#include "platform/threads/ZrSemaphore.h"

class CDedupChunksCache;
class EvEvent;

class CDedupChunksCtlrPool {
 public:
  static constexpr size_t kMaxFetchCtlrs = 5;

  CDedupChunksCtlrPool();
  ~CDedupChunksCtlrPool();
  CDedupChunksCtlrPool(const CDedupChunksCtlrPool&) = delete;
  CDedupChunksCtlrPool& operator=(const CDedupChunksCtlrPool&) = delete;

  int Initialize(EvEvent* log, uint64_t jobId, uint32_t storeId, CDedupChunksCache* cache, bool quickCheck,
                 uint32_t orphanListingFlags);
  CDedupChunksCtlr* GetDefaultCtlr();
  CDedupChunksCtlr* operator[](int index);
  size_t Count();
  int StartNewCtlr(int groupMask, bool checkOfflineSplits, bool startThread);
  int Stop();
  int WaitForCompletion();

  int GetChunkIntegrityRecFromRizi(CChunkIntegrityRecordCore& rec);
  int GetPrimaryRecFromRizi(CPrimaryRecord& rec);
  void ReleaseChunkIntegrityFetchController(uint64_t chunkId, uint32_t sfileGroup);
  void ReleasePrimaryRecordFetchController(uint64_t chunkId, uint64_t primaryId);
  int GetCtlrIdToFetchIntgyRec(uint64_t chunkId, uint32_t sfileGroup, bool& fetch);
  int GetCtlrIdToFetchPrimaryRec(uint64_t chunkId, uint64_t primaryId, bool& fetch);

 private:
  std::vector<CDedupChunksCtlr*> Snapshot();
  // Under the pool lock: joins a fetch of the same key, else registers on a
  // free controller or a new one (fetch set true); -1 when none is free, -4
  // when no controller could be started.
  int ChooseFetchCtlr(const std::function<bool(CDedupChunksCtlr*)>& same,
                      const std::function<void(CDedupChunksCtlr*)>& add, bool& fetch);
  void ReleaseFetchCtlr(const std::function<bool(CDedupChunksCtlr*)>& same,
                        const std::function<int(CDedupChunksCtlr*)>& remove);
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  EvEvent* m_pLog = nullptr;
  bool m_bQuickCheck = false;
  uint32_t m_uStoreId = 0xFFFFFFFFu;
  uint64_t m_ullJobId = 0;
  ZrEvent m_evCtlrFree{true};
  CDedupChunksCache* m_pCache = nullptr;
  ZrCriticalSection m_csPool;
  uint32_t m_uOrphanListingFlags = 0;
  std::vector<CDedupChunksCtlr*> m_vCtlrs;
  bool m_bStopped = false;  // pool lock: no controller thread starts after Stop
};
