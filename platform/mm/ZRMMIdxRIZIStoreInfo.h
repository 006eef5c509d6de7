// The media manager's client for what it keeps about a deduplication store:
// the store's volumes per mount path (paged by the last volume id), the
// status of chunks, and the lists of bad chunks that verification finds. It
// talks over a connected MLMMessageInstance.
//
// Served by two process-wide simulators. BadChunkSimulator: the Nth send
// fails; its call log keeps the totals and the last 4096 records received (a
// ring). StoreInfoSimulator: the volumes of each store and the chunks the
// media manager knows, set up by a test or the host; pages of at most N
// volumes; the Nth call of an operation fails; the call log keeps totals and
// the sizes of the last 1024 chunk-status batches. Responses own arrays
// allocated by the client; the free calls release them. Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/mm/ZRMMvolInfo.h"
#include "service/ZRMMRecords.h"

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


struct MMStoreVolume {  // 16 bytes
  int32_t nVolumeId = 0;
  unsigned char unused[12] = {};
};
static_assert(sizeof(MMStoreVolume) == 16, "MMStoreVolume size");

struct MMStoreMountPathVols {  // 56 bytes
  int32_t nMountPathId = 0;
  uint32_t uPad0 = 0;
  uint32_t uNumVolumes = 0;
  uint32_t uPad1 = 0;
  MMStoreVolume* pVolumes = nullptr;
  unsigned char unused[32] = {};
};
static_assert(sizeof(MMStoreMountPathVols) == 56, "MMStoreMountPathVols size");
static_assert(offsetof(MMStoreMountPathVols, uNumVolumes) == 8, "");
static_assert(offsetof(MMStoreMountPathVols, pVolumes) == 16, "");

struct MMGetStoreVolsReq {
  MMSRequestHdr hdr;
  uint32_t uStoreId = 0;
  uint32_t uPad0 = 0;
  uint64_t ullJobId = 0;
  uint32_t uLastVolumeId = 0;  // list only volumes with a greater id
  uint32_t uPad1 = 0;
  uint64_t ullUnused[4] = {};
};
static_assert(offsetof(MMGetStoreVolsReq, uStoreId) == 32, "");
static_assert(offsetof(MMGetStoreVolsReq, ullJobId) == 40, "");
static_assert(offsetof(MMGetStoreVolsReq, uLastVolumeId) == 48, "");
static_assert(offsetof(MMGetStoreVolsReq, ullUnused) == 56, "");
static_assert(sizeof(MMGetStoreVolsReq) == 88, "");

struct MMGetStoreVolsResp {
  MMSResponseHdr hdr;
  uint32_t uNumMountPaths = 0;
  uint32_t uPad0 = 0;
  MMStoreMountPathVols* pMountPaths = nullptr;
  uint32_t uUnused = 0;
  uint32_t uMaxVolumeId = 0;    // highest volume id of the store
  uint32_t uNumVolumes = 0;     // volumes of the store
  uint32_t uPad1 = 0;
  uint64_t ullUnused[4] = {};
};
static_assert(offsetof(MMGetStoreVolsResp, uNumMountPaths) == 32, "");
static_assert(offsetof(MMGetStoreVolsResp, pMountPaths) == 40, "");
static_assert(offsetof(MMGetStoreVolsResp, uMaxVolumeId) == 52, "");
static_assert(offsetof(MMGetStoreVolsResp, uNumVolumes) == 56, "");
static_assert(offsetof(MMGetStoreVolsResp, ullUnused) == 64, "");

struct MMChunkInfo {  // 64 bytes
  uint64_t ullChunkId = 0;
  int32_t nStatus = 0;  // 0: the media manager has no record of the chunk
  uint32_t uUnused[3] = {};
  uint64_t ullUnused[5] = {};
};
static_assert(sizeof(MMChunkInfo) == 64, "MMChunkInfo size");
static_assert(offsetof(MMChunkInfo, nStatus) == 8, "");

