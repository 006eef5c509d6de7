// Records the controller exchanges with its workers and with the media
// manager's chunk handler: the readers' configuration, a destination a worker
// gives up, and the buffered per-reader chunk-status report (fixed layouts,
// native byte order, every offset pinned; gaps are explicit members so a
// constructed record is zero in every byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "service/ZRMMRecords.h"

// What every worker of a controller reads of its settings.
struct ReaderConfigParams {
  bool m_bDisableChunkConcatenation = false;
  bool m_bAllowCopyCorruptedDedupChunk = false;
  // 0 lets the worker apply its own default.
  uint32_t m_uMaxPendingChunksPerReader = 0;
};

// One destination copy stream a worker gives up during its stream.
struct FreeCopyStreamInfo {
  uint32_t m_uUnused = 0;
  uint64_t m_ullCopyId = 0;
  uint64_t m_ullStreamNumber = 0;
  uint64_t m_ullRCId = 0;
};

// The part of one reader in a per-reader chunk-status report, 6848 bytes.
struct AM_ChunkHandler_ChunkReportPerReaderStatus {
  uint64_t m_ullReaderId = 0;
  uint64_t m_ullWord8 = 0;
  uint32_t m_uWord16 = 0;
  uint32_t m_uPad20 = 0;
  AM_ChunkHandler_CopyStreamReport110Msg m_Report;  // the reader's report header
  uint32_t m_uNumChunkStatuses = 0;
  uint32_t m_uPad6812 = 0;
  AM_ChunkHandler_VolChunkMsg* m_pChunkStatuses = nullptr;  // array new; the caller's
  uint64_t m_ullWord6824 = 0;
  uint64_t m_ullWord6832 = 0;
  uint64_t m_ullWord6840 = 0;

  AM_ChunkHandler_ChunkReportPerReaderStatus() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_ChunkReportPerReaderStatus>::value, "");
static_assert(sizeof(AM_ChunkHandler_ChunkReportPerReaderStatus) == 6848, "PerReaderStatus size");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatus, m_uWord16) == 16, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatus, m_Report) == 24, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatus, m_uNumChunkStatuses) == 6808, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatus, m_pChunkStatuses) == 6816, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatus, m_ullWord6840) == 6840, "");

// One chunk-status report for several readers, 88 bytes. Its arrays stay the
// caller's.
struct AM_ChunkHandler_ChunkReportPerReaderStatusReq {
  MMSRequestHdr m_hdr;
  uint64_t m_ullJobId = 0;
  uint64_t m_ullJobType = 0;
  uint32_t m_uNumReaders = 0;
  uint32_t m_uPad52 = 0;
  AM_ChunkHandler_ChunkReportPerReaderStatus* m_pReaders = nullptr;
  uint64_t m_ullWord64 = 0;
  uint64_t m_ullWord72 = 0;
  uint64_t m_ullWord80 = 0;

  AM_ChunkHandler_ChunkReportPerReaderStatusReq() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_ChunkReportPerReaderStatusReq>::value, "");
static_assert(sizeof(AM_ChunkHandler_ChunkReportPerReaderStatusReq) == 88, "PerReaderStatusReq size");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusReq, m_ullJobId) == 32, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusReq, m_ullJobType) == 40, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusReq, m_uNumReaders) == 48, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusReq, m_pReaders) == 56, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusReq, m_ullWord80) == 80, "");

// The answer, 72 bytes. The result array is allocated by the chunk handler
// with array new and freed by the caller; the error text is the handler's.
struct AM_ChunkHandler_ChunkReportPerReaderStatusResp {
  MMSResponseHdr m_hdr;
  uint64_t m_ullWord32 = 0;
  uint32_t m_uNumResults = 0;
  uint32_t m_uPad44 = 0;
  uint64_t* m_pResults = nullptr;
  int64_t m_llErrorCode = 0;  // 0 success
  const char* m_pszErrorString = nullptr;

  AM_ChunkHandler_ChunkReportPerReaderStatusResp() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_ChunkReportPerReaderStatusResp>::value, "");
static_assert(sizeof(AM_ChunkHandler_ChunkReportPerReaderStatusResp) == 72, "PerReaderStatusResp size");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusResp, m_uNumResults) == 40, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusResp, m_pResults) == 48, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusResp, m_llErrorCode) == 56, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportPerReaderStatusResp, m_pszErrorString) == 64, "");
