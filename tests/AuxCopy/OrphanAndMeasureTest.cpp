// Orphan chunks and blocks, measure-only runs, and one compaction per chunk
// at a time across threads and processes.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "CompactorTestUtil.h"
#include "tests/platform/MemoryCap.h"
#include "tests/platform/TempDir.h"

using namespace ct;

namespace {

// Runs CompactChunk on a small chunk in a scratch mount path and judges it by what it leaves
// behind: files, index flags, physical-delete lines and reported sizes. A test first builds the
// chunk, either loose files with a trailer or containers with an index, then may script the orphan
// list in ctlr, and passes the work item from Item. Measure-only tests compare checksums of the
// tree before and after. The last two tests use the controller's query callback to hold one
// compaction midway while a second one asks for the same chunk.
const uint32_t kMP = 21;
const uint32_t kVol = 3;

class OrphanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrTime::SetScale(1000);
    // The process id keeps test processes that run side by side on different chunk numbers: pid
    // 1234 gives 701234. A plain fork keeps the parent's number, which the two-process test relies
    // on.
    chunk = 700000 + static_cast<uint64_t>(getpid());
    mp.reset(new MountPath(kMP));
  }
  // The fixture owns the item and a new call destroys the one before, so a pointer from an earlier
  // call must no longer be in use. The item refers to ctlr by address.
  SCompactWorkItem* Item(bool orphanChunk, bool orphanBlocks) {
    item.reset(new SCompactWorkItem());
    item->uMPId = kMP;
    item->uVolId = kVol;
    item->ullChunkId = chunk;
    item->bOrphanChunk = orphanChunk;
    item->bHasOrphanBlocks = orphanBlocks;
    item->pDedupChunksCtlr = &ctlr;
    return item.get();
  }
  // Five files of 100 bytes make the chunk folder measure 500. The trailer lies beside that
  // folder, in the volume's folder, and is not part of the sum.
  void OrphanChunkFiles() {
    const std::string dir = mp->ChunkDir(kVol, chunk);
    std::filesystem::create_directories(dir);
    for (const char* n : {"SFILE_CONTAINER_007", "SFILE_CONTAINER.idx", "chunk_meta_data_1", "CHUNK_META_DATA_1.idx",
                          "notes"})
      WriteFile(dir + "/" + n, Bytes(100, 'x'));
    // V_3 is written out here and must stay in step with kVol, from which ChunkDir builds the
    // chunk folder's path.
    std::ofstream t(mp->root() + "/V_3/CHUNK_MAP_TRAILER_" + std::to_string(chunk));
    t << "RIZIEngineId=1\nJobId=2\n";
  }
  uint64_t chunk = 0;
  std::unique_ptr<MountPath> mp;
  std::unique_ptr<SCompactWorkItem> item;
  FakeCtlr ctlr;
};

