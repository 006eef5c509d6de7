// Phase 1 of a deduplication-database verification: the content pass and
// then the checksum pass on reader threads, over a generated store with
// damage, the shared cache, the controller pool and the database stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/log/EvEvent.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"
#include "tests/dedupcache/DedupTestUtil.h"
#include "tests/platform/TempDir.h"

namespace {

namespace F = ChunkIntegrityFlags;
constexpr int kStore = 12;
constexpr long long kJob = 8181;

// The stand-in data mover, noting for each chunk the container file its
// first read after the chunk was opened started from.
class FirstReads : public DataMoverSingleInstancer {
 public:
  FirstReads(std::mutex& mu, std::map<uint64_t, std::vector<uint32_t>>& from)
      : DataMoverSingleInstancer(true, false), m_mu(mu), m_from(from) {}
  int InitPrimaryFile(uint64_t chunkId, uint32_t volumeId, uint32_t mountPathId, uint64_t ostrCellId,
                      _SDDBMntPathInfo* mp, uint32_t storeId) override {
    m_chunk = chunkId;
    m_fresh = true;
    return DataMoverSingleInstancer::InitPrimaryFile(chunkId, volumeId, mountPathId, ostrCellId, mp, storeId);
  }
  int ReadPrimaryFiles(int flags, bool retried, uint32_t last, char* buf, uint32_t size, uint64_t& req,
                       uint32_t& sfileNo, std::vector<ReadPrimary>& prims, uint64_t& maxOffset, _SDDBMntPathInfo* mp,
                       bool& endOfChunk) override {
    if (m_fresh) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_from[m_chunk].push_back(sfileNo);
      m_fresh = false;
    }
    return DataMoverSingleInstancer::ReadPrimaryFiles(flags, retried, last, buf, size, req, sfileNo, prims, maxOffset,
                                                      mp, endOfChunk);
  }

 private:
  std::mutex& m_mu;
  std::map<uint64_t, std::vector<uint32_t>>& m_from;
  uint64_t m_chunk = 0;
  bool m_fresh = false;
};

struct PassResult {
  bool failed = true;
  int status = -1, code = -1, sub = -1;
  std::string text;
};

