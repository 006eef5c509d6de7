// Records that cross the deduplication database client and the
// deduplicated data mover: the chunk as the database hands it out, the
// verification result of a chunk (as sent and as the database returns it), a
// primary found good, a mount path of the media server, the mount-path read
// statistics the data mover fills, and the reconstruction add record. The
// primary record itself (CPrimaryRecord) lives with the other shared records.
//
// The client and the data mover hold these in vectors or fill them in place,
// so their layouts (sizes and byte offsets) are fixed and checked below. All
// multi-byte fields are in the host's byte order. Every constructor zeroes
// every field unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "service/ZRSharedRecords.h"

// One chunk to verify as the database hands it out (56 bytes). A record whose
// mount-path id and volume id are both 0 is a pivot marker: its chunk id is
// the first chunk id made after the enumeration started, and its flag 0x1
// says the database is ready to take good-primary marks.
struct SDedupChunkRecordCore {
  static constexpr int32_t kFlagPivotReadyToMarkGood = 0x1;
  static constexpr int32_t kFlagBadInDatabase = 0x2;
  static constexpr int32_t kFlagNotCommitted = 0x20;
  static constexpr int32_t kFlagCompactable = 0x40;
  static constexpr int32_t kFlagNotCommitted2 = 0x4000;
  static constexpr int32_t kFlagAlreadyValidated = 0x200000;
  static constexpr int32_t kFlagCompactionPhase = 0x20000000;
  static constexpr int32_t kFlagPendingVerification = static_cast<int32_t>(0x80000000u);
  // Compaction hints (word 3 of a compaction-phase record).
  static constexpr uint64_t kHintOrphanChunk = 0x8;
  static constexpr uint64_t kHintOrphanBlocks = 0x4;
  static constexpr uint64_t kNoChunk = ~0ull;

  SDedupChunkRecordCore()
      : m_uMountPathId(0), m_uVolumeId(0), m_nFlags(0), m_uBlockCount(0), m_ullChunkId(0),
        m_ullWord1(0), m_ullWord2(0), m_ullWord3(0), m_ullWord4(0) {}

  bool IsPivotMarker() const { return m_uMountPathId == 0 && m_uVolumeId == 0; }

  uint32_t m_uMountPathId;
  uint32_t m_uVolumeId;
  int32_t m_nFlags;
  uint32_t m_uBlockCount;  // primary ids of the chunk (count of the stored checksum)
  uint64_t m_ullChunkId;   // all ones: no chunk left
  uint64_t m_ullWord1;     // stored checksum sum, low half
  uint64_t m_ullWord2;     // stored checksum sum, high half
  uint64_t m_ullWord3;     // stored square sum, low half; compaction hints in a compaction phase
  uint64_t m_ullWord4;     // stored square sum, high half; sequence in content-verification records
};

static_assert(std::is_standard_layout<SDedupChunkRecordCore>::value, "SDedupChunkRecordCore layout");
static_assert(sizeof(SDedupChunkRecordCore) == 56, "SDedupChunkRecordCore size");
static_assert(offsetof(SDedupChunkRecordCore, m_uMountPathId) == 0, "");
static_assert(offsetof(SDedupChunkRecordCore, m_uVolumeId) == 4, "");
static_assert(offsetof(SDedupChunkRecordCore, m_nFlags) == 8, "");
static_assert(offsetof(SDedupChunkRecordCore, m_uBlockCount) == 12, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullChunkId) == 16, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord1) == 24, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord2) == 32, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord3) == 40, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord4) == 48, "");

// Flags shared by SChunkIntegrityRecord and CChunkIntegrityRecordCore.
namespace ChunkIntegrityFlags {
constexpr uint32_t kNotCommitted = 0x20;
constexpr uint32_t kCompactable = 0x40;
constexpr uint32_t kIndexBad = 0x100;
constexpr uint32_t kContainerBad = 0x200;
constexpr uint32_t kContainerMissing = 0x400;
constexpr uint32_t kChunkFolderMissing = 0x800;
constexpr uint32_t kChecksumMismatch = 0x1000;
constexpr uint32_t kNotCommitted2 = 0x4000;
constexpr uint32_t kNoRecordInDatabase = 0x8000;
constexpr uint32_t kMountPathInvalid = 0x20000;
constexpr uint32_t kInUse = 0x80000;
constexpr uint32_t kChecksumGood = 0x100000;
constexpr uint32_t kValidated = 0x200000;  // record of the content pass
constexpr uint32_t kChunkClosing = 0x400000;
constexpr uint32_t kChecksumPass = 0x800000;
constexpr uint32_t kPending = 0x80000000u;
// flags2
constexpr uint64_t kCompacted = 0x1;
constexpr uint64_t kMayBeOrphan = 0x4;
constexpr uint64_t kDataGain = 0x8;
}  // namespace ChunkIntegrityFlags

