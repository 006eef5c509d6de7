// The change file: its bytes, its replay at open, and what bad input does.
#include "IndexTestUtil.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <regex>

#include "platform/log/EvDebug.h"
#include "platform/time/ZrTime.h"

namespace {

// Puts hand-made index images and change files on disk and checks what Open, Create and Flush make
// of them. The fixture holds two images of one index, before and after, and a good change file
// carries the pages that turn the first into the second. A table of damaged inputs then fixes
// which error Open gives and whether the change file survives. The last tests build an index
// through its own methods and use the fault layer to check the order of writes, the absence of
// needless ones and the retries on open.
std::vector<Rec> Keys(uint64_t from, uint64_t to) {
  std::vector<Rec> recs;
  for (uint64_t k = from; k <= to; ++k) recs.push_back(RecFor(k));
  return recs;
}

// An unaligned index with `before` on disk and a change file that turns it
// into `after` (pages 0 and the last one).
class ChangeFileFixture : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    // Keys includes both ends, so the images hold 600 and 610 records. Page 0 differs because the
    // header holds the record count, page 1 because of the ten added records.
    before = Keys(1, 600);
    after = Keys(1, 610);
    HeaderSpec h;
    beforeFile = IndexBytes(h, before);
    afterFile = IndexBytes(h, after);
    // Only the older image goes to disk; a test that wants a change file writes it itself.
    WriteBytes(Path(), beforeFile);
  }
  Bytes GoodChangeFile() const { return ChangeFileBytes({{0, PageOf(afterFile, 0)}, {1, PageOf(afterFile, 1)}}); }
  // The count is asserted first, so that the loop does not index past the end of what was read.
  void ExpectRecords(Index& idx, const std::vector<Rec>& recs) {
    ASSERT_EQ(idx.EntryCount(), recs.size());
    std::vector<Entry> got = ReadAll(idx);
    for (size_t i = 0; i < recs.size(); ++i) ASSERT_TRUE(Same(got[i], recs[i])) << i;
  }
  std::vector<Rec> before, after;
  Bytes beforeFile, afterFile;
};

TEST_F(ChangeFileFixture, ReadWriteOpenReplaysAndDeletes) {
  WriteBytes(Path() + ".change", GoodChangeFile());
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 2).IsError());
  ExpectRecords(idx, after);
  // The index is still open here, so both checks prove that the replay reached the disk during
  // Open and did not wait for Close.
  EXPECT_FALSE(FileExists(Path() + ".change"));
  EXPECT_EQ(ReadBytes(Path()), afterFile);
}

TEST_F(ChangeFileFixture, ReadOnlyOpenReadsReplayedPagesAndKeepsBothFiles) {
  Bytes change = GoodChangeFile();
  WriteBytes(Path() + ".change", change);
  // The file on disk is the shorter one, so only records within it count,
  // and the replayed header's count then disagrees with the size.
  Index idx(nullptr, &m_params);
  CKaError e = idx.Open(Path(), 1);
  EXPECT_EQ(FXErrorUtil::GetMM(e), 1204) << e.AsString();
  EXPECT_EQ(ReadBytes(Path()), beforeFile);
  EXPECT_EQ(ReadBytes(Path() + ".change"), change);

  // An in-place update (same size) replays read-only with the new bytes.
  std::vector<Rec> updated = before;
  // Record 2 lies in page 0 and no record is added, so a change file with that single page is
  // enough and the file size still fits the header.
  updated[2].flags = 0x20;
  Bytes updatedFile = IndexBytes(HeaderSpec(), updated);
  WriteBytes(Path() + ".change", ChangeFileBytes({{0, PageOf(updatedFile, 0)}}));
  Index ro(nullptr, &m_params);
  ASSERT_FALSE(ro.Open(Path(), 1).IsError());
  ExpectRecords(ro, updated);
  ASSERT_FALSE(ro.Close().IsError());
  // The replayed page was served to the reader only; neither Open nor Close may write it back in
  // read-only mode.
  EXPECT_EQ(ReadBytes(Path()), beforeFile);
  EXPECT_TRUE(FileExists(Path() + ".change"));
}

