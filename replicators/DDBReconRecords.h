// Records of a deduplication-database reconstruction job: the media manager's
// get-volumes request and volume report (fixed layouts of the media-manager
// client), and the controller's buffered per-reader, per-volume chunk
// statuses that the workers hand over chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

#include "replicators/AuxCopyReadDataRecords.h"
#include "service/ZRMMRecords.h"

// The request for a reader's next volumes, 80 bytes.
struct AM_ChunkHandler_GetVolsToProcessReq {
  MMSRequestHdr m_hdr;
  uint64_t m_ullWord32 = 0;
  uint64_t m_ullJobId = 0;
  uint64_t m_ullReaderId = 0;
  uint64_t m_ullWords56[3] = {};

  AM_ChunkHandler_GetVolsToProcessReq() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_GetVolsToProcessReq>::value, "");
static_assert(sizeof(AM_ChunkHandler_GetVolsToProcessReq) == 80, "GetVolsToProcessReq size");
static_assert(offsetof(AM_ChunkHandler_GetVolsToProcessReq, m_ullWord32) == 32, "");
static_assert(offsetof(AM_ChunkHandler_GetVolsToProcessReq, m_ullJobId) == 40, "");
static_assert(offsetof(AM_ChunkHandler_GetVolsToProcessReq, m_ullReaderId) == 48, "");
static_assert(offsetof(AM_ChunkHandler_GetVolsToProcessReq, m_ullWords56) == 56, "");

// The reader id of a get-volumes reply: the word at byte 48.
inline uint64_t GetVolsReplyReaderId(const AM_ChunkHandler_GetVolsToProcessResp& reply) {
  uint64_t id;
  std::memcpy(&id, reply.m_abyHead + 48, sizeof(id));
  return id;
}
inline void SetVolsReplyReaderId(AM_ChunkHandler_GetVolsToProcessResp& reply, uint64_t id) {
  std::memcpy(reply.m_abyHead + 48, &id, sizeof(id));
}

// One reader in a volume report, 6848 bytes. Its volume array (and each
// volume's chunk array) belongs to whoever built the report.
struct AM_ChunkHandler_VolReportPerReaderStatus {
  uint64_t m_ullReaderId = 0;
  uint64_t m_ullWord8 = 0;
  uint32_t m_uStatus = 0;
  uint32_t m_uPad20 = 0;
  AM_ChunkHandler_CopyStreamReport110Msg m_CopyStreamReport;
  uint32_t m_uNumVolumes = 0;
  uint32_t m_uPad6812 = 0;
  AM_ChunkHandler_VolMsg* m_pVolumes = nullptr;
  uint64_t m_ullWords[3] = {};

  AM_ChunkHandler_VolReportPerReaderStatus() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_VolReportPerReaderStatus>::value, "");
static_assert(sizeof(AM_ChunkHandler_VolReportPerReaderStatus) == 6848, "VolReportPerReaderStatus size");
static_assert(offsetof(AM_ChunkHandler_VolReportPerReaderStatus, m_ullWord8) == 8, "");
static_assert(offsetof(AM_ChunkHandler_VolReportPerReaderStatus, m_uStatus) == 16, "");
static_assert(offsetof(AM_ChunkHandler_VolReportPerReaderStatus, m_CopyStreamReport) == 24, "");
static_assert(offsetof(AM_ChunkHandler_VolReportPerReaderStatus, m_uNumVolumes) == 6808, "");
static_assert(offsetof(AM_ChunkHandler_VolReportPerReaderStatus, m_pVolumes) == 6816, "");
static_assert(offsetof(AM_ChunkHandler_VolReportPerReaderStatus, m_ullWords) == 6824, "");

// The volume report of a job, 88 bytes.
struct AM_ChunkHandler_VolReportStatusReq {
  MMSRequestHdr m_hdr;
  uint64_t m_ullJobId = 0;
  uint64_t m_ullWord40 = 0;
  uint32_t m_uNumReaders = 0;
  uint32_t m_uPad52 = 0;
  AM_ChunkHandler_VolReportPerReaderStatus* m_pReaders = nullptr;
  uint64_t m_ullWords[3] = {};

  AM_ChunkHandler_VolReportStatusReq() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_VolReportStatusReq>::value, "");
static_assert(sizeof(AM_ChunkHandler_VolReportStatusReq) == 88, "VolReportStatusReq size");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusReq, m_ullJobId) == 32, "");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusReq, m_ullWord40) == 40, "");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusReq, m_uNumReaders) == 48, "");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusReq, m_pReaders) == 56, "");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusReq, m_ullWords) == 64, "");

// The answer to a volume report, 72 bytes. The chunk handler allocates the
// reader list with array new; the caller releases it with array delete.
struct AM_ChunkHandler_VolReportStatusResp {
  MMSResponseHdr m_hdr;
  uint64_t m_ullWord32 = 0;
  uint32_t m_uReaderListSize = 0;
  uint32_t m_uPad44 = 0;
  uint64_t m_ullWords48[2] = {};
  uint64_t* m_pReaderList = nullptr;

  AM_ChunkHandler_VolReportStatusResp() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_VolReportStatusResp>::value, "");
static_assert(sizeof(AM_ChunkHandler_VolReportStatusResp) == 72, "VolReportStatusResp size");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusResp, m_ullWord32) == 32, "");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusResp, m_uReaderListSize) == 40, "");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusResp, m_ullWords48) == 48, "");
static_assert(offsetof(AM_ChunkHandler_VolReportStatusResp, m_pReaderList) == 64, "");

// The key of a reader's buffered volumes. Ordered by OstrCell id, then volume
// id, then min and max chunk id, each as an unsigned 64-bit number.
struct VolumeMapIdentifier {
  uint64_t m_ullVolumeId = 0;
  uint64_t m_llMinChunkId = 0;
  uint64_t m_llMaxChunkId = 0;
  uint64_t m_ullOstrCellId = 0;

  bool operator<(const VolumeMapIdentifier& o) const {
    if (m_ullOstrCellId != o.m_ullOstrCellId) return m_ullOstrCellId < o.m_ullOstrCellId;
    if (m_ullVolumeId != o.m_ullVolumeId) return m_ullVolumeId < o.m_ullVolumeId;
    if (m_llMinChunkId != o.m_llMinChunkId) return m_llMinChunkId < o.m_llMinChunkId;
    return m_llMaxChunkId < o.m_llMaxChunkId;
  }
};

// The buffered status of one volume: its chunks in hand-over order.
struct VolReportMsg {
  uint64_t m_ullVolumeId = 0;
  uint64_t m_llMinChunkId = 0;
  uint64_t m_llMaxChunkId = 0;
  uint64_t m_llLastChunkId = 0;
  uint64_t m_ullOstrCellId = 0;
  uint64_t m_ullMountPathId = 0;
  uint64_t m_ullWords[2] = {};
  std::vector<AM_ChunkHandler_VolChunkMsg> m_Chunks;
  uint64_t m_ullTrailing[3] = {};
};

// The buffered status of one reader. The worker keeps one and hands it to
// the controller with every chunk; status 0 success, 2 read failure.
struct VolReportPerReaderStatus {
  uint64_t m_ullReaderId = 0;
  uint64_t m_ullStatus = 0;
  uint32_t m_uWord = 0;
  AM_ChunkHandler_CopyStreamReport110Msg m_CopyStreamReport;
  std::map<VolumeMapIdentifier, VolReportMsg> m_Volumes;
  uint64_t m_ullTrailing[3] = {};
};
