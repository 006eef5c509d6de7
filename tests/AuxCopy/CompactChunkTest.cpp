// Compaction of whole chunks: read-back through index and map, freed bytes,
// mount-path mark, volume batch, index update modes, cloud, and the faults
// that used to lose or misreport work.
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's allocation hooks (its header does not ship with
// every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

#include "CompactorTestUtil.h"
#include "platform/base/zrassert.h"
#include "platform/fs/CFSInterface.h"
#include "platform/fs/CFileInterface.h"
#include "platform/mm/ZRMMvolInfo.h"
#include "platform/remote/ZRBaseRemoteFile.h"

using namespace ct;

namespace {

const uint32_t kMP = 11;
const uint32_t kVol = 5;

class CompactChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrTime::SetScale(1000);
    chunk = 500000 + static_cast<uint64_t>(getpid());
  }
  // Three containers: two fragmented, one with no dead block.
  std::vector<ContainerPlan> Plans() {
    return {
        {1, {{300, true}, {200, false}, {150, false}, {400, true}, {250, false}, {350, true}}, 1},
        {2, {{500, true}, {600, true}, {700, true}}, 1},
        {3, {{120, false}, {130, true}, {140, false}}, 1},
    };
  }
  SCompactWorkItem* Item() {
    item.reset(new SCompactWorkItem());
    item->uMPId = mp->id();
    item->uVolId = kVol;
    item->ullChunkId = chunk;
    return item.get();
  }
  uint64_t chunk = 0;
  std::unique_ptr<MountPath> mp;
  std::unique_ptr<SCompactWorkItem> item;
};

uint64_t FileSize(const std::string& p) { return std::filesystem::file_size(p); }

