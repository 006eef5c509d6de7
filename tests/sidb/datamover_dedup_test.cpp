// The deduplicated data mover's verification reads over a generated store,
// and the tag decoding modules a content checker uses on what it reads.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "AuxCopy/DedupChunksCompactor.h"
#include "platform/cipher/ZrStandInCipher.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/ZRDecodeModules.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sis/SFileIndexCodec.h"
#include "tests/platform/InChild.h"
#include "tests/platform/TempDir.h"

namespace {

// Tests that generate a small deduplicated store in a temporary directory, damage or rewrite parts
// of it, and check what a data mover hands back from it. Generate writes the files and records
// what it wrote in m_store, which then serves as the expected answer. A test opens one chunk with
// InitPrimaryFile and steps through its containers with ReadNext, whose in-out container number
// carries the position from call to call. DecodePrimary takes the primaries read this way down to
// plain tag data. The simulators are process-wide singletons, so they are reset around each test,
// and faults must be set after that reset.
typedef std::vector<unsigned char> Bytes;
constexpr uint32_t kMp = 6;

class DedupReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SIDBSimulator::Instance().Reset();
    DataMoverSimulator::Instance().Reset();
    DecodeModuleFaults::Instance().Reset();
    ZrCipherKeyStore::Instance().Reset();
    // The compactor's chunk locks are named by chunk id: keep them apart
    // from other tests' stores running side by side.
    setenv("ZR_LOCK_DIR", m_dir.file("locks").c_str(), 1);
  }
  void TearDown() override {
    SIDBSimulator::Instance().Reset();
    DataMoverSimulator::Instance().Reset();
    DecodeModuleFaults::Instance().Reset();
  }

  // Builds chunks 1 to 3 of volume 2, each with containers times blocks blocks: 4 * 5 = 20 by
  // default. A damage entry names the kind, the chunk, the container (from 1) and the block (from
  // 0), so {kIdleBlock, 1, 3, 1, 0} makes the second block of container 3 in chunk 1 idle.
  void Generate(std::vector<DedupDamage> damage, uint32_t containers = 4, uint32_t blocks = 5) {
    // The path is set for store 3 before generating, and the number has to match o.storeId below
    // and the store number the tests give to InitPrimaryFile.
    SIDBSimulator::Instance().SetStorePath(3, m_dir.file("store.db"));
    DedupStoreOptions o;
    o.seed = 5;
    o.storeId = 3;
    o.mountPathId = kMp;
    o.volumeIds = {2};
    o.chunksPerVolume = 3;  // chunks 1, 2, 3
    o.containersPerChunk = containers;
    o.blocksPerContainer = blocks;
    o.alignedIndex = false;
    o.compressedPercent = 60;
    o.encryptedPercent = 50;
    o.damage = damage;
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  }

  // The bytes of a block as the container holds them.
  Bytes BlockBytes(const DedupChunk& c, const DedupBlock& b) {
    char name[64];
    // Containers are numbered with at least three digits, so container 2 is SFILE_CONTAINER_002.
    // The index beside them is SFILE_CONTAINER.idx.
    snprintf(name, sizeof(name), "/SFILE_CONTAINER_%03u", b.container);
    std::ifstream in(c.folder + name, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The block must lie wholly inside an existing container file, since offset and size are used
    // as iterator distances without a check. They are also physical positions only as long as the
    // container has not been compacted.
    return Bytes(all.begin() + static_cast<long>(b.offset), all.begin() + static_cast<long>(b.offset + b.size));
  }

  struct Read {
    // A count of bytes placed in the buffer when the read succeeds, a negative code when it fails.
    int result;
    uint32_t sfile;
    bool end;
    // The end of the last block in use, counted in the container file and not in the buffer, where
    // idle blocks leave no gap.
    uint64_t maxOffset;
    std::vector<ReadPrimary> primaries;
  };

  // Makes one ReadPrimaryFiles call and gathers its outputs. The container number goes in and
  // comes out through sfile: a new mover given 0 starts at container 1, and passing the same
  // variable again moves on to the next one. The last container allowed is given by last, and req
  // receives the buffer size the mover asks for when buf is too small.
  Read ReadNext(DataMoverSingleInstancer& dm, uint32_t& sfile, uint32_t last, Bytes& buf, uint64_t* req = nullptr,
                _SDDBMntPathInfo* info = nullptr) {
    Read r;
    uint64_t reqSize = 0;
    r.end = false;
    r.maxOffset = 0;
    r.result = dm.ReadPrimaryFiles(0x100, false, last, reinterpret_cast<char*>(buf.data()),
                                   static_cast<uint32_t>(buf.size()), reqSize, sfile, r.primaries, r.maxOffset, info,
                                   r.end);
    r.sfile = sfile;
    if (req != nullptr) *req = reqSize;
    return r;
  }

  TempDir m_dir;
  DedupStore m_store;
};

