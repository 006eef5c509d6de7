// The pipeline tag header: the fixed 96-byte header in front of every tag of
// chunk data, on media, in raw pipeline buffers and in the pipeline.
//
// Every multi-byte number is big-endian. The struct keeps the bytes as they
// are on media; the accessors convert one field at a time, so a header can be
// read straight out of any buffer (use Load for an address that may not be
// 8-aligned, as in container files where tags are not padded).
//
// Payload length: the stored size when it is not 0, else the data size.
// Records in a raw pipeline buffer are header plus payload, each starting at a
// multiple of 8 from the buffer start; RecordSize gives the padded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The signature: "TAGHD01" and a zero byte, compared as one 64-bit word.
extern const char gszTAG_MAGIC_VER_1[8];

struct _PIPE_LINE_TAG_HEADER {
  static constexpr size_t kSize = 96;
  static constexpr uint32_t kBufTypeLinkHeader = 0x8D;
  static constexpr uint32_t kBufTypePrimaryLast = 0x8F;
  static constexpr uint32_t kCompressionNone = 7;
  static constexpr uint32_t kFlagCrcValid = 0x2;
  static constexpr uint32_t kFlagBadChunkOnDecodeFailure = 0x40;

  // Field offsets.
  static constexpr size_t kOffSignature = 0;
  static constexpr size_t kOffChunkId = 8;
  static constexpr size_t kOffBufType = 32;
  static constexpr size_t kOffDataSize = 36;
  static constexpr size_t kOffStoredSize = 40;
  static constexpr size_t kOffArchFileId = 44;
  static constexpr size_t kOffNextHeader = 56;
  static constexpr size_t kOffCoding = 60;
  static constexpr size_t kOffFlags = 72;
  static constexpr size_t kOffCrc = 92;

  unsigned char bytes[kSize];

  // A copy of the 96 bytes at p (any alignment).
  static _PIPE_LINE_TAG_HEADER Load(const void* p) {
    _PIPE_LINE_TAG_HEADER h;
    std::memcpy(h.bytes, p, kSize);
    return h;
  }

  bool HasSignature() const;
  uint64_t ChunkId() const { return Get64(kOffChunkId); }
  uint32_t BufType() const { return Get32(kOffBufType); }
  uint32_t DataSize() const { return Get32(kOffDataSize); }
  uint32_t StoredSize() const { return Get32(kOffStoredSize); }
  uint32_t ArchFileId() const { return Get32(kOffArchFileId); }
  uint32_t NextHeaderOffset() const { return Get32(kOffNextHeader); }
  uint32_t Coding() const { return Get32(kOffCoding); }
  uint32_t CompressionType() const { return Coding() & 0xFFFFu; }
  uint32_t EncryptionType() const { return Coding() >> 16; }
  uint32_t Flags() const { return Get32(kOffFlags); }
  uint32_t Crc() const { return Get32(kOffCrc); }

  uint32_t PayloadLength() const { return StoredSize() != 0 ? StoredSize() : DataSize(); }
  bool IsEncrypted() const { return EncryptionType() != 0; }
  bool NeedsDecoding() const { return CompressionType() != kCompressionNone || EncryptionType() != 0; }

  void SetSignature();
  void SetChunkId(uint64_t v) { Put64(kOffChunkId, v); }
  void SetBufType(uint32_t v) { Put32(kOffBufType, v); }
  void SetDataSize(uint32_t v) { Put32(kOffDataSize, v); }
  void SetStoredSize(uint32_t v) { Put32(kOffStoredSize, v); }
  void SetArchFileId(uint32_t v) { Put32(kOffArchFileId, v); }
  void SetNextHeaderOffset(uint32_t v) { Put32(kOffNextHeader, v); }
  void SetCoding(uint32_t compression, uint32_t encryption) {
    Put32(kOffCoding, (encryption << 16) | (compression & 0xFFFFu));
  }
  void SetFlags(uint32_t v) { Put32(kOffFlags, v); }
  void SetCrc(uint32_t v) { Put32(kOffCrc, v); }

  uint32_t Get32(size_t off) const { return GetBE32(bytes + off); }
  uint64_t Get64(size_t off) const { return GetBE64(bytes + off); }
  void Put32(size_t off, uint32_t v) { PutBE32(bytes + off, v); }
  void Put64(size_t off, uint64_t v) { PutBE64(bytes + off, v); }

  // Big-endian numbers at any address.
  static uint32_t GetBE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  }
  static uint64_t GetBE64(const unsigned char* p) { return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4); }
  static void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
  }
  static void PutBE64(unsigned char* p, uint64_t v) {
    PutBE32(p, static_cast<uint32_t>(v >> 32));
    PutBE32(p + 4, static_cast<uint32_t>(v));
  }
};

static_assert(sizeof(_PIPE_LINE_TAG_HEADER) == 96, "_PIPE_LINE_TAG_HEADER size");

namespace PipeLineTag {

// Size of a record in a raw pipeline buffer: header plus payload, rounded up
// to a multiple of 8. 64-bit, so that no payload length can wrap it.
inline uint64_t RecordSize(uint64_t payloadLength) {
  return (_PIPE_LINE_TAG_HEADER::kSize + payloadLength + 7) & ~uint64_t(7);
}

// The tag CRC: CRC-32 over the header with its next-header and CRC fields
// taken as zero, followed by the payload. Valid when flag 0x2 is set.
uint32_t ComputeCrc(const _PIPE_LINE_TAG_HEADER& header, const void* payload, size_t length);
// True when the header does not claim a valid CRC, or when the CRC matches.
bool CheckCrc(const _PIPE_LINE_TAG_HEADER& header, const void* payload, size_t length);

// The tag CRC of a payload that is read in pieces: begun with the tag's
// header, fed the pieces in order; Value() then equals ComputeCrc over the
// whole payload.
class PieceCrc {
 public:
  void Begin(const _PIPE_LINE_TAG_HEADER& header);
  void Update(const void* piece, size_t length);
  uint32_t Value() const { return ~m_state; }

 private:
  uint32_t m_state = 0xFFFFFFFFu;
};

}  // namespace PipeLineTag