TEST_F(CompactChunkTest, LocalChunkIsCompactedReadBackAndAccounted) {
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string dir = mp->ChunkDir(kVol, chunk);
  VolSizeSimulator::Instance().Reset();
  EvDebugCapture cap;
  {
    CDedupChunksCompactor c(77, 10, 0);
    ASSERT_EQ(0, c.CompactChunk(*Item()));
    EXPECT_FALSE(item->bMergeFailure);
  }
  ExpectLiveBlocksIntact(dir, blocks);
  // Container 1 keeps three separate blocks: three map entries.
  EXPECT_EQ(256u + 3 * 24 + 300 + 400 + 350, FileSize(dir + "/SFILE_CONTAINER_001"));
  EXPECT_EQ(256u + 24 + 130, FileSize(dir + "/SFILE_CONTAINER_003"));
  EXPECT_EQ(128u + 1800, FileSize(dir + "/SFILE_CONTAINER_002"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/SFILE_CONTAINER_001.compact2"));

  std::vector<std::string> freed = PhysDelLines(cap, "O");
  std::vector<std::string> want = {
      "O 11 5 " + std::to_string(chunk) + " 1 428 350", "O 11 5 " + std::to_string(chunk) + " 1 1178 250",
      "O 11 5 " + std::to_string(chunk) + " 3 128 120", "O 11 5 " + std::to_string(chunk) + " 3 378 140"};
  EXPECT_EQ(want, freed);

  // Dead blocks of compacted containers are marked, the first entry flagged.
  std::vector<SSfileContainerIndexEntry> idx = IndexEntries(dir);
  ASSERT_EQ(blocks.size(), idx.size());
  EXPECT_TRUE(idx[0].Flags & 0x10);
  for (size_t i = 0; i < idx.size(); ++i)
    EXPECT_EQ((blocks[i].flags & 1) == 0 && blocks[i].sfile != 2, (idx[i].Flags & 0x20) != 0) << i;

  ZRMagneticMountPathRecord rec;
  ASSERT_EQ(0, ZRPI_FileSystemAgent::getMagneticMountPathInfo(kMP, 2, &rec));
  EXPECT_TRUE(rec.uAttributes & 0x200);
  // The volume goes out for a size update once: in the compactor's batch
  // when it ends, or earlier when the batch's five minutes ran out during the
  // run (the batch left to send at the end is then empty).
  std::vector<MMVolumeSize> sizes;
  for (const auto& batch : VolSizeSimulator::Instance().Sent()) sizes.insert(sizes.end(), batch.begin(), batch.end());
  ASSERT_EQ(1u, sizes.size());
  EXPECT_EQ(kVol, sizes[0].uVolumeId);
  EXPECT_EQ(0xFFFFFFFFu, sizes[0].uSize);
  EXPECT_EQ(0, ZrAssert::Failures());

  // A second run finds nothing left to do and changes nothing.
  auto before = TreeChecksums(mp->root());
  CDedupChunksCompactor again(77, 10, 0);
  EXPECT_EQ(0, again.CompactChunk(*Item()));
  EXPECT_EQ(before, TreeChecksums(mp->root()));
}

TEST_F(CompactChunkTest, HolesFoundAgainAfterALostIndexUpdateFreeNothingTwice) {
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string dir = mp->ChunkDir(kVol, chunk);
  const Bytes index = ReadFile(dir + "/SFILE_CONTAINER.idx");
  {
    CDedupChunksCompactor c(77, 10, 0);
    ASSERT_EQ(0, c.CompactChunk(*Item()));
  }
  WriteFile(dir + "/SFILE_CONTAINER.idx", index);  // as if the marks never reached the disk
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(0, c.CompactChunk(*Item()));
  EXPECT_FALSE(item->bMergeFailure);
  ExpectLiveBlocksIntact(dir, blocks);
  EXPECT_TRUE(IndexEntries(dir)[1].Flags & 0x20);
}

TEST_F(CompactChunkTest, RewriteModeDropsDeadEntries) {
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfCompactSfileIdx", uint64_t{1});
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string dir = mp->ChunkDir(kVol, chunk);
  CDedupChunksCompactor c(77, 10, 0);
  ASSERT_EQ(0, c.CompactChunk(*Item()));
  ExpectLiveBlocksIntact(dir, blocks);
  std::vector<SSfileContainerIndexEntry> idx = IndexEntries(dir);
  // 12 blocks, 5 dead in containers 1 and 3.
  ASSERT_EQ(7u, idx.size());
  EXPECT_TRUE(idx[0].Flags & 0x10);
  for (const auto& e : idx) EXPECT_TRUE(e.Flags & 1);
}

TEST_F(CompactChunkTest, RewriteThatCannotLockStillMarksSwitchedContainers) {
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfCompactSfileIdx", uint64_t{1});
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string dir = mp->ChunkDir(kVol, chunk);
  CFSInitParams params;
  CFileInterface* held = nullptr;
  ASSERT_FALSE(SingleInstancer_FS::LockChunkForCompaction(params, dir, &held, nullptr, false).IsError());
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(996, c.CompactChunk(*Item()));
  delete held;
  ExpectLiveBlocksIntact(dir, blocks);
  std::vector<SSfileContainerIndexEntry> idx = IndexEntries(dir);
  ASSERT_EQ(blocks.size(), idx.size());
  EXPECT_TRUE(idx[1].Flags & 0x20);
  EXPECT_TRUE(idx[9].Flags & 0x20);
}

TEST_F(CompactChunkTest, FailedFlushOfTheMarksIsReported) {
  mp.reset(new MountPath(kMP));
  ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}}, 1}});
  ZrFaultFS::Instance().Reset();
  ZrFaultFS::Instance().Enable(true);
  // Flush 1 ends the container copy; flush 2 makes the index marks durable.
  ZrFaultFS::Instance().FailNth(ZrFaultFS::kFlush, 2);
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_NE(0, c.CompactChunk(*Item()));
  ZrFaultFS::Instance().Reset();
  ZrFaultFS::Instance().Enable(false);
  CDedupChunksCompactor again(77, 10, 0);
  EXPECT_EQ(0, again.CompactChunk(*Item()));
  EXPECT_TRUE(IndexEntries(mp->ChunkDir(kVol, chunk))[1].Flags & 0x20);
}

// A container copy that the file system refuses part-way (it is full: the
// header's write, a data write or the flush fails) leaves the container as
// it was and no part-written ".compact2" beside it, which would hold room
// on the full file system until the chunk's next compaction; that next
// compaction, with room again, compacts the chunk.
class CopyOnAFullFileSystem : public CompactChunkTest,
                              public ::testing::WithParamInterface<std::pair<ZrFaultFS::Op, int>> {};

