// Helpers of the chunk-cache and session-controller tests: a watchdog that
// ends a hung test, threads that are always joined, a scaled clock, and a
// store in the database stand-in with chunks and primaries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "AuxCopy/DVCheckSum.h"
#include "AuxCopy/DedupVerfRecords.h"
#include "platform/base/zrassert.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sidb/CSIDBClientApi.h"
#include "platform/sidb/SIDBStore.h"
#include "platform/time/ZrTime.h"

namespace dt {

// Aborts the process when a test has not finished within `seconds` of real
// time: a hang is a failure, never a stuck CI job. The bound is far beyond
// what any of these tests takes on a loaded two-core machine, and within the
// test runner's own limit, so that a hang is told apart and shown here.
class Watchdog {
 public:
  explicit Watchdog(int seconds = 240) : m_thread([this, seconds] {
      std::unique_lock<std::mutex> l(m_mu);
      if (!m_cv.wait_for(l, std::chrono::seconds(seconds), [this] { return m_done; })) {
        fprintf(stderr, "watchdog: test hung for %d s\n", seconds);
        std::abort();
      }
    }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(m_mu);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

// Threads joined when the group goes, also after a failed assertion.
class Threads {
 public:
  ~Threads() { JoinAll(); }
  void Run(std::function<void()> fn) { m_threads.emplace_back(std::move(fn)); }
  void JoinAll() {
    for (std::thread& t : m_threads) {
      if (t.joinable()) t.join();
    }
    m_threads.clear();
  }

 private:
  std::vector<std::thread> m_threads;
};

// Polls `cond` for up to `seconds` of real time.
inline bool WaitUntil(const std::function<bool()>& cond, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

inline SDedupChunkRecordCore Chunk(uint64_t chunkId, int32_t flags = 0, uint32_t mp = 1, uint32_t vol = 2) {
  SDedupChunkRecordCore r;
  r.m_uMountPathId = mp;
  r.m_uVolumeId = vol;
  r.m_nFlags = flags;
  r.m_ullChunkId = chunkId;
  return r;
}

inline std::vector<SDedupChunkRecordCore> Chunks(uint64_t first, size_t n, int32_t flags = 0) {
  std::vector<SDedupChunkRecordCore> v;
  for (size_t i = 0; i < n; ++i) v.push_back(Chunk(first + i, flags));
  return v;
}

inline SChunkIntegrityRecord Closing(uint64_t chunkId, uint32_t flags = ChunkIntegrityFlags::kChunkClosing) {
  SChunkIntegrityRecord r;
  r.m_ullChunkId = chunkId;
  r.m_uMountPathId = 1;
  r.m_uVolumeId = 2;
  r.m_uFlags = flags | ChunkIntegrityFlags::kValidated;
  return r;
}

// A store of the database stand-in, in memory, with chunk rows whose stored
// checksum is that of their primaries.
class Store {
 public:
  explicit Store(int storeId) : m_id(storeId) {
    SIDBSimulator::Instance().Reset();
    int code = 0;
    m_store = SIDBSimulator::Instance().OpenStore(storeId, &code);
  }
  ~Store() { SIDBSimulator::Instance().Reset(); }
  SIDBStore* operator->() { return m_store.get(); }

  // The chunks of `chunks` (anything with a chunkId) whose integrity records
  // mark them compacted.
  template <class Chunks>
  std::set<uint64_t> Compacted(const Chunks& chunks) {
    std::set<uint64_t> out;
    for (const auto& c : chunks) {
      std::vector<CChunkIntegrityRecordCore> recs;
      m_store->GetIntegrity(c.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
      for (const CChunkIntegrityRecordCore& r : recs)
        if (r.m_ullFlags2 & ChunkIntegrityFlags::kCompacted) out.insert(c.chunkId);
    }
    return out;
  }

  // A chunk with `n` primaries; ids carry the chunk in their middle bits and
  // a split in the top 4 bits.
  std::vector<uint64_t> AddChunk(uint64_t chunkId, uint32_t n, uint32_t flags = 0) {
    std::vector<uint64_t> ids;
    DVCheckSum sum;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t id = (static_cast<uint64_t>(i % 3) << 60) | (chunkId << 20) | (i + 1);
      CPrimaryRecord p;
      p.m_ullPrimaryId = id;
      p.m_ullChunkId = chunkId;
      p.m_uMountPathId = 1;
      p.m_uVolumeId = 2;
      p.m_ullLink = (1ull << 32) | (128 + 4096ull * i);
      m_store->PutPrimary(p);
      ids.push_back(id);
      sum += DVCheckSum(id);
    }
    SIDBChunkRow row;
    row.chunkId = chunkId;
    row.mountPathId = 1;
    row.volumeId = 2;
    row.flags = flags;
    row.blockCount = sum.m_uCount;
    row.sumLow = sum.m_ullSumLow;
    row.sumHigh = sum.m_ullSumHigh;
    row.squareLow = sum.m_ullSqSumLow;
    row.squareHigh = sum.m_ullSqSumHigh;
    m_store->PutChunk(row);
    return ids;
  }

 private:
  int m_id;
  std::shared_ptr<SIDBStore> m_store;
};

}  // namespace dt
