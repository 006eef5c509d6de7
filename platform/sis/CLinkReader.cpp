/*
 * Builds the metadata file of a chunk in memory, writes it out, and walks such a file link by link
 * through one sliding buffer. The writing side turns host-order links into big-endian tag and link
 * pairs behind a header that holds their number and checksum. The reading side needs the chunk
 * header size set before Open, which checks the header and leaves the position at the first link.
 * GetNextLink then frames one link per call, and after a bad one ScanForNextTagHdr uses the tag
 * start and framing state it left to find where to go on.
 */
#include "platform/sis/CLinkReader.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crc/KaCRC.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/sidb/SIDBStore.h"

namespace {

void Swap32(uint32_t* v) { *v = be32toh(*v); }
void Swap64(uint64_t* v) { *v = be64toh(*v); }

}  // namespace

// One routine serves both directions because swapping bytes twice restores them. On a
// little-endian host m_uWord0 = 1 becomes the bytes 00 00 00 01. A numeric field left out here
// would reach the file in host order.
void ConvertByteOrder(SILinkHdr* link) {
  Swap32(&link->m_uWord0);
  Swap32(&link->m_uWord1);
  CPrimaryRecord& p = link->m_primary;
  Swap32(&p.m_uReserved0);
  Swap32(&p.m_uFlags);
  Swap32(&p.m_uVolumeId);
  Swap32(&p.m_uReserved1);
  Swap32(&p.m_uMountPathId);
  for (uint32_t& w : p.m_uReserved2) Swap32(&w);
  Swap64(&p.m_ullPrimaryId);
  Swap64(&p.m_ullReserved3);
  Swap64(&p.m_ullChunkId);
  Swap64(&p.m_ullReserved4);
  Swap64(&p.m_ullLink);
  Swap64(&p.m_ullSignatureCRC64);
  for (uint32_t& w : link->m_secondary.m_uWords) Swap32(&w);
  for (uint64_t& w : link->m_secondary.m_ullWords) Swap64(&w);
}

int convertFromntohTagHeader(_PIPE_LINE_TAG_HEADER* out, const _PIPE_LINE_TAG_HEADER* in) {
  // A refused header leaves *out untouched.
  if (out == nullptr || in == nullptr || !in->HasSignature()) return -1;
  *out = *in;
  return 0;
}

namespace {

void PutBE32(unsigned char* p, uint32_t v) {
  v = htobe32(v);
  std::memcpy(p, &v, sizeof(v));
}
void PutBE64(unsigned char* p, uint64_t v) {
  v = htobe64(v);
  std::memcpy(p, &v, sizeof(v));
}
uint32_t GetBE32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return be32toh(v);
}
uint64_t GetBE64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return be64toh(v);
}
// Covers bytes 0 to 47 only, so the CRC stored at 48 is not part of its own input and the zero
// fill after it is not checked.
uint64_t HeaderCrc(const unsigned char* header) {
  CKaCRC64 crc;
  crc.UpdateCRC64(header, 48);
  return crc.GetCRC64();
}

}  // namespace

int ChunkMetaDataFileBytes(uint64_t chunkId, uint32_t headerSize, const std::vector<SILinkHdr>& links,
                           std::vector<unsigned char>* out) {
  // The header keeps the link count in 32 bits, so a longer list cannot be recorded.
  if (headerSize < kChunkMetaHeaderFields || links.size() > UINT32_MAX) return EINVAL;
  std::vector<unsigned char>& bytes = *out;
  // The zero fill supplies bytes 12 to 15 and all bytes after the CRC, which are not written
  // again.
  bytes.assign(headerSize, 0);
  std::vector<uint64_t> ids;
  ids.reserve(links.size());
  for (const SILinkHdr& link : links) ids.push_back(link.m_primary.m_ullPrimaryId);
  uint32_t count = 0;
  uint64_t sum[4];
  SIDBStore::Checksum(ids, &count, sum);
  std::memcpy(bytes.data(), kChunkMetaMagic, sizeof(kChunkMetaMagic));
  PutBE32(bytes.data() + 8, count);
  for (int i = 0; i < 4; ++i) PutBE64(bytes.data() + 16 + 8 * i, sum[i]);
  // Must follow the magic, count and sums, since it is computed from them.
  PutBE64(bytes.data() + 48, HeaderCrc(bytes.data()));
  // With a 56-byte header and 2 links the file takes 56 + 2 * 304 = 664 bytes.
  bytes.reserve(headerSize + links.size() * kChunkMetaLinkTagSize);
  for (const SILinkHdr& link : links) {
    SILinkHdr wire = link;
    ConvertByteOrder(&wire);
    _PIPE_LINE_TAG_HEADER h;
    std::memset(h.bytes, 0, sizeof(h.bytes));
    h.SetSignature();
    h.SetChunkId(chunkId);
    h.SetBufType(_PIPE_LINE_TAG_HEADER::kBufTypeLinkHeader);
    h.SetDataSize(sizeof(SILinkHdr));
    h.SetCoding(_PIPE_LINE_TAG_HEADER::kCompressionNone, 0);
    h.SetFlags(_PIPE_LINE_TAG_HEADER::kFlagCrcValid);
    // Computed over the big-endian copy, the same bytes that go into the file, so the reader can
    // check a payload before converting it.
    h.SetCrc(PipeLineTag::ComputeCrc(h, &wire, sizeof(wire)));
    bytes.insert(bytes.end(), h.bytes, h.bytes + sizeof(h.bytes));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&wire);
    bytes.insert(bytes.end(), p, p + sizeof(wire));
  }
  return 0;
}

