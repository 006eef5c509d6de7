#include "platform/sis/SFileIndexCodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/crc/KaCRC.h"
#include "platform/fs/ZrRegularFile.h"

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

// An index file open for reading, read through a window of fixed size
// wherever its records lie: what the file's size claims is never loaded.
class IndexFileReader {
 public:
  explicit IndexFileReader(int fd) : m_fd(fd) {}
  ~IndexFileReader() { ::close(m_fd); }
  IndexFileReader(const IndexFileReader&) = delete;
  IndexFileReader& operator=(const IndexFileReader&) = delete;

  // The file's size; false when it is not a regular file.
  bool Size(uint64_t* size) const {
    struct stat st;
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // Copies `n` bytes (at most the window) at `at` to `out`; false when the
  // file does not hold them.
  bool Read(uint64_t at, void* out, size_t n) {
    if (at < m_start || at + n > m_start + m_length) {
      m_start = at;
      m_length = 0;
      while (m_length < sizeof(m_window)) {
        const ssize_t got = ::pread(m_fd, m_window + m_length, sizeof(m_window) - m_length,
                                    static_cast<off_t>(at + m_length));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        m_length += static_cast<size_t>(got);
      }
      if (n > m_length) return false;
    }
    std::memcpy(out, m_window + (at - m_start), n);
    return true;
  }

 private:
  int m_fd;
  uint64_t m_start = 0;
  size_t m_length = 0;
  char m_window[64 * 1024];
};

}  // namespace

namespace SFileIndexCodec {

uint64_t RecordOffset(uint32_t alignment, uint64_t position) {
  if (alignment == 0) return kHeaderSize + uint64_t(kRecordSize) * position;
  const uint64_t perBlock = alignment / kRecordSize;
  return alignment * (position / perBlock) + kRecordSize * (position % perBlock) + alignment;
}

int Read(const std::string& path, std::vector<SSfileContainerIndexEntry>* entries, std::string* why) {
  entries->clear();
  const int fd = ZrOpenRegular(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return kMissing;
    if (errno == kZrNotRegularFile) {
      Bad(why, "the index file is not a regular file");
      return kNotRegular;
    }
    return Bad(why, "cannot open the index file");
  }
  std::unique_ptr<IndexFileReader> in(new IndexFileReader(fd));
  uint64_t fileSize = 0;
  if (!in->Size(&fileSize)) return Bad(why, "cannot open the index file");
  if (fileSize < kHeaderSize) return Bad(why, "index file shorter than its header");
  SIndexFileHeader hdr;
  if (!in->Read(0, &hdr, kHeaderSize)) return Bad(why, "index file shorter than its header");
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
    if (fileSize >= a) {
      const uint64_t body = fileSize - a;
      total = (body / a) * k + std::min<uint64_t>((body % a) / kRecordSize, k);
    }
  } else {
    if ((fileSize - kHeaderSize) % kRecordSize != 0) return Bad(why, "index file size is not whole records");
    const uint64_t fromSize = (fileSize - kHeaderSize) / kRecordSize;
    total = hdr.TotalEntries == 0 ? fromSize : hdr.TotalEntries;
    if (total != fromSize) return Bad(why, "index entry count does not match its size");
  }
  if (total > (uint64_t(1) << 32)) return Bad(why, "index file too large");
  // Records are kept as they pass their CRC: a size that claims more than
  // the file holds costs nothing.
  for (uint64_t p = 0; p < total; ++p) {
    SSfileContainerIndexEntry rec;
    if (!in->Read(RecordOffset(hdr.Alignment, p), &rec, kRecordSize))
      return Bad(why, "index record " + std::to_string(p) + " cannot be read");
    if (zr_index::ToBE32(rec.CRC32) != Crc32Of(&rec, kCrcCovered))
      return Bad(why, "index record " + std::to_string(p) + " CRC mismatch");
    rec.ConvertToHBO(rec);
    entries->push_back(rec);
  }
  return kRead;
}

std::vector<char> Encode(const std::vector<SSfileContainerIndexEntry>& entries, bool aligned) {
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
  return bytes;
}

bool Write(const std::string& path, const std::vector<SSfileContainerIndexEntry>& entries, bool aligned) {
  const std::vector<char> bytes = Encode(entries, aligned);
  return ZrReplaceRegularFile(path, bytes.data(), bytes.size());
}

}  // namespace SFileIndexCodec
