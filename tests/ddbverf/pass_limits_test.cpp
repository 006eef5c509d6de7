// Where the passes stop early, skip or retry: the content pass on container
// files that cannot be read and chunks in use, and the compaction pass's
// limits on compactor failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <ostream>
#include <map>
#include <set>
#include <vector>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCompactor.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/log/EvEvent.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"
#include "tests/ddbverf/PassTestUtil.h"
#include "tests/dedupcache/DedupTestUtil.h"
#include "tests/platform/TempDir.h"

namespace {

namespace F = ChunkIntegrityFlags;
constexpr int kStore = 17;
constexpr long long kJob = 8585;
constexpr uint64_t kChunks = 9;

// The results the compactor stand-in gives, in call order (0 past the end).
std::vector<int> g_results;
size_t g_calls = 0;

int ScriptedResult(SCompactWorkItem&) {
  const size_t n = g_calls++;
  return n < g_results.size() ? g_results[n] : 0;
}

class CompactLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::FreshStandIns(m_dir.file("locks"));
    CDedupChunksCompactor::ResetProcessStateForTests();
    g_results.clear();
    g_calls = 0;
    DedupStoreOptions o;
    o.seed = 9;
    o.storeId = kStore;
    o.volumeIds = {1, 2, 3};
    o.chunksPerVolume = 3;  // chunks 1-9, all on mount path 1
    for (uint64_t c = 1; c <= kChunks; ++c) o.damage.push_back({DedupDamageKind::kIdleBlock, c, 1, 0, 0});
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  }
  void TearDown() override { CDedupChunksCompactor::SetResultHookForTests(nullptr); }

  bool Run() {
    EvEvent log;
    CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 4, 0);
    bool failed = true;
    {
      CDedupChunksCtlrPool pool;
      EXPECT_TRUE(pt::StartPool(pool, log, kJob, kStore, cache, true));
      unsigned long long dirSize = 0, blkSize = 0, compacted = 0, last = 0;
      char* failure = nullptr;
      failed = ZrAuxCopyCompactData(&pool, cache, 1, 2, 0, kJob, kStore, 20, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, log, dirSize, blkSize, compacted, last, failure, m_status,
                                    m_class, m_sub, m_text);
      free(failure);
      pool.Stop();
    }
    CDedupChunksCache::DeleteInstance(cache);
    return failed;
  }

  std::set<uint64_t> CompactedInDb() { return m_db.Compacted(m_store.chunks); }

  dt::Watchdog m_wd;
  dt::Store m_db{kStore};
  TempDir m_dir;
  DedupStore m_store;
  int m_status = -1, m_class = 0, m_sub = 0;
  std::string m_text;
};

