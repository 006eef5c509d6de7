// The records that deduplication-database verification exchanges with the
// database client and the data mover. Both hold them in vectors or fill them
// in place, so their layouts (byte offsets included) are fixed; every field is
// in the host's byte order and every constructor zeroes every field unless a
// comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "AuxCopy/DVCheckSum.h"

// One chunk as the database hands it out for verification. A record whose
// mount-path id and volume id are both 0 is a pivot marker: its chunk id is the
// pivot and its flag 0x1 says the database is ready to mark primaries good.
struct SDedupChunkRecordCore {
  static constexpr int32_t kFlagRiziReadyToMarkGood = 0x1;  // on a pivot marker
  static constexpr int32_t kFlagBadInDB = 0x2;
  static constexpr int32_t kFlagNotCommitted = 0x20;
  static constexpr int32_t kFlagCompactable = 0x40;
  static constexpr int32_t kFlagNotCommitted2 = 0x4000;
  static constexpr int32_t kFlagValidated = 0x200000;
  static constexpr int32_t kFlagCompactPhase = 0x20000000;
  static constexpr int32_t kFlagPendingVerf = INT32_MIN;  // bit 31
  // Compaction hints in word 3 of a compaction-phase record.
  static constexpr uint64_t kHintOrphanChunk = 0x8;
  static constexpr uint64_t kHintOrphanBlocks = 0x4;

  SDedupChunkRecordCore() { std::memset(this, 0, sizeof(*this)); }
  bool IsPivotMarker() const { return m_uMountPathId == 0 && m_uVolumeId == 0; }

  uint32_t m_uMountPathId;
  uint32_t m_uVolumeId;
  int32_t m_nFlags;
  uint32_t m_uBlockCount;  // ids of the chunk (count of the stored checksum)
  uint64_t m_ullChunkId;   // all ones: no chunk left
  uint64_t m_ullWord1;     // stored checksum sum, low half
  uint64_t m_ullWord2;     // stored checksum sum, high half
  uint64_t m_ullWord3;     // stored square sum, low half; compaction hints
  uint64_t m_ullWord4;     // stored square sum, high half
};
static_assert(std::is_standard_layout<SDedupChunkRecordCore>::value, "");
static_assert(sizeof(SDedupChunkRecordCore) == 56, "");
static_assert(offsetof(SDedupChunkRecordCore, m_uMountPathId) == 0, "");
static_assert(offsetof(SDedupChunkRecordCore, m_uVolumeId) == 4, "");
static_assert(offsetof(SDedupChunkRecordCore, m_nFlags) == 8, "");
static_assert(offsetof(SDedupChunkRecordCore, m_uBlockCount) == 12, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullChunkId) == 16, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord1) == 24, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord2) == 32, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord3) == 40, "");
static_assert(offsetof(SDedupChunkRecordCore, m_ullWord4) == 48, "");

// Bits of the integrity flags, shared by SChunkIntegrityRecord and
// CChunkIntegrityRecordCore.
namespace ChunkIntegrityFlags {
constexpr uint32_t kNotCommitted = 0x20;
constexpr uint32_t kCompactable = 0x40;
constexpr uint32_t kSFileIdxBad = 0x100;
constexpr uint32_t kSFileContentsBad = 0x200;
constexpr uint32_t kSFileMissing = 0x400;
constexpr uint32_t kChunkFolderMissing = 0x800;
constexpr uint32_t kChecksumBad = 0x1000;
constexpr uint32_t kNotCommitted2 = 0x4000;
constexpr uint32_t kNoRecordInDB = 0x8000;
constexpr uint32_t kMountPathInvalid = 0x20000;
constexpr uint32_t kInUse = 0x80000;
constexpr uint32_t kGood = 0x100000;
constexpr uint32_t kValidated = 0x200000;  // DEDUP_CHUNK_VALIDATED
constexpr uint32_t kClosing = 0x400000;
constexpr uint32_t kChecksumPass = 0x800000;
constexpr uint32_t kPendingVerf = 0x80000000u;
}  // namespace ChunkIntegrityFlags