int WriteChunkMetaDataFile(const std::string& path, uint64_t chunkId, uint32_t headerSize,
                           const std::vector<SILinkHdr>& links) {
  std::vector<unsigned char> bytes;
  if (const int err = ChunkMetaDataFileBytes(chunkId, headerSize, links, &bytes); err != 0) return err;
  return ZrReplaceRegularFile(path, bytes.data(), bytes.size()) ? 0 : errno;
}

CLinkReader::CLinkReader(const CFSInitParams& params, EvDebug* log, bool mediaCrc)
    : m_params(params),
      m_pLog(log),
      m_bMediaCrc(mediaCrc),
      m_uHeaderSize(0),
      m_fd(-1),
      m_size(0),
      m_bufStart(0),
      m_bufLen(0),
      m_pos(0),
      m_tagStart(0),
      m_bFramed(false),
      m_tagsSeen(0),
      m_bShortSeen(false),
      m_nLastError(0) {
  std::memset(m_tag.bytes, 0, sizeof(m_tag.bytes));
}

CLinkReader::~CLinkReader() { Close(); }

// Returns -1 so that a caller can record the number and leave in one statement.
int CLinkReader::Fail(int code) {
  m_nLastError = code;
  return -1;
}

// Serves a range already in the window without a read; otherwise refills the window from `at`
// onward, so a sequential walk gets 215 whole 304-byte links from one 64 KiB fill. The pointer
// holds only until the next call that refills.
const unsigned char* CLinkReader::Bytes(uint64_t at, size_t n) {
  if (at >= m_bufStart && at + n <= m_bufStart + m_bufLen) return m_buffer.data() + (at - m_bufStart);
  if (m_buffer.size() < kBufferSize) m_buffer.resize(kBufferSize);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, m_size - at));
  size_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(m_fd, m_buffer.data() + got, want - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // an error, or the file shrank under the reader
    got += static_cast<size_t>(r);
  }
  m_bufStart = at;
  m_bufLen = got;
  // An error or early end matters only when it cuts into the n bytes asked for; a later request
  // beyond them reads again and meets it then.
  if (got < n) {
    Fail(kLinkErrRead);
    return nullptr;
  }
  return m_buffer.data();
}

int CLinkReader::ReadHeader() {
  // The size test comes first because Bytes may only be asked for ranges inside the file. A header
  // size never set is 0 and is refused here.
  if (m_uHeaderSize < kChunkMetaHeaderFields || m_size < m_uHeaderSize) return Fail(kLinkErrBadLink);
  const unsigned char* h = Bytes(0, kChunkMetaHeaderFields);
  if (h == nullptr) return -1;
  if (std::memcmp(h, kChunkMetaMagic, sizeof(kChunkMetaMagic)) != 0 || GetBE64(h + 48) != HeaderCrc(h))
    return Fail(kLinkErrBadLink);
  m_summary.linkCount = GetBE32(h + 8);
  for (int i = 0; i < 4; ++i) m_summary.checksum[i] = GetBE64(h + 16 + 8 * i);
  // Whatever its size, a file holds no more than its links: anything longer
  // is not the file that was written.
  if (m_size - m_uHeaderSize > uint64_t(m_summary.linkCount) * kChunkMetaLinkTagSize) return Fail(kLinkErrBadLink);
  return 0;
}

int CLinkReader::Open(const std::string& path, int, int) {
  (void)m_pLog;
  // Resets position, counters and buffer, so one reader can open several files in turn.
  Close();
  int fd = ZrOpenRegular(path, O_RDONLY);
  if (fd < 0)
    return Fail(errno == ENOENT || errno == ENOTDIR ? kLinkErrOpen
                : errno == kZrNotRegularFile        ? kLinkErrNotRegular
                                                    : kLinkErrRead);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Fail(kLinkErrRead);
  }
  m_fd = fd;
  m_size = static_cast<uint64_t>(st.st_size);
  m_summary = ChunkMetaSummary();
  if (ReadHeader() != 0) {
    const int code = m_nLastError;
    Close();
    return Fail(code);
  }
  m_pos = m_uHeaderSize;
  m_tagStart = m_pos;
  m_nLastError = 0;
  return 0;
}

