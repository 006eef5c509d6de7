/*
 * Turns the in-memory description of a generated store into what a reconstruction job reads: a
 * metadata file inside each chunk folder that exists, and per-volume chunk lists with sizes. Both
 * parts pass over chunks the database does not know. Write needs the chunk folders on disk, so it
 * belongs after a generation that wrote them, while Volumes works from the DedupStore alone and
 * lists chunks whose files are damaged or gone.
 */
#include "platform/sample/ChunkMetaDataGenerator.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/fs/ZrRegularFile.h"

namespace {
bool Contains(const std::vector<uint64_t>& list, uint64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}
}  // namespace

std::string ChunkMetaDataGenerator::MetaDataPath(const DedupChunk& chunk) {
  return chunk.folder + "/CHUNK_META_DATA_" + std::to_string(chunk.chunkId);
}

SILinkHdr ChunkMetaDataGenerator::LinkOf(const CPrimaryRecord& record) {
  SILinkHdr link;
  link.m_primary = record;
  // As a metadata file keeps it: not yet committed, no signature CRC.
  link.m_primary.m_uFlags |= CPrimaryRecord::kFlagReconClear;
  link.m_primary.m_ullSignatureCRC64 = 0;
  // The record's link holds the container number in its upper half and the offset in its lower:
  // 0x0000000200000080 becomes container 2, offset 128.
  link.m_secondary.m_uWords[0] = static_cast<uint32_t>(record.m_ullLink >> 32);
  link.m_secondary.m_ullWords[0] = record.m_ullLink & 0xFFFFFFFFull;
  link.m_secondary.m_ullWords[3] = record.m_ullPrimaryId;
  return link;
}

int ChunkMetaDataGenerator::Write(const DedupStore& store, const ChunkMetaDataOptions& o, std::string* error) {
  for (const DedupChunk& chunk : store.chunks) {
    if (!chunk.inDatabase) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(chunk.folder, ec)) continue;  // a folder the store's damage removed
    std::vector<SILinkHdr> links;
    for (const CPrimaryRecord& r : chunk.records) links.push_back(LinkOf(r));
    const std::string path = MetaDataPath(chunk);
    std::vector<unsigned char> bytes;
    int err = ChunkMetaDataFileBytes(chunk.chunkId, o.headerSize, links, &bytes);
    auto bad = o.badLink.find(chunk.chunkId);
    // An index past the last link is ignored, which keeps the write below inside the buffer.
    if (err == 0 && bad != o.badLink.end() && bad->second < links.size())
      bytes[o.headerSize + bad->second * kChunkMetaLinkTagSize] = 'X';  // the tag signature
    if (err == 0 && !ZrReplaceRegularFile(path, bytes.data(), bytes.size())) err = errno;
    if (err != 0) {
      if (error != nullptr) *error = "cannot write " + path + ": " + ZrOpenFailureText(err);
      return -1;
    }
    // Removal has to follow the write above, which would otherwise put the file back.
    if (Contains(o.missingMetaData, chunk.chunkId)) std::filesystem::remove(path, ec);
    if (Contains(o.missingChunkFolder, chunk.chunkId)) std::filesystem::remove_all(chunk.folder, ec);
  }
  return 0;
}

std::vector<MMReconVolume> ChunkMetaDataGenerator::Volumes(const DedupStore& store, uint32_t mountPathId,
                                                           uint32_t headerSize) {
  std::map<uint32_t, MMReconVolume> volumes;
  for (const DedupChunk& chunk : store.chunks) {
    if (!chunk.inDatabase) continue;
    MMReconVolume& v = volumes[chunk.volumeId];
    // An empty chunk list means operator[] has just made this entry. The minimum then starts from
    // a real chunk id and not from the field's default.
    if (v.chunks.empty()) {
      v.volumeId = chunk.volumeId;
      v.minChunkId = chunk.chunkId;
      v.mountPathId = mountPathId;
      v.chunkHeaderSize = headerSize;
    }
    v.minChunkId = std::min<uint64_t>(v.minChunkId, chunk.chunkId);
    v.maxChunkId = std::max<uint64_t>(v.maxChunkId, chunk.chunkId);
    MMReconChunk c;
    c.chunkId = chunk.chunkId;
    // Each container adds its 128-byte header: two containers with blocks of 300 and 500 bytes
    // give 256 + 800 = 1056.
    c.physSize = 128ull * chunk.containers;
    for (const DedupBlock& b : chunk.blocks) c.physSize += b.size;
    c.processedSize = c.physSize;
    v.chunks.push_back(c);
  }
  std::vector<MMReconVolume> out;
  for (auto& e : volumes) {
    std::sort(e.second.chunks.begin(), e.second.chunks.end(),
              [](const MMReconChunk& a, const MMReconChunk& b) { return a.chunkId < b.chunkId; });
    out.push_back(e.second);
  }
  return out;
}
