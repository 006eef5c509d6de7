// On-disk records of the container index file "SFILE_CONTAINER.idx".
//
// Every number in the file is big-endian. The 128-byte header carries a CRC-32
// of its bytes 0 to 123 as stored; each 56-byte record carries a CRC-32 of its
// bytes 0 to 47 as stored, and its `Deleted` word lies outside that CRC so that
// a record can be marked without re-reading its neighbours. In memory both are
// kept in host order, except the records' CRC32, which keeps its stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>

// The signature of container index files, "SFILIDX".
extern const char g_szSFileIndexHdrMagic[8];

// Size of one page of the index file's page cache.
constexpr uint32_t IDX_PAGE_SIZE = 32768;

namespace zr_index {
inline uint32_t ToBE32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}
inline uint64_t ToBE64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}
}  // namespace zr_index

struct SIndexFileHeader {
  SIndexFileHeader() {
    memset(this, 0, sizeof(*this));
    Version = 2;
  }

  // The six numeric fields between host and big-endian order (self-inverse).
  void SwapNumbers() {
    Version = zr_index::ToBE32(Version);
    Reserved = zr_index::ToBE32(Reserved);
    DeletedEntries = zr_index::ToBE64(DeletedEntries);
    TotalEntries = zr_index::ToBE64(TotalEntries);
    Alignment = zr_index::ToBE32(Alignment);
    Reserved2 = zr_index::ToBE32(Reserved2);
  }

  char Signature[8];
  uint32_t Version;
  uint32_t Reserved;
  uint64_t DeletedEntries;
  uint64_t TotalEntries;
  uint32_t Alignment;
  uint32_t Reserved2;  // carried: read by Open, written back by the next header write
  char Unused[84];
  uint32_t CRC32;
};

static_assert(sizeof(SIndexFileHeader) == 128, "index header is 128 bytes");
static_assert(offsetof(SIndexFileHeader, Version) == 8, "header layout");
static_assert(offsetof(SIndexFileHeader, Reserved) == 12, "header layout");
static_assert(offsetof(SIndexFileHeader, DeletedEntries) == 16, "header layout");
static_assert(offsetof(SIndexFileHeader, TotalEntries) == 24, "header layout");
static_assert(offsetof(SIndexFileHeader, Alignment) == 32, "header layout");
static_assert(offsetof(SIndexFileHeader, Reserved2) == 36, "header layout");
static_assert(offsetof(SIndexFileHeader, Unused) == 40, "header layout");
static_assert(offsetof(SIndexFileHeader, CRC32) == 124, "header layout");

struct SSfileContainerIndexEntry {
  SSfileContainerIndexEntry() { memset(this, 0, sizeof(*this)); }

  // Swap every field but CRC32 into big-endian order, into `out` (may be *this).
  void ConvertToNBO(SSfileContainerIndexEntry& out) const { Swap(out); }
  // The same swaps back into host order.
  void ConvertToHBO(SSfileContainerIndexEntry& out) const { Swap(out); }

  uint64_t AfOffset;
  uint64_t ObjectNumber;  // the record's key; 0 stands for no key
  uint64_t DataFileOffset;
  uint64_t Size;
  uint64_t PrimaryId;
  uint32_t SFileNumber;
  uint32_t Flags;
  uint32_t CRC32;    // of bytes 0 to 47 as stored; always in stored form
  uint32_t Deleted;  // 0 live, 1 deleted; outside the CRC

 private:
  void Swap(SSfileContainerIndexEntry& out) const {
    out.AfOffset = zr_index::ToBE64(AfOffset);
    out.ObjectNumber = zr_index::ToBE64(ObjectNumber);
    out.DataFileOffset = zr_index::ToBE64(DataFileOffset);
    out.Size = zr_index::ToBE64(Size);
    out.PrimaryId = zr_index::ToBE64(PrimaryId);
    out.SFileNumber = zr_index::ToBE32(SFileNumber);
    out.Flags = zr_index::ToBE32(Flags);
    out.CRC32 = CRC32;
    out.Deleted = zr_index::ToBE32(Deleted);
  }
};

static_assert(sizeof(SSfileContainerIndexEntry) == 56, "index record is 56 bytes");
static_assert(offsetof(SSfileContainerIndexEntry, ObjectNumber) == 8, "record layout");
static_assert(offsetof(SSfileContainerIndexEntry, DataFileOffset) == 16, "record layout");
static_assert(offsetof(SSfileContainerIndexEntry, Size) == 24, "record layout");
static_assert(offsetof(SSfileContainerIndexEntry, PrimaryId) == 32, "record layout");
static_assert(offsetof(SSfileContainerIndexEntry, SFileNumber) == 40, "record layout");
static_assert(offsetof(SSfileContainerIndexEntry, Flags) == 44, "record layout");
static_assert(offsetof(SSfileContainerIndexEntry, CRC32) == 48, "record layout");
static_assert(offsetof(SSfileContainerIndexEntry, Deleted) == 52, "record layout");

// One cached page: file bytes PageNo * IDX_PAGE_SIZE onward, `Size` of them valid.
struct Page {
  Page() : PageNo(0), Modified(0), Size(0) { memset(Data, 0, sizeof(Data)); }

  uint64_t PageNo;
  uint32_t Modified;  // 1 while the page holds bytes not yet in the file
  uint32_t Size;
  std::list<Page*>::iterator LruPos;
  char Data[IDX_PAGE_SIZE];
};