class Phase1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrTime::SetScale(1000);
    ZrAssert::Reset();
    DataMoverSimulator::Instance().Reset();
    BadChunkSimulator::Instance().Reset();
    VolSizeSimulator::Instance().Reset();
    ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfNewChunkRetryIntervalInSecs", uint64_t(5));
    ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfOldChunkRetryIntervalInSecs", uint64_t(5));
  }

  void Generate(const std::vector<DedupDamage>& damage, uint32_t chunksPerVolume = 4, uint32_t containers = 3,
                uint32_t blocks = 5) {
    DedupStoreOptions o;
    o.seed = 9;
    o.storeId = kStore;
    o.volumeIds = {1, 2};
    o.chunksPerVolume = chunksPerVolume;  // chunks 1-8 by default
    o.containersPerChunk = containers;
    o.blocksPerContainer = blocks;
    o.damage = damage;
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  }

  // Runs the two passes on `readers` threads; the integrity records of the
  // content pass are taken from the database before the checksum pass
  // replaces them.
  void Run(int readers) {
    EvEvent log;
    CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 1, m_attempt);
    {
      CDedupChunksCtlrPool pool;
      ASSERT_EQ(0, pool.Initialize(&log, kJob, kStore, cache, false, 0));
      cache->InitializeEx(&log, kStore, 20, &pool, false);
      ASSERT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
      ASSERT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, m_attempt));
      std::atomic<int> contentDone{0};
      std::atomic<bool> snapshotTaken{false};
      m_content.assign(readers, PassResult());
      m_checksum.assign(readers, PassResult());
      // The test holds a reader's place until every reader's content pass has
      // ended: a reader that came after the last one left would skip the pass
      // (as a late stream does), which on a busy machine can be any of them.
      ASSERT_TRUE(cache->RegisterReader());
      dt::Threads threads;
      for (int r = 0; r < readers; ++r) {
        threads.Run([&, r] {
          FirstReads dm(m_readsMu, m_firstRead);
          ZRMADataVerification* checker = nullptr;
          std::list<AuxCopyDataInfo> files;
          unsigned long long blocks = 0;
          PassResult& c = m_content[r];
          c.failed = ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, r, checker, kJob, 0, files,
                                             kStore, 20, m_attempt, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, log, blocks, c.status, c.code, c.sub, c.text);
          m_blocks += blocks;
          ++contentDone;
          if (r == 0) {
            dt::WaitUntil([&] { return contentDone.load() == readers; }, 60);
            cache->UnregisterReader();
            // A cache that failed (its database session did) never reports all.
            if (!m_content[0].failed)
              dt::WaitUntil(
                  [&] { return (cache->GetStatus() & CDedupChunksCache::kAllReported) != 0 || cache->IsQuitting(); },
                  60);
            Snapshot(m_afterContent);
            snapshotTaken = true;
          }
          dt::WaitUntil([&] { return snapshotTaken.load(); }, 60);
          PassResult& k = m_checksum[r];
          k.failed = ZrAuxCopyCheckDedupDataIds(&dm, 2, &pool, cache, 0, r, kJob, kStore, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, log, k.status, k.code, k.sub, k.text);
          delete checker;
        });
      }
      threads.JoinAll();
      if (m_expectCtlrOk) {
        EXPECT_EQ(0, pool.GetDefaultCtlr()->GetCompletedCode());
      }
      pool.Stop();
    }
    if (m_expectCtlrOk) {
      EXPECT_EQ(0, cache->GetCompletedCode());
    }
    CDedupChunksCache::DeleteInstance(cache);
    Snapshot(m_afterChecksum);
  }

  void Snapshot(std::map<uint64_t, std::vector<CChunkIntegrityRecordCore>>& out) {
    out.clear();
    for (const DedupChunk& c : m_store.chunks) {
      std::vector<CChunkIntegrityRecordCore> recs;
      m_db->GetIntegrity(c.chunkId, CChunkIntegrityRecordCore::kAllGroups, &recs);
      out[c.chunkId] = recs;
    }
  }

  std::set<uint64_t> BadSent() const {
    std::set<uint64_t> ids;
    for (const BadChunkSimulator::Sent& s : BadChunkSimulator::Instance().Records()) {
      EXPECT_EQ(2u, s.info.uReason);
      EXPECT_EQ(uint32_t(kStore), s.info.uStoreId);
      EXPECT_EQ(2u, s.info.uOstrCellId);
      EXPECT_EQ(kJob, s.jobId);
      ids.insert(s.info.ullChunkId);
    }
    return ids;
  }

  dt::Watchdog m_wd;
  int m_attempt = 0;
  bool m_expectCtlrOk = true;
  dt::Store m_db{kStore};
  TempDir m_dir;
  DedupStore m_store;
  std::vector<PassResult> m_content, m_checksum;
  std::atomic<unsigned long long> m_blocks{0};
  std::map<uint64_t, std::vector<CChunkIntegrityRecordCore>> m_afterContent, m_afterChecksum;
  void ResumeAfterBadContents(uint32_t chunksPerVolume, uint32_t containers, uint32_t blocks, uint32_t bad);

  std::mutex m_readsMu;
  std::map<uint64_t, std::vector<uint32_t>> m_firstRead;  // per chunk, per opening
};