struct MMChunkInfoList {
  uint32_t chunkList_len = 0;
  uint32_t uPad = 0;
  MMChunkInfo* chunkList_val = nullptr;
};

struct MMValidateChunkListReq {
  MMSRequestHdr hdr;
  uint32_t uStoreId = 0;
  uint32_t uPad0 = 0;
  uint64_t ullUnused0 = 0;
  MMChunkInfoList chunkList;
  uint32_t uUnused[2] = {};
  uint64_t ullUnused[2] = {};
};
static_assert(offsetof(MMValidateChunkListReq, uStoreId) == 32, "");
static_assert(offsetof(MMValidateChunkListReq, chunkList) == 48, "");
static_assert(offsetof(MMValidateChunkListReq, chunkList) + offsetof(MMChunkInfoList, chunkList_val) == 56, "");
static_assert(offsetof(MMValidateChunkListReq, uUnused) == 64, "");

struct MMValidateChunkListResp {
  MMSResponseHdr hdr;
  MMChunkInfoList chunkList;
  uint32_t uUnused[2] = {};
  uint64_t ullUnused = 0;
};
static_assert(offsetof(MMValidateChunkListResp, chunkList) == 32, "");
static_assert(offsetof(MMValidateChunkListResp, chunkList) + offsetof(MMChunkInfoList, chunkList_val) == 40, "");
static_assert(offsetof(MMValidateChunkListResp, uUnused) == 48, "");

class ZRMMIdxRIZIStoreInfo {
 public:
  explicit ZRMMIdxRIZIStoreInfo(MLMMessageInstance* conn) : m_pConn(conn) {}
  // 0 when the media manager stored the list.
  int createBadChunkInfoList(const std::vector<MMBadChunkInfo>& list, int jobId);
  // 0 with one page of the store's volumes above the request's last volume
  // id, grouped by mount path; an empty page has no mount path.
  int getVolListForStore(const MMGetStoreVolsReq& req, MMGetStoreVolsResp& resp);
  void freeGetVolListForStoreResponse(MMGetStoreVolsResp& resp);
  // 0 with one entry per requested chunk, in request order.
  int getChunkStatus(const MMValidateChunkListReq& req, MMValidateChunkListResp& resp);
  void freeGetChunkStatusResponse(MMValidateChunkListResp& resp);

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

class StoreInfoSimulator {
 public:
  static constexpr size_t kRingSize = 1024;
  enum Op { kGetVolList, kGetChunkStatus, kNumOps };
  static StoreInfoSimulator& Instance();
  void Reset();
  // A volume of a store on a mount path.
  void AddStoreVolume(uint32_t storeId, int32_t mountPathId, int32_t volumeId);
  // The media manager knows the chunk (status 1).
  void SetChunkKnown(uint64_t chunkId);
  bool ChunkKnown(uint64_t chunkId) const;
  // Volumes per page (0: all in one page).
  void SetPageSize(uint32_t volumes);
  // Pages ignore the last volume id (a faulty media manager).
  void SetIgnoreLastVolumeId(bool on);
  // The nth call (1-based, since Reset) of `op` fails.
  void FailAt(Op op, int n);
  int Calls(Op op) const;
  // Sizes of the last kRingSize chunk-status requests, oldest first.
  std::vector<uint32_t> StatusBatchSizes() const;

  int OnGetVolList(const MMGetStoreVolsReq& req, MMGetStoreVolsResp& resp);
  int OnGetChunkStatus(const MMValidateChunkListReq& req, MMValidateChunkListResp& resp);

 private:
  bool Fails(Op op);
  mutable std::mutex m_mu;
  std::map<uint32_t, std::map<int32_t, int32_t>> m_vols;  // store -> volume id -> mount path id
  std::set<uint64_t> m_known;
  uint32_t m_pageSize = 0;
  bool m_ignoreLast = false;
  int m_calls[kNumOps] = {};
  int m_failAt[kNumOps] = {};
  std::deque<uint32_t> m_batches;
};