TEST_F(DedupReadTest, OneContainerFilePerReadUntilTheEndOfTheChunk) {
  Generate({{DedupDamageKind::kMissingContainer, 1, 2, 0, 0}, {DedupDamageKind::kIdleBlock, 1, 3, 1, 0}});
  const DedupChunk& chunk = *m_store.Find(1);
  DataMoverSingleInstancer dm(true, false);
  _SDDBMntPathInfo info;
  info.SetCurrChunkInfo(kMp, 2, 1);
  ASSERT_EQ(0, dm.InitPrimaryFile(1, 2, kMp, 77, &info, 3));
  EXPECT_EQ(m_dir.file("mp"), info.m_strMountPath);
  Bytes buf(1 << 20);
  uint32_t sfile = 0;
  std::vector<Read> reads;
  // A healthy run needs four reads. The bound only keeps a mover that never reports the end from
  // looping for ever.
  for (int i = 0; i < 10; ++i) {
    reads.push_back(ReadNext(dm, sfile, 256, buf, nullptr, &info));
    if (reads.back().end) break;
  }
  ASSERT_EQ(4u, reads.size());
  EXPECT_EQ(-5, reads[1].result) << "container 2 is missing";
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    // The missing container still moves the number on to 2, which is what lets the caller carry on
    // with container 3 after the -5.
    EXPECT_EQ(i + 1, reads[i].sfile);
    EXPECT_EQ(i == 3, reads[i].end);
    if (i == 1) continue;
    // The primaries in use of that container, in index order, with their bytes.
    std::vector<const DedupBlock*> expected;
    for (const DedupBlock& b : chunk.blocks)
      if (b.container == i + 1 && b.referenced) expected.push_back(&b);
    ASSERT_EQ(expected.size(), reads[i].primaries.size());
    // Container 3 has one idle block among its five, so four primaries come back from it.
    EXPECT_EQ(i == 2 ? 4u : 5u, expected.size());
    uint64_t total = 0;
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(expected[k]->primaryId, reads[i].primaries[k].m_ullPrimaryId);
      EXPECT_EQ(static_cast<int32_t>(expected[k]->size), reads[i].primaries[k].m_nSize);
      total += expected[k]->size;
    }
    EXPECT_EQ(static_cast<int>(total), reads[i].result);
    // Both terms come from the last block in use, so trailing idle blocks would not count towards
    // the offset.
    EXPECT_EQ(expected.back()->offset + expected.back()->size, reads[i].maxOffset);
  }
  // The third read's buffer holds exactly its blocks, one after another.
  uint32_t again = 3;  // a resumed chunk starts at a given container
  // A new mover given 3 reads container 3 itself. The first mover, in the middle of its chunk,
  // took the number as the container already done and went on to the one after it.
  DataMoverSingleInstancer dm2(true, false);
  ASSERT_EQ(0, dm2.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3));
  const Read third = ReadNext(dm2, again, 256, buf);
  ASSERT_EQ(3u, third.sfile);
  // Position in the read buffer. It advances only over blocks in use, so after the idle second
  // block it falls behind the offset in the file.
  size_t at = 0;
  for (const DedupBlock& b : chunk.blocks) {
    if (b.container != 3 || !b.referenced) continue;
    const Bytes bytes = BlockBytes(chunk, b);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin() + static_cast<long>(at)));
    at += bytes.size();
  }
  EXPECT_EQ(static_cast<size_t>(third.result), at);
  // Statistics: three containers read whole, one missing, one idle block.
  EXPECT_EQ(4u, info.m_ullContainersRead);
  EXPECT_EQ(3u, info.m_uCounters[0]);
  EXPECT_EQ(1u, info.m_uCounters[2]) << "one missing";
  // Containers 1, 3 and 4 give 5 + 4 + 5 blocks in use. The blocks of the missing container are
  // not counted as valid.
  EXPECT_EQ(14u, info.m_sBlksInfo.m_ullValidBlks);
  EXPECT_EQ(1u, info.m_sBlksInfo.m_ullIdleBlks);
  EXPECT_EQ(1u, info.m_ullFragBuckets[0]);
  EXPECT_EQ(0, dm.ClosePrimaryFile());
}

