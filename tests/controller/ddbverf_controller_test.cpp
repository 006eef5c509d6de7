// The deduplication-database verification controller: its token parsing and
// the phases its workers refuse.
#include <memory>

#include "coordination/ZRJobReplController.h"
#include "platform/datamover/ArchiveManagerDS.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/controller/ControllerHarness.h"
#include "tests/platform/TempDir.h"

namespace {

using namespace ctltest;

TEST(DDBVerfTokenTest, PhaseAndAttemptComeFromTheToken) {
  struct Case {
    const char* token;
    int phase, attempt;
    bool runByDDB;
  };
  const Case cases[] = {{"9:3:2", 3, 2, true},   {"9:1:0", 1, 0, true}, {"9:2:1", 2, 1, false},
                        {"9:4", 4, 0, true},     {"9", 0, 0, false},    {"9:1x:7y", 1, 7, true},
                        {"9::", 0, 0, false},    {"", 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::pair<int, int> p = DDBVerfController::ParseJobTokenStatic(c.token);
    EXPECT_EQ(c.phase, p.first);
    EXPECT_EQ(c.attempt, p.second);
    EXPECT_EQ(c.runByDDB, DDBVerfController::IsPhaseRunByDDBStatic(c.token));
  }
}

class DDBVerfWorkerTest : public ControllerTest {
 protected:
  // A test that set up a deduplicated store leaves none behind for the next
  // one (the data mover's kind of a copy, its mount path, the database): its
  // controller is stopped first, then the store goes.
  void TearDown() override {
    ControllerTest::TearDown();
    DataMoverSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    SIDBSimulator::Instance().Reset();
    m_dir.reset();
  }

  void MakeVerf(const std::string& token, int jobFlags) {
    wrapper.reset(new CZRRepJobCtrlWrapper());
    wrapper->setNonCtrlMonitor();
    wrapper->setJobId(CKaString(std::to_string(kJobId)));
    wrapper->setJobToken(token.c_str());
    wrapper->setJobType(106);
    wrapper->setLocalClientName(kMAHost);
    wrapper->setRIZIStoreId(9);
    wrapper->setJobFlags(jobFlags);
    ASSERT_TRUE(wrapper->init("xs"));
    controller = new DDBVerfController();
    EXPECT_TRUE(controller->Initialize(wrapper.get(), 0, "", token));
    Deliver(new MediaManager::JobReplAgentStartReq());
  }

  // Runs one stream of the phase; true when its worker ended the stream as
  // completed with failure (class 3).
  bool RunsAndFails(const std::string& token, int flags) {
    plugin(false, false, false, &ScriptedWorker::Make);  // the system makes the workers
    MakeVerf(token, flags);
    Assign(StreamSpec{1});
    return RunUntil([&] { return capture.contains("Worker Thread is exiting. nAuxCopyErr [3]."); }) &&
           capture.contains("Sent Stream Status [STREAM_COMPLETED_FAILURE] to coordinator.");
  }

  std::unique_ptr<TempDir> m_dir;
};

// Phases 3 and 4 start no chunk collector without job flag 0x8: their workers
// refuse them at once instead of waiting for chunks that never come.
TEST_F(DDBVerfWorkerTest, PhaseThreeWithoutFlag8IsRefused) {
  EXPECT_TRUE(RunsAndFails("4711:3:0", 0));
  EXPECT_TRUE(capture.contains("Invalid m_nPhaseNum [3] m_nJobFlags [0]."));
}

TEST_F(DDBVerfWorkerTest, PhaseFourWithoutFlag8IsRefused) {
  EXPECT_TRUE(RunsAndFails("4711:4:0", 0x1));
  EXPECT_TRUE(capture.contains("Invalid m_nPhaseNum [4] m_nJobFlags [1]."));
}

// Phase 1 on a copy that is not read through the deduplicated data mover
// fails on the data reader's kind.
TEST_F(DDBVerfWorkerTest, PhaseOneNeedsTheDeduplicatedDataReader) {
  EXPECT_TRUE(RunsAndFails("4711:1:0", 0));
  EXPECT_TRUE(capture.contains("The data reader cannot read deduplicated container files."));
}

// A controller that goes down on an error (the final state of one stream
// could not be sent) stops its other workers through their quit test: a
// worker stopped in the middle of its passes did not complete its stream.
TEST_F(DDBVerfWorkerTest, AWorkerStoppedByAControllerDownOnAnErrorFailsItsStream) {
  // The controller gives a stopping worker 2100 platform seconds; each
  // chunk waits 200 before it is read.
  ZrTime::SetScale(100);
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfPerChunkSleepInSecs", uint64_t(200));
  SIDBSimulator::Instance().Reset();
  DataMoverSimulator::Instance().Reset();
  ZRChunkStore::Instance().Reset();
  m_dir.reset(new TempDir());
  TempDir& dir = *m_dir;
  ZRChunkStore::Instance().SetCopyMountPath(1, dir.file("mp"));
  DataMoverSimulator::Instance().SetTypeFlags(1, DM_TYPE_ZR_SINGLE_INSTANCE);
  DedupStoreOptions o;
  o.storeId = 9;
  o.volumeIds = {1};
  o.chunksPerVolume = 4;
  DedupStore store;
  std::string error;
  ASSERT_EQ(0, DedupStoreGenerator::Generate(dir.file("mp"), o, &store, &error)) << error;
  plugin(false, false, false, &ScriptedWorker::Make);  // the system makes the workers
  MakeVerf("4711:1:0", 0);
  Assign(StreamSpec{1});
  ASSERT_TRUE(RunUntil([] { return DataMoverSimulator::Instance().CallCount(kDMOpInitialize) >= 1; }));
  // Reader 2's data reader fails and its final state, the first stream
  // status sent (while the controller answers the assignment, in either
  // order), is lost.
  DataMoverSimulator::Instance().FailAt(kDMOpInitialize, 2, 1);
  CZrNetworkServer::Instance().FailSendOf(controllerEnd, "JobReplStreamStatusReq", 1);
  Assign(StreamSpec{2});
  ASSERT_TRUE(RunUntil([&] { return controller->StoppedOnError() && StreamEnded(1); }));
  EXPECT_TRUE(capture.contains("Cannot initialize data reader."));
  EXPECT_TRUE(peer.StatusesOf(2).empty());
  EXPECT_EQ(std::vector<int64_t>{5}, peer.StatusesOf(1));  // failed, not completed
}

}  // namespace