TEST_F(Phase1Test, FindsTheDamageAndJudgesEveryChunk) {
  Generate({{DedupDamageKind::kBadCrc, 2, 1, 0, 0},
            {DedupDamageKind::kMissingContainer, 3, 2, 0, 0},
            {DedupDamageKind::kChecksumMismatch, 4, 1, 0, 0}});
  DataMoverSimulator::Instance().SetContainerInUse(5, 2, 1000);  // -13: the chunk is left, never compactable
  DataMoverSimulator::Instance().SetChunkInUse(6, 2);             // -11 twice: retried, then verified
  Run(2);
  for (int r = 0; r < 2; ++r) {
    EXPECT_FALSE(m_content[r].failed) << m_content[r].text;
    EXPECT_EQ(1, m_content[r].status);
    EXPECT_EQ(0, m_content[r].code);
    EXPECT_FALSE(m_checksum[r].failed) << m_checksum[r].text;
    EXPECT_EQ(0, m_checksum[r].status);
    EXPECT_EQ(0, m_checksum[r].code);
  }

  // The content pass: one record per range (each chunk has 3 container
  // files, one range), with the validity bitmap and the position word.
  for (const DedupChunk& c : m_store.chunks) {
    SCOPED_TRACE(c.chunkId);
    const std::vector<CChunkIntegrityRecordCore>& recs = m_afterContent[c.chunkId];
    ASSERT_EQ(1u, recs.size());
    const CChunkIntegrityRecordCore& r = recs[0];
    EXPECT_TRUE(r.m_uFlags & F::kValidated);
    EXPECT_TRUE(r.m_uFlags & F::kChunkClosing);
    uint32_t wantBad = c.chunkId == 2 ? F::kContainerBad : c.chunkId == 3 ? F::kContainerMissing : 0;
    EXPECT_EQ(wantBad, r.m_uFlags & (F::kContainerBad | F::kContainerMissing));
    EXPECT_EQ(c.chunkId == 5, (r.m_uFlags & F::kInUse) != 0);
    if (c.chunkId == 5) continue;
    for (uint32_t n = 1; n <= c.containers; ++n) {
      bool valid = !(c.chunkId == 2 && n == 1) && !(c.chunkId == 3 && n == 2);
      EXPECT_EQ(valid, SFileBitmap::Test(r.m_byValidBitmap, n)) << "container " << n;
    }
    EXPECT_EQ(c.containers, PositionSFileNo(r.m_ullPosition));
    uint64_t end = 0;
    for (const DedupBlock& b : c.blocks)
      if (b.container == c.containers && b.referenced) end = std::max(end, b.offset + b.size);
    EXPECT_EQ(end, PositionOffset(r.m_ullPosition));
  }

  // The checksum pass: GOOD unless the stored checksum disagrees; chunks the
  // content pass found bad are bad in the database and only reported again.
  for (const DedupChunk& c : m_store.chunks) {
    SCOPED_TRACE(c.chunkId);
    const std::vector<CChunkIntegrityRecordCore>& recs = m_afterChecksum[c.chunkId];
    ASSERT_EQ(1u, recs.size());
    const uint32_t flags = recs[0].m_uFlags;
    EXPECT_EQ(c.chunkId != 2 && c.chunkId != 3, (flags & F::kChecksumPass) != 0);
    if (c.chunkId == 2 || c.chunkId == 3) continue;
    if (c.chunkId == 4) {
      EXPECT_TRUE(flags & F::kChecksumMismatch);
    } else {
      EXPECT_TRUE(flags & F::kChecksumGood);
    }
  }
  // Corrupt block, missing container and checksum mismatch reach the media manager.
  EXPECT_EQ((std::set<uint64_t>{2, 3, 4}), BadSent());
  // The good blocks of the corrupt container were marked good, the bad one not.
  const DedupChunk* two = m_store.Find(2);
  for (const DedupBlock& b : two->blocks) {
    if (b.container != 1 || !b.referenced) continue;
    EXPECT_EQ(!b.damaged, m_db->IsMarkedGood(b.primaryId)) << b.primaryId;
  }
  EXPECT_GT(m_blocks.load(), 0u);
  EXPECT_EQ(0, ZrAssert::Failures());
}

}  // namespace

namespace {

// A data mover whose chunks hold no container files and whose primary ids
// are scripted per chunk.
class ScriptedIds : public DataMoverSingleInstancer {
 public:
  explicit ScriptedIds(std::map<uint64_t, std::vector<uint64_t>> ids) : DataMoverSingleInstancer(true, false), m_ids(ids) {}
  int InitPrimaryFile(uint64_t chunkId, uint32_t, uint32_t, uint64_t, _SDDBMntPathInfo*, uint32_t) override {
    m_chunk = chunkId;
    m_at = 0;
    return 0;
  }
  int ReadPrimaryFiles(int, bool, uint32_t, char*, uint32_t, uint64_t&, uint32_t&, std::vector<ReadPrimary>& prims,
                       uint64_t&, _SDDBMntPathInfo*, bool& endOfChunk) override {
    prims.clear();
    endOfChunk = true;
    return 0;
  }
  int ReadPrimaryIds(std::vector<uint64_t>& out, uint32_t maxIds, bool& endOfIds, bool) override {
    const std::vector<uint64_t>& all = m_ids[m_chunk];
    while (out.size() < maxIds && m_at < all.size()) out.push_back(all[m_at++]);
    endOfIds = m_at >= all.size();
    return static_cast<int>(out.size());
  }
  int ClosePrimaryFile() override { return 0; }

 private:
  std::map<uint64_t, std::vector<uint64_t>> m_ids;
  uint64_t m_chunk = 0;
  size_t m_at = 0;
};

// The content pass and then the checksum pass of one reader over `dm`.
void RunBothPasses(DataMoverSingleInstancer& dm, PassResult& content, PassResult& checksum) {
  EvEvent log;
  CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 1, 0);
  {
    CDedupChunksCtlrPool pool;
    ASSERT_EQ(0, pool.Initialize(&log, kJob, kStore, cache, false, 0));
    cache->InitializeEx(&log, kStore, 20, &pool, false);
    ASSERT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
    ASSERT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, 0));
    ZRMADataVerification* checker = nullptr;
    std::list<AuxCopyDataInfo> files;
    unsigned long long blocks = 0;
    content.failed = ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, 1, checker, kJob, 0, files,
                                             kStore, 20, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, log,
                                             blocks, content.status, content.code, content.sub, content.text);
    checksum.failed = ZrAuxCopyCheckDedupDataIds(&dm, 2, &pool, cache, 0, 1, kJob, kStore, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, log, checksum.status, checksum.code,
                                                 checksum.sub, checksum.text);
    delete checker;
    pool.Stop();
  }
  CDedupChunksCache::DeleteInstance(cache);
}

