// The index file's bytes on disk, both layouts and every readable version, and
// the record operations on top of them.
#include "IndexTestUtil.h"

#include <cstring>

#include "platform/base/CKaError.h"

namespace {

// Both ends are included, so key k lands at position k - 1. When `to` is below `from` the list is
// empty, which the IndexSizes case with 0 records relies on.
std::vector<Rec> Keys(uint64_t from, uint64_t to) {
  std::vector<Rec> recs;
  for (uint64_t k = from; k <= to; ++k) recs.push_back(RecFor(k));
  return recs;
}

// The first three fields describe the file to build; changeFileMode is what the index must report
// for it after opening.
struct LayoutCase {
  uint32_t version;
  uint32_t alignment;
  bool crc;
  bool changeFileMode;
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << "version " << c.version << ", alignment " << c.alignment << (c.crc ? ", CRC" : "")
      << (c.changeFileMode ? ", change file mode" : "");
}

class IndexFormat : public IndexTest, public ::testing::WithParamInterface<LayoutCase> {};

// The bytes come from IndexBytes and not from Index itself, so a mistake shared by the index's
// reader and writer would still show here.
TEST_P(IndexFormat, FilesBuiltFromTheTablesOpenAndRead) {
  const LayoutCase c = GetParam();
  HeaderSpec h;
  h.version = c.version;
  h.alignment = c.alignment;
  h.crc = c.crc;
  // A nonzero value here must not keep the file from opening.
  h.reserved2 = 0xABCD;
  // Unaligned, the file ends at 128 + 1200 * 56 = 67328, past 32768 and 65536. Aligned, page 0
  // holds 567 records behind the header block and page 1 holds 576, which leaves 57 for page 2.
  std::vector<Rec> recs = Keys(1, 1200);  // crosses two page boundaries
  recs[3].deleted = 1;
  WriteBytes(Path(), IndexBytes(h, recs));

  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 1).IsError());
  EXPECT_EQ(idx.GetVersion(), c.version);
  EXPECT_EQ(idx.EntryCount(), recs.size());
  EXPECT_EQ(idx.IsChangeFileMode(), c.changeFileMode);
  std::vector<Entry> got = ReadAll(idx);
  ASSERT_EQ(got.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_TRUE(Same(got[i], recs[i])) << "record " << i;

  // ReadAll has just returned record 3 although it is deleted. The walk differs: it goes 0, 1, 2
  // and then 4.
  int64_t pos = -1;
  Entry e;
  ASSERT_FALSE(idx.GetFirstEntry(&pos, &e).IsError());
  EXPECT_EQ(pos, 0);
  ASSERT_FALSE(idx.GetNextEntry(&pos, &e).IsError());
  ASSERT_FALSE(idx.GetNextEntry(&pos, &e).IsError());
  ASSERT_FALSE(idx.GetNextEntry(&pos, &e).IsError());
  EXPECT_EQ(pos, 4) << "the deleted record 3 is skipped";
  EXPECT_FALSE(idx.Close().IsError());
}

// Alignment alone does not switch change file mode off: version 3 with 512 keeps it, version 4
// with 512 does not. Version 2 appears with and without CRC because both forms must open.
INSTANTIATE_TEST_SUITE_P(Versions, IndexFormat,
                         ::testing::Values(LayoutCase{1, 0, false, true}, LayoutCase{2, 0, true, true},
                                           LayoutCase{2, 0, false, true}, LayoutCase{3, 0, true, true},
                                           LayoutCase{4, 0, true, true}, LayoutCase{4, 512, true, false},
                                           LayoutCase{3, 512, true, true}));

// With 700 records the data runs past page 0 in both layouts, so the byte comparison also covers
// records written through a second page.
TEST_F(IndexTest, CreatedFilesMatchTheTables) {
  for (uint32_t alignment : {0u, 512u}) {
    SCOPED_TRACE(alignment);
    std::vector<Rec> recs = Keys(1, 700);
    recs[10].deleted = 1;
    {
      Index idx(nullptr, &m_params);
      ASSERT_FALSE(idx.Create(Path(), Index::Options(false, alignment != 0)).IsError());
      for (const Rec& r : recs) {
        Entry e = ToEntry(r);
        ASSERT_FALSE(idx.AddEntry(&e).IsError());
        EXPECT_TRUE(Same(e, r)) << "the caller's record is back in host order";
        // The stored record has its CRC at byte 48. It is compared as raw bytes because AddEntry
        // does not turn this field back to host order.
        EXPECT_EQ(memcmp(&e.CRC32, RecordBytes(r).data() + 48, 4), 0) << "CRC32 keeps its stored form";
      }
      ASSERT_FALSE(idx.Close().IsError());
    }
    HeaderSpec h;
    // Create takes no version here: the alignment option decides it, 4 for aligned files and 2 for
    // the others.
    h.version = alignment != 0 ? 4 : 2;
    h.alignment = alignment;
    h.deleted = 1;
    // The index has to be closed before this, since the comparison reads the disk and not the page
    // cache.
    EXPECT_EQ(ReadBytes(Path()), IndexBytes(h, recs));
    EXPECT_FALSE(FileExists(Path() + ".change"));
  }
}