// Checks that two refusals leave the position alone: a range that ends before the next container
// (-14), and a buffer too small for it (-4). In both cases the same mover goes on with container 3
// once the caller offers a larger range or buffer.
TEST_F(DedupReadTest, RangeEndBufferTooSmallAndReadAgain) {
  Generate({});
  DataMoverSingleInstancer dm(true, false);
  ASSERT_EQ(0, dm.InitPrimaryFile(2, 2, kMp, 77, nullptr, 3));
  Bytes buf(1 << 20);
  uint32_t sfile = 0;
  EXPECT_EQ(1u, ReadNext(dm, sfile, 2, buf).sfile);
  EXPECT_EQ(2u, ReadNext(dm, sfile, 2, buf).sfile);
  const Read past = ReadNext(dm, sfile, 2, buf);
  EXPECT_EQ(-14, past.result) << "container 3 lies in the next range";
  EXPECT_EQ(2u, past.sfile);
  EXPECT_FALSE(past.end);

  Bytes small(16);
  uint64_t req = 0;
  // Raising the last container from 2 to 4 is enough to continue, with no new InitPrimaryFile.
  const Read tooSmall = ReadNext(dm, sfile, 4, small, &req);
  EXPECT_EQ(-4, tooSmall.result);
  uint64_t need = 0;
  // No block is idle in this store, so the required size is the plain sum over all blocks of
  // container 3.
  for (const DedupBlock& b : m_store.Find(2)->blocks)
    if (b.container == 3) need += b.size;
  EXPECT_EQ(need, req);
  small.resize(req);
  const Read fits = ReadNext(dm, sfile, 4, small);
  EXPECT_EQ(static_cast<int>(need), fits.result);
  EXPECT_EQ(3u, fits.sfile) << "the same container is read again";
}