TEST_F(OrphanTest, OrphanChunkIsDeletedWithOnePhysicalDeleteLinePerFile) {
  OrphanChunkFiles();
  EvDebugCapture cap;
  CDedupChunksCompactor c(9, 50, CDedupChunksCompactor::kDeleteOrphanChunks);
  ASSERT_EQ(0, c.CompactChunk(*Item(true, false)));
  EXPECT_FALSE(std::filesystem::exists(mp->ChunkDir(kVol, chunk)));
  EXPECT_FALSE(std::filesystem::exists(mp->root() + "/V_3/CHUNK_MAP_TRAILER_" + std::to_string(chunk)));
  std::vector<std::string> lines = PhysDelLines(cap, "OD");
  const std::string pre = "OD 21 3 " + std::to_string(chunk);
  std::multiset<std::string> files(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(std::multiset<std::string>({pre + " 7", pre + " SIDX", pre + " CMTD", pre + " CIDX", pre + " notes"}),
            files);
  // Five file lines, compared above without regard to their order, then one for the chunk itself
  // and one for the trailer.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ(pre, lines[5]);
  EXPECT_EQ(pre + " CTRL", lines[6]);
}

// A trailer is a few lines; one grown far past them (here a sparse run of
// zero bytes with no line break) is never loaded whole: in a child capped far
// below its size the orphan chunk is still measured and the trailer's values
// logged.
TEST_F(OrphanTest, AGrownTrailerIsNotLoadedWhole) {
  OrphanChunkFiles();
  std::filesystem::resize_file(mp->root() + "/V_3/CHUNK_MAP_TRAILER_" + std::to_string(chunk), uint64_t(4) << 30);
  TempDir dir;
  // The cap of 256 MiB is a sixteenth of the 4 GiB trailer, so a reader that loaded it whole would
  // run out of memory.
  ExpectCappedChildSucceeds(uint64_t(256) << 20, dir.path(), [&](const std::string&) -> int {
    // The child ran SetUp and OrphanChunkFiles again, in a mount-path folder
    // of its own, and ends by _Exit, which runs no destructor: its folder (a
    // 4 GiB trailer) goes when this step returns.
    const std::unique_ptr<MountPath> own = std::move(mp);
    EvDebugCapture cap;
    CDedupChunksCompactor c(9, 50, CDedupChunksCompactor::kMeasureOnly);
    if (c.CompactChunk(*Item(true, false)) != 0) return CappedChildFails(1, "the orphan chunk was not measured");
    if (c.GetCurrOrphanChunkDirSize() != 500) return CappedChildFails(2, "the orphan chunk's size is wrong");
    if (!cap.contains("Trailer Values: RIZIEngineId=1, JobId=2"))
      return CappedChildFails(3, "the trailer's values were not logged");
    return 0;
  });
}

TEST_F(OrphanTest, FailedDeletionIsRetriedOnTheScaledClockWithoutRepeatingLines) {
  OrphanChunkFiles();
  EvDebugCapture cap;
  ZrFaultFS::Instance().Reset();
  ZrFaultFS::Instance().Enable(true);
  // A retry that logged again what the first pass had logged would give more than the seven lines
  // expected below.
  ZrFaultFS::Instance().FailNth(ZrFaultFS::kDelete, 3);
  CDedupChunksCompactor c(9, 50, CDedupChunksCompactor::kDeleteOrphanChunks);
  ASSERT_EQ(0, c.CompactChunk(*Item(true, false)));
  ZrFaultFS::Instance().Enable(false);
  EXPECT_EQ(7u, PhysDelLines(cap, "OD").size());
  EXPECT_FALSE(std::filesystem::exists(mp->ChunkDir(kVol, chunk)));
}

TEST_F(OrphanTest, MeasureOnlyChangesNothingEvenWithDeleteAndPruneFlags) {
  OrphanChunkFiles();
  // Folders are in the map too, with the value 0, so a folder added or removed shows up as well as
  // a changed file.
  auto before = TreeChecksums(mp->root());
  CDedupChunksCompactor c(9, 50, 1 | 2 | 4);
  ASSERT_EQ(0, c.CompactChunk(*Item(true, false)));
  EXPECT_EQ(500u, c.GetCurrOrphanChunkDirSize());
  EXPECT_EQ(before, TreeChecksums(mp->root()));
}

TEST_F(OrphanTest, MeasureOnlyOfOrphanBlocksAndCompactionLeavesTreeIdentical) {
  std::vector<Block> blocks =
      ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}, {50, true}}, 1}});
  // Blocks 0 and 3 are live in the index but orphans to the database: 300 + 50 gives the 350 bytes
  // expected. The dead block of 200 bytes is not counted.
  ctlr.orphans = {blocks[0].primary, blocks[3].primary};
  auto before = TreeChecksums(mp->root());
  CDedupChunksCompactor c(9, 10, 1 | 4);
  ASSERT_EQ(0, c.CompactChunk(*Item(false, true)));
  EXPECT_EQ(350u, c.GetCurrChunkOrphanBlksSize());
  EXPECT_EQ(before, TreeChecksums(mp->root()));
}

