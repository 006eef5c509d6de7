// The data mover's verification read and bad-chunk store.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"

namespace {

const uint64_t kHdr = _PIPE_LINE_TAG_HEADER::kSize;

// Reads exactly n bytes at pos unless the file ends first; the bytes read, or
// -1 on an error.
int64_t ReadAt(int fd, char* out, uint64_t n, uint64_t pos) {
  uint64_t got = 0;
  while (got < n) {
    // pread takes its position as an argument and leaves the descriptor's own offset alone. It may
    // return fewer bytes than asked, hence the loop.
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(got);
}

}  // namespace

// Fills the buffer with as many whole tags as fit, each zero-padded to its record size. m_ullPos,
// m_ullSplitLeft and m_bShort carry the place in the chunk from call to call, so the calls for a
// chunk must come in sequence. The end is reported once the file proves shorter than m_ullTotal,
// or once all bytes are consumed and no piece of a cut tag is left. On failure both byte counts in
// params stay 0.
int DataMoverBase::ReadForVerification(char* buffer, uint32_t capacity, void*, DmVerifyReadParams* params,
                                       bool* endOfChunk, int mode, DmPrimaryValidateFn, void*) {
  // Eight bytes beyond the header guarantee that piecePayloadMax is at least 8; with a piece size
  // of 0 a long tag would make no progress.
  if (buffer == nullptr || params == nullptr || endOfChunk == nullptr || capacity < kHdr + 8) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpVerifyRead, -1);
  }
  params->bytesInBuffer = 0;
  params->physicalBytesRead = 0;
  // Drops the rest of a tag that was being cut when the previous chunk was left, so its pieces do
  // not run into this one.
  if (params->m_byFirstRead != 0) m_ullSplitLeft = 0;
  params->m_byFirstRead = 0;
  if (Injected(kDMOpVerifyRead)) return Done(kDMOpVerifyRead, -1);
  if (mode != 0 || m_fd < 0) {
    setErrorCode(kMMS2ErrReadFailed);
    return Done(kDMOpVerifyRead, -1);
  }
  uint64_t used = 0;
  uint64_t consumed = 0;
  // Rounds down to a multiple of 8: room for 1003 payload bytes gives pieces of at most 1000.
  const uint64_t piecePayloadMax = (capacity - kHdr) & ~uint64_t(7);
  while (!m_bShort && m_ullPos < m_ullTotal && used < capacity) {
    const uint64_t remaining = m_ullTotal - m_ullPos;
    if (m_ullSplitLeft > 0) {
      // The next piece of a plain tag too long for one buffer.
      if (used > 0) break;
      const uint64_t piece = std::min<uint64_t>(m_ullSplitLeft, piecePayloadMax);
      // Each piece goes out under a copy of the tag's header with its own size, so the reader of
      // the buffer sees a complete tag.
      _PIPE_LINE_TAG_HEADER h = m_SplitHeader;
      h.SetDataSize(static_cast<uint32_t>(piece));
      std::memcpy(buffer, h.bytes, kHdr);
      const int64_t got = ReadAt(m_fd, buffer + kHdr, piece, m_ullPos);
      if (got < 0) {
        setErrorCode(kMMS2ErrReadFailed);
        return Done(kDMOpVerifyRead, -1);
      }
      if (static_cast<uint64_t>(got) < piece) {
        m_bShort = true;
        break;
      }
      m_ullPos += piece;
      consumed += piece;
      m_ullSplitLeft -= piece;
      if (m_bSplitHasCrc) {
        // The CRC covers the whole original payload, so it is built up over several calls and
        // compared when the last piece is in.
        m_SplitCrc.Update(buffer + kHdr, piece);
        if (m_ullSplitLeft == 0 && m_SplitCrc.Value() != m_uSplitCrc) return BadTag();
      }
      used = PipeLineTag::RecordSize(piece);
      std::memset(buffer + kHdr + piece, 0, used - kHdr - piece);
      break;
    }
    // Bytes that are not a whole tag are handed over raw.
    bool raw = remaining < kHdr;
    _PIPE_LINE_TAG_HEADER h;
    uint64_t payload = 0;
    if (!raw) {
      const int64_t got = ReadAt(m_fd, reinterpret_cast<char*>(h.bytes), kHdr, m_ullPos);
      if (got < 0) {
        setErrorCode(kMMS2ErrReadFailed);
        return Done(kDMOpVerifyRead, -1);
      }
      if (static_cast<uint64_t>(got) < kHdr) {
        m_bShort = true;
        break;
      }
      payload = h.PayloadLength();
      // The subtraction cannot wrap, because raw is still false only when remaining is at least
      // kHdr. A length reaching past the chunk's end marks the bytes as no usable tag.
      raw = !h.HasSignature() || payload > remaining - kHdr;
    }
    if (raw) {
      // Raw bytes get a buffer of their own: tags already gathered are returned first, and the
      // next call comes back to this position.
      if (used > 0) break;
      const uint64_t n = std::min<uint64_t>(remaining, capacity);
      const int64_t got = ReadAt(m_fd, buffer, n, m_ullPos);
      if (got < 0) {
        setErrorCode(kMMS2ErrReadFailed);
        return Done(kDMOpVerifyRead, -1);
      }
      if (static_cast<uint64_t>(got) < n) m_bShort = true;
      m_ullPos += static_cast<uint64_t>(got);
      consumed += static_cast<uint64_t>(got);
      used = static_cast<uint64_t>(got);
      break;
    }
    const uint64_t record = PipeLineTag::RecordSize(payload);
    // The loop condition keeps used below capacity, so this cannot wrap. With capacity 1000 and
    // used 600, a record of 500 exceeds the 400 left; the call ends and the next one starts with
    // that tag.
    if (record > capacity - used) {
      if (used > 0) break;
      if (h.NeedsDecoding()) {
        // A coded tag cannot be cut into tags: handed over cut at the
        // capacity, once its CRC was taken over its whole payload.
        if (StoredCrcMatches(m_fd, h, m_ullPos + kHdr, payload, buffer, capacity) == 0) return BadTag();
        const int64_t got = ReadAt(m_fd, buffer, capacity, m_ullPos);
        if (got < 0) {
          setErrorCode(kMMS2ErrReadFailed);
          return Done(kDMOpVerifyRead, -1);
        }
        m_ullPos += static_cast<uint64_t>(got);
        consumed += static_cast<uint64_t>(got);
        used = static_cast<uint64_t>(got);
        break;
      }
      // Prepares the cutting of a long plain tag. The stored size and the CRC flag describe the
      // whole tag and would be wrong for a piece, so they are cleared in the copy and the CRC is
      // kept aside. A payload of 2500 with pieces of at most 1000 goes out as 1000, 1000 and 500
      // over three calls.
      m_SplitHeader = h;
      m_SplitHeader.SetStoredSize(0);
      m_SplitHeader.SetFlags(h.Flags() & ~_PIPE_LINE_TAG_HEADER::kFlagCrcValid);
      m_ullSplitLeft = payload;
      m_bSplitHasCrc = (h.Flags() & _PIPE_LINE_TAG_HEADER::kFlagCrcValid) != 0;
      m_uSplitCrc = h.Crc();
      if (m_bSplitHasCrc) m_SplitCrc.Begin(h);
      // Steps over the header, which no piece reads again, and lets the loop enter the branch for
      // pieces.
      m_ullPos += kHdr;
      consumed += kHdr;
      continue;
    }
    const int64_t got = ReadAt(m_fd, buffer + used, kHdr + payload, m_ullPos);
    if (got < 0) {
      setErrorCode(kMMS2ErrReadFailed);
      return Done(kDMOpVerifyRead, -1);
    }
    if (static_cast<uint64_t>(got) < kHdr + payload) {
      // CHUNK_DATA ends inside this tag: it is not handed over.
      m_bShort = true;
      break;
    }
    if (!PipeLineTag::CheckCrc(h, buffer + used + kHdr, payload)) return BadTag();
    // Clears the padding, so that bytes left from an earlier use of the buffer are not handed
    // over.
    std::memset(buffer + used + kHdr + payload, 0, record - kHdr - payload);
    used += record;
    m_ullPos += kHdr + payload;
    consumed += kHdr + payload;
  }
  // The two counts differ: used includes padding and the headers made for pieces, while consumed
  // is the distance moved in the file.
  params->bytesInBuffer = static_cast<uint32_t>(used);
  params->physicalBytesRead = static_cast<uint32_t>(consumed);
  m_ullBytesRead += consumed;
  *endOfChunk = m_bShort || (m_ullPos >= m_ullTotal && m_ullSplitLeft == 0);
  return Done(kDMOpVerifyRead, 0);
}

