// The chunk metadata file and its link reader.
//
// A deduplicated chunk keeps, in its folder, the file
// CHUNK_META_DATA_<chunk id>: one link record for every deduplicated block
// the chunk's data refers to, from which a lost deduplication database can be
// rebuilt. Layout:
//
//   header     the chunk header: `chunk header size` bytes (the media manager
//              knows the size per volume, at least kChunkMetaHeaderFields).
//              It opens with what the file holds, every number big-endian:
//                 0  kChunkMetaMagic (8 bytes)
//                 8  u32 number of links that follow the header
//                12  u32 zero
//                16  the stored checksum of the primary ids of those links
//                    (four u64: sum low, sum high, square sum low, square sum
//                    high, as SIDBStore::Checksum makes it)
//                48  u64 CRC-64 (CKaCRC64) of bytes 0 to 47
//              and is zero after that. A file is whole when it holds exactly
//              that many links after its header.
//   links      back to back, unpadded, one per link:
//                96-byte pipeline tag header ("TAGHD01", chunk id, buffer
//                type 0x8D, data size 208, flag 0x2 with the tag CRC over
//                the payload), then
//                the 208-byte SILinkHdr in network byte order (every number
//                big-endian; the signature bytes as they are).
//
// Link records as written carry the primary flag 0x10 and a zero signature
// CRC: the database side clears the flag and computes the CRC when it adds
// the record (the chunk's reconstruction).
//
// CLinkReader walks one such file. Open reads and checks the header: a file
// that ends inside it, whose header is not one (magic, CRC, a chunk header
// too small to hold it) or that is longer than its links allow is refused
// with 30017. GetNextLink hands out the next link in network order; a link
// whose tag cannot be framed (no link tag, wrong size, cut short) or whose
// CRC disagrees while media CRC checks are on is bad: GetNextLink fails with
// a bad-chunk code (30017 framing, 30074 CRC) and ScanForNextTagHdr moves to
// the next tag signature after the bad tag's start. A file that ends on a
// link boundary with fewer links than its header says fails once with 30017
// (a whole bad tag, so the scan ends cleanly) and then reads as ended.
// Links are read as they are needed through a buffer of fixed size: memory
// does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sidb/SIDBRecords.h"
#include "service/ZRSharedRecords.h"

class EvDebug;

// The link header (208 bytes): two words (1 when constructed), the block's
// primary record and the link's secondary record.
struct SILinkHdr {
  SILinkHdr() : m_uWord0(1), m_uWord1(1), m_primary(), m_secondary() {}
  uint32_t m_uWord0;
  uint32_t m_uWord1;
  CPrimaryRecord m_primary;
  CSecondaryRecord m_secondary;
};

static_assert(std::is_standard_layout<SILinkHdr>::value, "SILinkHdr layout");
static_assert(sizeof(SILinkHdr) == 208, "SILinkHdr size");
static_assert(offsetof(SILinkHdr, m_uWord1) == 4, "");
static_assert(offsetof(SILinkHdr, m_primary) == 8, "");
static_assert(offsetof(SILinkHdr, m_secondary) == 160, "");

// Media-manager numbers the reader records.
enum : int {
  kLinkErrBadLink = 30017,      // a tag that is not a link tag, or is cut short
  kLinkErrBadCrc = 30074,       // a link whose tag CRC disagrees (media CRC on)
  kLinkErrNoNextHeader = 1204,  // no further tag after a bad one
  kLinkErrOpen = 1005,          // the file cannot be opened
  kLinkErrRead = 2100,          // the file cannot be read
  kLinkErrNotRegular = 2140,    // a FIFO, a device or a folder: bad data, never read
};

constexpr char kChunkMetaMagic[8] = {'C', 'H', 'K', 'M', 'E', 'T', 'A', '2'};
constexpr size_t kChunkMetaLinkTagSize = _PIPE_LINE_TAG_HEADER::kSize + sizeof(SILinkHdr);
constexpr uint32_t kChunkMetaHeaderFields = 56;

