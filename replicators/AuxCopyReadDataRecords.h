// Fixed-layout records of the chunk lists that the media manager's chunk
// handler hands to a reader, and of the volume lists of reconstruction
// readers.
//
// The chunk handler fills a caller's zeroed ZRA_AuxCopyReadDataReq_t and
// allocates every array it points to with array new; from the post to the
// reader's queue on, the message and its arrays belong to the reader, which
// frees the arrays with FreeChunkMsg (ReplicatorBase.h) and then the record.
// Every field stands at a fixed offset in native byte order (the
// static_asserts pin them); gaps are explicit members, so a constructed
// record is zero in every byte. Words the system does not read are named by
// their offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "service/ZRMMRecords.h"

// One copy stream of a chunk message (source or destination), 64 bytes.
struct AuxCopyStreamInfoMsg_t {
  uint64_t m_ullWord0 = 0;
  uint64_t m_ullWord8 = 0;
  uint64_t m_ullWord16 = 0;
  uint64_t m_ullWord24 = 0;
  uint64_t m_ullDrivePoolType = 0;  // 3 NAS, 100001 offline snapshot
  uint64_t m_ullWord40 = 0;
  uint64_t m_ullWord48 = 0;
  unsigned char* m_pOwned = nullptr;  // array owned by the message

  AuxCopyStreamInfoMsg_t() {}
};

static_assert(std::is_standard_layout<AuxCopyStreamInfoMsg_t>::value, "");
static_assert(sizeof(AuxCopyStreamInfoMsg_t) == 64, "AuxCopyStreamInfoMsg_t size");
static_assert(offsetof(AuxCopyStreamInfoMsg_t, m_ullDrivePoolType) == 32, "");
static_assert(offsetof(AuxCopyStreamInfoMsg_t, m_pOwned) == 56, "");

// One destination copy that still needs an archive file, 48 bytes.
struct AuxCopyTargetCopyMsg_t {
  static constexpr uint64_t kFlagDedupCopy = 1;
  static constexpr uint64_t kFlagNoCommitOnAfileChange = 2;

  uint64_t m_ullCopyId = 0;
  uint64_t m_ullFlags = 0;
  uint64_t m_ullEncryptionType = 0;
  uint64_t m_ullKeyLen = 0;
  int64_t m_llPhysReadStartOffset = 0;   // from where that copy still needs the data
  int64_t m_llLogicalReadStartOffset = 0;

  AuxCopyTargetCopyMsg_t() {}
};

static_assert(std::is_standard_layout<AuxCopyTargetCopyMsg_t>::value, "");
static_assert(sizeof(AuxCopyTargetCopyMsg_t) == 48, "AuxCopyTargetCopyMsg_t size");
static_assert(offsetof(AuxCopyTargetCopyMsg_t, m_ullFlags) == 8, "");
static_assert(offsetof(AuxCopyTargetCopyMsg_t, m_ullEncryptionType) == 16, "");
static_assert(offsetof(AuxCopyTargetCopyMsg_t, m_ullKeyLen) == 24, "");
static_assert(offsetof(AuxCopyTargetCopyMsg_t, m_llPhysReadStartOffset) == 32, "");
static_assert(offsetof(AuxCopyTargetCopyMsg_t, m_llLogicalReadStartOffset) == 40, "");

// One archive file's part of a chunk, 152 bytes.
struct AuxCopyArchFileMsg_t {
  static constexpr uint64_t kFlagSI = 4;           // single-instance data
  static constexpr uint64_t kFlagZRSI = 0x10;      // own single-instance data
  static constexpr uint64_t kFlagZRSIWeb = 0x200;  // own single-instance web data
  static constexpr uint64_t kExtraFlagEncrypted = 1;