TEST(ChecksumVerdictTest, TheRevalidatedChecksumDecidesGoodInUseOrBad) {
  dt::Watchdog wd;
  ZrTime::SetScale(1000);
  BadChunkSimulator::Instance().Reset();
  dt::Store db(kStore);
  std::map<uint64_t, std::vector<uint64_t>> stored;
  for (uint64_t c = 1; c <= 6; ++c) stored[c] = db.AddChunk(c, 3, c == 4 || c == 6 ? 0x20 : 0);
  const uint64_t unknown = 0x0123456789ull;
  std::map<uint64_t, std::vector<uint64_t>> read = stored;
  read[2].push_back(stored[1][0]);                 // an extra id the database knows
  read[3] = {stored[3][0], stored[3][1], unknown};  // one id the database does not know
  read[4] = {stored[4][0]};                        // not committed, fewer ids
  read[5] = {};                                    // no valid blocks
  read[6].push_back(stored[1][1]);                 // not committed, an id of another chunk
  struct Want {
    uint64_t chunk;
    uint32_t verdict;
  };
  const Want wants[] = {{1, F::kChecksumGood}, {2, F::kInUse}, {3, F::kChecksumMismatch},
                        {4, F::kInUse},        {5, F::kInUse}, {6, F::kChecksumGood}};

  ScriptedIds dm(read);
  PassResult content, checksum;
  RunBothPasses(dm, content, checksum);
  EXPECT_FALSE(content.failed) << content.text;
  EXPECT_FALSE(checksum.failed) << checksum.text;
  EXPECT_EQ(0, checksum.status);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.chunk);
    std::vector<CChunkIntegrityRecordCore> recs;
    db->GetIntegrity(w.chunk, CChunkIntegrityRecordCore::kAllGroups, &recs);
    ASSERT_EQ(1u, recs.size());
    EXPECT_TRUE(recs[0].m_uFlags & F::kChecksumPass);
    EXPECT_EQ(w.verdict, recs[0].m_uFlags & (F::kChecksumGood | F::kInUse | F::kChecksumMismatch));
  }
  std::set<uint64_t> sent;
  for (const BadChunkSimulator::Sent& s : BadChunkSimulator::Instance().Records()) sent.insert(s.info.ullChunkId);
  EXPECT_EQ(std::set<uint64_t>{3}, sent);
}

// A data mover that finds one chunk in use by a backup each time after its
// first batch of ids was handed out.
class InUseAfterFirstBatch : public ScriptedIds {
 public:
  InUseAfterFirstBatch(std::map<uint64_t, std::vector<uint64_t>> ids, uint64_t inUse)
      : ScriptedIds(ids), m_inUse(inUse) {}
  int InitPrimaryFile(uint64_t chunkId, uint32_t v, uint32_t m, uint64_t o, _SDDBMntPathInfo* mp,
                      uint32_t s) override {
    m_current = chunkId;
    m_batches = 0;
    return ScriptedIds::InitPrimaryFile(chunkId, v, m, o, mp, s);
  }
  int ReadPrimaryIds(std::vector<uint64_t>& out, uint32_t maxIds, bool& endOfIds, bool retried) override {
    if (m_current == m_inUse && m_batches++ > 0) return -11;
    return ScriptedIds::ReadPrimaryIds(out, maxIds, endOfIds, retried);
  }

 private:
  uint64_t m_inUse;
  uint64_t m_current = 0;
  int m_batches = 0;
};

// A chunk found in use is recorded IN USE and never compared, also when some
// of its ids were already queried and it cannot go back to the retry list:
// the ids read before it was found in use say nothing about its contents.
TEST(ChecksumVerdictTest, AChunkInUseIsNeverJudgedBadWhateverItsRetries) {
  dt::Watchdog wd(120);
  ZrTime::SetScale(1000);
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfQueryPrimIdsMaxSize", uint64_t(2));
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfNewChunkRetryIntervalInSecs", uint64_t(5));
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfOldChunkRetryIntervalInSecs", uint64_t(5));
  for (uint64_t maxRetries : {0, 1, 3}) {
    SCOPED_TRACE(maxRetries);
    ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfMaxChunkRetryCount", maxRetries);
    BadChunkSimulator::Instance().Reset();
    dt::Store db(kStore);
    std::map<uint64_t, std::vector<uint64_t>> read;
    for (uint64_t c = 1; c <= 3; ++c) read[c] = db.AddChunk(c, 5, 0);
    InUseAfterFirstBatch dm(read, 2);
    PassResult content, checksum;
    RunBothPasses(dm, content, checksum);
    EXPECT_FALSE(content.failed) << content.text;
    EXPECT_FALSE(checksum.failed) << checksum.text;
    EXPECT_EQ(0, checksum.status);
    for (uint64_t c = 1; c <= 3; ++c) {
      SCOPED_TRACE(c);
      std::vector<CChunkIntegrityRecordCore> recs;
      db->GetIntegrity(c, CChunkIntegrityRecordCore::kAllGroups, &recs);
      ASSERT_EQ(1u, recs.size());
      EXPECT_TRUE(recs[0].m_uFlags & F::kChecksumPass);
      EXPECT_EQ(c == 2 ? F::kInUse : F::kChecksumGood,
                recs[0].m_uFlags & (F::kChecksumGood | F::kInUse | F::kChecksumMismatch));
    }
    EXPECT_TRUE(BadChunkSimulator::Instance().Records().empty());
  }
}

}  // namespace

