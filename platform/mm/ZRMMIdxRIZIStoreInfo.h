// The media manager's client for what it keeps about a deduplication store:
// here, the lists of bad chunks that verification finds. It sends over a
// connected MLMMessageInstance.
//
// Served by the process-wide BadChunkSimulator: its set-up surface makes the
// Nth send fail; its call log keeps the totals and the last 4096 records
// received (a ring), so a long job does not grow memory. Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/mm/ZRMMvolInfo.h"

// One bad chunk for the media manager (48 bytes).
struct MMBadChunkInfo {
  MMBadChunkInfo()
      : ullChunkId(0), uOstrCellId(0), uStoreId(0), uMountPathId(0), uReserved1{0, 0}, uReason(0),
        uReserved2{0, 0}, ullReserved(0) {}
  uint64_t ullChunkId;
  uint32_t uOstrCellId;
  uint32_t uStoreId;
  uint32_t uMountPathId;  // 0: not tied to one mount path
  uint32_t uReserved1[2];
  uint32_t uReason;
  uint32_t uReserved2[2];
  uint64_t ullReserved;
};
static_assert(sizeof(MMBadChunkInfo) == 48, "MMBadChunkInfo size");
static_assert(offsetof(MMBadChunkInfo, ullChunkId) == 0, "");
static_assert(offsetof(MMBadChunkInfo, uOstrCellId) == 8, "");
static_assert(offsetof(MMBadChunkInfo, uStoreId) == 12, "");
static_assert(offsetof(MMBadChunkInfo, uMountPathId) == 16, "");
static_assert(offsetof(MMBadChunkInfo, uReserved1) == 20, "");
static_assert(offsetof(MMBadChunkInfo, uReason) == 28, "");
static_assert(offsetof(MMBadChunkInfo, uReserved2) == 32, "");
static_assert(offsetof(MMBadChunkInfo, ullReserved) == 40, "");

class ZRMMIdxRIZIStoreInfo {
 public:
  explicit ZRMMIdxRIZIStoreInfo(MLMMessageInstance* conn) : m_pConn(conn) {}
  // 0 when the media manager stored the list.
  int createBadChunkInfoList(const std::vector<MMBadChunkInfo>& list, int jobId);

 private:
  MLMMessageInstance* m_pConn;
};

class BadChunkSimulator {
 public:
  static constexpr size_t kRingSize = 4096;
  struct Sent {
    int jobId;
    MMBadChunkInfo info;
  };
  static BadChunkSimulator& Instance();
  void Reset();
  // The nth send (1-based, since Reset) fails.
  void FailSendAt(int n);
  int SendCalls() const;
  // Lists stored and the records in them, in all.
  uint64_t ListsStored() const;
  uint64_t RecordsStored() const;
  // The last kRingSize records stored, oldest first.
  std::vector<Sent> Records() const;

  int OnSend(const std::vector<MMBadChunkInfo>& list, int jobId);

 private:
  mutable std::mutex m_mu;
  int m_sendCalls = 0, m_failSend = 0;
  uint64_t m_lists = 0, m_records = 0;
  std::deque<Sent> m_ring;
};