  uint64_t m_ullArchFileId = 0;
  uint64_t m_ullBackupJobId = 0;  // low 32 bits used
  uint64_t m_ullWord16 = 0;
  uint64_t m_ullWord24 = 0;
  uint64_t m_ullAppId = 0;        // low 32 bits used
  uint64_t m_ullIDATypeId = 0;    // low 32 bits used
  uint64_t m_ullClientId = 0;     // low 32 bits used
  uint64_t m_ullWord56 = 0;       // low 32 bits kept
  uint64_t m_ullLastChunkNumber = 0;
  uint64_t m_ullChunkNumber = 0;
  int64_t m_llPhysOffset = 0;
  int64_t m_llLogicalOffset = 0;
  int64_t m_llPhysSize = 0;
  int64_t m_llLogicalSize = 0;
  uint64_t m_ullFlags = 0;
  uint64_t m_ullExtraFlags = 0;
  uint64_t m_ullWord128 = 0;
  uint32_t m_uNumTargetCopies = 0;
  uint32_t m_uPad140 = 0;
  AuxCopyTargetCopyMsg_t* m_pTargetCopies = nullptr;

  AuxCopyArchFileMsg_t() {}
};

static_assert(std::is_standard_layout<AuxCopyArchFileMsg_t>::value, "");
static_assert(sizeof(AuxCopyArchFileMsg_t) == 152, "AuxCopyArchFileMsg_t size");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_ullAppId) == 32, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_ullClientId) == 48, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_ullLastChunkNumber) == 64, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_ullChunkNumber) == 72, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_llPhysOffset) == 80, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_llLogicalSize) == 104, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_ullFlags) == 112, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_ullExtraFlags) == 120, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_uNumTargetCopies) == 136, "");
static_assert(offsetof(AuxCopyArchFileMsg_t, m_pTargetCopies) == 144, "");

// One chunk of a chunk message, 96 bytes.
struct AuxCopyChunkMsg_t {
  static constexpr uint64_t kFlagSDM = 4;
  static constexpr uint64_t kFlagNASIndex = 8;

  uint64_t m_ullChunkId = 0;
  uint64_t m_ullOstrCellId = 0;
  uint64_t m_ullVolumeId = 0;
  uint64_t m_ullFileMarkerNumber = 0;
  uint64_t m_ullWord32 = 0;
  uint64_t m_ullOpenWord = 0;       // handed to the chunk open
  int64_t m_llPhysicalSize = 0;
  int64_t m_llLogicalSize = 0;
  char* m_pszText = nullptr;        // owned by the message; null = empty
  uint64_t m_ullFlags = 0;
  uint32_t m_uNumArchFiles = 0;
  uint32_t m_uPad84 = 0;
  AuxCopyArchFileMsg_t* m_pArchFiles = nullptr;

  AuxCopyChunkMsg_t() {}
};

static_assert(std::is_standard_layout<AuxCopyChunkMsg_t>::value, "");
static_assert(sizeof(AuxCopyChunkMsg_t) == 96, "AuxCopyChunkMsg_t size");
static_assert(offsetof(AuxCopyChunkMsg_t, m_ullOpenWord) == 40, "");
static_assert(offsetof(AuxCopyChunkMsg_t, m_llPhysicalSize) == 48, "");
static_assert(offsetof(AuxCopyChunkMsg_t, m_pszText) == 64, "");
static_assert(offsetof(AuxCopyChunkMsg_t, m_ullFlags) == 72, "");
static_assert(offsetof(AuxCopyChunkMsg_t, m_uNumArchFiles) == 80, "");
static_assert(offsetof(AuxCopyChunkMsg_t, m_pArchFiles) == 88, "");

// The chunk-list reply for one reader, 160 bytes.
struct ZRA_AuxCopyReadDataReq_t {
  uint64_t m_ullWord0 = 0;
  uint64_t m_ullWord8 = 0;
  uint64_t m_ullReaderId = 0;
  unsigned char* m_pArray24 = nullptr;  // owned
  uint64_t m_ullWord32 = 0;
  unsigned char* m_pArray40 = nullptr;  // owned
  uint64_t m_ullSequenceNumber = 0;
  AuxCopyStreamInfoMsg_t m_SrcStream;
  int32_t m_nNumDestStreams = 0;
  uint32_t m_uPad124 = 0;
  AuxCopyStreamInfoMsg_t* m_pDestStreams = nullptr;
  int32_t m_nNumChunks = 0;
  uint32_t m_uPad140 = 0;
  AuxCopyChunkMsg_t* m_pChunks = nullptr;
  uint64_t m_ullWord152 = 0;

