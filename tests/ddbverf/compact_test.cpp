// Phase 4: chunks with compaction hints go through the real compactor on a
// generated store; the database records what was compacted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/log/EvEvent.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sys/MDLock.h"
#include "tests/ddbverf/PassTestUtil.h"
#include "tests/dedupcache/DedupTestUtil.h"
#include "tests/platform/TempDir.h"

namespace {

constexpr int kStore = 15;
constexpr long long kJob = 8484;

// Each test gets a freshly generated store of four chunks, runs the pass over it once through Run,
// and then checks the database and the container files on disk.
class CompactPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::FreshStandIns(m_dir.file("locks"));
    DedupStoreOptions o;
    o.seed = 6;
    o.storeId = kStore;
    o.volumeIds = {1, 2};
    o.chunksPerVolume = 2;  // chunks 1-4
    // The second field is the chunk id: chunk 1 gets two idle blocks, chunks 2 and 4 one each, and
    // chunk 3 none, so a full pass compacts exactly 1, 2 and 4.
    o.damage = {{DedupDamageKind::kIdleBlock, 1, 1, 1, 0},
                {DedupDamageKind::kIdleBlock, 1, 1, 3, 0},
                {DedupDamageKind::kIdleBlock, 2, 2, 0, 0},
                {DedupDamageKind::kIdleBlock, 4, 3, 2, 0}};
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  }

  // primary id -> its bytes, as the deduplicated data mover reads them.
  std::map<uint64_t, std::string> ReadAll() {
    std::map<uint64_t, std::string> out;
    DataMoverSingleInstancer dm(true, false);
    std::vector<char> buf(4 << 20);
    for (const DedupChunk& c : m_store.chunks) {
      EXPECT_EQ(0, dm.InitPrimaryFile(c.chunkId, c.volumeId, 1, 2, nullptr, kStore));
      // Carried from one read to the next within a chunk, so it is reset only here, while the
      // request and offset outputs start at 0 for each call.
      uint32_t sfile = 0;
      for (bool end = false; !end;) {
        std::vector<ReadPrimary> prims;
        uint64_t req = 0, maxOff = 0;
        int rc = dm.ReadPrimaryFiles(0x100, false, 0xFFFFFFFFu, buf.data(), (uint32_t)buf.size(), req, sfile, prims,
                                     maxOff, nullptr, end);
        EXPECT_GE(rc, 0);
        // The expectation above does not stop the loop, and a failed read may never set the end
        // flag, so leave here rather than spin.
        if (rc < 0) break;
        // The primaries lie back to back in the buffer with only their sizes given, so each offset
        // is the sum of the sizes before it: sizes 300 and 200 put the third at 500.
        size_t at = 0;
        for (const ReadPrimary& p : prims) {
          out[p.m_ullPrimaryId] = std::string(buf.data() + at, p.m_nSize);
          at += p.m_nSize;
        }
      }
      dm.ClosePrimaryFile();
    }
    return out;
  }

  uint64_t ContainerBytes() {
    uint64_t total = 0;
    for (const DedupChunk& c : m_store.chunks)
      for (uint32_t n = 1; n <= c.containers; ++n) {
        char name[64];
        snprintf(name, sizeof(name), "/SFILE_CONTAINER_%03u", n);
        struct stat st;
        // A container file that cannot be examined counts as zero bytes.
        if (stat((c.folder + name).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
      }
    return total;
  }

  // Returns true when the pass failed, as the pass itself does. Its status, class, sub-code and
  // text stay in the members for the test to check.
  bool Run() {
    EvEvent log;
    CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 4, 0);
    bool failed = true;
    {
      CDedupChunksCtlrPool pool;
      EXPECT_TRUE(pt::StartPool(pool, log, kJob, kStore, cache, true));
      // Set only after the pool has started: the default controller is already connected, and just
      // the controllers opened later fail.
      if (m_failNewCtlrs) {
        for (SIDBSimulator::Step op : {SIDBSimulator::kInitialize, SIDBSimulator::kConnectByEngineId, SIDBSimulator::kConnect})
          SIDBSimulator::Instance().FailFrom(op, -1, 1);  // every later call
      }
      unsigned long long dirSize = 0, blkSize = 0, compacted = 0, last = 0;
      char* failure = nullptr;
      failed = ZrAuxCopyCompactData(&pool, cache, 1, 2, 0, kJob, kStore, 20, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, log, dirSize, blkSize, compacted, last, failure, m_status,
                                    m_class, m_sub, m_text);
      m_compacted = compacted;
      free(failure);
      pool.Stop();
    }
    CDedupChunksCache::DeleteInstance(cache);
    return failed;
  }

  std::set<uint64_t> CompactedInDb() { return m_db.Compacted(m_store.chunks); }

  // Declared first, so it is built before the other members and destroyed after them.
  dt::Watchdog m_wd;
  dt::Store m_db{kStore};
  TempDir m_dir;
  DedupStore m_store;
  bool m_failNewCtlrs = false;
  int m_status = -1, m_class = -1, m_sub = -1;
  std::string m_text;
  unsigned long long m_compacted = 0;
};

