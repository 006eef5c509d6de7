#include "platform/sis/CLinkReader.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void Swap32(uint32_t* v) { *v = be32toh(*v); }
void Swap64(uint64_t* v) { *v = be64toh(*v); }

}  // namespace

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
  if (out == nullptr || in == nullptr || !in->HasSignature()) return -1;
  *out = *in;
  return 0;
}

int WriteChunkMetaDataFile(const std::string& path, uint64_t chunkId, uint32_t headerSize,
                           const std::vector<SILinkHdr>& links) {
  if (headerSize < sizeof(kChunkMetaMagic)) return EINVAL;
  std::vector<unsigned char> bytes(headerSize, 0);
  std::memcpy(bytes.data(), kChunkMetaMagic, sizeof(kChunkMetaMagic));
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
    h.SetCrc(PipeLineTag::ComputeCrc(h, &wire, sizeof(wire)));
    bytes.insert(bytes.end(), h.bytes, h.bytes + sizeof(h.bytes));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&wire);
    bytes.insert(bytes.end(), p, p + sizeof(wire));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

CLinkReader::CLinkReader(const CFSInitParams& params, EvDebug* log, bool mediaCrc)
    : m_params(params),
      m_pLog(log),
      m_bMediaCrc(mediaCrc),
      m_uHeaderSize(0),
      m_bOpen(false),
      m_pos(0),
      m_tagStart(0),
      m_bFramed(false),
      m_nLastError(0) {
  std::memset(m_tag.bytes, 0, sizeof(m_tag.bytes));
}

CLinkReader::~CLinkReader() { Close(); }

int CLinkReader::Fail(int code) {
  m_nLastError = code;
  return -1;
}

int CLinkReader::Open(const std::string& path, int, int) {
  (void)m_pLog;
  Close();
  m_data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(kLinkErrOpen);
  unsigned char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      m_data.clear();
      return Fail(kLinkErrRead);
    }
    if (n == 0) break;
    m_data.insert(m_data.end(), buf, buf + n);
  }
  ::close(fd);
  m_pos = m_uHeaderSize;
  m_tagStart = m_pos;
  m_bOpen = true;
  m_nLastError = 0;
  return 0;
}

int CLinkReader::GetNextLink(SILinkHdr*& link) {
  link = nullptr;
  if (!m_bOpen) return Fail(kLinkErrRead);
  if (m_pos > m_data.size()) {
    // The file ends inside its chunk header: cut short, not a file without
    // links. Nothing follows to scan for.
    m_pos = m_data.size();
    m_tagStart = m_pos;
    m_bFramed = false;
    return Fail(kLinkErrBadLink);
  }
  if (m_pos == m_data.size()) return 1;
  m_tagStart = m_pos;
  m_bFramed = false;
  if (m_data.size() - m_pos < _PIPE_LINE_TAG_HEADER::kSize) {
    std::memset(m_tag.bytes, 0, sizeof(m_tag.bytes));
    std::memcpy(m_tag.bytes, m_data.data() + m_pos, m_data.size() - m_pos);
    m_pos = m_data.size();
    return Fail(kLinkErrBadLink);
  }
  m_tag = _PIPE_LINE_TAG_HEADER::Load(m_data.data() + m_pos);
  m_pos += _PIPE_LINE_TAG_HEADER::kSize;
  if (m_tag.BufType() != _PIPE_LINE_TAG_HEADER::kBufTypeLinkHeader || m_tag.PayloadLength() != sizeof(SILinkHdr) ||
      m_data.size() - m_pos < sizeof(SILinkHdr))
    return Fail(kLinkErrBadLink);
  const unsigned char* payload = m_data.data() + m_pos;
  m_pos += sizeof(SILinkHdr);
  m_bFramed = true;
  if (m_bMediaCrc && !PipeLineTag::CheckCrc(m_tag, payload, sizeof(SILinkHdr))) return Fail(kLinkErrBadCrc);
  std::memcpy(&m_link, payload, sizeof(m_link));
  link = &m_link;
  return 0;
}

int CLinkReader::ScanForNextTagHdr() {
  if (!m_bOpen) return -1;
  for (size_t p = m_tagStart + 1; p + sizeof(gszTAG_MAGIC_VER_1) <= m_data.size(); ++p) {
    if (std::memcmp(m_data.data() + p, gszTAG_MAGIC_VER_1, sizeof(gszTAG_MAGIC_VER_1)) == 0) {
      m_pos = p;
      m_tagStart = p;
      return 0;
    }
  }
  const bool cleanEnd = m_bFramed && m_pos == m_data.size();
  m_pos = m_data.size();
  return cleanEnd ? 0 : -1;
}

int CLinkReader::Close() {
  m_bOpen = false;
  m_data.clear();
  m_data.shrink_to_fit();
  m_pos = 0;
  m_tagStart = 0;
  return 0;
}