// One row of the corruption table. The input is built by a function because it depends on images
// that exist only once SetUp has run.
struct BadInput {
  const char* what;
  // Edits the index image and returns the change file to put beside it (empty: none).
  std::function<Bytes(Bytes& index, const Bytes& good, const Bytes& afterFile)> make;
  int64_t mm;           // expected media-manager error, 0 when none is given
  int64_t win32;        // expected Win32 error, 0 when none is given
  bool opens;           // Open succeeds
  bool changeFileKept;  // the change file is still there afterwards
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's label instead
// of its raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

class CorruptionTable : public ChangeFileFixture, public ::testing::WithParamInterface<BadInput> {};

TEST_P(CorruptionTable, GivesTheErrorAndNeverAppliesAWrongChangeFile) {
  const BadInput c = GetParam();
  Bytes index = beforeFile;
  // make may edit index in place, so it has to run before the image is written below.
  Bytes change = c.make(index, GoodChangeFile(), afterFile);
  WriteBytes(Path(), index);
  if (!change.empty()) WriteBytes(Path() + ".change", change);
  Index idx(nullptr, &m_params);
  CKaError e = idx.Open(Path(), 2);
  EXPECT_EQ(!e.IsError(), c.opens) << e.AsString();
  if (c.mm != 0) {
    EXPECT_EQ(FXErrorUtil::GetMM(e), c.mm) << e.AsString();
  }
  if (c.win32 != 0) {
    EXPECT_EQ(FXErrorUtil::GetNumber(e), c.win32) << e.AsString();
  }
  if (!change.empty()) {
    EXPECT_EQ(FileExists(Path() + ".change"), c.changeFileKept);
  }
  // In the rows that open, the change file was dropped, so the older 600 records must be read and
  // no page of the newer image.
  if (c.opens) ExpectRecords(idx, before);
  // Closed before the comparison, so that a write put off until Close would be noticed too.
  idx.Close();
  if (!c.opens || !change.empty()) {
    EXPECT_EQ(ReadBytes(Path()), index) << "index file untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptionTable,
    ::testing::Values(
        BadInput{"bad header CRC", [](Bytes& i, const Bytes&, const Bytes&) { i[124] ^= 1; return Bytes(); }, 1204, 0,
                 false, false},
        BadInput{"bad CRC of the last record",
                 [](Bytes& i, const Bytes&, const Bytes&) { i[i.size() - 20] ^= 1; return Bytes(); }, 1204, 0, false,
                 false},
        BadInput{"wrong signature", [](Bytes& i, const Bytes&, const Bytes&) { i[0] = 'X'; return Bytes(); }, 1204, 0,
                 false, false},
        BadInput{"version 5",
                 [](Bytes& i, const Bytes&, const Bytes&) {
                   PutBE(i, 8, 5, 4);
                   // The header CRC at offset 124 covers the 124 bytes before it. Renewing it lets
                   // the header pass that check, so that the version alone leads to error 127.
                   PutBE(i, 124, Crc(i.data(), 124), 4);
                   return Bytes();
                 },
                 127, 0, false, false},
        BadInput{"version 0",
                 [](Bytes& i, const Bytes&, const Bytes&) {
                   // The header CRC is not renewed here, unlike for version 5, and the expected
                   // error is still 774 and not the one for a bad CRC.
                   PutBE(i, 8, 0, 4);
                   return Bytes();
                 },
                 0, 774, false, false},
        BadInput{"truncated header", [](Bytes& i, const Bytes&, const Bytes&) { i.resize(100); return Bytes(); }, 1204,
                 0, false, false},
        BadInput{"odd alignment",
                 [](Bytes& i, const Bytes&, const Bytes&) {
                   PutBE(i, 32, 30, 4);
                   // Renewed so that 1204, which a bad header CRC also gives, must come from the
                   // value 30.
                   PutBE(i, 124, Crc(i.data(), 124), 4);
                   return Bytes();
                 },
                 1204, 0, false, false},
        BadInput{"change file of only a CRC",
                 [](Bytes&, const Bytes& g, const Bytes&) { return Bytes(g.begin(), g.begin() + 4); }, 0, 0, true,
                 false},
        BadInput{"truncated change file",
                 [](Bytes&, const Bytes& g, const Bytes&) { return Bytes(g.begin(), g.begin() + g.size() / 2); }, 0, 0,
                 true, false},
        BadInput{"change file with a bad CRC",
                 [](Bytes&, const Bytes& g, const Bytes&) {
                   // Change files that are cut short or fail their CRC are dropped and the index
                   // opens in its old state. The rows below carry a matching CRC but content that
                   // cannot be applied: there Open fails and the change file is kept.
                   Bytes c = g;
                   c.back() ^= 1;
                   return c;
                 },
                 0, 0, true, false},
        BadInput{"change file of version 3",
                 [](Bytes&, const Bytes&, const Bytes& a) { return ChangeFileBytes({{0, PageOf(a, 0)}}, 3); }, 0, 774,
                 false, true},
        BadInput{"change file promising more pages than it holds",
                 [](Bytes&, const Bytes& g, const Bytes&) {
                   Bytes c = g;
                   // The page count at offset 8 goes from 2 to 3 while the file still holds two
                   // pages.
                   PutBE(c, 8, 3, 4);
                   // The change file's CRC stands in its first four bytes and covers the rest, so
                   // it is renewed to get past the CRC check.
                   PutBE(c, 0, Crc(c.data() + 4, c.size() - 4), 4);
                   return c;
                 },
                 0, 774, false, true},
        BadInput{"change file of another index",
                 [](Bytes&, const Bytes&, const Bytes&) {
                   // Whole in itself, but its page 0 comes from an index of 21 records, keys 500
                   // to 520.
                   Bytes other = IndexBytes(HeaderSpec(), Keys(500, 520));
                   return ChangeFileBytes({{0, PageOf(other, 0)}});
                 },
                 0, 774, false, true},
        BadInput{"change file of an aligned index",
                 [](Bytes&, const Bytes&, const Bytes&) {
                   HeaderSpec h;
                   // Version 4 with alignment 512, while the index on disk is unaligned.
                   h.version = 4;
                   h.alignment = 512;
                   Bytes other = IndexBytes(h, Keys(1, 700));
                   return ChangeFileBytes({{0, PageOf(other, 0)}, {1, PageOf(other, 1)}});
                 },
                 0, 774, false, true},
        BadInput{"change file page larger than a page",
                 [](Bytes&, const Bytes&, const Bytes& a) {
                   Bytes big = PageOf(a, 0);
                   // Zeros stretch the page to 40000 bytes before the CRC is computed, so the
                   // page's length is what has to be refused.
                   big.resize(40000, 0);
                   return ChangeFileBytes({{0, big}});
                 },
                 0, 774, false, true}),
    [](const ::testing::TestParamInfo<BadInput>& info) {
      std::string name = info.param.what;
      // GoogleTest allows only letters, digits and underscores in these names: "bad header CRC"
      // becomes "bad_header_CRC". Two labels that differ only in punctuation would clash.
      std::replace_if(name.begin(), name.end(), [](char ch) { return !isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

// Each failure line starts with its label and a line number; the two that
// put a colon after the number keep it.
TEST_F(ChangeFileFixture, FailureLinesStartWithTheirLabelAndLine) {
  struct Case {
    const char* what;
    std::function<void()> provoke;
    const char* line;  // a regular expression
  };
  const Case cases[] = {
      {"change file of version 3",
       [&] {
         WriteBytes(Path() + ".change", ChangeFileBytes({{0, PageOf(afterFile, 0)}}, 3));
         Index idx(nullptr, &m_params);
         EXPECT_TRUE(idx.Open(Path(), 2).IsError());
       },
       "ReadChangeFile:[0-9]+: Can't handle change file of version \\[3\\]\\.$"},
      {"page write that fails",
       [&] {
         ZrFaultFS& fs = ZrFaultFS::Instance();
         fs.Enable(true);
         Index idx(nullptr, &m_params);
         ASSERT_FALSE(idx.Create(Path("other.idx")).IsError());
         // Forgets the calls made by Create, so that the failure hits the first write of the
         // flush.
         fs.Reset();
         fs.FailNth(ZrFaultFS::kWrite, 1);
         EXPECT_TRUE(idx.Flush().IsError());
         // The fault is cleared before idx is destroyed at the end of the lambda.
         fs.Reset();
         fs.Enable(false);
       },
       "ApplyChanges:[0-9]+: Failed to write to page 0\\. Error \\["},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of one out of the count of the other.
    EvDebugCapture capture;
    c.provoke();
    const std::regex line(c.line);
    size_t matches = 0;
    // regex_search accepts text in front of the label; the count then has to be exactly one, so a
    // failure logged twice is caught as well.
    for (const std::string& l : capture.lines()) matches += std::regex_search(l, line) ? 1 : 0;
    EXPECT_EQ(1u, matches) << c.what;
  }
}

TEST_F(ChangeFileFixture, WrongSignatureIsReplayedBeforeTheHeaderIsJudged) {
  Bytes index = beforeFile;
  // Without a change file this damage makes Open fail with 1204, as in the table. Here page 0 of
  // the change file brings back a good signature, which helps only if the replay comes before the
  // header check.
  index[0] = 'X';
  WriteBytes(Path(), index);
  WriteBytes(Path() + ".change", GoodChangeFile());
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 2).IsError());
  ExpectRecords(idx, after);
}

TEST_F(ChangeFileFixture, CloudFilesAreNeitherLockedNorReplayed) {
  Bytes change = GoodChangeFile();
  WriteBytes(Path() + ".change", change);
  // Works on a copy, so the fixture's own parameters keep their file system type.
  CFSInitParams cloud = m_params;
  cloud.m_nFSType = CFSInitParams::kFSTypeCloud;
  Index a(nullptr, &cloud);
  Index b(nullptr, &cloud);
  ASSERT_FALSE(a.Open(Path(), 2).IsError());
  ASSERT_FALSE(b.Open(Path(), 2).IsError()) << "no lock on the cloud";
  ExpectRecords(a, before);
  EXPECT_EQ(ReadBytes(Path() + ".change"), change);
}

TEST_F(ChangeFileFixture, CreateRemovesAStaleChangeFile) {
  WriteBytes(Path() + ".change", GoodChangeFile());
  {
    Index idx(nullptr, &m_params);
    ASSERT_FALSE(idx.Create(Path(), Index::Options(false, false)).IsError());
    EXPECT_FALSE(FileExists(Path() + ".change"));
  }
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 1).IsError());
  // A leftover change file could have brought records of the old index into the new one.
  EXPECT_EQ(idx.EntryCount(), 0u);
}

TEST_F(IndexTest, FlushWritesTheChangeFileThenTheFolderThenThePages) {
  ZrFaultFS& fs = ZrFaultFS::Instance();
  fs.Enable(true);
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Create(Path(), Index::Options(false, false)).IsError());
  // 700 records reach into page 1, so the later update touches two pages: page 1 for the record
  // and page 0 for the header's count of deleted records.
  for (uint64_t k = 1; k <= 700; ++k) {
    Entry e = ToEntry(RecFor(k));
    ASSERT_FALSE(idx.AddEntry(&e).IsError());
  }
  ASSERT_FALSE(idx.Flush().IsError());
  Entry e = ToEntry(RecFor(650, 1));
  // Positions start at 0, so key 650 is entry 649.
  ASSERT_FALSE(idx.UpdateEntry(649, &e).IsError());
  // Keep the change file: the first in-place write of the second flush fails.
  fs.Reset();
  const std::string change = Path() + ".change";
  // Writes of a change file with two pages: placeholder, version, count,
  // 3 per page, CRC = 10; the 11th write is the first in-place write.
  fs.FailNth(ZrFaultFS::kWrite, 11);
  EXPECT_TRUE(idx.Flush().IsError());
  std::vector<std::string> log = fs.CallLog();
  // Gives the log's size when a line is missing. Asserting that syncDir is below the size, and
  // then flushChange < rename < syncDir, therefore proves that all three lines exist.
  auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  const auto flushChange = at("flush " + change + ".tmp");
  const auto rename = at("rename " + change + ".tmp " + change);
  const auto syncDir = at("syncdir " + m_dir);
  ASSERT_LT(syncDir, static_cast<long>(log.size()));
  EXPECT_LT(flushChange, rename);
  EXPECT_LT(rename, syncDir);
  // No page of the index may be overwritten before the change file is complete, renamed and its
  // folder synced; otherwise a crash could leave half-written pages with nothing to repair them.
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == "write " + Path()) {
      EXPECT_GT(static_cast<long>(i), syncDir);
    }

