// Fixed-layout records exchanged in memory with the platform's media-manager
// client (ZRMMChunkHandler): the request and response headers, one chunk's
// report entry and its per-copy reports, an allocated copy stream, the
// chunk-status report envelope of one reader and its answer, and the status
// record of one chunk.
//
// The client reads these by address, so every field stands at a fixed offset in
// native byte order; the static_asserts below pin each size and offset. Gaps
// are explicit padding members, so that a constructed record is zero in every
// byte. Every constructor zeroes every field and does nothing else. Texts are
// zero-terminated and written with the bounded copy of ZRStringUtils.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Header of every media-manager request record. Zeroed and left to the client.
struct MMSRequestHdr {
  uint32_t m_uField0 = 0;
  uint32_t m_uField4 = 0;
  uint64_t m_ullField8 = 0;
  uint32_t m_uField16 = 0;
  uint32_t m_uField20 = 0;
  uint32_t m_uField24 = 0;
  uint32_t m_uField28 = 0;

  MMSRequestHdr() {}
};

static_assert(std::is_standard_layout<MMSRequestHdr>::value, "MMSRequestHdr layout");
static_assert(sizeof(MMSRequestHdr) == 32, "MMSRequestHdr size");
static_assert(offsetof(MMSRequestHdr, m_uField0) == 0, "");
static_assert(offsetof(MMSRequestHdr, m_uField4) == 4, "");
static_assert(offsetof(MMSRequestHdr, m_ullField8) == 8, "");
static_assert(offsetof(MMSRequestHdr, m_uField16) == 16, "");
static_assert(offsetof(MMSRequestHdr, m_uField20) == 20, "");
static_assert(offsetof(MMSRequestHdr, m_uField24) == 24, "");
static_assert(offsetof(MMSRequestHdr, m_uField28) == 28, "");

// Header of every media-manager response record. Zeroed; the system does not
// read it.
struct MMSResponseHdr {
  uint32_t m_uField0 = 0;
  uint32_t m_uField4 = 0;
  uint32_t m_uField8 = 0;
  uint32_t m_uPad12 = 0;
  uint64_t m_ullField16 = 0;
  uint32_t m_uField24 = 0;
  uint32_t m_uField28 = 0;

  MMSResponseHdr() {}
};

static_assert(std::is_standard_layout<MMSResponseHdr>::value, "MMSResponseHdr layout");
static_assert(sizeof(MMSResponseHdr) == 32, "MMSResponseHdr size");
static_assert(offsetof(MMSResponseHdr, m_uField0) == 0, "");
static_assert(offsetof(MMSResponseHdr, m_uField4) == 4, "");
static_assert(offsetof(MMSResponseHdr, m_uField8) == 8, "");
static_assert(offsetof(MMSResponseHdr, m_uPad12) == 12, "");
static_assert(offsetof(MMSResponseHdr, m_ullField16) == 16, "");
static_assert(offsetof(MMSResponseHdr, m_uField24) == 24, "");
static_assert(offsetof(MMSResponseHdr, m_uField28) == 28, "");

// The status of one copy (source or destination) of one chunk. The media
// manager fills the event texts and the job text; the system fills the ids, the
// error, the media type and the names. Media type 10001 selects the third
// event text.
struct AM_ChunkHandler_CopyStreamReport110Msg {
  static constexpr int32_t kMediaTypeOfflineText = 10001;

  uint64_t m_ullCopyId = 0;         // "Copy"
  uint64_t m_ullStreamId = 0;       // "Stream"
  uint64_t m_ullRcId = 0;           // "rcId": resource id of the stream reservation
  uint64_t m_ullReserved24 = 0;
  uint64_t m_ullReserved32 = 0;
  uint64_t m_ullError = 0;          // "Error": error class, 0 when the copy succeeded
  uint64_t m_ullMMErrorCode = 0;    // "MMErrorCode" / "mmError"
  char m_szErrorString[2048] = {};  // "errorString" / "ErrStr"
  char m_szEventText1[256] = {};    // first text argument of a pending cause
  char m_szEventText2[513] = {};    // second text argument
  char m_abyPad2873[3] = {};
  int32_t m_nMediaType = 0;         // "MediaType": drive-pool type of the stream
  char m_szEventText3[1024] = {};   // used with media type 10001
  char m_szEventText4[577] = {};
  char m_szCopyName[257] = {};      // "Copy" in the pending-cause log
  char m_szMAName[1021] = {};       // "MA": media server of the copy's stream
  char m_szJobStr[1024] = {};       // "jobStr"
  char m_abyPad6783[1] = {};

  AM_ChunkHandler_CopyStreamReport110Msg() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_CopyStreamReport110Msg>::value, "CopyStreamReport110Msg layout");