// Container files of a chunk are counted from 1 in groups (ranges) of 256.
constexpr uint32_t kContainerFilesPerGroup = 256;

// The verification result of one chunk and one range of 256 container files,
// or of a whole chunk (112 bytes; sent to the database in vectors).
struct SChunkIntegrityRecord {
  SChunkIntegrityRecord()
      : m_uFlags(0), m_uMountPathId(0), m_uVolumeId(0), m_uRangeIndex(0), m_uCount(0), m_byValidBitmap{},
        m_byPadding{}, m_ullPosition(0), m_ullChunkId(0), m_ullSumLow(0), m_ullSumHigh(0), m_ullSquareSumLow(0),
        m_ullSquareSumHigh(0), m_ullFlags2(0) {}

  uint32_t m_uFlags;
  uint32_t m_uMountPathId;
  uint32_t m_uVolumeId;
  uint32_t m_uRangeIndex;          // covers container files r*256+1 .. r*256+256
  uint32_t m_uCount;               // primary ids in the checksum
  unsigned char m_byValidBitmap[32];  // bit k: container file r*256+k+1 valid
  unsigned char m_byPadding[4];
  uint64_t m_ullPosition;          // highest container file read << 32 | maximum offset read in it
  uint64_t m_ullChunkId;
  uint64_t m_ullSumLow;
  uint64_t m_ullSumHigh;
  uint64_t m_ullSquareSumLow;
  uint64_t m_ullSquareSumHigh;
  uint64_t m_ullFlags2;
};

static_assert(std::is_standard_layout<SChunkIntegrityRecord>::value, "SChunkIntegrityRecord layout");
static_assert(sizeof(SChunkIntegrityRecord) == 112, "SChunkIntegrityRecord size");
static_assert(offsetof(SChunkIntegrityRecord, m_uFlags) == 0, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uMountPathId) == 4, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uVolumeId) == 8, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uRangeIndex) == 12, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uCount) == 16, "");
static_assert(offsetof(SChunkIntegrityRecord, m_byValidBitmap) == 20, "");
static_assert(offsetof(SChunkIntegrityRecord, m_byPadding) == 52, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullPosition) == 56, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullChunkId) == 64, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSumLow) == 72, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSumHigh) == 80, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSquareSumLow) == 88, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSquareSumHigh) == 96, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullFlags2) == 104, "");

// An integrity record as the database keeps and returns it, for a chunk and
// a group of 256 container files (88 bytes). In a request the group all ones
// asks for every group of the chunk.
struct CChunkIntegrityRecordCore {
  static constexpr uint32_t kAllGroups = ~0u;

  CChunkIntegrityRecordCore()
      : m_uReserved0(0), m_uFlags(0), m_uMountPathId(0), m_uVolumeId(0), m_uSFileGroup(0), m_byPadding{},
        m_ullReserved1(0), m_ullChunkId(0), m_ullPosition(0), m_byValidBitmap{}, m_ullFlags2(0) {}

  uint32_t m_uReserved0;  // the database's own; carried unchanged
  uint32_t m_uFlags;      // ChunkIntegrityFlags
  uint32_t m_uMountPathId;
  uint32_t m_uVolumeId;
  uint32_t m_uSFileGroup;  // the range index
  unsigned char m_byPadding[4];
  uint64_t m_ullReserved1;  // the database's own; carried unchanged
  uint64_t m_ullChunkId;
  uint64_t m_ullPosition;
  unsigned char m_byValidBitmap[32];
  uint64_t m_ullFlags2;
};

static_assert(std::is_standard_layout<CChunkIntegrityRecordCore>::value, "CChunkIntegrityRecordCore layout");
static_assert(sizeof(CChunkIntegrityRecordCore) == 88, "CChunkIntegrityRecordCore size");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uReserved0) == 0, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uFlags) == 4, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uMountPathId) == 8, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uVolumeId) == 12, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uSFileGroup) == 16, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_byPadding) == 20, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullReserved1) == 24, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullChunkId) == 32, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullPosition) == 40, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_byValidBitmap) == 48, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullFlags2) == 80, "");