namespace {

// A chunk found in use after some of its ids went to the controller is
// handed to the retry list; its open id list is closed and waited for, so
// that neither the pass hangs nor its ids are summed into the next chunk.
TEST_F(Phase1Test, AChunkInUseAmongItsIdsSpoilsNoOtherChunk) {
  Generate({});
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfQueryPrimIdsMaxSize", uint64_t(4));
  DataMoverSimulator::Instance().FailAt(kDMOpReadPrimaryIds, 2, -11);
  Run(1);
  EXPECT_FALSE(m_checksum[0].failed) << m_checksum[0].text;
  for (const DedupChunk& c : m_store.chunks) {
    SCOPED_TRACE(c.chunkId);
    const std::vector<CChunkIntegrityRecordCore>& recs = m_afterChecksum[c.chunkId];
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(F::kChecksumPass | F::kChecksumGood, recs[0].m_uFlags & (F::kChecksumPass | F::kChecksumGood | F::kInUse |
                                                                      F::kChecksumMismatch));
  }
  EXPECT_TRUE(BadSent().empty());
}

// Bad contents found while the database cannot yet take good marks of
// primaries: the chunk's record is left pending at the container file that
// was bad, no good marks are sent and the chunk does not count as validated.
// The next attempt, with the database ready, resumes the chunk from that
// container file: the files and ranges before it are not read again and keep
// their records, and the good primaries of the bad file are marked good.
void Phase1Test::ResumeAfterBadContents(uint32_t chunksPerVolume, uint32_t containers, uint32_t blocks, uint32_t bad) {
  Generate({{DedupDamageKind::kBadCrc, 2, bad, 0, 0}}, chunksPerVolume, containers, blocks);
  const DedupChunk* two = m_store.Find(2);
  ASSERT_NE(nullptr, two);
  const uint32_t badRange = (bad - 1) / kContainerFilesPerGroup;
  const uint32_t lastRange = (containers - 1) / kContainerFilesPerGroup;
  const uint32_t kResultFlags = F::kPending | F::kContainerBad | F::kValidated | F::kChunkClosing;
  m_db->SetConfig(SIDBStore::kMarkGoodReady, 0);
  Run(1);
  EXPECT_FALSE(m_content[0].failed) << m_content[0].text;
  const std::vector<CChunkIntegrityRecordCore> before = m_afterContent[2];
  ASSERT_EQ(badRange + 1, before.size());
  {
    const CChunkIntegrityRecordCore& r = before[badRange];
    EXPECT_EQ(badRange, r.m_uSFileGroup);
    // Bad contents in the chunk's last container file end the chunk's walk
    // too: the pending record then also closes the chunk.
    EXPECT_EQ(F::kPending | F::kContainerBad | F::kValidated | (bad == containers ? F::kChunkClosing : 0),
              r.m_uFlags & kResultFlags);
    EXPECT_EQ(bad, PositionSFileNo(r.m_ullPosition));
    for (uint32_t n = badRange * kContainerFilesPerGroup + 1; n < bad; ++n)
      EXPECT_TRUE(SFileBitmap::Test(r.m_byValidBitmap, n)) << n;
    for (uint32_t n = bad + 1; n <= std::min(containers, (badRange + 1) * kContainerFilesPerGroup); ++n)
      EXPECT_FALSE(SFileBitmap::Test(r.m_byValidBitmap, n)) << n;
  }
  // The pending record outlives the checksum pass, and nothing was marked good.
  ASSERT_EQ(badRange + 1, m_afterChecksum[2].size());
  EXPECT_TRUE(m_afterChecksum[2][badRange].m_uFlags & F::kPending);
  for (const DedupBlock& b : two->blocks) EXPECT_FALSE(m_db->IsMarkedGood(b.primaryId)) << b.primaryId;
  EXPECT_EQ(std::set<uint64_t>{2}, BadSent());
  SIDBChunkRow row;
  ASSERT_EQ(1, m_db->GetChunk(2, &row));
  EXPECT_FALSE(row.validated);
  EXPECT_TRUE(row.pending);

  m_db->SetConfig(SIDBStore::kMarkGoodReady, 1);
  m_attempt = 1;
  m_blocks = 0;
  m_firstRead.clear();
  Run(1);
  EXPECT_FALSE(m_content[0].failed) << m_content[0].text;
  // Only the pending chunk is read again, from its bad container file on.
  EXPECT_EQ((std::map<uint64_t, std::vector<uint32_t>>{{2, {bad}}}), m_firstRead);
  unsigned long long fromTheBadFile = 0;
  for (const DedupBlock& b : two->blocks)
    if (b.container >= bad && b.referenced) ++fromTheBadFile;
  EXPECT_EQ(fromTheBadFile, m_blocks.load());
  const std::vector<CChunkIntegrityRecordCore>& after = m_afterContent[2];
  ASSERT_EQ(lastRange + 1, after.size());
  for (uint32_t g = 0; g < badRange; ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(before[g].m_uFlags, after[g].m_uFlags);
    EXPECT_EQ(before[g].m_ullPosition, after[g].m_ullPosition);
    EXPECT_EQ(0, std::memcmp(before[g].m_byValidBitmap, after[g].m_byValidBitmap, 32));
  }
  {
    const CChunkIntegrityRecordCore& r = after[badRange];
    EXPECT_EQ(F::kContainerBad | F::kValidated | (badRange == lastRange ? F::kChunkClosing : 0),
              r.m_uFlags & kResultFlags);
    for (uint32_t n = badRange * kContainerFilesPerGroup + 1;
         n <= std::min(containers, (badRange + 1) * kContainerFilesPerGroup); ++n)
      EXPECT_EQ(n != bad, SFileBitmap::Test(r.m_byValidBitmap, n)) << n;
  }
  EXPECT_EQ(containers, PositionSFileNo(after[lastRange].m_ullPosition));
  EXPECT_TRUE(after[lastRange].m_uFlags & F::kChunkClosing);
  for (const DedupBlock& b : two->blocks)
    EXPECT_EQ(b.container == bad && b.referenced && !b.damaged, m_db->IsMarkedGood(b.primaryId)) << b.primaryId;
  ASSERT_EQ(1, m_db->GetChunk(2, &row));
  EXPECT_TRUE(row.validated);
  EXPECT_FALSE(row.pending);
  EXPECT_EQ(0, ZrAssert::Failures());
}

TEST_F(Phase1Test, BadContentsBeforeTheDatabaseCanMarkGoodAreResumedLater) {
  ResumeAfterBadContents(4, 3, 5, 2);
}

// The pending range is not the chunk's first: the resume starts in it, and
// the complete range before it keeps its record.
TEST_F(Phase1Test, APendingSecondRangeIsResumedInThatRange) {
  ResumeAfterBadContents(1, kContainerFilesPerGroup + 3, 1, kContainerFilesPerGroup + 2);
}

// The bad container file is the chunk's last: its pending record closes the
// chunk, which still is not validated until the resume.
TEST_F(Phase1Test, APendingClosingRecordIsResumedToo) {
  ResumeAfterBadContents(4, 3, 5, 3);
}

// Bad chunks go to the media manager in tens while chunks are taken, and
// the rest at the end of the pass.
TEST_F(Phase1Test, BadChunksAreReportedInTensWithAFinalFlush) {
  std::vector<DedupDamage> damage;
  for (uint64_t c = 1; c <= 12; ++c) damage.push_back({DedupDamageKind::kBadSignature, c, 1, 0, 0});
  DedupStoreOptions o;
  o.seed = 9;
  o.storeId = kStore;
  o.volumeIds = {1, 2, 3};
  o.chunksPerVolume = 4;  // chunks 1-12
  o.damage = damage;
  std::string error;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  // On the real clock: the pass also reports what it holds every five
  // minutes, which must not fall within the run.
  ZrTime::SetScale(1);
  Run(1);
  EXPECT_FALSE(m_content[0].failed) << m_content[0].text;
  // Each pass: 10 when the eleventh chunk is taken, the last 2 at its end
  // (the checksum pass reports the chunks the database now holds bad).
  EXPECT_EQ(4u, BadChunkSimulator::Instance().ListsStored());
  EXPECT_EQ(24u, BadChunkSimulator::Instance().RecordsStored());
  std::set<uint64_t> ids;
  for (const BadChunkSimulator::Sent& s : BadChunkSimulator::Instance().Records()) ids.insert(s.info.ullChunkId);
  EXPECT_EQ(12u, ids.size());
}

// A database session that fails fails the passes of every reader, never with
// success: class 3, or 5 (fail the job) from the fifth attempt of the phase.
TEST_F(Phase1Test, AFailedDatabaseSessionFailsThePhase) {
  for (int attempt : {0, 5}) {
    SCOPED_TRACE(attempt);
    SIDBSimulator::Instance().Reset();
    int code = 0;
    SIDBSimulator::Instance().OpenStore(kStore, &code);
    Generate({});
    m_attempt = attempt;
    m_expectCtlrOk = false;
    SIDBSimulator::Instance().FailFrom(SIDBSimulator::kSendChunkIntegrityRecs, -1, 1);
    Run(2);
    for (int r = 0; r < 2; ++r) {
      const bool contentFailed = m_content[r].failed && m_content[r].status == 2;
      const bool checksumFailed = m_checksum[r].failed || m_checksum[r].code != 0;
      EXPECT_TRUE(contentFailed || checksumFailed) << r;
      const int code = contentFailed ? m_content[r].code : m_checksum[r].code;
      EXPECT_EQ(attempt > 4 ? 5 : 3, code) << r;
    }
  }
}

// A job's phase run again in the same process (the same job, phase and
// attempt: a retry after a failed start) verifies every chunk again rather
// than waiting for chunks that no controller collects.
TEST_F(Phase1Test, ARunAgainInTheSameProcessVerifiesEveryChunkAgain) {
  Generate({});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    m_blocks = 0;
    Run(1);
    EXPECT_FALSE(m_content[0].failed) << m_content[0].text;
    EXPECT_FALSE(m_checksum[0].failed) << m_checksum[0].text;
    EXPECT_GT(m_blocks.load(), 0u);
    for (const DedupChunk& c : m_store.chunks) {
      ASSERT_EQ(1u, m_afterChecksum[c.chunkId].size()) << c.chunkId;
      EXPECT_TRUE(m_afterChecksum[c.chunkId][0].m_uFlags & F::kChecksumGood) << c.chunkId;
    }
  }
}

