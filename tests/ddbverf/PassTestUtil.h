// Set-up shared by the tests of the verification passes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/base/zrassert.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/log/EvEvent.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/mm/ZRMMvolInfo.h"
#include "platform/time/ZrTime.h"

namespace pt {

// A scaled clock (retry and report intervals of seconds pass in
// milliseconds), no assertion failure counted yet, and fresh stand-ins of the
// data mover, the media manager's bad-chunk list and its volume sizes. Chunk
// locks go under `lockDir` when it is given: they are cross-process, so tests
// running in parallel keep theirs apart.
inline void FreshStandIns(const std::string& lockDir = std::string()) {
  if (!lockDir.empty()) setenv("ZR_LOCK_DIR", lockDir.c_str(), 1);
  ZrTime::SetScale(1000);
  ZrAssert::Reset();
  DataMoverSimulator::Instance().Reset();
  BadChunkSimulator::Instance().Reset();
  VolSizeSimulator::Instance().Reset();
}

// Ties `cache` to `pool` and starts the pool's default controller on the
// store, as the verification controller does for a phase (a compaction phase
// when `compaction`).
inline ::testing::AssertionResult StartPool(CDedupChunksCtlrPool& pool, EvEvent& log, long long job, int store,
                                            CDedupChunksCache* cache, bool compaction) {
  const uint64_t jobId = static_cast<uint64_t>(job);
  const uint32_t storeId = static_cast<uint32_t>(store);
  if (pool.Initialize(&log, jobId, storeId, cache, compaction, 0) != 0)
    return ::testing::AssertionFailure() << "the pool did not initialise";
  cache->InitializeEx(&log, storeId, 20, &pool, compaction);
  if (pool.GetDefaultCtlr()->ConnectRizi(1, false, -1) != 0)
    return ::testing::AssertionFailure() << "the default controller did not connect";
  if (pool.GetDefaultCtlr()->Start(false, compaction, 0) != 0)
    return ::testing::AssertionFailure() << "the default controller did not start";
  return ::testing::AssertionSuccess();
}

}  // namespace pt