  HeaderSpec h;
  std::vector<Rec> recs = Keys(1, 700);
  recs[649].deleted = 1;
  h.deleted = 1;
  Bytes afterFile = IndexBytes(h, recs);
  EXPECT_EQ(ReadBytes(change), ChangeFileBytes({{0, PageOf(afterFile, 0)}, {1, PageOf(afterFile, 1)}}));
  // With the fault gone, Close can finish the page writes that the flush left undone and then
  // remove the change file.
  fs.Reset();
  ASSERT_FALSE(idx.Close().IsError());
  EXPECT_EQ(ReadBytes(Path()), afterFile);
  EXPECT_FALSE(FileExists(change));
}

TEST_F(IndexTest, FlushWithNothingWrittenTouchesNoFile) {
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Create(Path(), Index::Options(false, false)).IsError());
  ASSERT_FALSE(idx.Flush().IsError());
  ZrFaultFS::Instance().Enable(true);
  Index again(nullptr, &m_params);
  ASSERT_FALSE(idx.Close().IsError());
  ASSERT_FALSE(again.Open(Path(), 2).IsError());
  // Drops the calls made by closing idx and opening again, so the counts below cover just the idle
  // Flush and Close.
  ZrFaultFS::Instance().Reset();
  ASSERT_FALSE(again.Flush().IsError());
  ASSERT_FALSE(again.Close().IsError());
  EXPECT_EQ(ZrFaultFS::Instance().Count(ZrFaultFS::kWrite), 0u);
  EXPECT_EQ(ZrFaultFS::Instance().Count(ZrFaultFS::kFlush), 0u);
}