// flags2 bits.
namespace ChunkIntegrityFlags2 {
constexpr uint64_t kCompacted = 0x1;
constexpr uint64_t kMayBeOrphan = 0x4;
constexpr uint64_t kDataGain = 0x8;
}  // namespace ChunkIntegrityFlags2

// Container files are numbered from 1; 256 of them form a group (the range of
// one integrity record). Container file n is bit (n - 1) % 256 of group
// (n - 1) / 256: byte bit / 8, bit bit % 8 from the least significant.
namespace SFileBitmap {
constexpr uint32_t kFilesPerGroup = 256;
inline uint32_t GroupOf(uint32_t sfileNo) { return (sfileNo - 1) / kFilesPerGroup; }
inline uint32_t BitOf(uint32_t sfileNo) { return (sfileNo - 1) % kFilesPerGroup; }
inline bool Test(const unsigned char* bitmap, uint32_t sfileNo) {
  uint32_t b = BitOf(sfileNo);
  return (bitmap[b / 8] >> (b % 8)) & 1;
}
inline void Set(unsigned char* bitmap, uint32_t sfileNo, bool valid) {
  uint32_t b = BitOf(sfileNo);
  if (valid) {
    bitmap[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
  } else {
    bitmap[b / 8] &= static_cast<unsigned char>(~(1u << (b % 8)));
  }
}
}  // namespace SFileBitmap

// The verification result of one chunk and one range of 256 container files
// (or of a whole chunk), sent to the database.
struct SChunkIntegrityRecord {
  SChunkIntegrityRecord() { std::memset(this, 0, sizeof(*this)); }

  uint32_t m_uFlags;
  uint32_t m_uMountPathId;
  uint32_t m_uVolumeId;
  uint32_t m_uRange;  // covers container files range*256+1 .. range*256+256
  uint32_t m_uCount;  // ids in the record's checksum
  unsigned char m_bySFileBitmap[32];
  uint32_t m_uPad;
  uint64_t m_ullPosition;  // highest container file read << 32 | its highest offset
  uint64_t m_ullChunkId;
  uint64_t m_ullSumLow;
  uint64_t m_ullSumHigh;
  uint64_t m_ullSqSumLow;
  uint64_t m_ullSqSumHigh;
  uint64_t m_ullFlags2;
};
static_assert(std::is_standard_layout<SChunkIntegrityRecord>::value, "");
static_assert(sizeof(SChunkIntegrityRecord) == 112, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uFlags) == 0, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uMountPathId) == 4, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uVolumeId) == 8, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uRange) == 12, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uCount) == 16, "");
static_assert(offsetof(SChunkIntegrityRecord, m_bySFileBitmap) == 20, "");
static_assert(offsetof(SChunkIntegrityRecord, m_uPad) == 52, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullPosition) == 56, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullChunkId) == 64, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSumLow) == 72, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSumHigh) == 80, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSqSumLow) == 88, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullSqSumHigh) == 96, "");
static_assert(offsetof(SChunkIntegrityRecord, m_ullFlags2) == 104, "");

// An integrity record as the database keeps and returns it, for a chunk and a
// group of 256 container files.
struct CChunkIntegrityRecordCore {
  static constexpr uint32_t kAllGroups = 0xFFFFFFFFu;  // in a request

  CChunkIntegrityRecordCore() { std::memset(this, 0, sizeof(*this)); }
  uint32_t MaxSFileNo() const { return static_cast<uint32_t>(m_ullPosition >> 32); }
  uint32_t EndOffset() const { return static_cast<uint32_t>(m_ullPosition); }