  ZRA_AuxCopyReadDataReq_t() {}
};

static_assert(std::is_standard_layout<ZRA_AuxCopyReadDataReq_t>::value, "");
static_assert(sizeof(ZRA_AuxCopyReadDataReq_t) == 160, "ZRA_AuxCopyReadDataReq_t size");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_ullReaderId) == 16, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_pArray24) == 24, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_pArray40) == 40, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_ullSequenceNumber) == 48, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_SrcStream) == 56, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_nNumDestStreams) == 120, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_pDestStreams) == 128, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_nNumChunks) == 136, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_pChunks) == 144, "");
static_assert(offsetof(ZRA_AuxCopyReadDataReq_t, m_ullWord152) == 152, "");

// The request for a reader's next chunk list, 88 bytes.
struct AM_ChunkHandler_GetChunksToProcess110Req {
  MMSRequestHdr m_hdr;
  uint64_t m_ullWord32 = 0;
  uint64_t m_ullJobId = 0;
  uint64_t m_ullReaderId = 0;
  uint64_t m_ullLastArchFileId = 0;
  uint64_t m_ullLastOstrCellId = 0;
  uint64_t m_ullWord72 = 0;
  uint64_t m_ullWord80 = 0;

  AM_ChunkHandler_GetChunksToProcess110Req() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_GetChunksToProcess110Req>::value, "");
static_assert(sizeof(AM_ChunkHandler_GetChunksToProcess110Req) == 88, "GetChunksToProcess110Req size");
static_assert(offsetof(AM_ChunkHandler_GetChunksToProcess110Req, m_ullJobId) == 40, "");
static_assert(offsetof(AM_ChunkHandler_GetChunksToProcess110Req, m_ullReaderId) == 48, "");
static_assert(offsetof(AM_ChunkHandler_GetChunksToProcess110Req, m_ullLastArchFileId) == 56, "");
static_assert(offsetof(AM_ChunkHandler_GetChunksToProcess110Req, m_ullLastOstrCellId) == 64, "");
static_assert(offsetof(AM_ChunkHandler_GetChunksToProcess110Req, m_ullWord80) == 80, "");

// One volume of a reconstruction reader's volume list, 104 bytes. Its chunk
// array belongs to the volume message.
struct AM_ChunkHandler_VolMsg {
  uint64_t m_ullVolumeId = 0;            // its folder on the mount path is "V_<id>"
  uint64_t m_llMinChunkId = 0;
  uint64_t m_llMaxChunkId = 0;
  uint64_t m_llCurChunkId = 0;           // in a volume report: the last chunk reported
  uint64_t m_ullOstrCellId = 0;
  uint64_t m_ullMountPathId = 0;         // used as 32 bits
  uint64_t m_ullCacheMountPathId = 0;    // hybrid-cloud volume: its local cache mount path; else 0
  uint64_t m_ullWord56 = 0;
  uint32_t m_uNumChunks = 0;
  uint32_t m_uPad68 = 0;
  AM_ChunkHandler_VolChunkMsg* m_pChunks = nullptr;
  uint64_t m_ullChunkHeaderSize = 0;     // bytes before the tags of each chunk metadata file
  uint64_t m_ullWord88 = 0;
  uint64_t m_ullWord96 = 0;

  AM_ChunkHandler_VolMsg() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_VolMsg>::value, "");
static_assert(sizeof(AM_ChunkHandler_VolMsg) == 104, "AM_ChunkHandler_VolMsg size");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_ullOstrCellId) == 32, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_ullMountPathId) == 40, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_uNumChunks) == 64, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_pChunks) == 72, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_llMinChunkId) == 8, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_llMaxChunkId) == 16, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_llCurChunkId) == 24, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_ullCacheMountPathId) == 48, "");
static_assert(offsetof(AM_ChunkHandler_VolMsg, m_ullChunkHeaderSize) == 80, "");