int CLinkReader::GetNextLink(SILinkHdr*& link) {
  link = nullptr;
  if (m_fd < 0) return Fail(kLinkErrRead);
  if (m_pos == m_size) {
    // If the header says 3 links and the file holds 2, the third call fails with 30017, the scan
    // answers 0 and the fourth call returns 1.
    if (m_tagsSeen >= m_summary.linkCount || m_bShortSeen) return 1;
    // The file ends on a link boundary before its last link: links were
    // lost. Reported once, as a whole bad tag with nothing after it.
    m_bShortSeen = true;
    m_tagStart = m_pos;
    m_bFramed = true;
    return Fail(kLinkErrBadLink);
  }
  m_tagStart = m_pos;
  m_bFramed = false;
  if (m_size - m_pos < _PIPE_LINE_TAG_HEADER::kSize) {
    const size_t rest = static_cast<size_t>(m_size - m_pos);
    const unsigned char* p = Bytes(m_pos, rest);
    if (p == nullptr) return -1;
    // The tag is zeroed first so that a tail of, say, 40 bytes does not leave bytes of the
    // previous tag behind it.
    std::memset(m_tag.bytes, 0, sizeof(m_tag.bytes));
    std::memcpy(m_tag.bytes, p, rest);
    m_pos = m_size;
    m_bShortSeen = true;
    return Fail(kLinkErrBadLink);
  }
  // With 96 to 303 bytes left only the tag header is requested, as a full link would reach past
  // the end of the file.
  const bool whole = m_size - m_pos >= kChunkMetaLinkTagSize;
  const unsigned char* p = Bytes(m_pos, whole ? kChunkMetaLinkTagSize : _PIPE_LINE_TAG_HEADER::kSize);
  if (p == nullptr) return -1;
  m_tag = _PIPE_LINE_TAG_HEADER::Load(p);
  m_pos += _PIPE_LINE_TAG_HEADER::kSize;
  if (m_tag.BufType() != _PIPE_LINE_TAG_HEADER::kBufTypeLinkHeader || m_tag.PayloadLength() != sizeof(SILinkHdr) ||
      !whole) {
    if (!whole) m_bShortSeen = true;
    return Fail(kLinkErrBadLink);
  }
  const unsigned char* payload = p + _PIPE_LINE_TAG_HEADER::kSize;
  m_pos += sizeof(SILinkHdr);
  m_bFramed = true;
  // Counted before the CRC check, so a link with a damaged payload is not reported again as
  // missing at the end.
  ++m_tagsSeen;
  if (m_bMediaCrc && !PipeLineTag::CheckCrc(m_tag, payload, sizeof(SILinkHdr))) return Fail(kLinkErrBadCrc);
  // Copied out of the buffer, which a later refill overwrites; the caller gets it still in
  // big-endian order.
  std::memcpy(&m_link, payload, sizeof(m_link));
  link = &m_link;
  return 0;
}

int CLinkReader::ScanForNextTagHdr() {
  if (m_fd < 0) return -1;
  const size_t magic = sizeof(gszTAG_MAGIC_VER_1);
  // Starts one byte after the bad tag's start, not at m_pos: the same signature is not found
  // again, while one inside the bytes taken for its payload still is.
  uint64_t p = m_tagStart + 1;
  while (p + magic <= m_size) {
    const size_t span = static_cast<size_t>(std::min<uint64_t>(kBufferSize, m_size - p));
    const unsigned char* b = Bytes(p, span);
    if (b == nullptr) return -1;
    for (size_t i = 0; i + magic <= span; ++i) {
      if (b[i] == static_cast<unsigned char>(gszTAG_MAGIC_VER_1[0]) &&
          std::memcmp(b + i, gszTAG_MAGIC_VER_1, magic) == 0) {
        m_pos = p + i;
        m_tagStart = m_pos;
        return 0;
      }
    }
    // The next window starts where a signature cut by this one's end begins.
    p += span - (magic - 1);
    if (span < magic) break;
  }
  // Taken before m_pos is overwritten. A last link that failed only its CRC gives 0 here, while a
  // cut tag, or stray bytes after a framed link, give -1.
  const bool cleanEnd = m_bFramed && m_pos == m_size;
  m_pos = m_size;
  return cleanEnd ? 0 : -1;
}

// May be called repeatedly. The last error, the header size and the summary survive it, so Open's
// failure code can still be asked for afterwards.
int CLinkReader::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_buffer.clear();
  m_buffer.shrink_to_fit();
  m_bufStart = 0;
  m_bufLen = 0;
  m_size = 0;
  m_pos = 0;
  m_tagStart = 0;
  m_bFramed = false;
  m_tagsSeen = 0;
  m_bShortSeen = false;
  return 0;
}