static_assert(sizeof(AM_ChunkHandler_CopyStreamReport110Msg) == 6784, "CopyStreamReport110Msg size");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_ullCopyId) == 0, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_ullStreamId) == 8, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_ullRcId) == 16, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_ullReserved24) == 24, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_ullReserved32) == 32, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_ullError) == 40, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_ullMMErrorCode) == 48, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szErrorString) == 56, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szEventText1) == 2104, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szEventText2) == 2360, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_abyPad2873) == 2873, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_nMediaType) == 2876, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szEventText3) == 2880, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szEventText4) == 3904, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szCopyName) == 4481, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szMAName) == 4738, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_szJobStr) == 5759, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamReport110Msg, m_abyPad6783) == 6783, "");

// One chunk in a report-status request or response. A job-level entry has
// chunk id 0 and carries the job flags, the deduplication store id, the phase
// number and the orphan-chunk-listing flags in the fields noted. The copy
// reports belong to the entry: entry 0 of the array is the source copy, the
// rest are the destinations in stream order; they are allocated with array new
// and released with array delete.
struct AM_ChunkHandler_ChunkReportStatus {
  static constexpr uint64_t kTypeSuccess = 0;
  static constexpr uint64_t kTypeFailure = 2;
  static constexpr uint64_t kTypeFailure2 = 6;    // read like kTypeFailure wherever copy reports are read
  static constexpr uint64_t kTypeDDBVerfJob = 8;  // job-level status of a deduplication-database verification phase
  static constexpr uint32_t kResponseAccepted = 0;
  static constexpr uint32_t kResponseMajorEvent = 2;

  uint64_t m_ullChunkId = 0;                                  // 0 in the job-level entry
  uint64_t m_ullOstrCellId = 0;                               // job-level entry: job flags
  uint64_t m_ullType = 0;
  uint32_t m_uResponse = 0;                                   // job-level entry: store id
  uint32_t m_uPad28 = 0;
  uint32_t m_uNumCopyReports = 0;
  uint32_t m_uPad36 = 0;
  AM_ChunkHandler_CopyStreamReport110Msg* m_pCopyReports = nullptr;
  uint32_t m_uPhaseNum = 0;                                   // job-level entry only
  uint32_t m_uPad52 = 0;
  uint64_t m_ullOCLFlags = 0;                                 // job-level entry only
  uint64_t m_ullReserved64 = 0;

  AM_ChunkHandler_ChunkReportStatus() {}

  bool IsFailureType() const { return m_ullType == kTypeFailure || m_ullType == kTypeFailure2; }
};

static_assert(std::is_standard_layout<AM_ChunkHandler_ChunkReportStatus>::value, "ChunkReportStatus layout");
static_assert(sizeof(AM_ChunkHandler_ChunkReportStatus) == 72, "ChunkReportStatus size");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_ullChunkId) == 0, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_ullOstrCellId) == 8, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_ullType) == 16, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_uResponse) == 24, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_uPad28) == 28, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_uNumCopyReports) == 32, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_uPad36) == 36, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_pCopyReports) == 40, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_uPhaseNum) == 48, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_uPad52) == 52, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_ullOCLFlags) == 56, "");
static_assert(offsetof(AM_ChunkHandler_ChunkReportStatus, m_ullReserved64) == 64, "");

// One allocated copy stream (source or destination) as the media manager
// lists it for a job. Drive-pool types: 3 NAS, 100001 offline snapshot.
struct AM_ChunkHandler_CopyStreamInfoMsg {
  static constexpr uint64_t kDrivePoolTypeNAS = 3;
  static constexpr uint64_t kDrivePoolTypeOfflineSnap = 100001;

  uint32_t m_uField0 = 0;
  char m_szMAName[1024] = {};       // media-server host name
  uint32_t m_uPad1028 = 0;
  uint64_t m_ullCopyId = 0;
  uint64_t m_ullStreamNumber = 0;
  uint64_t m_ullField1048 = 0;
  uint64_t m_ullMediaGroupId = 0;
  uint64_t m_ullDrivePoolId = 0;
  uint64_t m_ullDrivePoolType = 0;
  uint64_t m_ullField1080 = 0;
  uint64_t m_ullRCId = 0;           // the job manager's resource id of the stream
  uint64_t m_ullField1096 = 0;
  char m_szCopyName[256] = {};

  AM_ChunkHandler_CopyStreamInfoMsg() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_CopyStreamInfoMsg>::value, "CopyStreamInfoMsg layout");