TEST_P(CopyOnAFullFileSystem, LeavesNoPartWrittenCopy) {
  mp.reset(new MountPath(kMP));
  ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string dir = mp->ChunkDir(kVol, chunk);
  const uint64_t before = FileSize(dir + "/SFILE_CONTAINER_001");
  ZrFaultFS::Instance().Reset();
  ZrFaultFS::Instance().Enable(true);
  ZrFaultFS::Instance().FailNth(GetParam().first, GetParam().second, ENOSPC);
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_NE(0, c.CompactChunk(*Item()));
  ZrFaultFS::Instance().Reset();
  ZrFaultFS::Instance().Enable(false);
  EXPECT_EQ(before, FileSize(dir + "/SFILE_CONTAINER_001"));
  for (const auto& f : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(std::string::npos, f.path().filename().string().find(".compact2")) << f.path();
  CDedupChunksCompactor again(77, 10, 0);
  EXPECT_EQ(0, again.CompactChunk(*Item()));
  EXPECT_GT(before, FileSize(dir + "/SFILE_CONTAINER_001"));
}

INSTANTIATE_TEST_SUITE_P(Steps, CopyOnAFullFileSystem,
                         ::testing::Values(std::make_pair(ZrFaultFS::kWrite, 1), std::make_pair(ZrFaultFS::kWrite, 2),
                                           std::make_pair(ZrFaultFS::kFlush, 1)),
                         [](const ::testing::TestParamInfo<std::pair<ZrFaultFS::Op, int>>& info) {
                           return std::string(ZrFaultFS::OpName(info.param.first)) + std::to_string(info.param.second);
                         });

TEST_F(CompactChunkTest, VersionZeroContainerIsSizedLikeVersionOne) {
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks =
      ChunkBuilder(*mp, kVol, chunk).Build({{4, {{300, true}, {200, false}, {400, true}}, 0}});
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(0, c.CompactChunk(*Item()));
  EXPECT_FALSE(item->bMergeFailure);
  ExpectLiveBlocksIntact(mp->ChunkDir(kVol, chunk), blocks);
}

// A map header that counts entries but stores none describes a file whose
// data does not begin where the headers end: the size check counts the
// entries and the container is reported, not rewritten.
TEST_F(CompactChunkTest, MapHeaderCountingEntriesWithoutBytesIsAMergeFailure) {
  mp.reset(new MountPath(kMP));
  ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}}, 1}});
  const std::string dir = mp->ChunkDir(kVol, chunk);
  const std::string path = dir + "/SFILE_CONTAINER_001";
  Bytes f = ReadFile(path);
  Bytes mapHdr(128, 0);
  memcpy(mapHdr.data(), "10PMOC", 6);
  PutBE32(mapHdr, 16, 2);  // two entries, no bytes on media
  PutBE32(f, 8, 2);
  f.insert(f.begin() + 128, mapHdr.begin(), mapHdr.end());
  WriteFile(path, f);
  {
    CFSInitParams params;
    CSFileIndexFile idx(nullptr, &params);
    ASSERT_FALSE(idx.Open(dir + "/SFILE_CONTAINER.idx", 2).IsError());
    for (int64_t p = 0; p < 3; ++p) {
      SSfileContainerIndexEntry e;
      ASSERT_FALSE(idx.GetEntry(p, &e).IsError());
      e.DataFileOffset += 128;
      ASSERT_FALSE(idx.UpdateEntry(p, &e).IsError());
    }
    ASSERT_FALSE(idx.Close().IsError());
  }
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(-1, c.CompactChunk(*Item()));
  EXPECT_TRUE(item->bMergeFailure);
  EXPECT_FALSE(item->bDataGainDetected);
  EXPECT_TRUE(ReadFile(path) == f);
}

// Breaks the tag header of container `sfile`'s first live block, so that
// its rewrite fails with 30074 and leaves it as it was.
void BreakContainer(const std::string& dir, const std::vector<Block>& blocks, uint32_t sfile) {
  for (const Block& b : blocks) {
    if (b.sfile != sfile || (b.flags & 1) == 0) continue;
    const std::string path = dir + "/" + SingleInstancer_FS::GetSFileContainerName(sfile);
    Bytes f = ReadFile(path);
    f[b.offset] = 'X';
    WriteFile(path, f);
    return;
  }
  FAIL() << "container " << sfile << " has no live block";
}

// A failed container is followed by whatever else the chunk does: when
// anything after it succeeds (a later container, the index update) the chunk
// says -1; only a failure with nothing after it gives its own code.
struct ContainerFailureCase {
  const char* name;
  std::vector<uint32_t> broken;
  int result;
  std::vector<uint32_t> compacted;
};