TEST_F(DedupReadTest, FailuresOfTheMountPathChunkIndexAndContainers) {
  Generate({{DedupDamageKind::kMissingIndex, 2, 1, 0, 0},
            {DedupDamageKind::kUnreadableIndex, 3, 1, 0, 0},
            {DedupDamageKind::kUnreadableContainer, 1, 1, 0, 0}});
  Bytes buf(1 << 20);
  struct Row {
    const char* name;
    uint64_t chunk;
    uint32_t volume;
    uint32_t mountPath;
    // Runs after sim.Reset(), so a row starts from a simulator without faults and sets only its
    // own.
    std::function<void()> setUp;
    int init;
    int read;
  };
  DataMoverSimulator& sim = DataMoverSimulator::Instance();
  // The first two rows fail in InitPrimaryFile. A missing chunk folder (volume 5 was not
  // generated) or a bad index shows up only at the first read. Container 1 of chunk 1 is
  // unreadable throughout, so the last three rows also show that the in-use and injected codes
  // come before the -6 that the file itself would give.
  const std::vector<Row> rows = {
      {"unknown mount path", 1, 2, 99, [] {}, -8, 0},
      {"mount path offline", 1, 2, kMp, [&] { sim.SetMountPathOffline(kMp, true); }, -10, 0},
      {"chunk folder missing", 1, 5, kMp, [&] { sim.SetMountPathOffline(kMp, false); }, 0, -2},
      {"index missing", 2, 2, kMp, [] {}, 0, -3},
      {"index unreadable", 3, 2, kMp, [] {}, 0, -3},
      {"container unreadable", 1, 2, kMp, [] {}, 0, -6},
      {"chunk in use once", 1, 2, kMp, [&] { sim.SetChunkInUse(1, 1); }, 0, -11},
      {"container in use once", 1, 2, kMp, [&] { sim.SetContainerInUse(1, 1, 1); }, 0, -13},
      {"injected code", 1, 2, kMp, [&] { sim.FailAt(kDMOpReadPrimaryFiles, 1, -7); }, 0, -7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.Reset();
    row.setUp();
    DataMoverSingleInstancer dm(true, false);
    ASSERT_EQ(row.init, dm.InitPrimaryFile(row.chunk, row.volume, row.mountPath, 77, nullptr, 3));
    // A mover that failed to open has no read to check, so the row ends here.
    if (row.init != 0) continue;
    uint32_t sfile = 0;
    EXPECT_EQ(row.read, ReadNext(dm, sfile, 256, buf).result);
  }
  // In use only once: the next read goes through.
  sim.Reset();
  sim.SetChunkInUse(2, 0);
  // Container 2 is used because container 1 is damaged and could not show a successful retry. The
  // last argument is how many reads are turned away: one gets -13, the next succeeds.
  sim.SetContainerInUse(1, 2, 1);
  DataMoverSingleInstancer dm(true, false);
  ASSERT_EQ(0, dm.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3));
  uint32_t sfile = 2;
  EXPECT_EQ(-13, ReadNext(dm, sfile, 256, buf).result);
  EXPECT_GT(ReadNext(dm, sfile, 256, buf).result, 0);
  // A mount path that went away.
  std::filesystem::rename(m_dir.file("mp"), m_dir.file("gone"));
  // The mover was opened while the path still existed, so -1 shows that the mount path is looked
  // at again at read time, both for files and for ids.
  uint32_t s2 = 0;
  EXPECT_EQ(-1, ReadNext(dm, s2, 256, buf).result);
  std::vector<uint64_t> ids;
  bool end = false;
  EXPECT_EQ(-1, dm.ReadPrimaryIds(ids, 10, end, false));
}

// A container file or an index that is there but not a file to read (a
// FIFO, which would block its reader in open() for ever) or that this user
// may not open is bad, never missing, and the error number tells which. Each
// read runs in a child that an alarm ends if it hangs; the unreadable
// container is read by a user other than root, whom permissions do not stop.
TEST_F(DedupReadTest, AFileThatIsThereButCannotBeReadIsBadNotMissing) {
  struct Row {
    const char* name;
    const char* file;  // in chunk 1's folder
    bool fifo;         // else made unreadable (mode 000)
    // Container 2 is reached by the second read, after container 1 has read well. A bad index
    // already fails the first.
    int reads;         // the read whose result counts
    int result;
    int error;
  };
  const std::vector<Row> rows = {
      {"fifo container", "SFILE_CONTAINER_002", true, 2, -6, kMMS2ErrNotRegularFile},
      {"fifo index", "SFILE_CONTAINER.idx", true, 1, -3, kMMS2ErrNotRegularFile},
      {"unreadable container", "SFILE_CONTAINER_002", false, 2, -6, kMMS2ErrBadDataOnMedia},
  };
  const uid_t nobody = 65534;
  ASSERT_EQ(0, ::chmod(m_dir.path().c_str(), 0755));  // reachable by the other user
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SIDBSimulator::Instance().Reset();  // a store of its own for each row
    // The previous row left a FIFO or a file of mode 000 in this tree. On the first row there is
    // nothing to remove, which remove_all and remove accept without an error.
    std::filesystem::remove_all(m_dir.file("mp"));
    std::filesystem::remove(m_dir.file("store.db"));
    Generate({});
    const std::string path = m_store.Find(1)->folder + "/" + row.file;
    if (row.fifo) {
      // mkfifo fails when the path already exists, so the generated file has to go first.
      ASSERT_EQ(0, ::unlink(path.c_str()));
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644));
    } else {
      ASSERT_EQ(0, ::chmod(path.c_str(), 0));
    }
    // The result and the error number, each as a small number.
    const int got = InChild(row.fifo ? 0 : nobody, [&] {
      DataMoverSingleInstancer dm(true, false);
      if (dm.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3) != 0) return 102;
      Bytes buf(1 << 20);
      uint32_t sfile = 0;
      int result = 0;
      for (int i = 0; i < row.reads; ++i) result = ReadNext(dm, sfile, 256, buf).result;
      return (dm.getErrorCode() == row.error ? 0 : 50) + 20 + result;
    });
    // Undoes the packing for the message: 64 % 50 - 20 is -6 again, and 64 >= 50 tells that the
    // error number was wrong.
    EXPECT_EQ(20 + row.result, got) << "got result " << (got % 50) - 20 << (got >= 50 ? ", wrong error" : "");
  }
}

