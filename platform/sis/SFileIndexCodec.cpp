#include "platform/sis/SFileIndexCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/crc/KaCRC.h"

namespace {

const char kSignature[8] = {'S', 'F', 'I', 'L', 'I', 'D', 'X', '\0'};
constexpr uint32_t kHeaderSize = sizeof(SIndexFileHeader);
constexpr uint32_t kRecordSize = sizeof(SSfileContainerIndexEntry);
constexpr uint32_t kCrcCovered = offsetof(SSfileContainerIndexEntry, CRC32);

uint32_t Crc32Of(const void* data, size_t length) {
  CKaCRC32 crc;
  crc.UpdateCRC32(data, length);
  return crc.GetCRC32();
}

int Bad(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return SFileIndexCodec::kBad;
}

}  // namespace

namespace SFileIndexCodec {

uint64_t RecordOffset(uint32_t alignment, uint64_t position) {
  if (alignment == 0) return kHeaderSize + uint64_t(kRecordSize) * position;
  const uint64_t perBlock = alignment / kRecordSize;
  return alignment * (position / perBlock) + kRecordSize * (position % perBlock) + alignment;
}

int Read(const std::string& path, std::vector<SSfileContainerIndexEntry>* entries, std::string* why) {
  entries->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return kMissing;
    return Bad(why, "cannot open the index file");
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < kHeaderSize) return Bad(why, "index file shorter than its header");
  SIndexFileHeader hdr;
  std::memcpy(&hdr, bytes.data(), kHeaderSize);
  if (std::memcmp(hdr.Signature, kSignature, sizeof(kSignature)) != 0) return Bad(why, "bad index signature");
  const uint32_t computed = Crc32Of(&hdr, offsetof(SIndexFileHeader, CRC32));
  const uint32_t stored = zr_index::ToBE32(hdr.CRC32);
  hdr.SwapNumbers();
  if (hdr.Version == 0 || hdr.Version > 4) return Bad(why, "unsupported index version");
  if (((hdr.Version == 2 && stored != 0) || hdr.Version > 2) && stored != computed)
    return Bad(why, "index header CRC mismatch");
  if (hdr.Alignment != 0 && hdr.Alignment != 512) return Bad(why, "bad index alignment");
  // The entry count as the system's index file takes it, so that both read
  // the same blocks: an aligned file holds as many whole records as its size
  // gives (its header count is not trusted); an unaligned one must be whole
  // records, as many as its header says (0: as its size gives).
  uint64_t total = 0;
  if (hdr.Alignment != 0) {
    const uint64_t a = hdr.Alignment, k = a / kRecordSize;
    if (bytes.size() >= a) {
      const uint64_t body = bytes.size() - a;
      total = (body / a) * k + std::min<uint64_t>((body % a) / kRecordSize, k);
    }
  } else {
    if ((bytes.size() - kHeaderSize) % kRecordSize != 0) return Bad(why, "index file size is not whole records");
    const uint64_t fromSize = (bytes.size() - kHeaderSize) / kRecordSize;
    total = hdr.TotalEntries == 0 ? fromSize : hdr.TotalEntries;
    if (total != fromSize) return Bad(why, "index entry count does not match its size");
  }
  if (total > (uint64_t(1) << 32)) return Bad(why, "index file too large");
  entries->reserve(static_cast<size_t>(total));
  for (uint64_t p = 0; p < total; ++p) {
    SSfileContainerIndexEntry rec;
    std::memcpy(&rec, bytes.data() + RecordOffset(hdr.Alignment, p), kRecordSize);
    if (zr_index::ToBE32(rec.CRC32) != Crc32Of(&rec, kCrcCovered))
      return Bad(why, "index record " + std::to_string(p) + " CRC mismatch");
    rec.ConvertToHBO(rec);
    entries->push_back(rec);
  }
  return kRead;
}

bool Write(const std::string& path, const std::vector<SSfileContainerIndexEntry>& entries, bool aligned) {
  const uint32_t alignment = aligned ? 512 : 0;
  SIndexFileHeader hdr;
  std::memcpy(hdr.Signature, kSignature, sizeof(kSignature));
  hdr.Version = aligned ? 4 : 2;
  hdr.Alignment = alignment;
  hdr.TotalEntries = entries.size();
  for (const SSfileContainerIndexEntry& e : entries)
    if (e.Deleted != 0) ++hdr.DeletedEntries;
  hdr.SwapNumbers();
  hdr.CRC32 = zr_index::ToBE32(Crc32Of(&hdr, offsetof(SIndexFileHeader, CRC32)));
  // An aligned file always holds its whole first block.
  const uint64_t size =
      entries.empty() ? (aligned ? alignment : kHeaderSize) : RecordOffset(alignment, entries.size() - 1) + kRecordSize;
  std::vector<char> bytes(static_cast<size_t>(size), 0);
  std::memcpy(bytes.data(), &hdr, kHeaderSize);
  for (size_t p = 0; p < entries.size(); ++p) {
    SSfileContainerIndexEntry rec;
    entries[p].ConvertToNBO(rec);
    rec.CRC32 = zr_index::ToBE32(Crc32Of(&rec, kCrcCovered));
    std::memcpy(bytes.data() + RecordOffset(alignment, p), &rec, kRecordSize);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace SFileIndexCodec
