// Locks between processes and between objects of one process, and the bounds
// of the page cache.
#include "IndexTestUtil.h"

#include <sys/wait.h>

#include "platform/fs/CNorritFS.h"
#include "platform/log/EvDebug.h"

namespace {

// Each test starts from a closed file with one record, so a count of 1 later proves that the file
// was not truncated.
class IndexLocks : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    Index idx(nullptr, &m_params);
    ASSERT_FALSE(idx.Create(Path()).IsError());
    Entry e = ToEntry(RecFor(1));
    ASSERT_FALSE(idx.AddEntry(&e).IsError());
    ASSERT_FALSE(idx.Close().IsError());
  }
  // Opens in a child process; returns 0 when it opened, 13 when refused with
  // Win32 13, anything else on other failures.
  int OpenInChild(int mode) {
    // The child leaves through _exit so that no destructor runs on its copies of the parent's
    // objects and the test framework does not continue twice. An exit by signal is reported as -1.
    pid_t pid = fork();
    if (pid == 0) {
      Index idx(nullptr, &m_params);
      CKaError e = idx.Open(Path(), mode);
      _exit(!e.IsError() ? 0 : FXErrorUtil::GetNumber(e) == 13 ? 13 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Mode 2 excludes both modes in another process, and Close alone must release the lock, while the
// writer object still exists.
TEST_F(IndexLocks, AnotherProcessIsRefusedWhileAWriterHoldsTheFile) {
  Index writer(nullptr, &m_params);
  EvDebugCapture capture;
  ASSERT_FALSE(writer.Open(Path(), 2).IsError());
  EXPECT_EQ(OpenInChild(2), 13);
  EXPECT_EQ(OpenInChild(1), 13);
  ASSERT_FALSE(writer.Close().IsError());
  EXPECT_EQ(OpenInChild(2), 0);
}

// Mode 1 is shared between processes and within one, but a single remaining reader is enough to
// refuse mode 2.
TEST_F(IndexLocks, ReadersShareAndExcludeWriters) {
  Index reader(nullptr, &m_params);
  ASSERT_FALSE(reader.Open(Path(), 1).IsError());
  EXPECT_EQ(OpenInChild(1), 0);
  EXPECT_EQ(OpenInChild(2), 13);
  Index second(nullptr, &m_params);
  EXPECT_FALSE(second.Open(Path(), 1).IsError());
  ASSERT_FALSE(second.Close().IsError());
  EXPECT_EQ(OpenInChild(2), 13) << "closing one reader keeps the other's lock";
}

// Refusal must also work inside one process, for Open in either mode and for Create. The log names
// the holder's process, here our own pid.
TEST_F(IndexLocks, SecondObjectInTheProcessIsRefusedAndNamesThisProcess) {
  Index first(nullptr, &m_params);
  ASSERT_FALSE(first.Open(Path(), 2).IsError());
  EvDebugCapture capture;
  for (int mode : {1, 2}) {
    Index second(nullptr, &m_params);
    CKaError e = second.Open(Path(), mode);
    EXPECT_EQ(FXErrorUtil::GetNumber(e), 13) << mode;
  }
  EXPECT_TRUE(capture.contains("LockedPid=" + std::to_string(getpid())));
  Index creator(nullptr, &m_params);
  // Create has to get the lock before it touches the contents; otherwise the holder's record would
  // be lost even though the call fails.
  EXPECT_EQ(FXErrorUtil::GetNumber(creator.Create(Path())), 13);
  EXPECT_EQ(first.EntryCount(), 1u);
  EXPECT_EQ(OpenInChild(2), 13) << "a refused open in this process must not drop the holder's lock";
  ASSERT_FALSE(first.Close().IsError());
  Index reopened(nullptr, &m_params);
  ASSERT_FALSE(reopened.Open(Path(), 1).IsError());
  EXPECT_EQ(reopened.EntryCount(), 1u) << "the refused Create truncated nothing";
}

// The same exclusion is checked with a store root set over the test directory, then with data
// server parameters, where the sub-type decides whether a lock is taken.
TEST_F(IndexLocks, DistributedStoreAndDataServerLocksExcludeToo) {
  CNorritFS::SetStoreRoot(m_dir);
  setenv("ZR_LOCK_DIR", (m_dir + "/locks").c_str(), 1);
  {
    Index first(nullptr, &m_params);
    ASSERT_FALSE(first.Open(Path(), 2).IsError());
    Index second(nullptr, &m_params);
    EXPECT_EQ(FXErrorUtil::GetNumber(second.Open(Path(), 1)), 13);
  }
  CNorritFS::SetStoreRoot("");
  CFSInitParams ds = m_params;
  ds.m_nFSType = CFSInitParams::kFSTypeDataServer;
  ds.m_nSubType = 4;
  Index first(nullptr, &ds);
  ASSERT_FALSE(first.Open(Path(), 2).IsError());
  Index second(nullptr, &ds);
  EXPECT_TRUE(second.Open(Path(), 2).IsError());
  ds.m_nSubType = 1;
  // `first` is still open for writing here, so this open succeeds only because no lock is asked
  // for.
  Index unlocked(nullptr, &ds);
  EXPECT_FALSE(unlocked.Open(Path(), 1).IsError()) << "data servers of sub-type 1 take no lock";
}

TEST_F(IndexTest, AlignedFileLargerThanTheCacheEvictsLeastRecentlyUsed) {
  ZrFaultFS& fs = ZrFaultFS::Instance();
  fs.Enable(true);
  // 64 blocks of 9 records. Page 0 loses one block to the header, so position p * perPage lies in
  // the second block of page p, and the 46080 records reach into page 80.
  const uint64_t perPage = 32768 / 512 * 9;  // 576 records
  const uint64_t pages = 80;
  {
    Index idx(nullptr, &m_params);
    ASSERT_FALSE(idx.Create(Path()).IsError());
    fs.Reset();
    for (uint64_t k = 1; k <= perPage * pages; ++k) {
      Entry e = ToEntry(RecFor(k));
      ASSERT_FALSE(idx.AddEntry(&e).IsError());
      ASSERT_LE(idx.CachedPageCount(), 32u);
    }
    // Pages 0 to 80 are filled and at most 32 stay cached, so at least 49 must have been written
    // before Close.
    EXPECT_GE(fs.Count(ZrFaultFS::kWrite), pages - 32) << "dirty pages are written as they are evicted";
    ASSERT_FALSE(idx.Close().IsError());
  }
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 2).IsError());
  ASSERT_EQ(idx.EntryCount(), perPage * pages);
  // Cached now: page 0 (header) and the last page. Dirty page 1, fill the
  // cache to its limit, and make page 0 the most recent.
  Entry upd = ToEntry(RecFor(perPage + 2, 1));
  ASSERT_FALSE(idx.UpdateEntry(static_cast<int64_t>(perPage + 1), &upd).IsError());
  Entry e;
  // Pages 2 to 30 are 29 more, which with page 0, page 1 and the last page makes 32. The order of
  // use matters for the counts below.
  for (uint64_t p = 2; p <= 30; ++p) ASSERT_FALSE(idx.GetEntry(static_cast<int64_t>(p * perPage), &e).IsError());
  ASSERT_EQ(idx.CachedPageCount(), 32u);
  ASSERT_FALSE(idx.GetEntry(1, &e).IsError());
  // Two new pages evict the two least recently used: the last page, then the
  // dirty page 1, which is written first.
  fs.Reset();
  // Page 40 pushes out the last page, which is unchanged and needs no write; page 41 pushes out
  // page 1, the one write counted.
  ASSERT_FALSE(idx.GetEntry(static_cast<int64_t>(40 * perPage), &e).IsError());
  ASSERT_FALSE(idx.GetEntry(static_cast<int64_t>(41 * perPage), &e).IsError());
  EXPECT_EQ(fs.Count(ZrFaultFS::kRead), 2u);
  EXPECT_EQ(fs.Count(ZrFaultFS::kWrite), 1u) << "the evicted dirty page is written first";
  EXPECT_EQ(idx.CachedPageCount(), 32u);
  fs.Reset();
  ASSERT_FALSE(idx.GetEntry(1, &e).IsError());
  ASSERT_FALSE(idx.GetEntry(static_cast<int64_t>(3 * perPage), &e).IsError());
  EXPECT_EQ(fs.Count(ZrFaultFS::kRead), 0u) << "pages 0 and 3 stayed cached";
  // Page 1 has to come back from disk, so Deleted being 1 proves that the eviction saved the
  // update.
  ASSERT_FALSE(idx.GetEntry(static_cast<int64_t>(perPage + 1), &e).IsError());
  EXPECT_EQ(fs.Count(ZrFaultFS::kRead), 1u);
  EXPECT_EQ(e.Deleted, 1u);
}

TEST_F(IndexTest, ShortReadsInMidFileDoNotShrinkAPage) {
  {
    Index idx(nullptr, &m_params);
    ASSERT_FALSE(idx.Create(Path(), Index::Options(false, false)).IsError());
    for (uint64_t k = 1; k <= 1200; ++k) {
      Entry e = ToEntry(RecFor(k));
      ASSERT_FALSE(idx.AddEntry(&e).IsError());
    }
    ASSERT_FALSE(idx.Close().IsError());
  }
  ZrFaultFS& fs = ZrFaultFS::Instance();
  fs.Enable(true);
  {
    Index idx(nullptr, &m_params);
    ASSERT_FALSE(idx.Open(Path(), 2).IsError());
    // The reset comes after Open so that the reads of opening are not counted and the short read
    // hits the next one.
    fs.Reset();
    fs.ShortNth(ZrFaultFS::kRead, 1, 1000);  // the read of page 1
    Entry e = ToEntry(RecFor(700, 1));
    // Position 699 is at 128 + 699 * 56 = 39272, byte 6504 of page 1 and beyond the 1000 bytes
    // first delivered. The rest must be read as well, or the page would be cached too short.
    ASSERT_FALSE(idx.UpdateEntry(699, &e).IsError());
    ASSERT_FALSE(idx.Close().IsError());
  }
  fs.Reset();
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Open(Path(), 1).IsError());
  std::vector<Entry> all = ReadAll(idx);
  ASSERT_EQ(all.size(), 1200u);
  // Keys without a gap show that writing page 1 back did not damage the records around the updated
  // one.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ObjectNumber, i + 1);
}

// The first write stores only 10 bytes. If the page were marked clean all the same, the second
// Flush would report success with a torn header on disk, which the final byte comparison would
// show.
TEST_F(IndexTest, FailedWriteBackKeepsThePageDirty) {
  ZrFaultFS& fs = ZrFaultFS::Instance();
  fs.Enable(true);
  Index idx(nullptr, &m_params);
  ASSERT_FALSE(idx.Create(Path()).IsError());
  fs.Reset();
  fs.ShortNth(ZrFaultFS::kWrite, 1, 10);
  CKaError e = idx.Flush();
  EXPECT_EQ(FXErrorUtil::GetText(e), "Partial bytes written");
  ASSERT_FALSE(idx.Flush().IsError());
  ASSERT_FALSE(idx.Close().IsError());
  HeaderSpec h;
  h.version = 4;
  h.alignment = 512;
  EXPECT_EQ(ReadBytes(Path()), HeaderBytes(h));
}

}  // namespace