// Index records that pass their CRC but place blocks where the container
// cannot hold them: the container is unreadable (-6) and the read goes on
// with the next one; nothing is copied past the caller's buffer and no
// buffer is asked for that the container could not fill.
TEST_F(DedupReadTest, IndexSizesTheContainerCannotHoldMakeItUnreadable) {
  Generate({}, 2, 3);
  const DedupChunk& chunk = *m_store.Find(1);
  const std::string indexPath = chunk.folder + "/SFILE_CONTAINER.idx";
  std::vector<SSfileContainerIndexEntry> original;
  ASSERT_EQ(SFileIndexCodec::kRead, SFileIndexCodec::Read(indexPath, &original, nullptr));
  // Two containers of three blocks, so entries 0 to 2, the ones the rows damage, belong to
  // container 1, and container 2 stays good.
  ASSERT_EQ(6u, original.size());
  struct Row {
    const char* name;
    std::function<void(std::vector<SSfileContainerIndexEntry>&)> damage;
    uint32_t bufferSize;
    // Negative values are compared exactly. The 1 of the last row only stands for success, where
    // any positive byte count will do.
    int first;  // result of the read of container 1
  };
  // In the first row the three sizes add up to 2^64 - 1 + 17, which wraps to 16, exactly the
  // buffer size, so a check of the wrapped sum alone would let the copy start. The third row also
  // has only 16 bytes of buffer, which shows that the bad container is reported as -6 before the
  // small buffer could be reported as -4.
  const std::vector<Row> rows = {
      {"sizes whose sum wraps to what the buffer holds",
       [](std::vector<SSfileContainerIndexEntry>& e) { e[1].Size = ~uint64_t(0) - e[0].Size - e[2].Size + 17; },
       16, -6},
      {"a block larger than its container",
       [](std::vector<SSfileContainerIndexEntry>& e) { e[1].Size = 0x3000000000ull; }, 1 << 20, -6},
      {"a block one byte past the container's end",
       [](std::vector<SSfileContainerIndexEntry>& e) { e[2].Size += 1; }, 16, -6},
      {"idle blocks whose sizes wrap the statistics",
       [](std::vector<SSfileContainerIndexEntry>& e) {
         e[0].Flags = 0;
         // The three sizes now add up to 2^64, which wraps to 0. The entry is idle and its bytes
         // are not copied, so the other two blocks must still be read and only the statistics meet
         // the huge size.
         e[0].Size = ~uint64_t(0) - e[1].Size - e[2].Size + 1;
       },
       1 << 20, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so that the damage of one does not carry over into the next.
    std::vector<SSfileContainerIndexEntry> entries = original;
    row.damage(entries);
    ASSERT_TRUE(SFileIndexCodec::Write(indexPath, entries, false));
    DataMoverSingleInstancer dm(true, false);
    ASSERT_EQ(0, dm.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3));
    _SDDBMntPathInfo info;
    Bytes small(row.bufferSize);
    uint32_t sfile = 0;
    uint64_t req = 0;
    const Read first = ReadNext(dm, sfile, 256, small, &req, &info);
    if (row.first < 0) {
      EXPECT_EQ(row.first, first.result);
      // No size is requested, because a caller that enlarged its buffer to a size taken from a
      // damaged index would gain nothing.
      EXPECT_EQ(0u, req);
      EXPECT_EQ(1u, info.m_uCounters[1]) << "counted as a bad container";
    } else {
      EXPECT_GT(first.result, 0);
      EXPECT_EQ(1u, info.m_ullFragBuckets[0]);
    }
    // The failed container is counted as passed, so the next call with the same number reads
    // container 2.
    EXPECT_EQ(1u, first.sfile);
    Bytes buf(1 << 20);
    const Read second = ReadNext(dm, sfile, 256, buf);
    EXPECT_GT(second.result, 0);
    EXPECT_EQ(2u, second.sfile);
    EXPECT_TRUE(second.end);
  }
  ASSERT_TRUE(SFileIndexCodec::Write(indexPath, original, false));
}

