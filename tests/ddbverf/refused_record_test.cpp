// A record the chunk cache refuses (its results are closed: nobody would send
// it) fails the pass that made it, whichever pass and whichever record: the
// pass never ends as a success and the chunk does not count as done.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <ostream>
#include <string>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCompactor.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/log/EvEvent.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"
#include "tests/ddbverf/PassTestUtil.h"
#include "tests/dedupcache/DedupTestUtil.h"
#include "tests/platform/TempDir.h"

namespace {

constexpr int kStore = 21;
constexpr long long kJob = 8989;
const char kRefused[] = "Failed to add the chunk integrity record.";

enum class Pass { kContent, kChecksum, kCompaction };

struct RefusalCase {
  const char* name;
  Pass pass;
  // The record refused: of a chunk on a mount path the data mover does not
  // know (content and checksum passes), of a chunk that gained data in its
  // compaction; else the record of a chunk read, revalidated or compacted.
  bool unknownMountPath;
  bool dataGain;
  // The log line of a chunk that counts as done (none for compaction, which
  // counts its chunks in its output).
  const char* doneLine;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The compactor stand-in: every chunk compacted, or each found to gain data.
bool g_dataGain = false;
int ScriptedCompaction(SCompactWorkItem& item) {
  if (!g_dataGain) return 0;
  item.bDataGainDetected = true;
  return -1;
}

struct PassResult {
  bool failed = false;
  int status = -1, code = -1, sub = -1;
  std::string text;
  unsigned long long compacted = 0;
};

class RefusedRecordTest : public ::testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override {
    pt::FreshStandIns(m_dir.file("locks"));
    CDedupChunksCompactor::ResetProcessStateForTests();
    CDedupChunksCompactor::SetResultHookForTests(ScriptedCompaction);
    g_dataGain = false;
    DedupStoreOptions o;
    o.seed = 13;
    o.storeId = kStore;
    o.volumeIds = {1, 2};
    o.chunksPerVolume = 2;  // chunks 1-4, each with an idle block: compactable
    for (uint64_t c = 1; c <= 4; ++c) o.damage.push_back({DedupDamageKind::kIdleBlock, c, 1, 0, 0});
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir.file("mp"), o, &m_store, &error)) << error;
  }
  void TearDown() override { CDedupChunksCompactor::SetResultHookForTests(nullptr); }

  static PassResult Content(DataMoverSingleInstancer& dm, CDedupChunksCtlrPool& pool, CDedupChunksCache* cache,
                            EvEvent& log) {
    PassResult r;
    ZRMADataVerification* checker = nullptr;
    std::list<AuxCopyDataInfo> files;
    unsigned long long blocks = 0;
    r.failed = ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, 1, checker, kJob, 0, files, kStore,
                                       20, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, log, blocks,
                                       r.status, r.code, r.sub, r.text);
    delete checker;
    return r;
  }

  static PassResult Checksum(DataMoverSingleInstancer& dm, CDedupChunksCtlrPool& pool, CDedupChunksCache* cache,
                             EvEvent& log) {
    PassResult r;
    r.failed = ZrAuxCopyCheckDedupDataIds(&dm, 2, &pool, cache, 0, 1, kJob, kStore, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, log, r.status, r.code, r.sub, r.text);
    return r;
  }

  static PassResult Compaction(CDedupChunksCtlrPool& pool, CDedupChunksCache* cache, EvEvent& log) {
    PassResult r;
    unsigned long long dirSize = 0, blkSize = 0, last = 0;
    char* failure = nullptr;
    r.failed = ZrAuxCopyCompactData(&pool, cache, 1, 2, 0, kJob, kStore, 20, 0, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, log, dirSize, blkSize, r.compacted, last, failure, r.status,
                                    r.code, r.sub, r.text);
    free(failure);
    return r;
  }

  // Runs the case's pass once the cache's results are closed (the checksum
  // pass after a content pass that found its results open); `m_done` counts
  // the chunks the pass under test logged as done.
  void Run(const RefusalCase& c) {
    EvEvent log;
    const bool compaction = c.pass == Pass::kCompaction;
    CDedupChunksCache* cache = CDedupChunksCache::GetInstance(kJob, compaction ? 4 : 1, 0);
    {
      CDedupChunksCtlrPool pool;
      ASSERT_TRUE(pt::StartPool(pool, log, kJob, kStore, cache, compaction));
      DataMoverSingleInstancer dm(true, false);
      if (c.pass == Pass::kChecksum) {
        PassResult content = Content(dm, pool, cache, log);
        ASSERT_FALSE(content.failed) << content.text;
        ASSERT_TRUE(dt::WaitUntil([&] { return (cache->GetStatus() & CDedupChunksCache::kAllReported) != 0; }, 60));
      }
      if (c.unknownMountPath) DataMoverSimulator::Instance().FailAlways(kDMOpInitPrimaryFile, -8);
      g_dataGain = c.dataGain;
      cache->CloseResultsForTest();
      const size_t doneBefore = c.doneLine != nullptr ? m_capture.count(c.doneLine) : 0;
      std::atomic<bool> ended{false};
      dt::Threads thread;
      thread.Run([&] {
        m_result = c.pass == Pass::kContent    ? Content(dm, pool, cache, log)
                   : c.pass == Pass::kChecksum ? Checksum(dm, pool, cache, log)
                                               : Compaction(pool, cache, log);
        ended = true;
      });
      m_ended = dt::WaitUntil([&] { return ended.load(); }, 60);
      // Frees a pass that a failing run left waiting for records that never
      // come, so that the test ends.
      if (!m_ended) {
        cache->SetQuitFlag();
        pool.Stop();
      }
      thread.JoinAll();
      m_done = c.doneLine != nullptr ? m_capture.count(c.doneLine) - doneBefore : m_result.compacted;
      pool.Stop();
    }
    CDedupChunksCache::DeleteInstance(cache);
  }

  dt::Watchdog m_wd;
  dt::Store m_db{kStore};
  TempDir m_dir;
  DedupStore m_store;
  EvDebugCapture m_capture;
  PassResult m_result;
  bool m_ended = false;
  size_t m_done = 0;
};

TEST_P(RefusedRecordTest, ARefusedRecordFailsThePass) {
  const RefusalCase& c = GetParam();
  Run(c);
  ASSERT_TRUE(m_ended) << "the pass waited for a record that was refused";
  EXPECT_TRUE(m_result.failed);
  EXPECT_EQ(2, m_result.status);
  EXPECT_EQ(3, m_result.code);
  EXPECT_EQ(kRefused, m_result.text);
  EXPECT_TRUE(m_capture.contains("Failed to add the chunk integrity record. iRet [-1]"));
  EXPECT_EQ(0u, m_done) << "a chunk whose record was refused counted as done";
}

INSTANTIATE_TEST_SUITE_P(
    Passes, RefusedRecordTest,
    ::testing::Values(RefusalCase{"ContentRange", Pass::kContent, false, false, "Validated(F) Sfile"},
                      RefusalCase{"ContentUnknownMountPath", Pass::kContent, true, false, "Validated(F) Sfile"},
                      RefusalCase{"ChecksumVerdict", Pass::kChecksum, false, false, "Validated CRC for"},
                      RefusalCase{"ChecksumUnknownMountPath", Pass::kChecksum, true, false, "Validated CRC for"},
                      RefusalCase{"Compacted", Pass::kCompaction, false, false, nullptr},
                      RefusalCase{"DataGain", Pass::kCompaction, false, true, nullptr}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