void PrintTo(const ContainerFailureCase& c, std::ostream* os) { *os << c.name; }

class ContainerFailures : public CompactChunkTest, public ::testing::WithParamInterface<ContainerFailureCase> {};

TEST_P(ContainerFailures, ChunkResultFollowsWhatCameAfterTheFailure) {
  const ContainerFailureCase& c = GetParam();
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string dir = mp->ChunkDir(kVol, chunk);
  for (uint32_t n : c.broken) BreakContainer(dir, blocks, n);
  CDedupChunksCompactor comp(77, 10, 0);
  EXPECT_EQ(c.result, comp.CompactChunk(*Item()));
  EXPECT_FALSE(item->bMergeFailure);
  const std::map<uint32_t, uint64_t> compactedSize = {{1, 256u + 3 * 24 + 1050}, {3, 256u + 24 + 130}};
  const std::map<uint32_t, uint64_t> originalSize = {{1, 128u + 1650}, {3, 128u + 390}};
  std::vector<SSfileContainerIndexEntry> idx = IndexEntries(dir);
  ASSERT_EQ(blocks.size(), idx.size());
  for (uint32_t n : {1u, 3u}) {
    const bool done = std::count(c.compacted.begin(), c.compacted.end(), n) != 0;
    EXPECT_EQ(done ? compactedSize.at(n) : originalSize.at(n),
              FileSize(dir + "/" + SingleInstancer_FS::GetSFileContainerName(n)))
        << n;
    for (size_t i = 0; i < idx.size(); ++i) {
      if (blocks[i].sfile == n && (blocks[i].flags & 1) == 0) {
        EXPECT_EQ(done, (idx[i].Flags & 0x20) != 0) << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ContainerFailures,
                         ::testing::Values(ContainerFailureCase{"CompactedThenFailed", {3}, -1, {1}},
                                           ContainerFailureCase{"FailedThenCompacted", {1}, -1, {3}},
                                           ContainerFailureCase{"OnlyFailures", {1, 3}, 30074, {}}),
                         [](const ::testing::TestParamInfo<ContainerFailureCase>& info) {
                           return std::string(info.param.name);
                         });

// A container whose file lost live data finds nothing left to remove, yet
// its index says data is missing: a merge failure, not a container to mark
// compacted. A container whose blocks are all dead is no such loss.
struct LostDataCase {
  const char* name;
  ContainerPlan plan;
  uint64_t keepBytes;  // the container is cut to this size (0: left whole)
  int result;
  bool mergeFailure;
};

void PrintTo(const LostDataCase& c, std::ostream* os) { *os << c.name; }

class LostData : public CompactChunkTest, public ::testing::WithParamInterface<LostDataCase> {};

TEST_P(LostData, IsAMergeFailureAndNothingIsMarked) {
  const LostDataCase& c = GetParam();
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build({c.plan});
  const std::string dir = mp->ChunkDir(kVol, chunk);
  const std::string path = dir + "/SFILE_CONTAINER_001";
  if (c.keepBytes != 0) std::filesystem::resize_file(path, c.keepBytes);
  const Bytes before = ReadFile(path);
  CDedupChunksCompactor comp(77, 10, 0);
  EXPECT_EQ(c.result, comp.CompactChunk(*Item()));
  EXPECT_EQ(c.mergeFailure, item->bMergeFailure);
  EXPECT_FALSE(item->bDataGainDetected);
  EXPECT_TRUE(ReadFile(path) == before);
  std::vector<SSfileContainerIndexEntry> idx = IndexEntries(dir);
  ASSERT_EQ(blocks.size(), idx.size());
  for (size_t i = 0; i < idx.size(); ++i) {
    if ((blocks[i].flags & 1) == 0) {
      EXPECT_EQ(!c.mergeFailure, (idx[i].Flags & 0x20) != 0) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostData,
    ::testing::Values(LostDataCase{"CutBeforeItsHole", {1, {{300, true}, {200, false}, {400, true}}, 1}, 128 + 300,
                                   -1, true},
                      LostDataCase{"CutInsideItsHole", {1, {{200, false}, {300, true}}, 1}, 128 + 100, -1, true},
                      LostDataCase{"EveryBlockDead", {1, {{200, false}, {300, false}}, 1}, 0, 0, false}),
    [](const ::testing::TestParamInfo<LostDataCase>& info) { return std::string(info.param.name); });

// The largest single allocation while a hook is installed, where the
// sanitizer runtime lets a test see allocations.
std::atomic<size_t> g_largestAllocation{0};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void OnMalloc(const volatile void*, size_t size) {
  size_t seen = g_largestAllocation.load();
  while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
  }
}
void OnFree(const volatile void*) {}
bool WatchAllocations() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}
#else
bool WatchAllocations() { return false; }
#endif

// A map header read from a small container claims a map larger than the
// file: the container is refused before any buffer is sized from the claim.
struct MapClaim {
  const char* name;
  uint32_t entries;  // the claim's size on media is 24 times this
};

void PrintTo(const MapClaim& c, std::ostream* os) { *os << c.name; }

class OversizedMap : public CompactChunkTest, public ::testing::WithParamInterface<MapClaim> {};

TEST_P(OversizedMap, IsRefusedBeforeAnythingIsAllocated) {
  const MapClaim& c = GetParam();
  mp.reset(new MountPath(kMP));
  ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}}, 1}});
  const std::string path = mp->ChunkDir(kVol, chunk) + "/SFILE_CONTAINER_001";
  Bytes f = ReadFile(path);
  ASSERT_EQ(1028u, f.size());
  PutBE32(f, 8, 2);
  Bytes mapHdr(128, 0);
  memcpy(mapHdr.data(), "10PMOC", 6);
  PutBE32(mapHdr, 12, c.entries * 24);
  PutBE32(mapHdr, 16, c.entries);
  std::copy(mapHdr.begin(), mapHdr.end(), f.begin() + 128);
  WriteFile(path, f);

  const bool watching = WatchAllocations();
  EvDebugCapture cap;
  CDedupChunksCompactor comp(77, 10, 0);
  g_largestAllocation = 0;
  EXPECT_EQ(-1, comp.CompactChunk(*Item()));
  if (watching) {
    EXPECT_LT(g_largestAllocation.load(), size_t{1} << 20);
  }
  EXPECT_TRUE(cap.contains("is larger than the file. SizeOnMedia [" + std::to_string(c.entries * 24u) +
                           "]. SFileSize [1028]."));
  EXPECT_FALSE(item->bMergeFailure);
  EXPECT_TRUE(ReadFile(path) == f);
  EXPECT_EQ(0, ZrAssert::Failures());
}

