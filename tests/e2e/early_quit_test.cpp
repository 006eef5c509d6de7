// A job the job manager asks to quit while the coordinator's handshake to its
// controller is held back in the session layer: the controller sees the quit
// at an idle step and goes away before it ever learns its coordinator's
// session, and the handshake reaches a session end with nobody behind it. The coordinator must still learn that the
// controller went, and the job must end, for every kind of job.
#include <ostream>
#include <string>
#include <vector>

#include "platform/log/EvDebug.h"
#include "platform/sidb/SIDBSimulator.h"
#include "tests/e2e/WholeJob.h"

namespace e2e {
namespace {

const int kStore = 31;
const char kHandshake[] = "JobReplAgentStartReq";

struct QuitCase {
  const char* name;
  int jobType;
  bool dedupStore;  // a deduplication-database verification of a store
  int phase;
  int64_t flags;
};
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class EarlyQuitTest : public WholeCopyJobTest, public ::testing::WithParamInterface<QuitCase> {
 protected:
  void SetUp() override {
    WholeCopyJobTest::SetUp();
    SIDBSimulator::Instance().Reset();
    StoreInfoSimulator::Instance().Reset();
  }
  void TearDown() override {
    for (const char* host : {"ma-one", "ma-two"})
      for (const char* tag : {kHandshake, "JobReplAgentStartedResp"})
        CZrNetworkServer::Instance().ReleaseDeliveries(host, tag);
    WholeCopyJobTest::TearDown();
    SIDBSimulator::Instance().Reset();
  }

  // A small store on the source copy that the verification's controller
  // connects to; one stream reads it.
  void PrepareStore() {
    DedupStoreOptions o;
    o.seed = 3;
    o.volumeIds = {1};
    o.chunksPerVolume = 2;
    DedupStore store;
    GenerateSourceStore(kStore, o, &store);
    if (HasFatalFailure()) return;
    for (const DedupChunk& c : store.chunks) StoreInfoSimulator::Instance().SetChunkKnown(c.chunkId);
    m_streams.push_back(StreamSpec{1, "ma-one", {}, 0});
    CopyStreamPair pair;
    pair.iReaderId = 1;
    pair.srcStream = Info(kSource, "ma-one", 1, SourceRc(1));
    MMSimulator::Instance().QueueChunkList(kJobId, 1, MMChunkList());
    MMSimulator::Instance().SetAllocatedStreams(kJobId, {pair});
  }

  void LaunchCase(const QuitCase& c) {
    using Req = JobManager::VeskReplicatorLaunchCoordinatorReq;
    Req req;
    req.setint64(Req::kJobId, kJobId);
    req.setstring(Req::kJobToken, std::to_string(kJobId) + ":" + std::to_string(c.phase) + ":1");
    req.setint64(Req::kJobType, c.jobType);
    req.setstring(Req::kClientName, "ma-one");
    req.setint64(Req::kCoordinator, 1);
    if (c.dedupStore) req.setint64(Req::kStoreId, kStore);
    if (c.flags != 0) req.setint64(Req::kJobFlags, c.flags);
    SendLaunch(req);
  }

  // Waits (bounded, real clock) until `done` holds.
  template <class Done>
  static bool WaitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      usleep(2000);
    }
    return true;
  }

  // Holds the next `tag` to an end of `host`, launches the job and waits
  // until the hold caught it: the end that waits, 0 when it never came.
  ZrnHandle_t LaunchHeld(const std::string& host, const char* tag, const QuitCase& c = kAuxCopy) {
    CZrNetworkServer& server = CZrNetworkServer::Instance();
    server.HoldDeliveries(host, tag);
    LaunchCase(c);
    if (!WaitUntil([&] { return server.HeldEnd(host, tag) != 0; })) return 0;
    return server.HeldEnd(host, tag);
  }

  // One auxiliary-copy stream on ma-one, launched with `tag` held.
  ZrnHandle_t LaunchOneStreamHeld(const char* tag) {
    Prepare({StreamSpec{1, "ma-one", {2}, 2}});
    if (HasFatalFailure()) return 0;
    return LaunchHeld("ma-one", tag);
  }

  // Sets the job manager's quit flag; true once `controllers` controller
  // threads have ended.
  static bool QuitAndWaitForControllers(const EvDebugCapture& log, size_t controllers) {
    JMSimulator::Instance().SetQuitFlag(kJobId, true);
    return WaitUntil([&] { return log.count("Controller thread is exiting.") >= controllers; });
  }

  // Plays the job manager until the job ends; no phase may report success.
  void ExpectTheJobEnds() {
    ASSERT_TRUE(RunToIdle()) << "the job did not end";
    for (int64_t result : PhaseResults()) EXPECT_NE(1, result);
  }

  static const QuitCase kAuxCopy;
};

const QuitCase EarlyQuitTest::kAuxCopy{"AuxCopy", 104, false, 1, 0};