TEST_F(CompactPassTest, CompactsChunksWithHintsAndKeepsEveryLiveBlock) {
  const std::map<uint64_t, std::string> before = ReadAll();
  const uint64_t bytesBefore = ContainerBytes();
  uint64_t idle = 0;
  for (const DedupChunk& c : m_store.chunks)
    for (const DedupBlock& b : c.blocks)
      if (!b.referenced) idle += b.size;
  // Status still starts at -1, so the 0 expected below must come from the pass, while class only
  // has to stay free of an error.
  m_class = m_sub = 0;
  EXPECT_FALSE(Run()) << m_text;
  EXPECT_EQ(0, m_status);
  EXPECT_EQ(0, m_class);
  EXPECT_EQ((std::set<uint64_t>{1, 2, 4}), CompactedInDb());
  // The containers shrank, by at most the bytes of the blocks no longer
  // referenced (a compacted container keeps a map of its ranges).
  const uint64_t bytesAfter = ContainerBytes();
  EXPECT_LT(bytesAfter, bytesBefore);
  EXPECT_LE(bytesBefore - bytesAfter, idle);
  // With 10000 idle bytes, the files must shrink by 8976 to 10000: up to 1024 bytes in all are
  // allowed for the maps.
  EXPECT_GE(bytesBefore - bytesAfter + 1024, idle);
  // Every live block still reads back byte for byte.
  EXPECT_EQ(before, ReadAll());
  const uint64_t compacted = static_cast<uint64_t>(m_db->GetConfig(SIDBStore::kCompacted, 0));
  const uint64_t gain = static_cast<uint64_t>(m_db->GetConfig(SIDBStore::kDataGain, 0));
  // Counts chunks, not blocks: chunk 1 adds one despite its two idle blocks.
  EXPECT_EQ(3u, compacted);
  EXPECT_EQ(0u, gain);
}

TEST_F(CompactPassTest, AChunkAnotherProcessCompactsIsSkipped) {
  // Holding the chunk's lock here plays the other process. It must be held until Run returns, and
  // the skipped chunk does not fail the pass.
  MDLock held("COMPACTING_CHUNK_2");
  ASSERT_NE(0, held.set(0));
  EXPECT_FALSE(Run()) << m_text;
  EXPECT_EQ((std::set<uint64_t>{1, 4}), CompactedInDb());
}

// Without a database controller for the compactor nothing can be compacted:
// the pass fails rather than reporting success.
TEST_F(CompactPassTest, NoControllerForTheCompactorFailsThePass) {
  m_failNewCtlrs = true;
  EXPECT_TRUE(Run());
  EXPECT_EQ(2, m_status);
  EXPECT_EQ(3, m_class);
  EXPECT_TRUE(CompactedInDb().empty());
}

}  // namespace
