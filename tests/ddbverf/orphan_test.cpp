// Phase 3: chunk folders on the store's mount path that the media manager
// does not know become possible-orphan records in the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/log/EvEvent.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "tests/dedupcache/DedupTestUtil.h"
#include "tests/platform/TempDir.h"

namespace {

namespace F = ChunkIntegrityFlags;
constexpr int kStore = 14;
constexpr long long kJob = 8383;

TEST(ChunkFolderNameTest, OnlyCHUNKAndDecimalDigitsNameAChunk) {
  struct Case {
    const char* name;
    bool ok;
    uint64_t id;
  };
  const Case cases[] = {{"CHUNK_12", true, 12},
                        {"CHUNK_18446744073709551614", true, 18446744073709551614ull},
                        {"CHUNK_12x", false, 0},
                        {"CHUNK_0", false, 0},
                        {"CHUNK_", false, 0},
                        {"CHUNK_-1", false, 0},
                        {"CHUNK_+12", false, 0},
                        {"CHUNK_ 12", false, 0},
                        {"chunk_12", false, 0},
                        {"CHUNK_18446744073709551615", false, 0},  // all ones
                        {"CHUNK_18446744073709551616", false, 0},  // does not fit
                        {"CHUNK_99999999999999999999999", false, 0},
                        {"V_1", false, 0}};
  for (const Case& c : cases) {
    uint64_t id = 0;
    EXPECT_EQ(c.ok, DedupDataVerf::ParseChunkFolderName(c.name, &id)) << c.name;
    if (c.ok) {
      EXPECT_EQ(c.id, id) << c.name;
    }
  }
}

class OrphanPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrTime::SetScale(1000);
    ZrAssert::Reset();
    StoreInfoSimulator::Instance().Reset();
    VolSizeSimulator::Instance().Reset();
    DedupStoreOptions o;
    o.seed = 2;
    o.storeId = kStore;
    o.volumeIds = {1, 2};
    o.chunksPerVolume = 2;  // chunks 1-4
    o.damage = {{DedupDamageKind::kOrphanChunkFolder, 40, 1, 0, 2}};
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
    for (uint32_t v : o.volumeIds) StoreInfoSimulator::Instance().AddStoreVolume(kStore, 1, static_cast<int32_t>(v));
    for (const DedupChunk& c : m_store.chunks)
      if (c.inDatabase) StoreInfoSimulator::Instance().SetChunkKnown(c.chunkId);
  }

  void Folder(const std::string& relative) { std::filesystem::create_directories(m_dir.file("mp/" + relative)); }

  bool Run() {
    EvEvent log;
    CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 3, 0);
    bool ok = false;
    {
      CDedupChunksCtlrPool pool;
      EXPECT_EQ(0, pool.Initialize(&log, kJob, kStore, cache, true, 0));
      cache->InitializeEx(&log, kStore, 20, &pool, false);
      EXPECT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
      EXPECT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, 0));
      unsigned long long volumes = 0;
      ok = ZrAuxCopyGatherOrphanChunks(kJob, kStore, &pool, cache, 0, nullptr, nullptr, nullptr, nullptr, log, volumes,
                                       m_status, m_class);
      m_complete = (cache->GetStatus() & CDedupChunksCache::kOrphanCollectionComplete) != 0;
      pool.Stop();
    }
    CDedupChunksCache::DeleteInstance(cache);
    return ok;
  }

  std::set<uint64_t> Orphans(const std::vector<uint64_t>& candidates) {
    std::set<uint64_t> out;
    for (uint64_t id : candidates) {
      std::vector<CChunkIntegrityRecordCore> recs;
      m_db->GetIntegrity(id, CChunkIntegrityRecordCore::kAllGroups, &recs);
      for (const CChunkIntegrityRecordCore& r : recs) {
        EXPECT_EQ(F::kMayBeOrphan, r.m_ullFlags2) << id;
        out.insert(id);
      }
    }
    return out;
  }

  dt::Watchdog m_wd{280};
  dt::Store m_db{kStore};
  TempDir m_dir;
  DedupStore m_store;
  int m_status = -1, m_class = -1;
  bool m_complete = false;
};

TEST_F(OrphanPassTest, ExactlyTheUnknownChunkFoldersBecomeOrphanRecords) {
  Folder("V_1/CHUNK_12x");
  Folder("V_1/CHUNK_0");
  Folder("V_1/NOT_A_CHUNK");
  // 1500 unknown chunk folders on one page: status queries of 1001 and 500
  // (with chunk 40 of the store's damage).
  for (int i = 0; i < 1500; ++i) Folder("V_2/CHUNK_" + std::to_string(100000 + i));
  ASSERT_TRUE(Run());
  EXPECT_EQ(0, m_status);
  EXPECT_EQ(0, m_class);
  EXPECT_TRUE(m_complete);
  std::vector<uint64_t> candidates = {1, 2, 3, 4, 12, 40};
  std::set<uint64_t> want = {40};
  for (int i = 0; i < 1500; ++i) {
    candidates.push_back(100000 + i);
    want.insert(100000 + i);
  }
  EXPECT_EQ(want, Orphans(candidates));
  std::vector<uint32_t> batches = StoreInfoSimulator::Instance().StatusBatchSizes();
  ASSERT_FALSE(batches.empty());
  uint32_t total = 0;
  for (uint32_t b : batches) {
    EXPECT_LE(b, 1001u);
    EXPECT_GT(b, 0u);
    total += b;
  }
  EXPECT_EQ(1001u, batches[0]);
  EXPECT_EQ(4u + 1501u, total);  // the store's 4 chunks, chunk 40 and the 1500 folders
}