TEST_P(EarlyQuitTest, AControllerGoneBeforeItsHandshakeStillEndsTheJob) {
  const QuitCase& c = GetParam();
  if (c.dedupStore) {
    PrepareStore();
  } else {
    // The destination copy (2) of an auxiliary copy; a verification has none.
    const std::vector<uint64_t> destinations = c.jobType == 106 ? std::vector<uint64_t>{} : std::vector<uint64_t>{2};
    Prepare({StreamSpec{1, "ma-one", destinations, 2}});
  }
  if (HasFatalFailure()) return;
  EvDebugCapture log;
  // The quit is set once the handshake is held, not before the launch: a
  // controller that sees it first may end before the coordinator has even
  // sent the handshake (on a busy machine), and the handshake's failed send
  // would then end the job another way.
  ASSERT_NE(0, LaunchHeld("ma-one", kHandshake, c)) << "the handshake was never sent";
  ASSERT_TRUE(QuitAndWaitForControllers(log, 1)) << "the controller never ended";
  // Whatever waits behind the handshake (the coordinator's quit request)
  // reaches the ended controller's session end now.
  CZrNetworkServer::Instance().ReleaseDeliveries("ma-one", kHandshake);

  ExpectTheJobEnds();
  EXPECT_TRUE(log.contains("Received Disconnect from Agent [ma-one]"));
  for (const auto& s : StreamCompletes()) EXPECT_NE(7, s.second) << "stream " << s.first;
}

// The connection to a controller is lost before its started answer came: the
// coordinator hears of it on the session it registered, and the job ends.
TEST_F(EarlyQuitTest, AConnectionLostBeforeTheStartedAnswerEndsTheJob) {
  EvDebugCapture log;
  const ZrnHandle_t controllerEnd = LaunchOneStreamHeld(kHandshake);
  ASSERT_NE(0, controllerEnd) << "the handshake was never sent";
  CZrNetworkServer& server = CZrNetworkServer::Instance();
  server.DropConnection(controllerEnd, true);
  ASSERT_TRUE(WaitUntil([&] { return log.contains("Controller on host [ma-one] abruptly exited/crashed.."); }))
      << "the coordinator never heard that its controller's connection was lost";
  server.ReleaseDeliveries("ma-one", kHandshake);

  ExpectTheJobEnds();
  for (const auto& s : StreamCompletes()) EXPECT_NE(7, s.second) << "stream " << s.first;
}

// The controller's session is aborted before its started answer came, and
// the controller, which never had its handshake, then ends too: the
// coordinator hears the abort on the session it registered, counts the
// controller's end once, and the job ends.
TEST_F(EarlyQuitTest, AnAbortBeforeTheStartedAnswerEndsTheControllerOnce) {
  EvDebugCapture log;
  const ZrnHandle_t controllerEnd = LaunchOneStreamHeld(kHandshake);
  ASSERT_NE(0, controllerEnd) << "the handshake was never sent";
  CZrNetworkServer& server = CZrNetworkServer::Instance();
  CZrNetwork* net = nullptr;
  ASSERT_FALSE(server.AcquireSession(controllerEnd, &net).IsError());
  bool flag = false;
  EXPECT_FALSE(net->AbortConnection(0, 10, flag).IsError());
  server.ReleaseSession(controllerEnd);
  ASSERT_TRUE(WaitUntil([&] { return log.contains("Received Abort from Agent [ma-one]"); }))
      << "the coordinator never heard that its controller's session was aborted";
  ASSERT_TRUE(QuitAndWaitForControllers(log, 1)) << "the controller never ended";
  server.ReleaseDeliveries("ma-one", kHandshake);

  ExpectTheJobEnds();
  EXPECT_EQ(1u, log.count("Repl Agent [ma-one] has stopped"));
}

// Two controllers on two hosts, only one of them held: the one whose
// handshake never came goes away and is still seen to go, whatever the other
// did, and the job ends.
TEST_F(EarlyQuitTest, OneOfTwoControllersGoneBeforeItsHandshakeStillEndsTheJob) {
  Prepare({StreamSpec{1, "ma-one", {2}, 2}, StreamSpec{2, "ma-two", {2}, 2}});
  EvDebugCapture log;
  ASSERT_NE(0, LaunchHeld("ma-two", kHandshake)) << "the handshake to ma-two was never sent";
  ASSERT_TRUE(QuitAndWaitForControllers(log, 2)) << "the controllers never ended";
  CZrNetworkServer::Instance().ReleaseDeliveries("ma-two", kHandshake);

  ExpectTheJobEnds();
  EXPECT_TRUE(log.contains("Received Disconnect from Agent [ma-two]"));
}

// The controller took its handshake and answered, but its started answer is
// still on its way when it stops: the coordinator meets the answer, then the
// controller's end, on the session it registered, and the job ends.
TEST_F(EarlyQuitTest, AControllerGoneBeforeItsStartedAnswerArrivedEndsTheJob) {
  EvDebugCapture log;
  const char kStarted[] = "JobReplAgentStartedResp";
  ASSERT_NE(0, LaunchOneStreamHeld(kStarted)) << "the controller never answered its handshake";
  ASSERT_TRUE(QuitAndWaitForControllers(log, 1)) << "the controller did not end on the quit";
  CZrNetworkServer::Instance().ReleaseDeliveries("ma-one", kStarted);

  ExpectTheJobEnds();
  EXPECT_TRUE(log.contains("Received Disconnect from Agent [ma-one]"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EarlyQuitTest,
    ::testing::Values(QuitCase{"AuxCopy", 104, false, 1, 0}, QuitCase{"DataVerification", 106, false, 1, 0},
                      QuitCase{"DedupVerificationPhase1", 106, true, 1, 0},
                      QuitCase{"DedupVerificationPhase4", 106, true, 4, 0x8},
                      QuitCase{"Reconstruction", 131, false, 1, 0}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