  uint32_t m_uReserved0;
  uint32_t flags;
  uint32_t m_uMountPathId;
  uint32_t m_uVolumeId;
  uint32_t m_uSFileGroup;
  uint32_t m_uPad;
  uint64_t m_ullReserved1;
  uint64_t m_ullChunkId;
  uint64_t m_ullPosition;
  unsigned char m_bySFileBitmap[32];
  uint64_t m_ullFlags2;
};
static_assert(std::is_standard_layout<CChunkIntegrityRecordCore>::value, "");
static_assert(sizeof(CChunkIntegrityRecordCore) == 88, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uReserved0) == 0, "");
static_assert(offsetof(CChunkIntegrityRecordCore, flags) == 4, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uMountPathId) == 8, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uVolumeId) == 12, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uSFileGroup) == 16, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_uPad) == 20, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullReserved1) == 24, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullChunkId) == 32, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullPosition) == 40, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_bySFileBitmap) == 48, "");
static_assert(offsetof(CChunkIntegrityRecordCore, m_ullFlags2) == 80, "");

// One primary found good, to be marked good in the database.
struct PrimaryId {
  PrimaryId() : m_ullChunkId(0), m_ullPrimaryId(0) {}
  PrimaryId(uint64_t chunkId, uint64_t primaryId) : m_ullChunkId(chunkId), m_ullPrimaryId(primaryId) {}
  uint64_t m_ullChunkId;
  uint64_t m_ullPrimaryId;
};
static_assert(std::is_standard_layout<PrimaryId>::value, "");
static_assert(sizeof(PrimaryId) == 16, "");
static_assert(offsetof(PrimaryId, m_ullChunkId) == 0, "");
static_assert(offsetof(PrimaryId, m_ullPrimaryId) == 8, "");

// One mount path of this media server, reported with the data-mover
// information when the chunk enumeration starts.
struct DVMountPathInfo {
  DVMountPathInfo() { std::memset(this, 0, sizeof(*this)); }
  uint32_t m_uMountPathId;
  uint32_t m_uMountPathType;
  uint32_t m_uDeviceType;
  uint32_t m_uDeviceAccessType;
  uint32_t m_uAttributes;
  uint32_t m_uIsLocal;
  uint32_t m_uReserved0;
  uint32_t m_uPad;
  uint64_t m_ullReserved1;
  unsigned char m_byReserved2[64];
};
static_assert(std::is_standard_layout<DVMountPathInfo>::value, "");
static_assert(sizeof(DVMountPathInfo) == 104, "");
static_assert(offsetof(DVMountPathInfo, m_uMountPathId) == 0, "");
static_assert(offsetof(DVMountPathInfo, m_uMountPathType) == 4, "");
static_assert(offsetof(DVMountPathInfo, m_uDeviceType) == 8, "");
static_assert(offsetof(DVMountPathInfo, m_uDeviceAccessType) == 12, "");
static_assert(offsetof(DVMountPathInfo, m_uAttributes) == 16, "");
static_assert(offsetof(DVMountPathInfo, m_uIsLocal) == 20, "");
static_assert(offsetof(DVMountPathInfo, m_uReserved0) == 24, "");
static_assert(offsetof(DVMountPathInfo, m_ullReserved1) == 32, "");
static_assert(offsetof(DVMountPathInfo, m_byReserved2) == 40, "");

// Block and byte counters of one chunk as the data mover counts them.
struct _SBlksInfo {
  _SBlksInfo& operator+=(const _SBlksInfo& o) {
    for (int i = 0; i < 10; ++i) m_ullCounters[i] += o.m_ullCounters[i];
    return *this;
  }
  uint64_t ValidBlocks() const { return m_ullCounters[1]; }
  uint64_t IdleBlocks() const { return m_ullCounters[2]; }
  uint64_t RemovedBlocks() const { return m_ullCounters[3]; }
  uint64_t ValidBytes() const { return m_ullCounters[6]; }
  uint64_t IdleBytes() const { return m_ullCounters[7]; }
  uint64_t m_ullCounters[10] = {};
};
static_assert(sizeof(_SBlksInfo) == 80, "");