// Returns 1 when the CRC matches or the tag carries none, 0 when it differs, and -1 when the
// payload cannot be read in full. It works through scratch, whose contents are overwritten: 2500
// bytes with a scratch of 1000 take reads of 1000, 1000 and 500.
int DataMoverBase::StoredCrcMatches(int fd, const _PIPE_LINE_TAG_HEADER& h, uint64_t pos, uint64_t length,
                                    char* scratch, uint64_t scratchSize) {
  if ((h.Flags() & _PIPE_LINE_TAG_HEADER::kFlagCrcValid) == 0) return 1;
  PipeLineTag::PieceCrc crc;
  crc.Begin(h);
  for (uint64_t done = 0; done < length;) {
    const uint64_t n = std::min<uint64_t>(length - done, scratchSize);
    if (ReadAt(fd, scratch, n, pos + done) != static_cast<int64_t>(n)) return -1;
    crc.Update(scratch, static_cast<size_t>(n));
    done += n;
  }
  return crc.Value() == h.Crc() ? 1 : 0;
}

int DataMoverBase::BadTag() {
  setErrorCode(kMMS2ErrBadDataOnMedia);
  return Done(kDMOpVerifyRead, -1);
}

int DataMoverBase::StoreBadChunks(const std::list<unsigned long long>& chunkIds, int, int) {
  // An injected failure comes before the loop, so none of the ids is noted.
  if (Injected(kDMOpStoreBad)) return Done(kDMOpStoreBad, -1);
  for (unsigned long long id : chunkIds) DataMoverSimulator::Instance().NoteBadChunk(id);
  return Done(kDMOpStoreBad, 0);
}
