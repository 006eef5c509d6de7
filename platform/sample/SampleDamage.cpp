/*
 * Damages the tags of a chunk in memory and writes the result back over the chunk's file. Apply
 * reads the whole file, hands the bytes to Place and replaces the file only when Place succeeds.
 * Place first walks the tags from the start of the bytes, so it can damage only what that walk
 * reaches.
 */
#include "platform/sample/SampleDamage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/fs/ZrRegularFile.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/storage/ZRChunkStore.h"

namespace {

// Offsets of the tags of a run of back-to-back tags (stops at the first that
// does not fit).
std::vector<size_t> TagOffsets(const std::vector<unsigned char>& bytes) {
  // Each accepted tag ends within the bytes, so `at` never passes their size and the unsigned
  // subtraction in the loop cannot wrap; empty input gives no offsets.
  std::vector<size_t> out;
  size_t at = 0;
  while (bytes.size() - at >= _PIPE_LINE_TAG_HEADER::kSize) {
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(&bytes[at]);
    const uint64_t next = at + _PIPE_LINE_TAG_HEADER::kSize + uint64_t(h.PayloadLength());
    if (!h.HasSignature() || next > bytes.size()) break;
    out.push_back(at);
    at = static_cast<size_t>(next);
  }
  return out;
}

bool Garble(std::vector<unsigned char>* bytes, const std::vector<size_t>& tags, bool encrypted) {
  for (size_t at : tags) {
    _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(&(*bytes)[at]);
    const bool compressed = h.CompressionType() != _PIPE_LINE_TAG_HEADER::kCompressionNone && h.StoredSize() > 8;
    if (!compressed || h.IsEncrypted() != encrypted) continue;
    h.SetFlags(h.Flags() | _PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure);
    std::copy(h.bytes, h.bytes + sizeof(h.bytes), bytes->begin() + static_cast<long>(at));
    const size_t payload = at + _PIPE_LINE_TAG_HEADER::kSize;
    // Starts behind the first two bytes, which are the zlib header when the payload is only
    // compressed, and changes no length, so later tags keep their offsets. A stored size of 20 has
    // bytes 2, 9 and 16 changed.
    for (size_t i = 2; i < h.StoredSize(); i += 7) (*bytes)[payload + i] ^= 0xA5;
    return true;
  }
  return false;
}

}  // namespace

bool SampleDamage::Place(std::vector<unsigned char>* bytes, const std::string& kind) {
  const std::vector<size_t> tags = TagOffsets(*bytes);
  if (kind == "compressed" || kind == "encrypted") return Garble(bytes, tags, kind == "encrypted");
  if (tags.empty()) return false;
  if (kind == "signature") {
    (*bytes)[(tags.size() > 1 ? tags[1] : tags[0]) + 1] = 'X';
    return true;
  }
  if (kind == "truncated") {
    // A chunk with a single tag becomes empty, since its last tag starts at 0.
    bytes->resize(tags.back());
    return true;
  }
  return false;
}

int SampleDamage::Apply(const std::string& mountPath, uint64_t volumeId, uint64_t chunkId, const std::string& kind,
                        std::string* error) {
  const std::string path = ZRChunkStore::ChunkDataPath(mountPath, volumeId, chunkId);
  std::vector<unsigned char> bytes;
  {
    std::string text;
    if (!ZrReadRegularFile(path, &text)) {
      if (error != nullptr) *error = "cannot read " + path + ": " + ZrOpenFailureText(errno);
      return -1;
    }
    bytes.assign(text.begin(), text.end());
  }
  // Place returns false for an unknown kind as well, so the names are checked here to give that
  // case its own message.
  if (kind != "compressed" && kind != "encrypted" && kind != "signature" && kind != "truncated") {
    if (error != nullptr) *error = "unknown damage \"" + kind + "\"";
    return -1;
  }
  if (!Place(&bytes, kind)) {
    if (error != nullptr) *error = "chunk " + std::to_string(chunkId) + " has no tag for damage \"" + kind + "\"";
    return -1;
  }
  if (!ZrReplaceRegularFile(path, bytes.data(), bytes.size())) {
    if (error != nullptr) *error = "cannot write " + path + ": " + ZrOpenFailureText(errno);
    return -1;
  }
  return 0;
}