// A 512-byte block holds 9 records of 56 bytes and 8 bytes of padding, and the header takes the
// first block. Position 8 is at 512 + 8 * 56 = 960; position 9 opens the next block at 1024.
TEST_F(IndexTest, OffsetsFollowTheLayout) {
  {
    Index idx(nullptr, &m_params);
    ASSERT_FALSE(idx.Create(Path(), Index::Options(false, true)).IsError());
    EXPECT_EQ(idx.CalculateOffset(0), 512);
    EXPECT_EQ(idx.CalculateOffset(8), 960);
    EXPECT_EQ(idx.CalculateOffset(9), 1024);
    EXPECT_EQ(idx.CalculateOffset(18), 1536);
    // Adding 30 points into the middle of a record, and the position must round down to that
    // record: 1024 + 30 gives 9.
    for (int64_t p : {0, 8, 9, 18, 1000})
      EXPECT_EQ(idx.CalculatePosition(static_cast<uint64_t>(idx.CalculateOffset(p)) + 30), static_cast<uint64_t>(p));
  }
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Create(Path("u.idx"), Index::Options(false, false)).IsError());
  EXPECT_EQ(idx.CalculateOffset(0), 128);
  EXPECT_EQ(idx.CalculateOffset(1), 184);
  // 128 + 582 * 56 = 32720 leaves 48 bytes in page 0, so the last 8 bytes of the record are in
  // page 1.
  EXPECT_EQ(idx.CalculateOffset(582), 32720) << "record 582 straddles pages 0 and 1";
}

// When mmError is not 0 the open must fail with it, and expectedCount is not looked at.
struct SizeCase {
  const char* what;
  uint32_t alignment;
  int64_t sizeDelta;  // bytes added to (or cut from) the file built from the tables
  size_t records;
  int64_t mmError;    // 0: opens
  uint64_t expectedCount;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.what; }

class IndexSizes : public IndexTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(IndexSizes, EntryCountComesFromWholeRecords) {
  const SizeCase c = GetParam();
  HeaderSpec h;
  h.version = c.alignment != 0 ? 4 : 2;
  h.alignment = c.alignment;
  Bytes file = IndexBytes(h, Keys(1, c.records));
  // The negative delta becomes a huge size_t and the sum wraps around to the smaller size, so 1080
  // and -6 give 1074.
  if (c.sizeDelta < 0) file.resize(file.size() + c.sizeDelta);
  else file.resize(file.size() + c.sizeDelta, 0);
  WriteBytes(Path(), file);
  Index idx(nullptr, &m_params);
  CKaError e = idx.Open(Path(), 2);
  if (c.mmError == 0) {
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(idx.EntryCount(), c.expectedCount);
    EXPECT_EQ(idx.DeletedCount(), 0u);
  } else {
    EXPECT_EQ(FXErrorUtil::GetMM(e), c.mmError) << e.AsString();
  }
}

// Aligned files drop a torn tail, while unaligned files with a size that contradicts the header
// are refused. In the padding case 1074 - 512 = 562 bytes follow the header; dividing by 56 would
// give 10 records, but one full block and 50 bytes make 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexSizes,
    ::testing::Values(SizeCase{"aligned, shorter than one record", 512, 40, 0, 0, 0},
                      SizeCase{"aligned, first record torn", 512, -20, 1, 0, 0},
                      SizeCase{"aligned, record 9 torn inside the padding range", 512, -6, 10, 0, 9},
                      SizeCase{"aligned, record 9 torn early", 512, -50, 10, 0, 9},
                      SizeCase{"aligned, full block", 512, 0, 9, 0, 9},
                      SizeCase{"unaligned, stray bytes", 0, 10, 3, 1204, 0},
                      SizeCase{"unaligned, a record short", 0, -56, 3, 1204, 0}));

TEST_F(IndexTest, UnalignedZeroCountIsTakenFromTheSize) {
  HeaderSpec h;
  Bytes file = IndexBytes(h, Keys(1, 3));
  // Bytes 24 to 31 hold the record count. The header CRC at 124 covers the 124 bytes before it, so
  // it must be computed after this change or it would no longer match.
  PutBE(file, 24, 0, 8);
  PutBE(file, 124, Crc(file.data(), 124), 4);
  WriteBytes(Path(), file);
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 1).IsError());
  EXPECT_EQ(idx.EntryCount(), 3u);
}

class IndexEntries : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    idx.reset(new Index(nullptr, &m_params));
    ASSERT_FALSE(idx->Create(Path()).IsError());
  }
  // The index goes first because it was created with the base fixture's path and parameters.
  void TearDown() override {
    idx.reset();
    IndexTest::TearDown();
  }
  CKaError Add(uint64_t key, uint32_t deleted = 0) {
    Entry e = ToEntry(RecFor(key, deleted));
    return idx->AddEntry(&e);
  }
  std::unique_ptr<Index> idx;
};