// Reads the ids of chunk 1 four at a time. With five blocks to a container, the second batch
// already takes one id from container 1 and three from container 2, so batches do not stop at
// container borders.
TEST_F(DedupReadTest, PrimaryIdsInBatchesOfTheBlocksInUse) {
  Generate({{DedupDamageKind::kIdleBlock, 1, 4, 4, 0}, {DedupDamageKind::kUnknownPrimary, 1, 1, 0, 0}});
  DataMoverSingleInstancer dm(true, false);
  ASSERT_EQ(0, dm.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3));
  std::vector<uint64_t> all;
  std::vector<size_t> batches;
  bool end = false;
  // Five batches are expected. The bound of 20 stops the loop if the end is never reported.
  for (int i = 0; i < 20 && !end; ++i) {
    std::vector<uint64_t> ids;
    const int n = dm.ReadPrimaryIds(ids, 4, end, false);
    ASSERT_GE(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), ids.size());
    batches.push_back(ids.size());
    all.insert(all.end(), ids.begin(), ids.end());
  }
  EXPECT_TRUE(end);
  // 20 blocks, the last one idle: 19 ids, and the last batch ends them.
  EXPECT_EQ((std::vector<size_t>{4, 4, 4, 4, 3}), batches);
  std::vector<uint64_t> expected;
  for (const DedupBlock& b : m_store.Find(1)->blocks)
    if (b.referenced) expected.push_back(b.primaryId);
  EXPECT_EQ(expected, all) << "the unknown primary is still in use on disk";
  // Set only now, because the fault would otherwise hit the first mover's batches. The code is the
  // same -11 that ReadPrimaryFiles gives for a chunk in use.
  DataMoverSimulator::Instance().SetChunkInUse(1, 1);
  DataMoverSingleInstancer dm2(true, false);
  ASSERT_EQ(0, dm2.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3));
  std::vector<uint64_t> ids;
  EXPECT_EQ(-11, dm2.ReadPrimaryIds(ids, 4, end, false));
}

// Decodes every tag of one primary with the modules: 0, or why it failed.
enum Outcome { kOk, kCrc, kCrypt, kUncompress, kSignature };
// Walks the tags, each a 96-byte header followed directly by its payload, and stops at the first
// that fails. The order matters: the signature is checked before the lengths are used, the CRC
// covers the payload as stored and so comes before decryption, and decryption comes before
// uncompression. The bytes at p must be whole tags.
Outcome DecodePrimary(const unsigned char* p, size_t size, CZRDecryptionModule& dec, CZRUncompressionModule& unc) {
  size_t off = 0;
  while (off < size) {
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(p + off);
    if (!h.HasSignature()) return kSignature;
    const unsigned char* data = p + off + 96;
    const uint32_t len = h.PayloadLength();
    if ((h.Flags() & 0x2) != 0 && CalcAndCheckCrc32(&h, data, false) != 0) return kCrc;
    // Starts as a copy of the payload, so a tag that is not encrypted reaches the uncompression
    // step unchanged.
    Bytes decrypted(data, data + len);
    if (dec.ShouldCryptDataBeCalled(&h)) {
      uint32_t out = 0;
      if (!dec.CryptData(&h, data, decrypted.data(), len, &out)) return kCrypt;
    }
    if (unc.ShouldTagBeProcessed(&h)) {
      Bytes plain(h.DataSize());
      uint32_t out = 0;
      // A call that succeeds but yields a different length from the one in the header counts as a
      // failure too.
      if (!unc.ProcessTag(&h, decrypted.data(), plain.data(), len, &out) || out != h.DataSize()) return kUncompress;
    }
    off += 96 + len;
  }
  return kOk;
}