INSTANTIATE_TEST_SUITE_P(Claims, OversizedMap,
                         ::testing::Values(MapClaim{"OneEntryTooMany", (1028 - 256) / 24 + 1},
                                           MapClaim{"QuarterGiB", (256u << 20) / 24},
                                           MapClaim{"FourGiB", 0xFFFFFFFFu / 24}),
                         [](const ::testing::TestParamInfo<MapClaim>& info) { return std::string(info.param.name); });

TEST_F(CompactChunkTest, KeptRangeWithoutTagHeaderLeavesOldContainerInUse) {
  mp.reset(new MountPath(kMP));
  std::vector<Block> blocks =
      ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}}, 1}});
  const std::string path = mp->ChunkDir(kVol, chunk) + "/SFILE_CONTAINER_001";
  Bytes f = ReadFile(path);
  f[128 + 500] = 'X';  // the third block's tag header
  WriteFile(path, f);
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(30074, c.CompactChunk(*Item()));
  EXPECT_TRUE(ReadFile(path) == f);
}

TEST_F(CompactChunkTest, CloudChunkIsCompactedThroughTheRemoteStore) {
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfAllowCompactOnCloud", uint64_t{1});
  mp.reset(new MountPath(kMP, 7));
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string dir = mp->ChunkDir(kVol, chunk);
  CDedupChunksCompactor c(77, 10, 0);
  ASSERT_EQ(0, c.CompactChunk(*Item()));
  ExpectLiveBlocksIntact(dir, blocks);
  EXPECT_EQ(256u + 3 * 24 + 300 + 400 + 350, FileSize(dir + "/SFILE_CONTAINER_001"));
  EXPECT_EQ(1050u + 130, item->ullBytes);
}

// A cloud store lets in only its user with the device password; the mount
// path's configuration keeps that password in its stored form, under a key
// that is a setting: without the setting, or under another key, the stored
// text gives no device password and the store is not opened.
struct PasswordKeyCase {
  const char* name;
  uint64_t keyWhenRead;  // the setting when the store is opened; 0: none
  bool opened;
};
void PrintTo(const PasswordKeyCase& c, std::ostream* os) { *os << c.name; }

