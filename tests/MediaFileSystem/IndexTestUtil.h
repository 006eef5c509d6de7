// Helpers for the index file tests: a scratch folder, mount-path parameters,
// records, and a writer of index and change files built straight from the
// format tables (independent of the class under test).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/zrassert.h"
#include "platform/crc/KaCRC.h"
#include "platform/fs/ZrFaultFS.h"

// Builds index and change files byte by byte so that tests can compare them with what the index
// class reads and writes. A Rec is the common form: it becomes an Entry for calls on the index, or
// 56 stored bytes that are joined behind a header into a whole file image. All numbers go through
// one big-endian writer, and checksums are added once the bytes they cover are in place. The
// fixture gives each test its own folder and clears injected faults around it.
typedef CSFileIndexFile Index;
typedef SSfileContainerIndexEntry Entry;
typedef std::vector<unsigned char> Bytes;

inline std::string MakeScratchDir() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/zr-idx-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy. A failure
  // comes back as an empty string, which SetUp checks.
  buf.push_back('\0');
  const char* dir = mkdtemp(buf.data());
  return dir != nullptr ? dir : "";
}

inline void RemoveTree(const std::string& dir) {
  // The path is put between single quotes for the shell, so it must not contain one itself.
  if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives empty Bytes, just like an empty file; use FileExists to tell
// them apart.
inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Crc(const unsigned char* data, size_t n) {
  CKaCRC32 c;
  c.UpdateCRC32(data, n);
  return c.GetCRC32();
}

// Stores the highest byte first and grows the buffer with zeros when the field ends past it: v =
// 258 with width 4 gives 0, 0, 1, 2.
inline void PutBE(Bytes& b, size_t at, uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width, 0);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
}

// Does not check the range: at + width must lie within the buffer.
inline uint64_t GetBE(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + i];
  return v;
}

// A record as the tests think of it.
struct Rec {
  uint64_t af, key, offset, size, primary;
  uint32_t sfile, flags, deleted;
};

// Derives every field from the key, so a test can recompute the expected record: key 10 gives af
// 70, offset 40960, size 110, primary 113, sfile 1 and flags 1.
inline Rec RecFor(uint64_t key, uint32_t deleted = 0) {
  return Rec{key * 7, key, key * 4096, 100 + key % 50, key * 11 + 3, static_cast<uint32_t>(key % 5 + 1),
             static_cast<uint32_t>(key % 3), deleted};
}

inline Entry ToEntry(const Rec& r) {
  Entry e;
  e.AfOffset = r.af;
  e.ObjectNumber = r.key;
  e.DataFileOffset = r.offset;
  e.Size = r.size;
  e.PrimaryId = r.primary;
  e.SFileNumber = r.sfile;
  e.Flags = r.flags;
  e.Deleted = r.deleted;
  return e;
}

inline bool Same(const Entry& e, const Rec& r) {
  return e.AfOffset == r.af && e.ObjectNumber == r.key && e.DataFileOffset == r.offset && e.Size == r.size &&
         e.PrimaryId == r.primary && e.SFileNumber == r.sfile && e.Flags == r.flags && e.Deleted == r.deleted;
}

// The 56 stored bytes of a record, from the format table.
inline Bytes RecordBytes(const Rec& r) {
  Bytes b(56, 0);
  PutBE(b, 0, r.af, 8);
  PutBE(b, 8, r.key, 8);
  PutBE(b, 16, r.offset, 8);
  PutBE(b, 24, r.size, 8);
  PutBE(b, 32, r.primary, 8);
  PutBE(b, 40, r.sfile, 4);
  PutBE(b, 44, r.flags, 4);
  // The checksum covers bytes 0 to 47 only, so a change of the deleted field at 52 leaves it
  // valid.
  PutBE(b, 48, Crc(b.data(), 48), 4);
  PutBE(b, 52, r.deleted, 4);
  return b;
}

struct HeaderSpec {
  uint32_t version = 2;
  uint32_t alignment = 0;
  uint64_t total = 0;
  uint64_t deleted = 0;
  uint32_t reserved = 0;
  uint32_t reserved2 = 0;
  bool crc = true;  // false: CRC field 0
  const char* signature = "SFILIDX";
};