// The read itself does not decode, so it succeeds and returns all six primaries, the damaged ones
// included. Only the modules tell them apart.
TEST_F(DedupReadTest, ContentDecodesWithRequestedKeysAndDamageFails) {
  Generate({{DedupDamageKind::kBadCrc, 1, 1, 1, 0}, {DedupDamageKind::kUndecodablePayload, 1, 1, 3, 0}}, 1, 6);
  DataMoverSingleInstancer dm(true, false);
  ASSERT_EQ(0, dm.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3));
  Bytes buf(1 << 20);
  uint32_t sfile = 0;
  const Read r = ReadNext(dm, sfile, 256, buf);
  ASSERT_GT(r.result, 0);
  ASSERT_TRUE(r.end);
  ASSERT_TRUE(CZRCompressModule::Startup());
  CZRUncompressionModule unc;
  ASSERT_TRUE(unc.InitializeForCI());

  // Without the keys every encrypted tag fails, and not transiently.
  CZRDecryptionModule noKeys;
  ASSERT_TRUE(noKeys.InitializeForCI(900));
  bool anyEncryptedFailed = false;
  size_t at = 0;
  for (const ReadPrimary& p : r.primaries) {
    // Only kCrypt counts here. The primary with the bad CRC can stop at kCrc before decryption is
    // tried.
    if (DecodePrimary(buf.data() + at, p.m_nSize, noKeys, unc) == kCrypt) anyEncryptedFailed = true;
    at += p.m_nSize;
  }
  EXPECT_TRUE(anyEncryptedFailed);
  EXPECT_FALSE(noKeys.IsErrorTransient());

  CZRDecryptionModule dec;
  ASSERT_TRUE(dec.InitializeForCI(900));
  // Create is given room for two ids, and the same block is reused for both calls before Destroy
  // releases it.
  SetEncryptArgs_t* args = SetEncryptArgs_t::Create(2);
  args->m_uType = 12;
  args->m_uNumAfIds = 2;
  args->AfIds()[0] = 700;
  args->AfIds()[1] = 701;  // chunk 1's archive files
  ASSERT_TRUE(dec.AddAfIdForCI(*args));
  args->AfIds()[1] = 4242;  // unknown to the key store
  EXPECT_FALSE(dec.AddAfIdForCI(*args));
  SetEncryptArgs_t::Destroy(args);
  // Requests are listed in order with repeats: 700 is asked for again in the second call, although
  // the first had already succeeded with it. The module without keys made no requests.
  EXPECT_EQ((std::vector<uint32_t>{700, 701, 700, 4242}), DecodeModuleFaults::Instance().KeyRequests());

  std::vector<Outcome> outcomes;
  at = 0;
  for (const ReadPrimary& p : r.primaries) {
    outcomes.push_back(DecodePrimary(buf.data() + at, p.m_nSize, dec, unc));
    at += p.m_nSize;
  }
  // The damaged blocks 1 and 3 fail at different steps, and their neighbours still decode, so a
  // bad primary does not upset the modules for the next one.
  EXPECT_EQ((std::vector<Outcome>{kOk, kCrc, kOk, kUncompress, kOk, kOk}), outcomes);

  // Injected failures: transient once, then persistent and not transient.
  DecodeModuleFaults::Instance().FailAt(DecodeModuleFaults::kCryptData, 1, true);
  // The faults are set after the outcomes above were collected, since they would have changed
  // them.
  DecodeModuleFaults::Instance().FailAt(DecodeModuleFaults::kProcessTag, 1, false, true);
  uint32_t out = 0;
  const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(buf.data());
  // The extra byte keeps the buffer from being empty, as ProcessTag below is told that it has one
  // byte of input.
  Bytes scratch(h.PayloadLength() + 1);
  EXPECT_FALSE(dec.CryptData(&h, buf.data() + 96, scratch.data(), h.PayloadLength(), &out));
  EXPECT_TRUE(dec.IsErrorTransient());
  // The single injected failure is used up, so the same call succeeds and also clears the
  // transient state.
  EXPECT_TRUE(dec.CryptData(&h, buf.data() + 96, scratch.data(), h.PayloadLength(), &out));
  EXPECT_FALSE(dec.IsErrorTransient());
  Bytes plain(1 << 17);
  EXPECT_FALSE(unc.ProcessTag(&h, scratch.data(), plain.data(), 1, &out));
  // The second call fails as well, which is what separates a persistent fault from one that
  // strikes once.
  EXPECT_FALSE(unc.ProcessTag(&h, scratch.data(), plain.data(), 1, &out));
}