// What a metadata file's header says the file holds.
struct ChunkMetaSummary {
  uint32_t linkCount = 0;
  // The stored checksum of the links' primary ids (SIDBStore::Checksum).
  uint64_t checksum[4] = {0, 0, 0, 0};
};

// Converts every number of a link header between host and network order (in
// place; the same call converts both ways). Signature bytes stay.
void ConvertByteOrder(SILinkHdr* link);

// The host-order form of a tag header as read from media: this platform keeps
// tag headers in media order and reads them through accessors, so the form is
// a checked copy. 0 on success; non-zero when `in` is not a tag header.
int convertFromntohTagHeader(_PIPE_LINE_TAG_HEADER* out, const _PIPE_LINE_TAG_HEADER* in);

// The bytes of a chunk metadata file of `links` (host order) with a header of
// `headerSize` bytes (at least kChunkMetaHeaderFields) that holds their number
// and the checksum of their primary ids. 0 on success, else EINVAL.
int ChunkMetaDataFileBytes(uint64_t chunkId, uint32_t headerSize, const std::vector<SILinkHdr>& links,
                           std::vector<unsigned char>* bytes);

// Writes that file as `path`, under a new name renamed over it
// (ZrReplaceRegularFile): never into a FIFO, a folder or a link that stands
// there. 0 on success, else an errno (kZrNotRegularFile for those).
int WriteChunkMetaDataFile(const std::string& path, uint64_t chunkId, uint32_t headerSize,
                           const std::vector<SILinkHdr>& links);

class CLinkReader {
 public:
  // `mediaCrc`: check each link's tag CRC while reading.
  CLinkReader(const CFSInitParams& params, EvDebug* log, bool mediaCrc);
  ~CLinkReader();
  CLinkReader(const CLinkReader&) = delete;
  CLinkReader& operator=(const CLinkReader&) = delete;

  void SetChunkHeaderSize(unsigned int size) { m_uHeaderSize = size; }
  // 0 when the file is open and its header read; otherwise
  // GetLastMMErrorCode tells why: 1005 no such file, 2100 it cannot be
  // opened or read, 2140 not a regular file, 30017 not a whole metadata
  // file (see above).
  int Open(const std::string& path, int flags, int mode);
  // What the open file's header says it holds.
  const ChunkMetaSummary& Summary() const { return m_summary; }
  // 0 with `link` at the next link (network order, valid until the next
  // call); 1 at the end of the links; -1 for an error whose number
  // GetLastMMErrorCode gives.
  int GetNextLink(SILinkHdr*& link);
  // The tag header of the current link (network order).
  _PIPE_LINE_TAG_HEADER* GetTagHdr() { return &m_tag; }
  // 0 when the reader moved to the next tag signature after the current
  // tag's start, or to the end of the file when the bad tag was whole and
  // the last; non-zero when there is no further tag.
  int ScanForNextTagHdr();
  int Close();
  int GetLastMMErrorCode() const { return m_nLastError; }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  int Fail(int code);
  int ReadHeader();
  // The `n` bytes (n <= kBufferSize) at file offset `at`, all of which must
  // lie inside the file; null when they cannot be read (error 2100 set).
  const unsigned char* Bytes(uint64_t at, size_t n);

  CFSInitParams m_params;
  EvDebug* m_pLog;
  bool m_bMediaCrc;
  unsigned int m_uHeaderSize;
  int m_fd;
  uint64_t m_size;      // the file's size when opened
  std::vector<unsigned char> m_buffer;
  uint64_t m_bufStart;  // file offset of m_buffer[0]
  size_t m_bufLen;      // bytes of the file in m_buffer
  uint64_t m_pos;       // next byte to read
  uint64_t m_tagStart;  // start of the current tag
  bool m_bFramed;       // the current tag's header and payload were whole
  uint64_t m_tagsSeen;  // tags framed so far, good or bad
  bool m_bShortSeen;    // the missing links were reported
  ChunkMetaSummary m_summary;
  _PIPE_LINE_TAG_HEADER m_tag;
  SILinkHdr m_link;
  int m_nLastError;
};