// A primary found good (16 bytes).
struct PrimaryId {
  PrimaryId() : m_ullChunkId(0), m_ullPrimaryId(0) {}
  PrimaryId(uint64_t chunkId, uint64_t primaryId) : m_ullChunkId(chunkId), m_ullPrimaryId(primaryId) {}
  uint64_t m_ullChunkId;
  uint64_t m_ullPrimaryId;
};

static_assert(std::is_standard_layout<PrimaryId>::value, "PrimaryId layout");
static_assert(sizeof(PrimaryId) == 16, "PrimaryId size");
static_assert(offsetof(PrimaryId, m_ullChunkId) == 0, "");
static_assert(offsetof(PrimaryId, m_ullPrimaryId) == 8, "");

// One mount path of this media server, sent with the data-mover information
// (104 bytes).
struct DVMountPathInfo {
  DVMountPathInfo()
      : m_uMountPathId(0), m_uMountPathType(0), m_uDeviceType(0), m_uDeviceAccessType(0), m_uAttributes(0),
        m_uIsLocal(0), m_uReserved0(0), m_uPadding(0), m_ullReserved1(0), m_byReserved{} {}

  uint32_t m_uMountPathId;       // "Id"
  uint32_t m_uMountPathType;     // "MPType"
  uint32_t m_uDeviceType;        // "DeviceType"
  uint32_t m_uDeviceAccessType;  // "DeviceAccessType"
  uint32_t m_uAttributes;        // "Attributes"
  uint32_t m_uIsLocal;           // 1 when the path is local
  uint32_t m_uReserved0;
  uint32_t m_uPadding;
  uint64_t m_ullReserved1;
  unsigned char m_byReserved[64];
};

static_assert(std::is_standard_layout<DVMountPathInfo>::value, "DVMountPathInfo layout");
static_assert(sizeof(DVMountPathInfo) == 104, "DVMountPathInfo size");
static_assert(offsetof(DVMountPathInfo, m_uMountPathId) == 0, "");
static_assert(offsetof(DVMountPathInfo, m_uMountPathType) == 4, "");
static_assert(offsetof(DVMountPathInfo, m_uDeviceType) == 8, "");
static_assert(offsetof(DVMountPathInfo, m_uDeviceAccessType) == 12, "");
static_assert(offsetof(DVMountPathInfo, m_uAttributes) == 16, "");
static_assert(offsetof(DVMountPathInfo, m_uIsLocal) == 20, "");
static_assert(offsetof(DVMountPathInfo, m_uReserved0) == 24, "");
static_assert(offsetof(DVMountPathInfo, m_ullReserved1) == 32, "");
static_assert(offsetof(DVMountPathInfo, m_byReserved) == 40, "");

// Block and byte counters of one chunk read (80 bytes).
struct _SBlksInfo {
  _SBlksInfo()
      : m_ullTotalBlks(0), m_ullValidBlks(0), m_ullIdleBlks(0), m_ullRemovedBlks(0), m_ullBadBlks(0),
        m_ullTotalBytes(0), m_ullValidBytes(0), m_ullIdleBytes(0), m_ullRemovedBytes(0), m_ullBadBytes(0) {}

  _SBlksInfo& operator+=(const _SBlksInfo& o) {
    m_ullTotalBlks += o.m_ullTotalBlks;
    m_ullValidBlks += o.m_ullValidBlks;
    m_ullIdleBlks += o.m_ullIdleBlks;
    m_ullRemovedBlks += o.m_ullRemovedBlks;
    m_ullBadBlks += o.m_ullBadBlks;
    m_ullTotalBytes += o.m_ullTotalBytes;
    m_ullValidBytes += o.m_ullValidBytes;
    m_ullIdleBytes += o.m_ullIdleBytes;
    m_ullRemovedBytes += o.m_ullRemovedBytes;
    m_ullBadBytes += o.m_ullBadBytes;
    return *this;
  }