// A container the compactor rewrote (version 2, with a compaction map) still
// reads back block for block: the data mover translates the index offsets.
TEST_F(DedupReadTest, CompactedContainersReadThroughTheirMap) {
  // Blocks 0, 1 and 3 of container 2 are idle, half of its six, which leaves gaps both at the
  // front and between blocks in use. Of the chunk's 18 blocks, 15 stay in use.
  Generate({{DedupDamageKind::kIdleBlock, 1, 2, 0, 0},
            {DedupDamageKind::kIdleBlock, 1, 2, 1, 0},
            {DedupDamageKind::kIdleBlock, 1, 2, 3, 0}},
           3, 6);
  const DedupChunk& chunk = *m_store.Find(1);
  // Taken before compaction, because afterwards the recorded offsets no longer tell where a block
  // lies in the file. Keyed by primary id, so the comparison does not depend on the order of
  // reading.
  std::map<uint64_t, Bytes> before;
  for (const DedupBlock& b : chunk.blocks)
    if (b.referenced) before[b.primaryId] = BlockBytes(chunk, b);

  SCompactWorkItem item;
  item.uMPId = kMp;
  item.uVolId = 2;
  item.ullChunkId = 1;
  CDedupChunksCompactor compactor(1, 10, 0);
  compactor.CompactChunk(item);
  std::ifstream in(chunk.folder + "/SFILE_CONTAINER_002", std::ios::binary);
  Bytes header(12);
  in.read(reinterpret_cast<char*>(header.data()), 12);
  // The version is the big-endian 32-bit value at byte 8 of the container header. Without this
  // check the test would also pass when the compactor had left the container alone.
  ASSERT_EQ(2u, _PIPE_LINE_TAG_HEADER::GetBE32(header.data() + 8)) << "container 2 was compacted";

  DataMoverSingleInstancer dm(true, false);
  ASSERT_EQ(0, dm.InitPrimaryFile(1, 2, kMp, 77, nullptr, 3));
  Bytes buf(1 << 20);
  uint32_t sfile = 0;
  size_t seen = 0;
  for (int i = 0; i < 10; ++i) {
    const Read r = ReadNext(dm, sfile, 256, buf);
    ASSERT_GE(r.result, 0);
    size_t at = 0;
    for (const ReadPrimary& p : r.primaries) {
      // Checked before the lookup below, since operator[] would quietly add an empty entry for an
      // unknown id and also change the final count.
      ASSERT_EQ(1u, before.count(p.m_ullPrimaryId));
      const Bytes& want = before[p.m_ullPrimaryId];
      ASSERT_EQ(want.size(), static_cast<size_t>(p.m_nSize));
      EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + static_cast<long>(at)));
      at += want.size();
      ++seen;
    }
    if (r.end) break;
  }
  // Guards against primaries left out: the loop above checks only those that were returned.
  EXPECT_EQ(before.size(), seen);
}

}  // namespace