TEST(ReadBufferTest, GrowthAndLimitAre64Bit) {
  EXPECT_EQ(1048576u, DedupDataVerf::GrownReadBufSize(524289));
  EXPECT_EQ(1048576u, DedupDataVerf::GrownReadBufSize(524288));  // an exact multiple still gains a step
  EXPECT_EQ(0x100080000ull, DedupDataVerf::GrownReadBufSize(0x100000000ull));
  EXPECT_EQ(3u * 1048576u, DedupDataVerf::MaxReadBufSize(3));
  // A setting of 4096 MiB or more is capped, never 0 or wrapped.
  for (uint64_t mb : {4096ull, 8192ull, 1ull << 40}) EXPECT_EQ(2047ull * 1048576ull, DedupDataVerf::MaxReadBufSize(mb));
}

}  // namespace

namespace {

struct QuitAfter {
  std::atomic<int> calls{0};
  int after = 0;
  CDedupChunksCache* cache = nullptr;
  static bool Check(void* context) {
    QuitAfter* q = static_cast<QuitAfter*>(context);
    if (++q->calls <= q->after) return false;
    // As the controller does when the job manager asks the job to quit.
    q->cache->SetQuitFlag();
    return true;
  }
};

// A quit while the readers work ends both passes of every reader at once,
// without a failure and without reports; the database controller stops.
TEST_F(Phase1Test, AQuitEndsEveryReaderCleanly) {
  Generate({});
  EvEvent log;
  CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 1, 0);
  QuitAfter quit;
  quit.after = 5;
  quit.cache = cache;
  std::vector<PassResult> content(3), checksum(3);
  {
    CDedupChunksCtlrPool pool;
    ASSERT_EQ(0, pool.Initialize(&log, kJob, kStore, cache, false, 0));
    cache->InitializeEx(&log, kStore, 20, &pool, false);
    ASSERT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
    ASSERT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, 0));
    dt::Threads threads;
    for (int r = 0; r < 3; ++r) {
      threads.Run([&, r] {
        DataMoverSingleInstancer dm(true, false);
        ZRMADataVerification* checker = nullptr;
        std::list<AuxCopyDataInfo> files;
        unsigned long long blocks = 0;
        PassResult& c = content[r];
        c.status = c.code = c.sub = 0;
        c.failed = ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, r, checker, kJob, 0, files,
                                           kStore, 20, 0, nullptr, nullptr, &QuitAfter::Check, &quit, nullptr, nullptr,
                                           log, blocks, c.status, c.code, c.sub, c.text);
        PassResult& k = checksum[r];
        k.status = k.code = k.sub = 0;
        k.failed = ZrAuxCopyCheckDedupDataIds(&dm, 2, &pool, cache, 0, r, kJob, kStore, nullptr, nullptr,
                                              &QuitAfter::Check, &quit, nullptr, nullptr, log, k.status, k.code,
                                              k.sub, k.text);
        delete checker;
      });
    }
    threads.JoinAll();
    pool.Stop();
  }
  CDedupChunksCache::DeleteInstance(cache);
  for (int r = 0; r < 3; ++r) {
    EXPECT_FALSE(content[r].failed) << content[r].text;
    EXPECT_FALSE(checksum[r].failed) << checksum[r].text;
    EXPECT_EQ(0, content[r].code);
    EXPECT_EQ(0, checksum[r].code);
  }
  EXPECT_EQ(0u, BadChunkSimulator::Instance().RecordsStored());
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

}  // namespace

