// Damage placed by hand into stored tags, the way a user tries a
// verification: one byte or bit of a tag changed in place, the tag's layout
// kept. Works on a run of back-to-back tags (a CHUNK_DATA file, or a block of
// a container file) and picks the first tag the damage fits.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pipeline/PipeLineTagHeader.h"

namespace e2e {

enum class TagDamage {
  kPlainPayload,       // a payload byte of a plain tag
  kLongPlainPayload,   // a byte near the end of a plain tag of over 128 KiB (read in pieces)
  kLongPlainRelabelledCoded,  // a plain tag of over 128 KiB relabelled compressed: too long for one read
  kEncryptedPayload,   // a payload byte of a tag that is encrypted and not compressed
  kCompressedPayload,  // a payload byte of a tag that is compressed and not encrypted
  kSignature,          // a byte of a header's signature
  kChunkIdBit,         // one bit of a header's chunk id
  kCrcByte,            // a byte of a header's CRC
  // A compressed tag's stored size raised past what one read holds, the tag
  // still ending inside the run.
  kCodedSizeRaised,
  // One bit of the chunk id of a compressed tag whose payload cannot be
  // decoded, marked 0x40 and without a CRC: nothing proves its header.
  kUndecodableChunkIdBit,
};

// The kind's name, for a parameterised test's lines.
inline void PrintTo(TagDamage kind, std::ostream* os) {
  static const char* const kNames[] = {"PlainPayload",     "LongPlainPayload", "LongPlainRelabelledCoded",
                                       "EncryptedPayload", "CompressedPayload", "Signature",
                                       "ChunkIdBit",       "CrcByte",           "CodedSizeRaised",
                                       "UndecodableChunkIdBit"};
  *os << kNames[static_cast<int>(kind)];
}

// How far kCodedSizeRaised raises a stored size: past any read's buffer.
const size_t kCodedSizeRaise = 140000;

// Damages the first fitting tag among the tags in bytes [begin, end);
// false when none fits.
inline bool DamageTags(std::vector<unsigned char>* bytes, size_t begin, size_t end, TagDamage kind) {
  typedef _PIPE_LINE_TAG_HEADER H;
  for (size_t at = begin; end - at >= H::kSize;) {
    H h = H::Load(&(*bytes)[at]);
    const size_t payload = h.PayloadLength();
    if (!h.HasSignature() || end - at - H::kSize < payload) return false;
    const bool compressed = h.CompressionType() != H::kCompressionNone;
    unsigned char* p = &(*bytes)[at];
    bool fits = false;
    switch (kind) {
      case TagDamage::kPlainPayload: fits = !compressed && !h.IsEncrypted() && payload > 16; break;
      case TagDamage::kLongPlainRelabelledCoded:
      case TagDamage::kLongPlainPayload: fits = !compressed && !h.IsEncrypted() && payload > 131072; break;
      case TagDamage::kEncryptedPayload: fits = !compressed && h.IsEncrypted() && payload > 16; break;
      case TagDamage::kCodedSizeRaised:
        fits = compressed && h.StoredSize() != 0 && end - at - H::kSize - payload >= kCodedSizeRaise;
        break;
      case TagDamage::kCompressedPayload:
      case TagDamage::kUndecodableChunkIdBit: fits = compressed && !h.IsEncrypted() && payload > 16; break;
      default: fits = true;
    }
    if (fits) {
      switch (kind) {
        case TagDamage::kPlainPayload:
        case TagDamage::kEncryptedPayload:
        case TagDamage::kCompressedPayload: p[H::kSize + payload / 2] ^= 0x10; break;
        case TagDamage::kLongPlainPayload: p[H::kSize + payload - 5] ^= 0x10; break;
        case TagDamage::kSignature: p[H::kOffSignature + 2] ^= 0x01; break;
        case TagDamage::kChunkIdBit: p[H::kOffChunkId + 7] ^= 0x01; break;
        case TagDamage::kCrcByte: p[H::kOffCrc + 3] ^= 0x01; break;
        case TagDamage::kLongPlainRelabelledCoded:
          h.SetCoding(1, 0);
          std::copy(h.bytes, h.bytes + H::kSize, p);
          break;
        case TagDamage::kCodedSizeRaised:
          h.SetStoredSize(h.StoredSize() + kCodedSizeRaise);
          std::copy(h.bytes, h.bytes + H::kSize, p);
          break;
        case TagDamage::kUndecodableChunkIdBit:
          for (size_t i = 2; i < payload; i += 7) p[H::kSize + i] ^= 0xA5;
          h.SetFlags((h.Flags() | H::kFlagBadChunkOnDecodeFailure) & ~H::kFlagCrcValid);
          h.SetChunkId(h.ChunkId() ^ 1);
          std::copy(h.bytes, h.bytes + H::kSize, p);
          break;
      }
      return true;
    }
    at += H::kSize + payload;
  }
  return false;
}

inline bool ReadFileBytes(const std::string& path, std::vector<unsigned char>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

inline bool WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The same damage in a whole file of tags.
inline bool DamageTagFile(const std::string& path, TagDamage kind) {
  std::vector<unsigned char> bytes;
  return ReadFileBytes(path, &bytes) && DamageTags(&bytes, 0, bytes.size(), kind) && WriteFileBytes(path, bytes);
}

// Cuts a file of tags inside the payload of its last tag.
inline bool CutInsideLastPayload(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (!ReadFileBytes(path, &bytes)) return false;
  size_t last = bytes.size();
  for (size_t at = 0; bytes.size() - at >= _PIPE_LINE_TAG_HEADER::kSize;) {
    const size_t payload = _PIPE_LINE_TAG_HEADER::Load(&bytes[at]).PayloadLength();
    if (payload > 1) last = at;
    at += _PIPE_LINE_TAG_HEADER::kSize + payload;
  }
  if (last == bytes.size()) return false;
  bytes.resize(last + _PIPE_LINE_TAG_HEADER::kSize +
               _PIPE_LINE_TAG_HEADER::Load(&bytes[last]).PayloadLength() / 2);
  return WriteFileBytes(path, bytes);
}

}  // namespace e2e