struct LimitCase {
  const char* name;
  std::vector<int> results;
  size_t calls;  // chunks handed to the compactor
  bool failed;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class CompactLimitsCaseTest : public CompactLimitsTest, public ::testing::WithParamInterface<LimitCase> {};

// Five chunks given up in a row on one mount path mean the mount path is
// unusable: the pass stops. A lost mount path (-12) stops it at once. Any
// other failure, or a success between, lets it go on to the next chunk.
TEST_P(CompactLimitsCaseTest, CompactorFailuresThatStopThePass) {
  const LimitCase& c = GetParam();
  g_results = c.results;
  CDedupChunksCompactor::SetResultHookForTests(ScriptedResult);
  EXPECT_EQ(c.failed, Run()) << m_text;
  EXPECT_EQ(c.calls, g_calls);
  EXPECT_EQ(c.failed ? 2 : 0, m_status);
  // Every failure is still reported, whether or not it stopped the pass.
  EXPECT_EQ(3, m_class);
  size_t successes = 0;
  for (size_t i = 0; i < c.calls; ++i) successes += (i >= c.results.size() || c.results[i] == 0) ? 1 : 0;
  // A pass that stops on a failure does not wait for the default controller
  // to send what is still queued (it could wait for chunks no reader will
  // report), so a success just before the stop may not have reached the
  // database yet; a chunk that was not compacted never does.
  if (c.failed)
    EXPECT_LE(CompactedInDb().size(), successes);
  else
    EXPECT_EQ(successes, CompactedInDb().size());
}

INSTANTIATE_TEST_SUITE_P(
    Results, CompactLimitsCaseTest,
    ::testing::Values(LimitCase{"FiveGivenUpInARow", {-13, -13, -13, -13, -13}, 5, true},
                      LimitCase{"ASuccessBreaksTheRow", {-13, -13, -13, -13, 0, -13, -13, -13, -13}, kChunks, false},
                      LimitCase{"OtherFailuresBreakTheRow", {-13, -13, -13, -13, -1, -13, -13, -13, -13}, kChunks,
                                false},
                      LimitCase{"MountPathLost", {0, -12}, 2, true},
                      LimitCase{"OtherFailuresNeverStop", std::vector<int>(kChunks, -1), kChunks, false}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The real compactor: a mount path whose settings cannot be read ends the
// pass on the first chunk; no later chunk is compacted.
TEST_F(CompactLimitsTest, UnreadableMountPathStopsThePass) {
  ZRPI_FileSystemAgent::FailNextRead();
  EXPECT_TRUE(Run());
  EXPECT_EQ(2, m_status);
  EXPECT_EQ(3, m_class);
  EXPECT_TRUE(CompactedInDb().empty());
}

// ---------------------------------------------------------------------------
// The content pass.

constexpr int kContentStore = 18;
constexpr long long kContentJob = 8686;

class ContentLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::FreshStandIns();
    ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfNewChunkRetryIntervalInSecs", uint64_t(5));
    ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfOldChunkRetryIntervalInSecs", uint64_t(5));
  }

  void Generate(const std::vector<DedupDamage>& damage, uint32_t blocksPerContainer = 5) {
    DedupStoreOptions o;
    o.seed = 11;
    o.blocksPerContainer = blocksPerContainer;
    o.storeId = kContentStore;
    o.volumeIds = {1, 2};
    o.chunksPerVolume = 3;  // chunks 1-6, three container files each
    o.damage = damage;
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  }

  // One reader runs the content pass; the records are read once every
  // queued record has reached the database.
  void Run() {
    EvEvent log;
    CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kContentJob, 1, 0);
    {
      CDedupChunksCtlrPool pool;
      ASSERT_TRUE(pt::StartPool(pool, log, kContentJob, kContentStore, cache, false));
      DataMoverSingleInstancer dm(true, false);
      ZRMADataVerification* checker = nullptr;
      std::list<AuxCopyDataInfo> files;
      unsigned long long blocks = 0;
      int code = -1, sub = -1;
      std::string text;
      m_failed = ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, 0, checker, kContentJob, 0, files,
                                         kContentStore, 20, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         log, blocks, m_status, code, sub, text);
      EXPECT_FALSE(m_failed) << text;
      if (!m_failed) {
        EXPECT_TRUE(dt::WaitUntil([&] { return (cache->GetStatus() & CDedupChunksCache::kAllReported) != 0; }, 60));
      }
      if (m_withChecksumPass) {
        m_checksumFailed = ZrAuxCopyCheckDedupDataIds(&dm, 2, &pool, cache, 0, 0, kContentJob, kContentStore, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr, log,
                                                      m_checksumStatus, code, sub, text);
        EXPECT_FALSE(m_checksumFailed) << text;
      }
      delete checker;
      pool.Stop();
    }
    CDedupChunksCache::DeleteInstance(cache);
    for (const DedupChunk& c : m_store.chunks) {
      std::vector<CChunkIntegrityRecordCore> recs;
      m_db->GetIntegrity(c.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
      m_records[c.chunkId] = recs;
    }
  }

  // The single record of a chunk (its three container files are one range).
  uint32_t Flags(uint64_t chunkId) {
    const std::vector<CChunkIntegrityRecordCore>& recs = m_records[chunkId];
    EXPECT_EQ(1u, recs.size()) << "chunk " << chunkId;
    return recs.empty() ? 0 : recs[0].m_uFlags;
  }

  dt::Watchdog m_wd;
  dt::Store m_db{kContentStore};
  TempDir m_dir;
  DedupStore m_store;
  bool m_failed = true;
  int m_status = -1;
  bool m_withChecksumPass = false;
  bool m_checksumFailed = true;
  int m_checksumStatus = -1;
  std::map<uint64_t, std::vector<CChunkIntegrityRecordCore>> m_records;
};

// A container file that is missing or unreadable is marked invalid and the
// read goes on with the next one: the later container files are verified
// and the position word reaches the chunk's last container.
TEST_F(ContentLimitsTest, AnUnreadableContainerSkipsToTheNextOne) {
  struct Want {
    uint64_t chunkId;
    uint32_t badContainer;  // 0: none
    uint32_t flag;
  };
  const Want wants[] = {{1, 0, 0},
                        {2, 1, F::kContainerBad},
                        {3, 1, F::kContainerMissing},
                        {4, 2, F::kContainerBad},
                        {5, 3, F::kContainerMissing},
                        {6, 0, 0}};
  Generate({{DedupDamageKind::kUnreadableContainer, 2, 1, 0, 0},
            {DedupDamageKind::kMissingContainer, 3, 1, 0, 0},
            {DedupDamageKind::kUnreadableContainer, 4, 2, 0, 0},
            {DedupDamageKind::kMissingContainer, 5, 3, 0, 0}});
  Run();
  EXPECT_EQ(1, m_status);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.chunkId);
    const DedupChunk* c = m_store.Find(w.chunkId);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1u, m_records[w.chunkId].size());
    const CChunkIntegrityRecordCore& r = m_records[w.chunkId][0];
    EXPECT_EQ(w.flag, r.m_uFlags & (F::kContainerBad | F::kContainerMissing));
    EXPECT_TRUE(r.m_uFlags & F::kChunkClosing);
    for (uint32_t n = 1; n <= c->containers; ++n)
      EXPECT_EQ(n != w.badContainer, SFileBitmap::Test(r.m_byValidBitmap, n)) << "container " << n;
    EXPECT_EQ(c->containers, PositionSFileNo(r.m_ullPosition));
  }
  std::set<uint64_t> bad;
  for (const BadChunkSimulator::Sent& s : BadChunkSimulator::Instance().Records()) bad.insert(s.info.ullChunkId);
  EXPECT_EQ((std::set<uint64_t>{2, 3, 4, 5}), bad);
}

