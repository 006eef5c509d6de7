/*
 * Checks and stamps tag signatures and computes the tag CRC, whole or in pieces. ComputeCrc itself
 * runs on PieceCrc, so the two ways cannot drift apart.
 */
#include "platform/pipeline/PipeLineTagHeader.h"

#include "platform/crc/KaCRC.h"

const char gszTAG_MAGIC_VER_1[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', '\0'};

bool _PIPE_LINE_TAG_HEADER::HasSignature() const {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, bytes + kOffSignature, 8);
  std::memcpy(&b, gszTAG_MAGIC_VER_1, 8);
  return a == b;
}

void _PIPE_LINE_TAG_HEADER::SetSignature() { std::memcpy(bytes + kOffSignature, gszTAG_MAGIC_VER_1, 8); }

namespace PipeLineTag {

uint32_t ComputeCrc(const _PIPE_LINE_TAG_HEADER& header, const void* payload, size_t length) {
  PieceCrc crc;
  crc.Begin(header);
  crc.Update(payload, length);
  return crc.Value();
}

void PieceCrc::Begin(const _PIPE_LINE_TAG_HEADER& header) {
  // The next-header and CRC fields are filled after the CRC is taken.
  _PIPE_LINE_TAG_HEADER h = header;
  h.SetNextHeaderOffset(0);
  h.SetCrc(0);
  // m_state stays uninverted between pieces; only Value() inverts it. Begin sets it afresh, so one
  // object can serve tag after tag.
  m_state = ZrCRC32Update(0xFFFFFFFFu, h.bytes, sizeof(h.bytes));
}

void PieceCrc::Update(const void* piece, size_t length) {
  // An empty piece changes nothing, and its pointer, which may be null, is not passed on.
  if (length != 0) m_state = ZrCRC32Update(m_state, piece, length);
}

bool CheckCrc(const _PIPE_LINE_TAG_HEADER& header, const void* payload, size_t length) {
  // Without flag 0x2 the payload is not read at all.
  if ((header.Flags() & _PIPE_LINE_TAG_HEADER::kFlagCrcValid) == 0) return true;
  return ComputeCrc(header, payload, length) == header.Crc();
}

}  // namespace PipeLineTag
