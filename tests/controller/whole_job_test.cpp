// A whole job in one process: the coordinator and real controllers on two
// hosts, served by the one service object, run scripted workers (made through
// the virtual-tape plug-in) to the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "host/run/ServiceReceiver.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "tests/controller/ControllerHarness.h"
#include "tests/coordination/CoordTestKit.h"
#include "tests/platform/RealWait.h"
#include "tests/service/StopService.h"

namespace {

// Runs the real service object against simulated job and media managers and feeds it one launch
// message, as if the network had delivered it. SetUp resets the shared simulators, initialises the
// service under a semaphore name of its own and only then connects it to the network server. A
// test loads streams and chunks into the simulators before Launch, then takes the semaphore to
// learn that the job ended. TearDown lets deliveries drain before it stops the service and resets
// the server.
class WholeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TqMessageBase::ResetKeyMismatchCount();
    setenv("ZR_PLUGIN_DIR", ZR_TEST_PLUGIN_DIR, 1);
    coordtest::ResetPlatform();
    ctltest::Script::Get().Reset();
    // Comes after ResetPlatform, which sets the scale to 100000 and would otherwise win.
    ZrTime::SetScale(1000);
    ctltest::ScriptPlugin_t plugin = ctltest::PluginScript();
    ASSERT_NE(plugin, nullptr);
    plugin(true, true, false, &ctltest::ScriptedWorker::Make);
    m_semName = "zr-c5-job-" + std::to_string(getpid());
    // An earlier process with the same pid may have left this name behind, and a leftover count
    // could let the wait for the job's end return at once.
    ZrNamedSemaphore::Unlink(m_semName);
    m_app = static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance()));
    m_table = IOnDemandSvcApp();
    m_table.pfnRegisterSession = &CZrNetworkServer::RegisterSessionEntry;
    char arg0[] = "test", arg1[] = "-cn", arg2[] = "ma0";
    char* argv[] = {arg0, arg1, arg2};
    int hostValue = 0;
    ASSERT_FALSE(m_app->Initialize(3, argv, m_semName, hostValue, &m_table).IsError());
    m_idle.reset(new ZrNamedSemaphore(m_semName, 0, nullptr, false));
    CZrNetworkServer::Instance().SetReceiver(ServiceReceiver(m_app));
  }
  void TearDown() override {
    CZrNetworkServer::Instance().WaitIdle(60000);
    EXPECT_TRUE(StopService(m_app));
    CZrNetworkServer::Instance().Reset();
    m_idle.reset();
    ZrNamedSemaphore::Unlink(m_semName);
    EXPECT_EQ(0, TqMessageBase::KeyMismatchCount()) << "a message field was read or written with the wrong tag or key";
  }

  void Launch(int jobType) {
    using Req = JobManager::VeskReplicatorLaunchCoordinatorReq;
    // Neither the request nor its envelope is freed here; both go to MessageHandler as raw
    // pointers.
    TqMessageBase* req = new Req();
    req->setint64(Req::kJobId, coordtest::kJobId);
    req->setstring(Req::kJobToken, "900:1:1");
    req->setint64(Req::kJobType, jobType);
    req->setint64(Req::kCoordinator, 1);
    JobReplMsg* envelope = new JobReplMsg();
    envelope->m_nCallbackType = CZrNetworkServer::RECEIVE;
    envelope->m_pServer = &CZrNetworkServer::Instance();
    envelope->m_pMsg = req;
    ASSERT_FALSE(m_app->MessageHandler(envelope).IsError());
  }

  EvDebugCapture m_capture;
  std::string m_semName;
  CZRJobReplicatorApp* m_app = nullptr;
  IOnDemandSvcApp m_table;
  std::unique_ptr<ZrNamedSemaphore> m_idle;
};

TEST_F(WholeJobTest, AuxiliaryCopyOnTwoHostsRunsToTheEnd) {
  using coordtest::kJobId;
  using coordtest::MakeStream;
  MMSimulator::Instance().SetAllocatedStreams(
      kJobId, {MakeStream(1, "hostA", 101, {201}), MakeStream(2, "hostB", 102, {202}), MakeStream(3, "hostA", 103, {203})});
  for (int reader = 1; reader <= 3; ++reader) {
    // Chunk ids count up from the first argument, so the readers get 10 and 11, 20 and 21, 30 and
    // 31, with no id shared.
    MMChunkList list = ctltest::Chunks(10 * reader, 2, 0, {0});
    // Matches the copy id MakeStream gives each stream's only destination.
    for (MMChunk& c : list.chunks) c.archFiles[0].targets[0].copyId = 10;
    MMSimulator::Instance().QueueChunkList(kJobId, static_cast<uint64_t>(reader), list);
  }
  Launch(104);
  // Once every stream ended, the job manager has nothing more to reserve and
  // answers that the whole job is complete.
  realwait::Until([&] { return JMSimulator::Instance().Calls(kJobId, "streamComplete").size() >= 3; });
  JMSimulator::Instance().SetLastError(4);
  // Kept in a variable rather than asserted at once, so the captured log can be printed before the
  // test gives up.
  const bool ended = realwait::Take(*m_idle);
  if (!ended) {
    for (const std::string& line : m_capture.lines())
      if (line.find("ChunkIndex") == std::string::npos && line.find("flag is set") == std::string::npos)
        std::fprintf(stderr, "%s\n", line.c_str());
  }
  ASSERT_TRUE(ended) << "the job did not end";

  // Every chunk was worked, and every stream's final state reached the
  // coordinator, which completed each destination stream.
  for (int reader = 1; reader <= 3; ++reader)
    EXPECT_EQ(ctltest::Script::Get().ProcessedBy(reader).size(), 2u) << reader;
  // Holds lists rather than single values, so a stream completed twice shows up as {7, 7} and
  // fails the comparison.
  std::map<int64_t, std::vector<int64_t>> completes;
  for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "streamComplete")) completes[c.args[0]].push_back(c.args[1]);
  EXPECT_EQ((std::map<int64_t, std::vector<int64_t>>{{201, {7}}, {202, {7}}, {203, {7}}}), completes);
  // The phase result was sent, and no job is left.
  auto sent = JMSimulator::Instance().Calls(kJobId, "sendCompleteToJM");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1, sent[0].args[0]);
  // Nothing waits between the semaphore and these checks, so the maps must already be empty when
  // it is posted.
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  EXPECT_EQ(0u, m_app->SessionMapSize());
  EXPECT_EQ(MMSimulator::Instance().LiveHandlers(), 0u);
}

}  // namespace
