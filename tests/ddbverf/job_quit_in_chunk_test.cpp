// A quit of the whole job quits the phase's chunk cache and stops its
// controller pool. A checksum reader inside a chunk then finds its controller
// stopped before its own quit test has said so: that is the job's quit, not a
// failure of the phase, so neither the cache nor the stream may fail.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/log/EvEvent.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"
#include "tests/ddbverf/PassTestUtil.h"
#include "tests/dedupcache/DedupTestUtil.h"
#include "tests/platform/TempDir.h"

namespace {

constexpr int kStore = 23;
constexpr long long kJob = 9191;

// The job's quit as the verification controller makes it (the cache quits,
// then the pool stops), arriving while the reader is inside a chunk: the
// reader's quit test has just answered "no"; every later test answers "yes".
struct QuitInChunk {
  CDedupChunksCtlrPool* pool = nullptr;
  CDedupChunksCache* cache = nullptr;
  int calls = 0;
  std::atomic<bool> quit{false};
  std::atomic<int> errors{0};
  static bool Error(void* context, int, int, const char*) {
    ++static_cast<QuitInChunk*>(context)->errors;
    return true;
  }
  static bool Test(void* context) {
    QuitInChunk* self = static_cast<QuitInChunk*>(context);
    if (self->quit) return true;
    // The first test is before a chunk is taken, the second inside it.
    if (++self->calls == 2) {
      self->quit = true;
      self->cache->SetQuitFlag();
      self->pool->Stop();
    }
    return false;
  }
};

class JobQuitInChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::FreshStandIns(m_dir.file("locks"));
    DedupStoreOptions o;
    o.seed = 5;
    o.storeId = kStore;
    o.volumeIds = {1};
    o.chunksPerVolume = 3;
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  }

  dt::Watchdog m_wd;
  dt::Store m_db{kStore};
  TempDir m_dir;
  DedupStore m_store;
};

TEST_F(JobQuitInChunkTest, AChecksumReaderWhosePoolStopsOnTheJobsQuitDoesNotFailTheCacheOrTheStream) {
  EvEvent log;
  CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, 1, 0);
  int status = -1, code = -1, sub = -1, errors = 0;
  std::string text;
  {
    CDedupChunksCtlrPool pool;
    ASSERT_TRUE(pt::StartPool(pool, log, kJob, kStore, cache, false));
    DataMoverSingleInstancer dm(true, false);
    {
      ZRMADataVerification* checker = nullptr;
      std::list<AuxCopyDataInfo> files;
      unsigned long long blocks = 0;
      const bool contentFailed =
          ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, 1, checker, kJob, 0, files, kStore, 20,
                                  0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, log, blocks, status, code,
                                  sub, text);
      delete checker;
      ASSERT_FALSE(contentFailed) << text;
    }
    ASSERT_TRUE(dt::WaitUntil([&] { return (cache->GetStatus() & CDedupChunksCache::kAllReported) != 0; }, 60));
    QuitInChunk q;
    q.pool = &pool;
    q.cache = cache;
    code = -1;  // the checksum pass's own answer, untouched by a quit
    ZrAuxCopyCheckDedupDataIds(&dm, 2, &pool, cache, 0, 1, kJob, kStore, nullptr, nullptr,
                                        &QuitInChunk::Test, &q, &QuitInChunk::Error, &q, log, status, code, sub, text);
    ASSERT_TRUE(q.quit.load()) << "the quit never came inside a chunk";
    errors = q.errors;
    pool.Stop();
  }
  EXPECT_TRUE(cache->IsQuitting());
  EXPECT_EQ(0, cache->GetCompletedCode()) << cache->GetErrorStr();
  EXPECT_EQ(0, errors) << "a quit of the job was reported as the stream's failure: " << text;
  EXPECT_EQ(-1, code) << text;
  CDedupChunksCache::DeleteInstance(cache);
}

}  // namespace