// Only a chunk whose index and containers could all be trusted may be
// offered for compaction: a bad index file or a container in use keeps a
// chunk with idle blocks off the list.
TEST_F(ContentLimitsTest, ABadIndexOrAContainerInUseIsNeverCompactable) {
  std::vector<DedupDamage> damage;
  for (uint64_t c : {1, 2, 3})
    for (uint32_t b = 0; b < 4; ++b) damage.push_back({DedupDamageKind::kIdleBlock, c, 1, b, 0});
  damage.push_back({DedupDamageKind::kUnreadableIndex, 2, 1, 0, 0});
  Generate(damage);
  DataMoverSimulator::Instance().SetContainerInUse(3, 2, 1000);
  Run();
  EXPECT_EQ(1, m_status);
  EXPECT_EQ(F::kCompactable, Flags(1) & (F::kCompactable | F::kIndexBad | F::kInUse));
  EXPECT_EQ(F::kIndexBad | F::kChunkClosing, Flags(2) & (F::kCompactable | F::kIndexBad | F::kChunkClosing));
  EXPECT_EQ(F::kInUse | F::kChunkClosing, Flags(3) & (F::kCompactable | F::kInUse | F::kChunkClosing));
}

// A chunk a backup is writing is put back on the retry list until its
// retries run out: when it is free by its last allowed read it is verified,
// otherwise it is recorded as in use.
TEST_F(ContentLimitsTest, AChunkInUseIsRetriedUpToTheMaximum) {
  constexpr uint64_t kMaxRetries = 2;
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfMaxChunkRetryCount", kMaxRetries);
  Generate({});
  // Chunk 4 is free at its last allowed read (the first read plus the
  // retries); chunk 5 is not.
  DataMoverSimulator::Instance().SetChunkInUse(4, static_cast<int>(kMaxRetries));
  DataMoverSimulator::Instance().SetChunkInUse(5, static_cast<int>(kMaxRetries + 1));
  Run();
  EXPECT_EQ(1, m_status);
  EXPECT_EQ(F::kValidated | F::kChunkClosing, Flags(4) & (F::kValidated | F::kChunkClosing | F::kInUse));
  EXPECT_EQ(F::kValidated | F::kChunkClosing | F::kInUse, Flags(5) & (F::kValidated | F::kChunkClosing | F::kInUse));
  // Both reads were used up: the chunk in use was not read again.
  EXPECT_FALSE(DataMoverSimulator::Instance().ChunkInUse(4));
  EXPECT_FALSE(DataMoverSimulator::Instance().ChunkInUse(5));
}

// The checksum pass asks the database about a chunk's ids in sorted
// queries of at most 400, however many ids the chunk has; together they ask
// about every id of the chunk once.
TEST_F(ContentLimitsTest, ChecksumQueriesHoldAtMost400SortedIds) {
  Generate({}, 150);  // 450 primaries a chunk
  m_withChecksumPass = true;
  Run();
  EXPECT_EQ(0, m_checksumStatus);
  std::multiset<uint64_t> asked;
  size_t queries = 0;
  for (const SIDBSimulator::Call& call : SIDBSimulator::Instance().CallLog(SIDBSimulator::kQueryPrimaryIds)) {
    ++queries;
    EXPECT_LE(call.ids.size(), 400u);
    EXPECT_TRUE(std::is_sorted(call.ids.begin(), call.ids.end()));
    asked.insert(call.ids.begin(), call.ids.end());
  }
  std::multiset<uint64_t> want;
  for (const DedupChunk& c : m_store.chunks) {
    for (const DedupBlock& b : c.blocks)
      if (b.referenced) want.insert(b.primaryId);
    EXPECT_TRUE(m_records[c.chunkId].empty() ? false : (m_records[c.chunkId][0].m_uFlags & F::kChecksumGood) != 0)
        << c.chunkId;
  }
  EXPECT_GE(queries, 2 * m_store.chunks.size());
  EXPECT_EQ(want, asked);
}

}  // namespace
