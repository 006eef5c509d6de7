// A first phase of the default controller against a generated store: readers
// scripted as the content and checksum passes run them, the checksum readers
// querying the primary ids of each chunk through an extra controller.
#include <atomic>
#include <map>
#include <set>

#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "DedupTestUtil.h"
#include "platform/log/EvEvent.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "tests/platform/TempDir.h"

namespace {

TEST(GeneratedStoreTest, FirstPhaseFindsTheChecksumTheDiskDisagreesWith) {
  dt::Watchdog wd;
  ZrTime::SetScale(1000);
  ZrAssert::Reset();
  dt::Store db(12);
  TempDir dir;
  DedupStoreOptions o;
  o.seed = 5;
  o.storeId = 12;
  o.volumeIds = {1, 2};
  o.chunksPerVolume = 4;  // chunks 1-8
  o.damage = {{DedupDamageKind::kChecksumMismatch, 3, 1, 0, 0}, {DedupDamageKind::kUnknownPrimary, 6, 2, 1, 0}};
  DedupStore store;
  std::string error;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(dir.file("mp"), o, &store, &error)) << error;

  EvEvent log;
  // Controller ids count per job for the life of the process: every run
  // takes a job of its own, so that its default controller is id 0.
  static std::atomic<uint64_t> nextJob{8080};
  const uint64_t job = nextJob++;
  CDedupChunksCache* cache = CDedupChunksCache::GetInstance(job, 1, 0);
  std::map<uint64_t, std::string> verdict;
  std::multiset<uint64_t> taken;
  std::mutex mu;
  {
    CDedupChunksCtlrPool pool;
    ASSERT_EQ(0, pool.Initialize(&log, job, 12, cache, false, 0));
    cache->InitializeEx(&log, 12, 20, &pool, false);
    ASSERT_EQ(0, pool.GetDefaultCtlr()->ConnectRizi(1, false, -1));
    ASSERT_EQ(0, pool.GetDefaultCtlr()->Start(false, false, 0));

    dt::Threads readers;
    for (int r = 0; r < 2; ++r) {
      readers.Run([&] {
        if (!cache->RegisterReader()) return;
        for (;;) {
          SDedupChunkRecordCore rec;
          uint32_t retry = 0;
          cache->GetDedupChunkToVerify(rec, retry);
          if (rec.m_ullChunkId == CDedupChunksCache::kNoChunk) break;
          {
            std::lock_guard<std::mutex> l(mu);
            taken.insert(rec.m_ullChunkId);
          }
          EXPECT_EQ(0, cache->AddChunkIntegrityRecord(dt::Closing(rec.m_ullChunkId)));
        }
        cache->UnregisterReader();
        if (!cache->CanDoCRCRevalidation()) return;
        int idx = pool.StartNewCtlr(-1, true, true);
        ASSERT_GT(idx, 0);
        CDedupChunksCtlr* extra = pool[idx];
        for (;;) {
          SDedupChunkRecordCore rec;
          uint32_t retry = 0;
          cache->GetDedupChunkToVerifyCRC(rec, retry);
          if (rec.m_ullChunkId == CDedupChunksCache::kNoChunk) break;
          const DedupChunk* chunk = store.Find(rec.m_ullChunkId);
          ASSERT_NE(nullptr, chunk);
          std::vector<uint64_t> ids;
          for (const DedupBlock& b : chunk->blocks) {
            if (b.referenced) ids.push_back(b.primaryId);
          }
          ASSERT_EQ(0, extra->AppendToPrimIdsQueryList(rec.m_ullChunkId, ids, true));
          std::string summary;
          uint32_t flags = 0, type = 0, invalid = 0;
          DVCheckSum computed;
          ASSERT_EQ(0, extra->GetRevalCRC(DVCheckSum(rec), summary, flags, type, computed, invalid));
          SChunkIntegrityRecord out = dt::Closing(rec.m_ullChunkId, ChunkIntegrityFlags::kChecksumPass | flags);
          std::string v = computed == DVCheckSum(rec) ? "GOOD" : "BAD";
          out.m_uFlags |= v == "GOOD" ? ChunkIntegrityFlags::kChecksumGood : ChunkIntegrityFlags::kChecksumMismatch;
          EXPECT_EQ(0, cache->AddChunkIntegrityRecord(out));
          std::lock_guard<std::mutex> l(mu);
          verdict[rec.m_ullChunkId] = v + (type == 2 ? "+orphans" : "");
        }
      });
    }
    readers.JoinAll();
    // The default controller ends on its own; the extra ones when stopped.
    EXPECT_EQ(0, pool.GetDefaultCtlr()->WaitForCompletion());
    EXPECT_EQ(0, pool.GetDefaultCtlr()->GetCompletedCode());
    EXPECT_EQ(0, pool.Stop());
  }
  EXPECT_EQ(0, cache->GetCompletedCode());
  CDedupChunksCache::DeleteInstance(cache);

  std::set<uint64_t> all;
  for (const DedupChunk& c : store.chunks) all.insert(c.chunkId);
  EXPECT_EQ(all, std::set<uint64_t>(taken.begin(), taken.end()));
  EXPECT_EQ(all.size(), taken.size());
  ASSERT_EQ(all.size(), verdict.size());
  for (const auto& kv : verdict) {
    // Chunk 3's stored checksum disagrees with its disk; chunk 6 holds a
    // block whose primary the database does not know, which the database
    // left out of its stored checksum as well.
    const char* want = kv.first == 3 ? "BAD" : (kv.first == 6 ? "GOOD+orphans" : "GOOD");
    EXPECT_EQ(want, kv.second) << "chunk " << kv.first;
  }
  // Every record reached the database: each chunk's integrity record is there.
  for (uint64_t c : all) {
    std::vector<CChunkIntegrityRecordCore> recs;
    db->GetIntegrity(c, CChunkIntegrityRecordCore::kAllGroups, &recs);
    EXPECT_FALSE(recs.empty()) << c;
  }
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
  EXPECT_EQ(0, SIDBSimulator::Instance().ConcurrentUses());
}

}  // namespace