struct MountPathReadStats {
  MountPathReadStats& operator+=(const MountPathReadStats& o) {
    m_dSeconds += o.m_dSeconds;
    m_ullBytes += o.m_ullBytes;
    return *this;
  }
  double m_dSeconds = 0;
  uint64_t m_ullBytes = 0;
};
static_assert(sizeof(MountPathReadStats) == 16, "");

class EvDebug;

// Mount-path read statistics: filled by the data mover while it reads one
// chunk, merged per mount path by the chunk cache.
struct _SDDBMntPathInfo {
  _SDDBMntPathInfo();
  _SDDBMntPathInfo(const _SDDBMntPathInfo& o);
  // Copies the mount path, its counters, the first block counters, the read
  // statistics and the two flags; the second block counters, the current
  // chunk, the -1 field and the map keep their values.
  _SDDBMntPathInfo& operator=(const _SDDBMntPathInfo& o);
  // Adds the merged counters (everything but the mount-path id, the text, the
  // chunk count, the second block counters, the current chunk and the map).
  _SDDBMntPathInfo& operator+=(const _SDDBMntPathInfo& o);

  void SetCurrChunkInfo(uint32_t mountPathId, uint32_t volumeId, uint64_t chunkId) {
    m_uMountPathId = mountPathId;
    m_uCurrVolumeId = volumeId;
    m_ullCurrChunkId = chunkId;
  }
  void SetIsCloudAccurate(bool accurate) { m_bCloudAccurate = accurate; }

  // The record's own report lines.
  void LogMPInfo(EvDebug* log) const;
  void LogReadSpeed(EvDebug* log) const;

  uint32_t m_uMountPathId;
  std::string m_strMountPath;
  uint32_t m_uChunkCount;  // not merged
  uint64_t m_ullCounter48;
  uint32_t m_uBucketChunks[4];
  uint64_t m_ullBucketSFiles[4];  // container files per fragmentation bucket
  uint64_t m_ullCounters104[4];
  uint64_t m_ullCounters136[4];
  _SBlksInfo m_blks;
  _SBlksInfo m_blks2;  // neither merged nor copied
  MountPathReadStats m_readStats;
  uint32_t m_uReserved344;
  int32_t m_nMinusOne;
  uint32_t m_uCurrVolumeId;
  uint64_t m_ullCurrChunkId;
  uint64_t m_ullReserved368;
  bool m_bFlag;
  bool m_bCloudAccurate;
  std::unordered_map<int, uint64_t> m_mapOther;  // not merged, not copied
};

// The map and the path make the record not standard-layout; the offsets below
// are those of this compiler's layout, which the data mover shares.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(std::string) == 32, "");
static_assert(offsetof(_SDDBMntPathInfo, m_uMountPathId) == 0, "");
static_assert(offsetof(_SDDBMntPathInfo, m_strMountPath) == 8, "");
static_assert(offsetof(_SDDBMntPathInfo, m_uChunkCount) == 40, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullCounter48) == 48, "");
static_assert(offsetof(_SDDBMntPathInfo, m_uBucketChunks) == 56, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullBucketSFiles) == 72, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullCounters104) == 104, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullCounters136) == 136, "");
static_assert(offsetof(_SDDBMntPathInfo, m_blks) == 168, "");
static_assert(offsetof(_SDDBMntPathInfo, m_blks2) == 248, "");
static_assert(offsetof(_SDDBMntPathInfo, m_readStats) == 328, "");
static_assert(offsetof(_SDDBMntPathInfo, m_nMinusOne) == 348, "");
static_assert(offsetof(_SDDBMntPathInfo, m_uCurrVolumeId) == 352, "");
static_assert(offsetof(_SDDBMntPathInfo, m_ullCurrChunkId) == 360, "");
static_assert(offsetof(_SDDBMntPathInfo, m_bFlag) == 376, "");
static_assert(offsetof(_SDDBMntPathInfo, m_bCloudAccurate) == 377, "");
static_assert(offsetof(_SDDBMntPathInfo, m_mapOther) == 384, "");
#pragma GCC diagnostic pop