TEST_F(OrphanTest, MeasureOnlyDoesNotRecoverAMissingIndex) {
  ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}}, 1}});
  const std::string idx = mp->ChunkDir(kVol, chunk) + "/SFILE_CONTAINER.idx";
  // The index is left only under its .compact2 name. Moving it back would change the paths in the
  // checksum map, even with the same bytes.
  std::filesystem::rename(idx, idx + ".compact2");
  auto before = TreeChecksums(mp->root());
  CDedupChunksCompactor c(9, 10, 1);
  EXPECT_EQ(0, c.CompactChunk(*Item(false, true)));
  EXPECT_EQ(before, TreeChecksums(mp->root()));
}

TEST_F(OrphanTest, OrphanBlocksArePrunedOncePerIdInBatchesOf1024) {
  std::vector<std::pair<uint64_t, bool>> plan;
  // 2500 live records split into batches of 1024, 1024 and 452, and only the third is marked as
  // the last.
  for (int i = 0; i < 2500; ++i) plan.push_back({100, true});
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build({{1, plan, 1}});
  // A repeated id and an id this chunk does not hold (it must not prune object 0).
  ctlr.orphans = {blocks[10].primary, blocks[10].primary, 999999999, blocks[20].primary};
  EvDebugCapture cap;
  CDedupChunksCompactor c(9, 101, CDedupChunksCompactor::kPruneOrphanBlocks);
  ASSERT_EQ(0, c.CompactChunk(*Item(false, true)));
  EXPECT_EQ(std::vector<size_t>({1024, 1024, 452}), ctlr.batches);
  EXPECT_EQ(std::vector<bool>({false, false, true}), ctlr.lasts);
  EXPECT_EQ(2u, PhysDelLines(cap, "OP").size());
  std::vector<SSfileContainerIndexEntry> idx = IndexEntries(mp->ChunkDir(kVol, chunk));
  // Index records stand in the order Build added them, so record i is blocks[i]. Only the two
  // orphans may lose their live bit.
  for (size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(i != 10 && i != 20, (idx[i].Flags & 1) != 0) << i;
  EXPECT_EQ(0u, c.GetCurrChunkOrphanBlksSize());
}

// An object number the pruner's 32-bit interface cannot name must stop the
// pruning before anything changes, not prune whatever its low bits select.
TEST_F(OrphanTest, ObjectNumberBeyondThirtyTwoBitsIsRefusedBeforeAnyPruning) {
  std::vector<std::pair<uint64_t, bool>> plan(40, {100, true});
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build({{1, plan, 1}});
  {
    CFSInitParams params;
    CSFileIndexFile idx(nullptr, &params);
    ASSERT_FALSE(idx.Open(mp->ChunkDir(kVol, chunk) + "/SFILE_CONTAINER.idx", 2).IsError());
    int64_t pos = -1;
    SSfileContainerIndexEntry e;
    ASSERT_FALSE(idx.GetFirstEntry(&pos, &e).IsError());
    // The first entry plus ten steps leads to record 10, which the primary id then confirms.
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(idx.GetNextEntry(&pos, &e).IsError());
    ASSERT_EQ(blocks[10].primary, e.PrimaryId);
    // blocks[10] has object 11 and primary 1011, and 1011 % 7 is 3. Cut to 32 bits the new number
    // would read 3, the object of the live and innocent blocks[2].
    e.ObjectNumber = (uint64_t(1) << 32) | blocks[10].primary % 7;
    ASSERT_FALSE(idx.UpdateEntry(pos, &e).IsError());
    ASSERT_FALSE(idx.Close().IsError());
  }
  const std::vector<SSfileContainerIndexEntry> before = IndexEntries(mp->ChunkDir(kVol, chunk));
  // The valid orphan comes first in the list: code that checked numbers only while pruning would
  // already have pruned it on reaching the bad one.
  ctlr.orphans = {blocks[20].primary, blocks[10].primary};
  EvDebugCapture cap;
  CDedupChunksCompactor c(9, 101, CDedupChunksCompactor::kPruneOrphanBlocks);
  EXPECT_NE(0, c.CompactChunk(*Item(false, true)));
  EXPECT_TRUE(PhysDelLines(cap, "OP").empty());
  const std::vector<SSfileContainerIndexEntry> after = IndexEntries(mp->ChunkDir(kVol, chunk));
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(before[i].Flags, after[i].Flags) << i;
}

TEST_F(OrphanTest, IndexWithOnlyDeletedRecordsSendsOneEmptyLastBatch) {
  // With no container planned, the index is created without a single record.
  ChunkBuilder(*mp, kVol, chunk).Build({});
  CDedupChunksCompactor c(9, 101, CDedupChunksCompactor::kPruneOrphanBlocks);
  bool asked = false;
  ctlr.onQuery = [&] { asked = true; };
  ASSERT_EQ(0, c.CompactChunk(*Item(false, true)));
  EXPECT_EQ(std::vector<size_t>({0}), ctlr.batches);
  EXPECT_FALSE(asked);
}

TEST_F(OrphanTest, TwoThreadsNeverCompactOneChunkAtOnce) {
  ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}}, 1}});
  std::atomic<bool> inside{false}, release{false};
  // Runs on the compacting thread, inside GetOrphanPrimaryIds, and keeps that compaction open
  // until release is set or WaitFor gives up after 60 seconds.
  ctlr.onQuery = [&] {
    inside = true;
    WaitFor(release);
  };
  // Starts as a failure, so only a compaction that returned 0 can satisfy the check at the end.
  int first = 1;
  std::thread t([&] {
    CDedupChunksCompactor c(9, 10, 4);
    first = c.CompactChunk(*Item(false, true));
  });
  // However the test ends, the first compaction is let go and joined.
  ReleaseAndJoin done(release, t);
  ASSERT_TRUE(WaitFor(inside)) << "the first compaction never reached the database";
  // A separate item is needed: calling Item here would destroy the one the thread is still working
  // with.
  SCompactWorkItem other;
  other.uMPId = kMP;
  other.uVolId = kVol;
  other.ullChunkId = chunk;
  CDedupChunksCompactor c(9, 10, 0);
  EXPECT_EQ(-11, c.CompactChunk(other));
  // The join must come before first is read, since the thread writes it without a lock.
  done.Now();
  EXPECT_EQ(0, first);
}

