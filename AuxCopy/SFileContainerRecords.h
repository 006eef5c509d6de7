// On-disk records of a deduplicated container file (SFILE) and the byte-range
// records that the compactor, the compaction map and the remote-file layer
// hand each other.
//
// A container is a 128-byte data header ("SFILHDR", version), then, from
// version 2 on, a 128-byte compaction-map header ("10PMOC", CRC-32 of the map
// entries, their size and count) and the 24-byte map entries, then the data
// area of blocks, each starting with a 96-byte pipeline tag header ("TAGHD01").
// Header numbers are big-endian on disk; the structs hold host order between
// ConvertToHBO and ConvertToNBO.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Signature of a pipeline tag header: the first 8 bytes of every block.
// Defined once, by the platform's tag header; a definition here would become a
// second one in every file that also sees the platform's declaration.
extern const char gszTAG_MAGIC_VER_1[8];

struct SDataFileHeader {
  SDataFileHeader() {
    memset(this, 0, sizeof(*this));
    uVersion = 1;
  }
  void ConvertToNBO() { uVersion = htonl(uVersion); }
  // A version field stored in host (little-endian) order still reads as 1.
  void ConvertToHBO() {
    uVersion = ntohl(uVersion);
    if (uVersion == htonl(1u)) uVersion = 1;
  }

  char szSignature[8];  // "SFILHDR"
  uint32_t uVersion;
  char reserved[116];
};
static_assert(sizeof(SDataFileHeader) == 128, "SDataFileHeader is 128 bytes");
static_assert(offsetof(SDataFileHeader, uVersion) == 8, "SDataFileHeader layout");

struct SCompactionMapHeader {
  SCompactionMapHeader() { memset(this, 0, sizeof(*this)); }
  void ConvertToNBO() {
    uCRC32 = htonl(uCRC32);
    uSizeOnMedia = htonl(uSizeOnMedia);
    uEntryCount = htonl(uEntryCount);
  }
  void ConvertToHBO() {
    uCRC32 = ntohl(uCRC32);
    uSizeOnMedia = ntohl(uSizeOnMedia);
    uEntryCount = ntohl(uEntryCount);
  }

  char szSignature[8];  // "10PMOC"
  uint32_t uCRC32;      // of the entries as stored
  uint32_t uSizeOnMedia;
  uint32_t uEntryCount;
  char reserved[108];
};
static_assert(sizeof(SCompactionMapHeader) == 128, "SCompactionMapHeader is 128 bytes");
static_assert(offsetof(SCompactionMapHeader, uCRC32) == 8, "SCompactionMapHeader layout");
static_assert(offsetof(SCompactionMapHeader, uSizeOnMedia) == 12, "SCompactionMapHeader layout");
static_assert(offsetof(SCompactionMapHeader, uEntryCount) == 16, "SCompactionMapHeader layout");

// True when `length` bytes from `offset` end at or before `limit` without
// wrapping. Every length the compactor reads from a container or its index
// passes this test before it sizes a buffer, a copy or a sum.
inline bool SFileRangeFits(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

constexpr char g_szSFileHdrSignature[8] = {'S', 'F', 'I', 'L', 'H', 'D', 'R', '\0'};
constexpr char g_szCompactionMapSignature[8] = {'1', '0', 'P', 'M', 'O', 'C', '\0', '\0'};
constexpr uint64_t kSFileDataHeaderSize = sizeof(SDataFileHeader);
constexpr uint64_t kSFileV2HeaderSize = sizeof(SDataFileHeader) + sizeof(SCompactionMapHeader);

// One entry of a compaction map as stored (three big-endian u64; see
// CSFileCompactionMap for their meaning).
struct SCompactionMapEntry {
  uint64_t ullOrigOffset;
  uint64_t ullCurOffset;
  uint64_t ullLength;
};
static_assert(sizeof(SCompactionMapEntry) == 24, "SCompactionMapEntry is 24 bytes");

// One byte range of a container: a hole found in the index (original offsets)
// or a range to keep (offsets of the current file).
struct SSFileRange {
  SSFileRange() { Reset(); }
  void Reset() {
    uSFileNo = 0;
    ullOffset = 0;
    ullLength = 0;
    llStartPos = -1;
    llEndPos = -1;
    bFlag1 = true;
    bFlag2 = false;
  }

  uint32_t uSFileNo;
  uint64_t ullOffset;
  uint64_t ullLength;
  int64_t llStartPos;  // index position of the range's first block
  int64_t llEndPos;    // index position of its last block
  bool bFlag1;
  bool bFlag2;
};

// One range of a remote-file ranged copy.
struct ZRRFRange {
  ZRRFRange(uint64_t offset, uint64_t length) : ullOffset(offset), ullLength(length) {}
  uint64_t ullOffset;
  uint64_t ullLength;
};
