// The deduplication-database verification controller: its token parsing and
// the phases its workers refuse.
#include <chrono>
#include <memory>
#include <thread>

#include "AuxCopy/DedupChunksCache.h"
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

  // A deduplicated store of four chunks of three container files each, on
  // copy 1's mount path, which the deduplicated data mover reads.
  void MakeStore() {
    SIDBSimulator::Instance().Reset();
    DataMoverSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    m_dir.reset(new TempDir());
    ZRChunkStore::Instance().SetCopyMountPath(1, m_dir->file("mp"));
    DataMoverSimulator::Instance().SetTypeFlags(1, DM_TYPE_ZR_SINGLE_INSTANCE);
    DedupStoreOptions o;
    o.storeId = 9;
    o.volumeIds = {1};
    o.chunksPerVolume = 4;
    o.containersPerChunk = 3;
    DedupStore store;
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(m_dir->file("mp"), o, &store, &error)) << error;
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
  ASSERT_NO_FATAL_FAILURE(MakeStore());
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

// A quit of the whole job that reaches a stream before its controller (the
// stream's quit test reads the job manager's quit flag while the controller
// takes no step, so has not yet quit the phase's chunk cache) is a quit of the
// phase: the stream leaves the chunk in its hand without failing the shared
// cache, so that neither the phase nor the other readers report a failure.
TEST_F(DDBVerfWorkerTest, AJobQuitSeenFirstByAStreamDoesNotFailTheChunkCache) {
  ASSERT_NO_FATAL_FAILURE(MakeStore());
  // The job manager's quit comes with the stream's first progress report,
  // which the content pass makes inside its first chunk, after that chunk's
  // first container file: its next quit test holds with the chunk in hand.
  JMSimulator::Instance().SetCallHook([](const JMCall& call) {
    if (call.op == "ArchCheck.setStreamDataProcessed2") JMSimulator::Instance().SetQuitFlag(kJobId, true);
  });
  plugin(false, false, false, &ScriptedWorker::Make);  // the system makes the workers
  MakeVerf("4711:1:0", 0);
  Assign(StreamSpec{1});
  // No idle step of the controller from here on: only the stream sees the quit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!capture.contains("Worker Thread is exiting.") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  JMSimulator::Instance().SetCallHook(nullptr);
  ASSERT_TRUE(capture.contains("Worker Thread is exiting.")) << "the stream did not end on the job's quit";
  CDedupChunksCache* cache = static_cast<DDBVerfController*>(controller)->GetDedupChunksCache();
  ASSERT_NE(nullptr, cache);
  EXPECT_EQ(1u, cache->GetChunksInHand()) << "the quit did not reach the stream inside a chunk";
  EXPECT_TRUE(cache->IsQuitting());
  EXPECT_EQ(0, cache->GetCompletedCode()) << cache->GetErrorStr();
  EXPECT_FALSE(capture.contains("was taken and left without a result"));
}

}  // namespace