TEST_F(OrphanTest, TwoProcessesNeverCompactOneChunkAtOnce) {
  ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}}, 1}});
  int toParent[2], toChild[2];
  ASSERT_EQ(0, pipe(toParent));
  ASSERT_EQ(0, pipe(toChild));
  // Forking after Build gives both processes the same chunk number and the same scratch folder.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    ctlr.onQuery = [&] {
      char b = 'i';
      (void)!write(toParent[1], &b, 1);
      (void)!read(toChild[0], &b, 1);
    };
    CDedupChunksCompactor c(9, 10, 4);
    // _exit skips destructors; otherwise the child's copy of the mount path would delete the
    // folder the parent still uses.
    _exit(c.CompactChunk(*Item(false, true)) == 0 ? 0 : 1);
  }
  // Only the child writes to the parent and only the parent to the child, so
  // either side ending early gives the other an end of file, not a wait.
  close(toParent[1]);
  close(toChild[0]);
  ChildReaper child(pid, toChild[1]);
  char b;
  // If the child ends early, read returns 0 at end of file and the assertion fails instead of
  // hanging.
  ASSERT_EQ(1, read(toParent[0], &b, 1)) << "the child never reached the database";
  close(toParent[0]);
  SCompactWorkItem other;
  other.uMPId = kMP;
  other.uVolId = kVol;
  other.ullChunkId = chunk;
  {
    CDedupChunksCompactor c(9, 10, 0);
    EXPECT_EQ(-11, c.CompactChunk(other));
  }
  ASSERT_EQ(1, write(toChild[1], "g", 1));
  // Status 0 means that the child's own compaction succeeded once it was let go.
  EXPECT_EQ(0, child.Wait());
}

}  // namespace