// A media manager whose pages do not move past the last volume id ends the
// paging instead of asking for the same page for ever.
TEST_F(OrphanPassTest, PagingThatDoesNotMoveOnEnds) {
  StoreInfoSimulator::Instance().SetPageSize(1);
  StoreInfoSimulator::Instance().SetIgnoreLastVolumeId(true);
  ASSERT_TRUE(Run());
  EXPECT_EQ(2, StoreInfoSimulator::Instance().Calls(StoreInfoSimulator::kGetVolList));
}

// Records the database controller could not send fail the pass.
TEST_F(OrphanPassTest, AFailedDatabaseControllerFailsThePass) {
  SIDBSimulator::Instance().FailFrom(SIDBSimulator::kSendChunkIntegrityRecs, -1, 1);
  EXPECT_FALSE(Run());
  EXPECT_EQ(2, m_status);
  EXPECT_EQ(3, m_class);
}

TEST_F(OrphanPassTest, FailuresOfTheMediaManagerFailThePass) {
  for (StoreInfoSimulator::Op op : {StoreInfoSimulator::kGetVolList, StoreInfoSimulator::kGetChunkStatus}) {
    SCOPED_TRACE(op);
    StoreInfoSimulator::Instance().FailAt(op, StoreInfoSimulator::Instance().Calls(op) + 1);
    EXPECT_FALSE(Run());
    EXPECT_EQ(3, m_class);
    EXPECT_FALSE(m_complete);
  }
}

// The streams of one media server run the pass at once, each over the whole
// store, on one cache and one default controller. Whichever pass ends first,
// the phase ends only after the last: every pass succeeds and every one of
// its records reaches the database (each orphan is sent as many times as
// passes walked the store, and recorded once). Many rounds, since how the
// passes interleave changes from round to round.
TEST_F(OrphanPassTest, EveryPassOfSeveralStreamsHasItsRecordsSent) {
  const int kOrphans = 1000;
  for (int i = 0; i < kOrphans; ++i) Folder("V_2/CHUNK_" + std::to_string(200000 + i));
  std::vector<uint64_t> candidates = {1, 2, 3, 4, 40};
  std::set<uint64_t> want = {40};
  for (int i = 0; i < kOrphans; ++i) {
    candidates.push_back(200000 + i);
    want.insert(200000 + i);
  }
  long long job = kJob + 1000;
  for (int streams : {2, 4}) {
    for (int round = 0; round < 10; ++round) {  // 20 runs in all
      SCOPED_TRACE(testing::Message() << streams << " streams, round " << round);
      ++job;
      m_db->SetConfig(SIDBStore::kVerfOwnerJob, 0);  // the tables of the last round's job
      EvEvent log;
      CDedupChunksCache* cache = CDedupChunksCache::GetInstance(job, 3, 0);
      std::vector<int> ok(streams, -1), status(streams, -1), klass(streams, -1);
      {
        CDedupChunksCtlrPool pool;
        ASSERT_EQ(0, pool.Initialize(&log, job, kStore, cache, true, 0));
        ASSERT_EQ(0, cache->InitializeEx(&log, kStore, 20, &pool, false));
        ASSERT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
        ASSERT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, 0));
        dt::Threads t;
        for (int s = 0; s < streams; ++s) {
          t.Run([&, s] {
            unsigned long long volumes = 0;
            ok[s] = ZrAuxCopyGatherOrphanChunks(job, kStore, &pool, cache, 0, nullptr, nullptr, nullptr, nullptr, log,
                                                volumes, status[s], klass[s]);
          });
        }
        t.JoinAll();
        pool.Stop();
      }
      CDedupChunksCache::DeleteInstance(cache);
      for (int s = 0; s < streams; ++s) {
        EXPECT_EQ(1, ok[s]) << "stream " << s;
        EXPECT_EQ(0, status[s]) << "stream " << s;
        EXPECT_EQ(0, klass[s]) << "stream " << s;
      }
      std::map<uint64_t, int> sent;
      for (const SIDBSimulator::Call& c : SIDBSimulator::Instance().CallLog(SIDBSimulator::kSendChunkIntegrityRecs))
        if (c.jobId == static_cast<uint64_t>(job) && c.result == 0)
          for (uint64_t id : c.ids) ++sent[id];
      ASSERT_EQ(want.size(), sent.size());
      const int times = sent.begin()->second;
      EXPECT_GE(times, 1);
      EXPECT_LE(times, streams);
      for (const auto& kv : sent) {
        EXPECT_EQ(1u, want.count(kv.first)) << kv.first;
        EXPECT_EQ(times, kv.second) << "chunk " << kv.first << ": a pass's records were dropped";
      }
      EXPECT_EQ(want, Orphans(candidates));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