  uint64_t m_ullTotalBlks;
  uint64_t m_ullValidBlks;    // blocks the database still references
  uint64_t m_ullIdleBlks;     // blocks no longer referenced
  uint64_t m_ullRemovedBlks;  // blocks already punched out of their container
  uint64_t m_ullBadBlks;
  uint64_t m_ullTotalBytes;
  uint64_t m_ullValidBytes;
  uint64_t m_ullIdleBytes;
  uint64_t m_ullRemovedBytes;
  uint64_t m_ullBadBytes;
};

static_assert(std::is_standard_layout<_SBlksInfo>::value, "_SBlksInfo layout");
static_assert(sizeof(_SBlksInfo) == 80, "_SBlksInfo size");
static_assert(offsetof(_SBlksInfo, m_ullValidBlks) == 8, "");
static_assert(offsetof(_SBlksInfo, m_ullIdleBlks) == 16, "");
static_assert(offsetof(_SBlksInfo, m_ullRemovedBlks) == 24, "");
static_assert(offsetof(_SBlksInfo, m_ullValidBytes) == 48, "");
static_assert(offsetof(_SBlksInfo, m_ullIdleBytes) == 56, "");

// Read statistics of a mount path (16 bytes).
struct MountPathReadStats {
  MountPathReadStats() : m_dReadSecs(0), m_ullBytesRead(0) {}
  MountPathReadStats& operator+=(const MountPathReadStats& o) {
    m_dReadSecs += o.m_dReadSecs;
    m_ullBytesRead += o.m_ullBytesRead;
    return *this;
  }
  double m_dReadSecs;
  uint64_t m_ullBytesRead;
};

static_assert(sizeof(MountPathReadStats) == 16, "MountPathReadStats size");

// Mount-path read statistics: filled by the data mover while it reads a
// chunk, merged per mount path by whoever collects them. Merging (+=) adds
// the counters marked merged; assignment copies the identity and the
// counters but keeps the second block counters, the -1 field, the current
// volume and chunk and the per-container map of the target.
struct _SDDBMntPathInfo {
  _SDDBMntPathInfo()
      : m_uMountPathId(0), m_uPadding0(0), m_strMountPath(), m_uChunksRead(0), m_uPadding1(0),
        m_ullContainersRead(0), m_uCounters{}, m_ullFragBuckets{}, m_ullContainerCounts{}, m_ullIndexCounts{},
        m_sBlksInfo(), m_sBlksInfo2(), m_sReadStats(), m_uPadding2(0), m_nReserved(-1), m_uCurrVolumeId(0),
        m_uPadding3(0), m_ullCurrChunkId(0), m_ullReserved(0), m_bFlag(false), m_bIsCloudAccurate(false),
        m_byPadding4{}, m_mContainerSizes() {}
  _SDDBMntPathInfo(const _SDDBMntPathInfo&) = default;

  void SetCurrChunkInfo(uint32_t mountPathId, uint32_t volumeId, uint64_t chunkId) {
    m_uMountPathId = mountPathId;
    m_uCurrVolumeId = volumeId;
    m_ullCurrChunkId = chunkId;
  }
  void SetIsCloudAccurate(bool on) { m_bIsCloudAccurate = on; }

  // Fragmentation buckets: bucket i counts the container files whose idle
  // share is at least i x 25 percent (and not 0). The bucket of a percentage.
  static int GetIndexFromFragPercentage(int percent) {
    if (percent <= 0) return 0;
    return percent >= 75 ? 3 : percent / 25;
  }

  _SDDBMntPathInfo& operator+=(const _SDDBMntPathInfo& o) {
    m_ullContainersRead += o.m_ullContainersRead;
    for (int i = 0; i < 4; ++i) {
      m_uCounters[i] += o.m_uCounters[i];
      m_ullFragBuckets[i] += o.m_ullFragBuckets[i];
      m_ullContainerCounts[i] += o.m_ullContainerCounts[i];
      m_ullIndexCounts[i] += o.m_ullIndexCounts[i];
    }
    m_sBlksInfo += o.m_sBlksInfo;
    m_sReadStats += o.m_sReadStats;
    return *this;
  }

  _SDDBMntPathInfo& operator=(const _SDDBMntPathInfo& o) {
    if (this == &o) return *this;
    m_uMountPathId = o.m_uMountPathId;
    m_strMountPath = o.m_strMountPath;
    m_uChunksRead = o.m_uChunksRead;
    m_ullContainersRead = o.m_ullContainersRead;
    for (int i = 0; i < 4; ++i) {
      m_uCounters[i] = o.m_uCounters[i];
      m_ullFragBuckets[i] = o.m_ullFragBuckets[i];
      m_ullContainerCounts[i] = o.m_ullContainerCounts[i];
      m_ullIndexCounts[i] = o.m_ullIndexCounts[i];
    }
    m_sBlksInfo = o.m_sBlksInfo;
    m_sReadStats = o.m_sReadStats;
    m_bFlag = o.m_bFlag;
    m_bIsCloudAccurate = o.m_bIsCloudAccurate;
    return *this;
  }