// Equal keys pass only while the last key is 0, so the second 0 is accepted and the second 7 is
// not. The refused record must not raise the count.
TEST_F(IndexEntries, KeysMustIncreaseUnlessTheLastIsZero) {
  ASSERT_FALSE(Add(0).IsError());
  ASSERT_FALSE(Add(0).IsError());
  ASSERT_FALSE(Add(5).IsError());
  ASSERT_FALSE(Add(7).IsError());
  CKaError e = Add(7);
  EXPECT_EQ(FXErrorUtil::GetNumber(e), 774);
  EXPECT_EQ(FXErrorUtil::GetText(e), "Key is not sorted");
  EXPECT_EQ(idx->EntryCount(), 4u);
}

TEST_F(IndexEntries, DeletedCountFollowsChangesBetweenZeroAndOne) {
  ASSERT_FALSE(Add(1, 1).IsError());
  ASSERT_FALSE(Add(2).IsError());
  EXPECT_EQ(idx->DeletedCount(), 1u);
  Entry e = ToEntry(RecFor(2, 1));
  ASSERT_FALSE(idx->UpdateEntry(1, &e).IsError());
  EXPECT_EQ(idx->DeletedCount(), 2u);
  e.Deleted = 0;
  ASSERT_FALSE(idx->UpdateEntry(1, &e).IsError());
  EXPECT_EQ(idx->DeletedCount(), 1u);
  // Going from 0 to 2 is not a change between 0 and 1, so the count stays at 1.
  e.Deleted = 2;
  ASSERT_FALSE(idx->UpdateEntry(1, &e).IsError());
  EXPECT_EQ(idx->DeletedCount(), 1u);
}

// With one record, position 1 is the first one outside: an update must not work as an append. The
// negative positions must fail before they become file offsets, and record 0 must stay as it was.
TEST_F(IndexEntries, UpdateRefusesPositionsOutsideTheFile) {
  ASSERT_FALSE(Add(1).IsError());
  Entry e = ToEntry(RecFor(9));
  for (int64_t pos : {int64_t(1), int64_t(-1), INT64_MIN}) {
    CKaError err = idx->UpdateEntry(pos, &e);
    EXPECT_EQ(FXErrorUtil::GetNumber(err), 774) << pos;
  }
  Entry back;
  ASSERT_FALSE(idx->GetEntry(0, &back).IsError());
  EXPECT_TRUE(Same(back, RecFor(1)));
}

// The start value 7 shows that an empty index overwrites the position with -1. That same -1 marks
// the end of a walk, and GetNextEntry called with it searches from position 0 again.
TEST_F(IndexEntries, WalkSkipsDeletedRecordsAndStartsOver) {
  int64_t pos = 7;
  Entry e;
  ASSERT_FALSE(idx->GetFirstEntry(&pos, &e).IsError());
  EXPECT_EQ(pos, -1) << "empty index";
  ASSERT_FALSE(Add(1, 1).IsError());
  ASSERT_FALSE(Add(2, 0).IsError());
  ASSERT_FALSE(Add(3, 1).IsError());
  ASSERT_FALSE(idx->GetFirstEntry(&pos, &e).IsError());
  EXPECT_EQ(pos, 1);
  ASSERT_FALSE(idx->GetNextEntry(&pos, &e).IsError());
  EXPECT_EQ(pos, -1);
  ASSERT_FALSE(idx->GetNextEntry(&pos, &e).IsError());
  EXPECT_EQ(pos, 1) << "after the end the walk starts over";
}

TEST_F(IndexEntries, ReadingPastTheEndFailsInsideThePage) {
  ASSERT_FALSE(Add(1).IsError());
  ASSERT_FALSE(idx->Flush().IsError());
  Entry e;
  // Position 5 would start at 512 + 5 * 56 = 792, inside page 0, but the file's data ends at 568.
  // The page being cached is therefore not enough for the read to succeed.
  CKaError err = idx->GetEntry(5, &e);
  EXPECT_EQ(FXErrorUtil::GetMM(err), 1204);
  err = idx->GetEntry(INT64_MAX, &e);
  EXPECT_TRUE(err.IsError());
}

TEST_F(IndexTest, RecordCrcGuardsTheKeyButNotTheDeletedWord) {
  HeaderSpec h;
  std::vector<Rec> recs = Keys(1, 3);
  Bytes file = IndexBytes(h, recs);
  // Numbers are stored big-endian, so + 3 is the low byte of the 4-byte deleted word at 52, and +
  // 7 below is the low byte of the 8-byte key at 8.
  file[128 + 56 + 52 + 3] = 1;  // record 1 marked deleted, CRC untouched
  file[128 + 8 + 7] ^= 0x40;    // record 0's key altered
  WriteBytes(Path(), file);
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 1).IsError());
  Entry e;
  EXPECT_EQ(FXErrorUtil::GetMM(idx.GetEntry(0, &e)), 1204);
  ASSERT_FALSE(idx.GetEntry(1, &e).IsError());
  EXPECT_EQ(e.Deleted, 1u);
}

}  // namespace