TEST_F(IndexTest, ChangeFileOpenRetriesOnInvalidArgument) {
  ZrTime::SetScale(1000);
  ZrFaultFS& fs = ZrFaultFS::Instance();
  fs.Enable(true);
  // Five attempts are the limit: after four failures the fifth open succeeds, after five the flush
  // gives up.
  for (int failures : {4, 5}) {
    SCOPED_TRACE(failures);
    Index idx(nullptr, &m_params);
    // Both rounds use the same path, and Create starts it afresh as an empty file. That is why an
    // unchanged index has 0 bytes below.
    ASSERT_FALSE(idx.Create(Path(), Index::Options(false, false)).IsError());
    fs.Reset();
    // Each call marks one more open to fail, counted from the Reset above, so the failures follow
    // one another without a gap.
    for (int n = 1; n <= failures; ++n) fs.FailNth(ZrFaultFS::kOpen, n, EINVAL);
    CKaError e = idx.Flush();
    if (failures == 4) {
      EXPECT_FALSE(e.IsError()) << e.AsString();
    } else {
      EXPECT_EQ(FXErrorUtil::GetText(e), "WriteChangeFile failed.");
      EXPECT_EQ(ReadBytes(Path()).size(), 0u) << "index unchanged";
    }
    fs.Reset();
  }
}

}  // namespace