class CloudStorePassword : public CompactChunkTest, public ::testing::WithParamInterface<PasswordKeyCase> {};

TEST_P(CloudStorePassword, IsTheDevicePasswordOfTheStoredOne) {
  const PasswordKeyCase& k = GetParam();
  const uint64_t kKeyWhenStored = 0x5EC0DE5EC0DE0001ull;
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfAllowCompactOnCloud", uint64_t{1});
  mp.reset(new MountPath(kMP, 7));
  ZRMagneticMountPathRecord rec;
  ASSERT_EQ(0, ZRPI_FileSystemAgent::getMagneticMountPathInfo(kMP, 2, &rec));
  rec.strUserName = "vault";
  ZRPlatformInfo::SetOverride("RovarUreru", "StoredPasswordKey", kKeyWhenStored);
  ASSERT_TRUE(CFSInterface::StoredPassword("s3cr\xE9t", &rec.strPassword));
  ASSERT_NE(rec.strPassword.find("zr1:"), std::string::npos);
  EXPECT_EQ(std::string::npos, rec.strPassword.find("s3cr"));
  if (k.keyWhenRead == 0)
    ZRPlatformInfo::RemoveOverride("RovarUreru", "StoredPasswordKey");
  else
    ZRPlatformInfo::SetOverride("RovarUreru", "StoredPasswordKey", k.keyWhenRead);
  ZRPI_FileSystemAgent::SetMountPath(kMP, rec);
  ZRBaseRemoteFile::SetHostCredentials(mp->root(), "vault", "s3cr\xE9t");
  std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  const std::string path = mp->ChunkDir(kVol, chunk) + "/SFILE_CONTAINER_001";
  const Bytes before = ReadFile(path);
  CDedupChunksCompactor c(77, 10, 0);
  const int rc = c.CompactChunk(*Item());
  ZRBaseRemoteFile::SetHostCredentials(mp->root(), "", "");
  if (k.opened) {
    ASSERT_EQ(0, rc);
    ExpectLiveBlocksIntact(mp->ChunkDir(kVol, chunk), blocks);
    EXPECT_EQ(1050u + 130, item->ullBytes);
  } else {
    EXPECT_NE(0, rc);
    EXPECT_TRUE(before == ReadFile(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, CloudStorePassword,
                         ::testing::Values(PasswordKeyCase{"TheKeyItWasStoredUnder", 0x5EC0DE5EC0DE0001ull, true},
                                           PasswordKeyCase{"NoKeySet", 0, false},
                                           PasswordKeyCase{"AnotherKey", 0x5EC0DE5EC0DE0002ull, false}),
                         [](const ::testing::TestParamInfo<PasswordKeyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CompactChunkTest, CloudRangeShownWithFewerThanEightBytesIsRefused) {
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfAllowCompactOnCloud", uint64_t{1});
  ZRBaseRemoteFile::SetCheckBytes(7);
  mp.reset(new MountPath(kMP, 7));
  ChunkBuilder(*mp, kVol, chunk).Build({{1, {{300, true}, {200, false}, {400, true}}, 1}});
  const Bytes before = ReadFile(mp->ChunkDir(kVol, chunk) + "/SFILE_CONTAINER_001");
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(30074, c.CompactChunk(*Item()));
  EXPECT_TRUE(before == ReadFile(mp->ChunkDir(kVol, chunk) + "/SFILE_CONTAINER_001"));
}

TEST_F(CompactChunkTest, DrillingMountPathIsSkippedWithoutAnIndexObject) {
  mp.reset(new MountPath(kMP, 4, 0x80));
  ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  auto before = TreeChecksums(mp->root());
  EvDebugCapture cap;
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(0, c.CompactChunk(*Item()));
  EXPECT_TRUE(cap.contains("because MP can drill holes."));
  EXPECT_EQ(before, TreeChecksums(mp->root()));
}

// A chunk whose directory pruning removed altogether has nothing to compact:
// the missing index is reported as gone, not as a lock held elsewhere.
TEST_F(CompactChunkTest, ChunkDirectoryRemovedByPruningIsDone) {
  mp.reset(new MountPath(kMP));
  ChunkBuilder(*mp, kVol, chunk).Build(Plans());
  std::filesystem::remove_all(mp->ChunkDir(kVol, chunk));
  EvDebugCapture cap;
  CDedupChunksCompactor c(77, 10, 0);
  EXPECT_EQ(0, c.CompactChunk(*Item()));
  EXPECT_TRUE(cap.contains("not found. Pruning may have deleted it."));
  EXPECT_FALSE(std::filesystem::exists(mp->ChunkDir(kVol, chunk)));
}

TEST_F(CompactChunkTest, UnknownMountPathGivesMinus12) {
  mp.reset(new MountPath(kMP));
  CDedupChunksCompactor c(77, 10, 0);
  SCompactWorkItem* it = Item();
  it->uMPId = 9999;
  EXPECT_EQ(-12, c.CompactChunk(*it));
}

// The parameters a mount path resolves to name the machine they were read
// on, cached or not, and the physical-delete log is set up for sharing.
TEST_F(CompactChunkTest, MountPathParametersNameThisMachine) {
  mp.reset(new MountPath(kMP));
  CDedupChunksCompactor comp(77, 10, 0);
  EXPECT_EQ(100, CDedupChunksCompactor::PhysicalDeleteLog().getAccessMethod());
  const std::string machine = ZRPlatformInfo::getPhysicalMachine();
  ASSERT_FALSE(machine.empty());
  for (int pass = 0; pass < 2; ++pass) {
    CFSInitParams params;
    bool canCompact = false, attr40 = false;
    ASSERT_EQ(0, comp.GetFSInitParamsForMP(kMP, params, canCompact, attr40));
    EXPECT_EQ(machine, params.m_strPhysicalMachine) << pass;
    EXPECT_EQ(static_cast<int32_t>(kMP), params.m_nMountPathId) << pass;
  }
}

// Crash at every write, flush, rename and folder sync of a compaction, then
// run again: nothing lost, nothing reported bad, the chunk ends compacted.
class CrashTest : public CompactChunkTest, public ::testing::WithParamInterface<std::pair<ZrFaultFS::Op, int>> {};

TEST_P(CrashTest, EveryStepThenNextRunCompletes) {
  const ZrFaultFS::Op op = GetParam().first;
  const int indexMode = GetParam().second;
  if (indexMode != 0) ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfCompactSfileIdx", uint64_t{1});
  ZrFaultFS& fs = ZrFaultFS::Instance();
  mp.reset(new MountPath(kMP));
  for (uint64_t n = 1;; ++n) {
    std::filesystem::remove_all(mp->root() + "/V_5");
    std::vector<Block> blocks = ChunkBuilder(*mp, kVol, chunk).Build(Plans());
    const std::string dir = mp->ChunkDir(kVol, chunk);
    fs.Reset();
    fs.Enable(true);
    fs.CrashAtNth(op, n);
    {
      CDedupChunksCompactor c(77, 10, 0);
      c.CompactChunk(*Item());
    }
    const bool crashed = fs.Crashed();
    fs.Reset();
    fs.Enable(false);
    CDedupChunksCompactor c(77, 10, 0);
    ASSERT_EQ(0, c.CompactChunk(*Item())) << ZrFaultFS::OpName(op) << " " << n;
    ASSERT_FALSE(item->bMergeFailure) << n;
    ExpectLiveBlocksIntact(dir, blocks);
    ASSERT_EQ(256u + 3 * 24 + 300 + 400 + 350, FileSize(dir + "/SFILE_CONTAINER_001")) << n;
    ASSERT_EQ(256u + 24 + 130, FileSize(dir + "/SFILE_CONTAINER_003")) << n;
    std::vector<SSfileContainerIndexEntry> idx = IndexEntries(dir);
    for (const auto& e : idx)
      if (e.SFileNumber != 2 && (e.Flags & 1) == 0) {
        ASSERT_TRUE(indexMode != 0 || (e.Flags & 0x20)) << n;
      }
    if (indexMode != 0) {
      ASSERT_EQ(7u, idx.size()) << n;
    }
    if (!crashed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashTest,
                         ::testing::Values(std::make_pair(ZrFaultFS::kWrite, 0), std::make_pair(ZrFaultFS::kFlush, 0),
                                           std::make_pair(ZrFaultFS::kRename, 0),
                                           std::make_pair(ZrFaultFS::kSyncDir, 0),
                                           std::make_pair(ZrFaultFS::kWrite, 1), std::make_pair(ZrFaultFS::kFlush, 1),
                                           std::make_pair(ZrFaultFS::kRename, 1)));

}  // namespace