inline Bytes HeaderBytes(const HeaderSpec& h) {
  Bytes b(128, 0);
  for (int i = 0; i < 8 && h.signature[i] != '\0'; ++i) b[i] = static_cast<unsigned char>(h.signature[i]);
  PutBE(b, 8, h.version, 4);
  PutBE(b, 12, h.reserved, 4);
  PutBE(b, 16, h.deleted, 8);
  PutBE(b, 24, h.total, 8);
  PutBE(b, 32, h.alignment, 4);
  PutBE(b, 36, h.reserved2, 4);
  // Comes last because it covers the 124 bytes before it, reserved fields included.
  if (h.crc) PutBE(b, 124, Crc(b.data(), 124), 4);
  return b;
}

// A whole index file from the format tables.
inline Bytes IndexBytes(HeaderSpec h, const std::vector<Rec>& recs) {
  // Replaces the caller's total; the deleted count stays as given and is not counted from the
  // records.
  h.total = recs.size();
  Bytes file = HeaderBytes(h);
  if (h.alignment == 0) {
    for (const Rec& r : recs) {
      Bytes rb = RecordBytes(r);
      file.insert(file.end(), rb.begin(), rb.end());
    }
    return file;
  }
  // Whole records per page: with an alignment of 32768, k is 585 and the last 8 bytes of a full
  // page stay unused.
  const size_t k = h.alignment / 56;
  file.resize(h.alignment, 0);
  for (size_t p = 0; p < recs.size(); ++p) {
    // The header takes the first page, so record 585 starts at 32768 + 0 + 32768 = 65536. The last
    // page is not padded.
    size_t at = h.alignment * (p / k) + 56 * (p % k) + h.alignment;
    Bytes rb = RecordBytes(recs[p]);
    if (file.size() < at) file.resize(at, 0);
    file.insert(file.end(), rb.begin(), rb.end());
  }
  return file;
}

// A version-2 change file holding the given (page number, bytes) records.
inline Bytes ChangeFileBytes(const std::vector<std::pair<uint64_t, Bytes>>& pages, uint32_t version = 2) {
  Bytes b(12, 0);
  PutBE(b, 4, version, 4);
  PutBE(b, 8, pages.size(), 4);
  for (const auto& p : pages) {
    size_t at = b.size();
    PutBE(b, at, p.first, 8);
    PutBE(b, at + 8, p.second.size(), 4);
    b.insert(b.end(), p.second.begin(), p.second.end());
  }
  // Covers everything after the checksum field itself, so it must follow the last page record.
  PutBE(b, 0, Crc(b.data() + 4, b.size() - 4), 4);
  return b;
}

// The page `n` of an index image (its bytes up to 32 KiB).
inline Bytes PageOf(const Bytes& file, uint64_t n) {
  size_t start = n * 32768;
  // The last page may be short and a page past the end is empty: of 40000 bytes, page 1 holds 7232
  // and page 2 none.
  size_t end = std::min(file.size(), start + 32768);
  return start < end ? Bytes(file.begin() + start, file.begin() + end) : Bytes();
}

// Base fixture: a scratch folder, local mount-path parameters, and no
// injected faults left behind.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeScratchDir();
    ASSERT_FALSE(m_dir.empty());
    m_params.m_nFSType = CFSInitParams::kFSTypeLocal;
    m_params.m_host.m_strPath = m_dir;
    ZrFaultFS::Instance().Reset();
    ZrAssert::Reset();
  }
  void TearDown() override {
    ZrFaultFS::Instance().Reset();
    ZrFaultFS::Instance().Enable(false);
    RemoveTree(m_dir);
    // An assertion failure counted during the test fails it, even if its own checks passed.
    EXPECT_EQ(ZrAssert::Failures(), 0);
  }
  std::string Path(const std::string& name = "SFILE_CONTAINER.idx") const { return m_dir + "/" + name; }

  // All live and deleted records of an open index, in order.
  std::vector<Entry> ReadAll(Index& idx) {
    std::vector<Entry> out;
    for (uint64_t p = 0; p < idx.EntryCount(); ++p) {
      Entry e;
      CKaError err = idx.GetEntry(static_cast<int64_t>(p), &e);
      // A failed read is reported but its entry is still added, so positions in the result match
      // record numbers.
      EXPECT_FALSE(err.IsError()) << "record " << p << ": " << err.AsString();
      out.push_back(e);
    }
    return out;
  }

  std::string m_dir;
  CFSInitParams m_params;
};
