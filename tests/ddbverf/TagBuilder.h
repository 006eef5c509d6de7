// Builds buffers of pipeline tags for the content checker's tests and fuzz
// target: primaries of tags (the last of type 0x8F), optionally compressed
// (zlib) and encrypted (stand-in cipher), with valid CRCs unless asked.
#pragma once

#include <zlib.h>

#include <cstring>
#include <vector>

#include "platform/cipher/ZrStandInCipher.h"
#include "platform/datamover/DataMoverRecords.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/ZRDecodeModules.h"

namespace tb {

typedef std::vector<unsigned char> Bytes;

struct Tag {
  uint32_t size = 200;     // plain payload bytes
  bool last = true;        // type 0x8F
  bool compress = false;
  bool encrypt = false;
  bool crc = true;
  uint32_t archFile = 700;
  uint64_t chunk = 5;
  uint32_t flags = _PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure;
};

inline uint64_t KeyOf(uint32_t archFile) { return 0x1234567800000000ull | archFile; }

inline void Append(const Tag& t, Bytes* out) {
  Bytes plain(t.size);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + t.size);
  _PIPE_LINE_TAG_HEADER h;
  std::memset(h.bytes, 0, sizeof(h.bytes));
  h.SetSignature();
  h.SetChunkId(t.chunk);
  h.SetBufType(t.last ? _PIPE_LINE_TAG_HEADER::kBufTypePrimaryLast : 0x10);
  h.SetDataSize(t.size);
  h.SetArchFileId(t.archFile);
  h.SetFlags(t.flags | (t.crc ? _PIPE_LINE_TAG_HEADER::kFlagCrcValid : 0));
  Bytes stored = plain;
  uint32_t compression = _PIPE_LINE_TAG_HEADER::kCompressionNone;
  if (t.compress) {
    uLongf n = compressBound(static_cast<uLong>(plain.size()));
    Bytes packed(n);
    compress2(packed.data(), &n, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_SPEED);
    packed.resize(n);
    stored.swap(packed);
    compression = CZRUncompressionModule::kCompressionZlib;
    h.SetStoredSize(static_cast<uint32_t>(stored.size()));
  }
  h.SetCoding(compression, t.encrypt ? 3 : 0);
  if (t.encrypt) {
    ZrCipherKeyStore::Instance().SetKey(t.archFile, KeyOf(t.archFile));
    ZrStandInCipher::Apply(KeyOf(t.archFile), t.chunk, stored.data(), stored.data(), stored.size());
  }
  h.SetCrc(PipeLineTag::ComputeCrc(h, stored.data(), stored.size()));
  out->insert(out->end(), h.bytes, h.bytes + sizeof(h.bytes));
  out->insert(out->end(), stored.begin(), stored.end());
}

// A buffer of primaries, each the given tags; `prims` lists id and size.
struct Buffer {
  Bytes bytes;
  std::vector<ReadPrimary> prims;
  void Add(uint64_t id, const std::vector<Tag>& tags) {
    size_t start = bytes.size();
    for (const Tag& t : tags) Append(t, &bytes);
    prims.push_back(ReadPrimary(id, static_cast<int32_t>(bytes.size() - start)));
  }
  // The header of the nth tag byte offset `at` (for corrupting it).
  _PIPE_LINE_TAG_HEADER* HeaderAt(size_t at) { return reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(&bytes[at]); }
  size_t StartOf(size_t prim) const {
    size_t at = 0;
    for (size_t i = 0; i < prim; ++i) at += static_cast<size_t>(prims[i].m_nSize);
    return at;
  }
};

}  // namespace tb