namespace {

// A quit of one stream only (the coordinator ended that stream; the job and
// its cache go on).
struct StreamQuitAfter {
  std::atomic<int> calls{0};
  int after = 0;
  static bool Check(void* context) {
    StreamQuitAfter* q = static_cast<StreamQuitAfter*>(context);
    return ++q->calls > q->after;
  }
};

// A stream that quits in the middle of a chunk, in the content pass (1) or in
// the checksum pass (2), leaves that chunk unreported: the other readers,
// which wait for every chunk's report, end too (failed, as a chunk was never
// verified) instead of waiting for ever.
class StreamQuitTest : public Phase1Test, public ::testing::WithParamInterface<int> {};

TEST_P(StreamQuitTest, AStreamQuittingWithAChunkInHandLeavesNoReaderWaiting) {
  const int quitPass = GetParam();
  Generate({});
  EvEvent log;
  CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 1, 0);
  const int kReaders = 3;
  std::vector<PassResult> content(kReaders), checksum(kReaders);
  std::atomic<int> done{0};
  std::atomic<bool> quitterLeft{false};
  bool ended = false;
  {
    CDedupChunksCtlrPool pool;
    ASSERT_EQ(0, pool.Initialize(&log, kJob, kStore, cache, false, 0));
    cache->InitializeEx(&log, kStore, 20, &pool, false);
    ASSERT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
    ASSERT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, 0));
    // Per reader and pass; the quitting stream's second look at its flag in
    // that pass is inside its first chunk.
    std::vector<StreamQuitAfter> quits(2 * kReaders);
    for (int r = 0; r < kReaders; ++r)
      for (int p = 1; p <= 2; ++p) quits[2 * r + p - 1].after = r == 0 && p == quitPass ? 1 : 1 << 30;
    dt::Threads threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.Run([&, r] {
        DataMoverSingleInstancer dm(true, false);
        ZRMADataVerification* checker = nullptr;
        std::list<AuxCopyDataInfo> files;
        unsigned long long blocks = 0;
        // The others enter the quitting pass once the quitting stream has
        // left it, so that it surely took a chunk of that pass.
        auto gate = [&](int pass) {
          if (r != 0 && pass == quitPass) dt::WaitUntil([&] { return quitterLeft.load(); }, 60);
        };
        auto left = [&](int pass) {
          if (r == 0 && pass == quitPass) quitterLeft = true;
        };
        gate(1);
        PassResult& c = content[r];
        c.failed = ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, r, checker, kJob, 0, files,
                                           kStore, 20, 0, nullptr, nullptr, &StreamQuitAfter::Check, &quits[2 * r],
                                           nullptr, nullptr, log, blocks, c.status, c.code, c.sub, c.text);
        left(1);
        if (!(r == 0 && quitPass == 1)) {
          gate(2);
          PassResult& k = checksum[r];
          k.failed = ZrAuxCopyCheckDedupDataIds(&dm, 2, &pool, cache, 0, r, kJob, kStore, nullptr, nullptr,
                                                &StreamQuitAfter::Check, &quits[2 * r + 1], nullptr, nullptr, log,
                                                k.status, k.code, k.sub, k.text);
          left(2);
        }
        delete checker;
        ++done;
      });
    }
    ended = dt::WaitUntil([&] { return done.load() == kReaders; }, 60);
    // Frees the readers a failing run left waiting, so that the test ends.
    if (!ended) cache->SetQuitFlag();
    threads.JoinAll();
    pool.Stop();
  }
  EXPECT_TRUE(ended) << "a reader was left waiting for the quitting stream's chunk";
  EXPECT_NE(0, cache->GetCompletedCode());
  CDedupChunksCache::DeleteInstance(cache);
  EXPECT_FALSE(content[0].failed) << content[0].text;
  for (int r = 1; r < kReaders; ++r) {
    // A stream runs both passes: it ends failed when one of them did.
    EXPECT_TRUE(content[r].failed || checksum[r].failed) << "reader " << r << " reported success";
    EXPECT_NE(0, content[r].failed ? content[r].code : checksum[r].code) << "reader " << r;
  }
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
}

INSTANTIATE_TEST_SUITE_P(Passes, StreamQuitTest, ::testing::Values(1, 2));

}  // namespace