// A reconstruction reader's volume list, 1984 bytes; the leading bytes are the
// media manager's.
struct AM_ChunkHandler_GetVolsToProcessResp {
  unsigned char m_abyHead[1944] = {};
  uint32_t m_uNumVolumes = 0;
  uint32_t m_uPad1948 = 0;
  AM_ChunkHandler_VolMsg* m_pVolumes = nullptr;
  unsigned char m_abyTail[24] = {};

  AM_ChunkHandler_GetVolsToProcessResp() {}
};

static_assert(std::is_standard_layout<AM_ChunkHandler_GetVolsToProcessResp>::value, "");
static_assert(sizeof(AM_ChunkHandler_GetVolsToProcessResp) == 1984, "GetVolsToProcessResp size");
static_assert(offsetof(AM_ChunkHandler_GetVolsToProcessResp, m_uNumVolumes) == 1944, "");
static_assert(offsetof(AM_ChunkHandler_GetVolsToProcessResp, m_pVolumes) == 1952, "");

// One archive file of the current chunk as the reader keeps it, 1168 bytes,
// zero-filled and then set field by field from the archive-file record.
struct AuxCopyDataInfo {
  uint64_t m_ullArchFileId = 0;
  uint64_t m_ullLastChunkNumber = 0;
  uint64_t m_ullChunkNumber = 0;
  int64_t m_llPhysOffset = 0;
  int64_t m_llLogicalOffset = 0;
  int64_t m_llPhysSize = 0;
  int64_t m_llLogicalSize = 0;
  int64_t m_llPhysReadStartOffset = 0;     // the smallest over the target copies
  int64_t m_llLogicalReadStartOffset = 0;  // of that same target copy
  bool m_bSI = false;
  bool m_bZRSI = false;
  bool m_bZRSIWeb = false;
  unsigned char m_byPad75 = 0;
  int32_t m_nBackupJobId = 0;
  int32_t m_nAppId = 0;
  int32_t m_nIDATypeId = 0;
  int32_t m_nClientId = 0;
  uint32_t m_uWord56 = 0;
  uint32_t m_uEncrypted = 0;
  unsigned char m_abyReserved[1036] = {};
  uint64_t m_ullFlags = 0;
  uint64_t m_ullExtraFlags = 0;
  uint64_t m_ullWord16 = 0;
  uint64_t m_ullWord24 = 0;

  AuxCopyDataInfo() {}
};

static_assert(std::is_standard_layout<AuxCopyDataInfo>::value, "");
static_assert(sizeof(AuxCopyDataInfo) == 1168, "AuxCopyDataInfo size");
static_assert(offsetof(AuxCopyDataInfo, m_llPhysReadStartOffset) == 56, "");
static_assert(offsetof(AuxCopyDataInfo, m_bSI) == 72, "");
static_assert(offsetof(AuxCopyDataInfo, m_nBackupJobId) == 76, "");
static_assert(offsetof(AuxCopyDataInfo, m_uEncrypted) == 96, "");
static_assert(offsetof(AuxCopyDataInfo, m_ullFlags) == 1136, "");
static_assert(offsetof(AuxCopyDataInfo, m_ullWord24) == 1160, "");

// Releases the arrays of a chunk message (not the record) and sets every
// pointer it frees to null; the counts stay. Null is ignored.
void FreeChunkMsg(ZRA_AuxCopyReadDataReq_t* message);
// Releases every volume's chunk array and the volume array of a volume message
// (not the record), zeroing the counts. Null is ignored.
void FreeVolumeMsg(AM_ChunkHandler_GetVolsToProcessResp* response);
// Releases one volume's chunk array and zeroes its count. Null is ignored.
void FreeChunkArray(AM_ChunkHandler_VolMsg* volume);