static_assert(sizeof(AM_ChunkHandler_CopyStreamInfoMsg) == 1360, "CopyStreamInfoMsg size");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_uField0) == 0, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_szMAName) == 4, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_uPad1028) == 1028, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullCopyId) == 1032, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullStreamNumber) == 1040, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullField1048) == 1048, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullMediaGroupId) == 1056, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullDrivePoolId) == 1064, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullDrivePoolType) == 1072, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullField1080) == 1080, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullRCId) == 1088, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_ullField1096) == 1096, "");
static_assert(offsetof(AM_ChunkHandler_CopyStreamInfoMsg, m_szCopyName) == 1104, "");

// The chunk-status report of one reader. The entries stay the caller's. The
// flags word is 1 after a failed stop of data transfer, gains bit 2 when the
// reader fills the request, and is cleared after each send.
struct AM_ChunkHandler_ReportStatus110Req {
  static constexpr uint64_t kFlagStopTransferFailed = 1;
  static constexpr uint64_t kFlagFilledByReader = 2;

  MMSRequestHdr m_hdr;
  uint64_t m_ullJobId = 0;
  uint64_t m_ullJobType = 0;
  uint64_t m_ullReaderId = 0;
  uint32_t m_uSeconds = 0;          // since the reader's previous report
  uint32_t m_uPad60 = 0;
  uint32_t m_uNumEntries = 0;
  uint32_t m_uPad68 = 0;
  AM_ChunkHandler_ChunkReportStatus* m_pEntries = nullptr;
  uint64_t m_ullFlags = 0;

  AM_ChunkHandler_ReportStatus110Req() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_ReportStatus110Req>::value, "ReportStatus110Req layout");
static_assert(sizeof(AM_ChunkHandler_ReportStatus110Req) == 88, "ReportStatus110Req size");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_hdr) == 0, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_ullJobId) == 32, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_ullJobType) == 40, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_ullReaderId) == 48, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_uSeconds) == 56, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_uPad60) == 60, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_uNumEntries) == 64, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_uPad68) == 68, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_pEntries) == 72, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Req, m_ullFlags) == 80, "");

// The answer to a ReportStatus110Req: one result entry per chunk. The chunk
// handler allocates the entry array and each entry's copy-report array with
// array new; the caller releases both with array delete.
struct AM_ChunkHandler_ReportStatus110Resp {
  MMSResponseHdr m_hdr;
  uint64_t m_ullField32 = 0;
  uint64_t m_ullField40 = 0;
  uint32_t m_uNumEntries = 0;
  uint32_t m_uPad52 = 0;
  AM_ChunkHandler_ChunkReportStatus* m_pEntries = nullptr;
  uint64_t m_ullField64 = 0;
  uint64_t m_ullField72 = 0;

  AM_ChunkHandler_ReportStatus110Resp() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_ReportStatus110Resp>::value, "ReportStatus110Resp layout");
static_assert(sizeof(AM_ChunkHandler_ReportStatus110Resp) == 80, "ReportStatus110Resp size");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_hdr) == 0, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_ullField32) == 32, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_ullField40) == 40, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_uNumEntries) == 48, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_uPad52) == 52, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_pEntries) == 56, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_ullField64) == 64, "");
static_assert(offsetof(AM_ChunkHandler_ReportStatus110Resp, m_ullField72) == 72, "");

// The status of one chunk, buffered per reader for verification jobs and used
// as the chunk array of a volume to rebuild. The three words after the chunk
// ids are the physical size, the logical size and the processed-data size.
struct AM_ChunkHandler_VolChunkMsg {
  uint64_t chunkId = 0;
  uint64_t chunkOstrCellId = 0;
  uint64_t m_ullPhysicalSize = 0;
  uint64_t m_ullLogicalSize = 0;
  uint64_t m_ullProcessedSize = 0;
  uint64_t errorCode = 0;           // error class, 0 for a good chunk
  uint64_t mmErrorCode = 0;
  char errorString[2048] = {};
  uint64_t m_ullField2104 = 0;
  uint64_t m_ullField2112 = 0;
  uint64_t m_ullField2120 = 0;

  AM_ChunkHandler_VolChunkMsg() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_VolChunkMsg>::value, "VolChunkMsg layout");
static_assert(sizeof(AM_ChunkHandler_VolChunkMsg) == 2128, "VolChunkMsg size");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, chunkId) == 0, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, chunkOstrCellId) == 8, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, m_ullPhysicalSize) == 16, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, m_ullLogicalSize) == 24, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, m_ullProcessedSize) == 32, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, errorCode) == 40, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, mmErrorCode) == 48, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, errorString) == 56, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, m_ullField2104) == 2104, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, m_ullField2112) == 2112, "");
static_assert(offsetof(AM_ChunkHandler_VolChunkMsg, m_ullField2120) == 2120, "");