  uint32_t m_uMountPathId;
  uint32_t m_uPadding0;
  std::string m_strMountPath;
  uint32_t m_uChunksRead;         // not merged
  uint32_t m_uPadding1;
  uint64_t m_ullContainersRead;   // merged: container files read (whole or not)
  uint32_t m_uCounters[4];        // merged: container files read whole, bad, missing; the 4th the data mover's own
  uint64_t m_ullFragBuckets[4];   // container files per fragmentation bucket
  uint64_t m_ullContainerCounts[4];  // merged: the data mover's own
  uint64_t m_ullIndexCounts[4];      // merged: the data mover's own
  _SBlksInfo m_sBlksInfo;         // merged
  _SBlksInfo m_sBlksInfo2;        // neither merged nor copied
  MountPathReadStats m_sReadStats;  // merged
  uint32_t m_uPadding2;
  int32_t m_nReserved;            // -1 at construction
  uint32_t m_uCurrVolumeId;
  uint32_t m_uPadding3;
  uint64_t m_ullCurrChunkId;
  uint64_t m_ullReserved;
  bool m_bFlag;                   // copied
  bool m_bIsCloudAccurate;
  unsigned char m_byPadding4[6];
  std::unordered_map<int, uint64_t> m_mContainerSizes;  // neither merged nor copied
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(_SDDBMntPathInfo, m_uMountPathId) == 0, "");
static_assert(offsetof(_SDDBMntPathInfo, m_strMountPath) == 8, "");
static_assert(offsetof(_SDDBMntPathInfo, m_uChunksRead) == 40, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullContainersRead) == 48, "");
static_assert(offsetof(_SDDBMntPathInfo, m_uCounters) == 56, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullFragBuckets) == 72, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullContainerCounts) == 104, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullIndexCounts) == 136, "");
static_assert(offsetof(_SDDBMntPathInfo, m_sBlksInfo) == 168, "");
static_assert(offsetof(_SDDBMntPathInfo, m_sBlksInfo2) == 248, "");
static_assert(offsetof(_SDDBMntPathInfo, m_sReadStats) == 328, "");
static_assert(offsetof(_SDDBMntPathInfo, m_nReserved) == 348, "");
static_assert(offsetof(_SDDBMntPathInfo, m_uCurrVolumeId) == 352, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullCurrChunkId) == 360, "");
static_assert(offsetof(_SDDBMntPathInfo, m_bFlag) == 376, "");
static_assert(offsetof(_SDDBMntPathInfo, m_bIsCloudAccurate) == 377, "");
static_assert(offsetof(_SDDBMntPathInfo, m_mContainerSizes) == 384, "");
#pragma GCC diagnostic pop

// The link's secondary record (48 bytes), passed through unchanged.
struct CSecondaryRecord {
  CSecondaryRecord() : m_uWords{}, m_ullWords{} {}
  uint32_t m_uWords[4];
  uint64_t m_ullWords[4];
};

static_assert(sizeof(CSecondaryRecord) == 48, "CSecondaryRecord size");
static_assert(offsetof(CSecondaryRecord, m_ullWords) == 16, "");

// One record of a reconstruction add call (224 bytes).
struct RIZIReconstructAddRequestParam {
  RIZIReconstructAddRequestParam() : m_primary(), m_secondary(), m_byReserved{} {}
  CPrimaryRecord m_primary;
  CSecondaryRecord m_secondary;
  unsigned char m_byReserved[24];  // sent as zero
};

static_assert(std::is_standard_layout<RIZIReconstructAddRequestParam>::value, "RIZIReconstructAddRequestParam layout");
static_assert(sizeof(RIZIReconstructAddRequestParam) == 224, "RIZIReconstructAddRequestParam size");
static_assert(offsetof(RIZIReconstructAddRequestParam, m_secondary) == 152, "");
static_assert(offsetof(RIZIReconstructAddRequestParam, m_byReserved) == 200, "");
