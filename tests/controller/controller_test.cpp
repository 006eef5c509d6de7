// The controller: worker creation, feeding, failed fetches, the chunk-handler
// replacement, verification status buffering, progress, stuck readers and
// the stop sequence.
#include <atomic>
#include <cstring>
#include <thread>
#include <typeinfo>
#include <utility>

#include "platform/messages/JobManagerMsgs.h"
#include "replicators/AuxCopyReplicator.h"
#include "replicators/AuxCopyReplicatorNAS.h"
#include "replicators/DDBReconReplicator.h"
#include "replicators/DDBVerfReplicator.h"
#include "replicators/DataVerificationReplicator.h"
#include "replicators/DataVerificationReplicatorNAS.h"
#include "replicators/OfflineSnapReplicator.h"
#include "replicators/SynthFullReplicator.h"
#include "tests/controller/ControllerHarness.h"
#include "tests/platform/StillClock.h"

namespace ctltest {
namespace {

const int64_t kCompleted = 4;
const int64_t kFailed = 5;

// --- the virtual operations' slots ---

// The slot of a virtual member function in its class's table: under the
// Itanium C++ ABI a pointer to a virtual member holds 1 + the slot's byte
// offset. -1 for a member that is not virtual.
template <class F>
long SlotOf(F f) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(F) == sizeof(Rep), "pointer to member layout");
  std::memcpy(&rep, &f, sizeof(rep));
  return (rep.ptr & 1) != 0 ? static_cast<long>((rep.ptr - 1) / sizeof(void*)) : -1;
}

// Reaches the protected hooks' slots.
struct SlotProbe : CZRJobReplicatorController {
  static long SlotOfSetQuitFlagSpecific() { return SlotOf(&SlotProbe::SetQuitFlagSpecific); }
  static long SlotOfWaitForAllWorkersSpecific() { return SlotOf(&SlotProbe::WaitForAllWorkersSpecific); }
  static long SlotOfInitSpecific() { return SlotOf(&SlotProbe::InitSpecific); }
};

// A plug-in built apart calls the controller through these slots (after the
// two destructor slots); anything this build adds comes after them.
TEST(ControllerSlots, OperationsKeepTheirSlotOrder) {
  typedef CZRJobReplicatorController C;
  const std::pair<const char*, long> slots[] = {
      {"WaitForControllerQuit", SlotOf(&C::WaitForControllerQuit)},
      {"ReportStatus(chunk, worker)",
       SlotOf(static_cast<bool (C::*)(const AM_ChunkHandler_VolChunkMsg&, ReplicatorBase*)>(&C::ReportStatus))},
      {"SetQuitFlagSpecific", SlotProbe::SlotOfSetQuitFlagSpecific()},
      {"WaitForAllWorkersSpecific", SlotProbe::SlotOfWaitForAllWorkersSpecific()},
      {"GetNextMsgsForWorkers", SlotOf(&C::GetNextMsgsForWorkers)},
      {"InitSpecific", SlotProbe::SlotOfInitSpecific()},
      {"ReportStatus(force)", SlotOf(static_cast<bool (C::*)(bool)>(&C::ReportStatus))},
      {"ReportStatusForReader", SlotOf(&C::ReportStatusForReader)},
  };
  long expected = 2;
  for (const auto& slot : slots) EXPECT_EQ(expected++, slot.second) << slot.first;
  for (long added : {SlotOf(&C::SetQuitFlag), SlotOf(&C::OnMsgReceived), SlotOf(&C::OnIdle),
                     SlotOf(&C::CheckQuitFlag), SlotOf(&C::OnControllerStopped)})
    EXPECT_GT(added, 9);
}

// --- worker creation ---

struct CreationCase {
  const char* name;
  int jobType;
  int storeId;
  const char* token;
  StreamSpec spec;
  bool pluginClaims;
  const char* expected;  // typeid name fragment; "" for no worker
};
void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class WorkerCreation : public ControllerTest, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(WorkerCreation, PicksTheWorkerClassByJobAndDrivePools) {
  const CreationCase& c = GetParam();
  plugin(c.pluginClaims, c.pluginClaims, false, &ScriptedWorker::Make);
  CZRJobReplicatorController* ctl = c.storeId != 0 ? new DDBVerfController() : nullptr;
  Make(c.jobType, c.storeId, c.token, ctl);
  std::unique_ptr<MediaManager::JobReplAssignStreamReq> req(MakeAssign(c.spec));
  std::unique_ptr<ReplicatorBase> worker(controller->CreateWorker(req.get()));
  if (*c.expected == '\0') {
    EXPECT_EQ(worker, nullptr);
    return;
  }
  ASSERT_NE(worker, nullptr);
  EXPECT_NE(std::string(typeid(*worker).name()).find(c.expected), std::string::npos) << typeid(*worker).name();
  // A phase-2 data-verification worker checks primaries against the
  // controller's shared chunk cache.
  auto* verf = dynamic_cast<DDBVerfController*>(controller);
  auto* dv = dynamic_cast<DataVerificationReplicator*>(worker.get());
  if (verf != nullptr && verf->GetPhaseNum() == 2 && dv != nullptr) {
    ASSERT_NE(verf->GetDedupChunksCache(), nullptr);
    EXPECT_EQ(dv->GetDedupChunksCache(), verf->GetDedupChunksCache());
  }
}

StreamSpec Pools(uint64_t src, std::vector<uint64_t> dests) {
  StreamSpec s;
  s.srcPoolType = src;
  s.destPoolTypes = dests;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerCreation,
    ::testing::Values(
        CreationCase{"AuxCopyPlugin", 104, 0, "1:1:1", Pools(1, {1}), true, "ScriptedWorker"},
        CreationCase{"AuxCopyNoDestNeverAsksPlugin", 104, 0, "1:1:1", Pools(1, {}), true, "AuxCopyReplicator"},
        CreationCase{"AuxCopySnapBeforeNas", 104, 0, "1:1:1", Pools(100001, {3}), false, "OfflineSnapReplicator"},
        CreationCase{"AuxCopyNasSource", 104, 0, "1:1:1", Pools(3, {1}), false, "AuxCopyReplicatorNAS"},
        CreationCase{"AuxCopyNasDest", 104, 0, "1:1:1", Pools(1, {3}), false, "AuxCopyReplicatorNAS"},
        CreationCase{"AuxCopy", 104, 0, "1:1:1", Pools(1, {1}), false, "17AuxCopyReplicator"},
        CreationCase{"DVPlugin", 106, 0, "1:1:1", Pools(1, {}), true, "ScriptedWorker"},
        CreationCase{"DVNas", 106, 0, "1:1:1", Pools(3, {}), false, "DataVerificationReplicatorNAS"},
        CreationCase{"DDBVerfPhase1", 106, 9, "1:1:1", Pools(1, {}), false, "DDBVerfReplicator"},
        CreationCase{"DDBVerfPhase2", 106, 9, "1:2:1", Pools(1, {}), false, "26DataVerificationReplicator"},
        CreationCase{"DV", 106, 0, "1:1:1", Pools(1, {}), false, "26DataVerificationReplicator"},
        CreationCase{"SynthFull", 14, 0, "1:1:1", Pools(1, {1}), false, "CSynthFullReplicator"},
        CreationCase{"MediaRefreshNeverNas", 127, 0, "1:1:1", Pools(3, {3}), false, "17AuxCopyReplicator"},
        CreationCase{"Recon", 131, 0, "1:1:1", Pools(1, {}), false, "DDBReconReplicator"},
        CreationCase{"UnknownJob", 99, 0, "1:1:1", Pools(1, {1}), false, ""}),
    [](const ::testing::TestParamInfo<CreationCase>& info) { return std::string(info.param.name); });

// The jobs of one process make their controllers on their own threads, so the
// first controllers can try the plug-in at the same time.
TEST_F(ControllerTest, ControllersMadeAtOnceLoadThePluginOnce) {
  if (g_iIsIBMiVTLInited != 0) GTEST_SKIP() << "a controller of this process has tried the plug-in already";
  const int kThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  auto make = [&] {
    {
      std::unique_lock<std::mutex> lock(mu);
      ++ready;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready == kThreads; });
    }
    delete new CZRJobReplicatorController();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(make);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, g_iIsIBMiVTLInited);
  EXPECT_NE(nullptr, g_fGetIBMVTLAuxCopyReplicator);
}

TEST_F(ControllerTest, PluginErrorFailsOnlyThatStream) {
  plugin(true, true, true, &ScriptedWorker::Make);
  Make(104);
  Assign(StreamSpec{1});
  ASSERT_TRUE(RunUntil([&] { return peer.Count(MediaManager::JobReplAssignStreamResp::kTagId) == 1; }));
  EXPECT_EQ(peer.All().back().status, 2);
  EXPECT_EQ(controller->GetWorkerCount(), 0u);
}

TEST_F(ControllerTest, DuplicateReaderGetsNoAnswer) {
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  Make(104);
  Assign(StreamSpec{1});
  Assign(StreamSpec{1});
  CZrNetworkServer::Instance().WaitIdle(60000);
  EXPECT_EQ(peer.Count(MediaManager::JobReplAssignStreamResp::kTagId), 1u);
  EXPECT_EQ(controller->GetWorkerCount(), 1u);
}

// --- feeding ---

TEST_F(ControllerTest, FeedsOnlyWhilePendingChunksAreAtOrBelowThreshold) {
  ChunkScript block;
  block.blockInProcess = true;
  Script::Get().Set(10, block);
  for (int i = 0; i < 5; ++i) MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10 + 10 * i, 2));
  Make(104);
  Assign(StreamSpec{1});
  RunUntil([&] { return MMSimulator::Instance().ChunkListCalls().size() >= 1; });
  ASSERT_TRUE(Script::Get().WaitBlocked(1));
  for (int i = 0; i < 50; ++i) controller->OnIdle();
  // Chunk 10 in hand (1 more of its list) and two queued lists of 2: 5 > 3.
  EXPECT_EQ(MMSimulator::Instance().ChunkListCalls().size(), 3u);
  Script::Get().Release();
  ASSERT_TRUE(RunUntil([&] { return StreamEnded(1); }));
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kCompleted});
  EXPECT_EQ(Script::Get().ProcessedBy(1).size(), 10u);
}

TEST_F(ControllerTest, FailedFetchEndsThatStreamAndRenewsTheChunkHandler) {
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  MMSimulator::Instance().QueueChunkList(kJobId, 2, Chunks(20, 1));
  MMSimulator::Instance().QueueChunkList(kJobId, 2, Chunks(30, 1));
  MMSimulator::Instance().FailAt(kMMOpGetNextChunksForReplicateReader, 3);
  Make(104);
  Assign(StreamSpec{1});
  Assign(StreamSpec{2});
  const size_t handlersBefore = MMSimulator::Instance().HandlersCreated();
  ASSERT_TRUE(RunUntil([&] { return StreamEnded(1) && StreamEnded(2) && controller->GetWorkerCount() == 0; }));
  // Which reader's call was the third depends on the feeding order; exactly
  // one stream failed, the other completed with every chunk.
  std::vector<int64_t> all = {peer.StatusesOf(1).at(0), peer.StatusesOf(2).at(0)};
  EXPECT_EQ(std::count(all.begin(), all.end(), kFailed), 1);
  EXPECT_EQ(MMSimulator::Instance().HandlersCreated(), handlersBefore + 1);
  EXPECT_FALSE(controller->CheckQuitFlag());
  bool reported = false;
  for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
    for (const MMReportedEntry& e : call.entries)
      reported |= e.copyReports.at(0).m_ullMMErrorCode == 44147 &&
                  std::string(e.copyReports.at(0).m_szErrorString) == "Get next chunks failed for the stream.";
  EXPECT_TRUE(reported);
}

TEST_F(ControllerTest, FailedFetchStopsControllerWhenConfigured) {
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_StopOnGetNextChunkError", uint64_t{1});
  MMSimulator::Instance().FailAlways(kMMOpGetNextChunksForReplicateReader, true);
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  Make(104);
  Assign(StreamSpec{1});  // its worker has a chunk handler of its own
  const size_t handlersBefore = MMSimulator::Instance().HandlersCreated();
  ASSERT_TRUE(RunUntil([&] { return controller->GetState() == CZRJobReplicatorController::kStateStopping; }));
  EXPECT_EQ(MMSimulator::Instance().HandlersCreated(), handlersBefore);
}

class WrongReaderReply : public ControllerTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(WrongReaderReply, StopsDiskStreamsOnly) {
  const uint64_t srcType = GetParam();
  MMChunkList wrong = Chunks(10, 1, srcType);
  wrong.replyReaderId = 99;
  MMSimulator::Instance().QueueChunkList(kJobId, 1, wrong);
  Make(104);
  StreamSpec spec{1};
  spec.srcPoolType = srcType;
  Assign(spec);
  if (srcType == 1) {
    ASSERT_TRUE(RunUntil([&] { return controller->CheckQuitFlag(); }));
    EXPECT_TRUE(Script::Get().ProcessedBy(1).empty());
    // The controller went down on an error: the unserved stream failed.
    ASSERT_TRUE(RunUntil([&] { return StreamDone(1); }));
    EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kFailed});
  } else {
    ASSERT_TRUE(RunUntil([&] { return StreamDone(1); }));
    EXPECT_EQ(Script::Get().ProcessedBy(1), std::vector<uint64_t>{10});
    EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kCompleted});
  }
}

INSTANTIATE_TEST_SUITE_P(SourceDrivePool, WrongReaderReply, ::testing::Values(uint64_t{1}, uint64_t{100001}));

// --- verification status buffering ---

TEST_F(ControllerTest, VerificationStatusesAreBufferedAndSentBeforeTheStreamCompletes) {
  Script::Get().reportThroughController = true;
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_DVReportStatusInterval", uint64_t{2000000000});
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 3));
  Make(106);
  Assign(StreamSpec{1});
  ASSERT_TRUE(RunUntil([&] { return StreamEnded(1); }));
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kCompleted});
  auto reports = MMSimulator::Instance().PerReaderReportCalls();
  // The interval (900 s) did not pass between chunks: one forced report.
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].readers.size(), 1u);
  EXPECT_EQ(reports[0].jobType, 106u);
  EXPECT_EQ(reports[0].readers[0].part.m_ullReaderId, 1u);
  EXPECT_EQ(reports[0].readers[0].part.m_Report.m_ullCopyId, 1u);
  EXPECT_STREQ(reports[0].readers[0].part.m_Report.m_szMAName, kMAHost);
  ASSERT_EQ(reports[0].readers[0].statuses.size(), 3u);
  EXPECT_EQ(reports[0].readers[0].statuses[2].chunkId, 12u);
}

TEST_F(ControllerTest, VerificationStreamFailsWhenItsStatusesCannotBeReported) {
  Script::Get().reportThroughController = true;
  MMSimulator::Instance().SetPerReaderReportError(30, "media manager refused");
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 2));
  Make(106);
  Assign(StreamSpec{1});
  ASSERT_TRUE(RunUntil([&] { return StreamEnded(1); }));
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kFailed});
  // Kept for the next report; the idle step gives up on a failed report.
  ASSERT_TRUE(RunUntil([&] { return controller->CheckQuitFlag(); }));
}

TEST_F(ControllerTest, UnforcedReportWaitsForTheInterval) {
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_DVReportStatusInterval", uint64_t{2000000000});
  Make(106);
  std::unique_ptr<MediaManager::JobReplAssignStreamReq> req(MakeAssign(StreamSpec{1}));
  plugin(false, false, false, &ScriptedWorker::Make);
  std::unique_ptr<ReplicatorBase> worker(controller->CreateWorker(req.get()));
  AM_ChunkHandler_VolChunkMsg status;
  status.chunkId = 1;
  EXPECT_TRUE(controller->ReportStatus(status, worker.get()));
  EXPECT_TRUE(MMSimulator::Instance().PerReaderReportCalls().empty());
  EXPECT_TRUE(controller->ReportStatus(true));
  EXPECT_EQ(MMSimulator::Instance().PerReaderReportCalls().size(), 1u);
  EXPECT_TRUE(controller->ReportStatus(true));  // nothing left: nothing sent
  EXPECT_EQ(MMSimulator::Instance().PerReaderReportCalls().size(), 1u);
}

// --- progress ---

TEST_F(ControllerTest, ProgressGoesThroughTheGroupClient) {
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_MaxStreamUpdatesToJM", uint64_t{0});
  ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_JMProgressInterval", uint64_t{60});
  plugin(false, false, false, &ScriptedWorker::Make);
  Make(106, 9, "1:1:1", new DDBVerfController());
  // A setting of 0 falls back to 50 workers per client.
  EXPECT_EQ(controller->GetMaxStreamUpdatesInAMessage(), 50);
  // The 60-second interval passes only where the test moves the clock,
  // never between two calls on a slow machine.
  std::unique_ptr<MediaManager::JobReplAssignStreamReq> req(MakeAssign(Pools(1, {})));
  std::unique_ptr<ReplicatorBase> worker;
  StillClock still;  // goes before the worker: the worker's end runs on the harness's clock
  worker.reset(controller->CreateWorker(req.get()));
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->GetWorkerSeqNum(), 1);
  EXPECT_EQ(controller->GetProgressClientCount(), 1u);
  worker->SetLastProgressTime(ZrTime::Now());
  controller->UpdateProgressToJM(worker.get(), 500, 1000, 200);
  auto calls = JMSimulator::Instance().Calls(kJobId, "ArchCheck.setStreamDataProcessed2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at(3), 100);  // 200 x 500 / 1000
  EXPECT_EQ(JMSimulator::Instance().Calls(kJobId, "ArchCheck.sendUpdateInfoMessage").size(), 0u);
  // After the interval the group's progress is sent.
  ZrTime::Advance(61 * 1000);
  controller->UpdateProgressToJM(worker.get(), 0, 0, 7);
  EXPECT_EQ(JMSimulator::Instance().Calls(kJobId, "ArchCheck.sendUpdateInfoMessage").size(), 1u);
  controller->UpdateProgressToJM(worker.get());
  auto sends = JMSimulator::Instance().Calls(kJobId, "ArchCheck.sendUpdateInfoMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].args.at(0), 1);  // final
}

// --- stuck readers ---

TEST_F(ControllerTest, ControllerGoesDownWhenEveryReaderIsStuck) {
  ChunkScript block;
  block.blockInProcess = true;
  Script::Get().Set(10, block);
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  EvDebugCapture log;
  Make(104);
  Assign(StreamSpec{1});
  RunUntil([&] { return MMSimulator::Instance().ChunkListCalls().size() >= 1; });
  ASSERT_TRUE(Script::Get().WaitBlocked(1));
  // Only now "no progress for ages": a check that fired before the worker took
  // its chunk would stop it before it blocks, however slow the machine is.
  Script::Get().lastStatusTime = 1;
  ReleaseOnExit release;
  // The check runs 1800 platform seconds after Initialize.
  ASSERT_TRUE(RunUntil([&] { return log.contains("All readers are stuck on this controller"); }));
  EXPECT_TRUE(log.contains("Reader_1 is stuck for"));
  EXPECT_TRUE(controller->CheckQuitFlag());
}

// --- the stop sequence ---

TEST_F(ControllerTest, JobManagerQuitStopsEveryWorkerAndShutsDown) {
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 2));
  MMSimulator::Instance().QueueChunkList(kJobId, 2, Chunks(20, 2));
  // More lists than the stop lets them take.
  for (int i = 0; i < 20; ++i) MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(100 + 2 * i, 2));
  Make(104);
  Assign(StreamSpec{1});
  Assign(StreamSpec{2});
  RunUntil([&] { return Script::Get().ProcessedBy(1).size() >= 2; });
  JMSimulator::Instance().SetQuitFlag(kJobId, true);
  ASSERT_TRUE(RunUntil([&] { return controller->GetState() == CZRJobReplicatorController::kStateStopping; }));
  EXPECT_EQ(controller->GetWorkerCount(), 0u);
  controller->OnControllerStopped();
  CZrNetworkServer::Instance().WaitIdle(60000);
  EXPECT_EQ(peer.Count(MediaManager::JobReplAgentShutdownReq::kTagId), 1u);
  delete controller;
  controller = nullptr;
  EXPECT_EQ(MMSimulator::Instance().LiveHandlers(), 0u);
}

TEST_F(ControllerTest, WorkerGivenUpOnEndsBeforeTheControllerGoes) {
  ChunkScript block;
  block.blockInProcess = true;
  Script::Get().Set(10, block);
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  Make(104);
  Assign(StreamSpec{1});
  RunUntil([&] { return MMSimulator::Instance().ChunkListCalls().size() >= 1; });
  ASSERT_TRUE(Script::Get().WaitBlocked(1));
  controller->SetQuitFlag();
  controller->WaitForControllerQuit();  // gives up after its 2100 s wait
  EXPECT_EQ(controller->GetWorkerCount(), 1u);
  // The worker ends only later; the controller's end must wait for it.
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Script::Get().Release();
  });
  delete controller;
  controller = nullptr;
  later.join();
  CZrNetworkServer::Instance().WaitIdle(60000);
  EXPECT_TRUE(peer.StatusesOf(1).empty());
}

// A stream state that cannot reach the coordinator stops the controller on an
// error: a stream that this stop cuts short has failed, not completed.
TEST_F(ControllerTest, LostStreamStateFailsTheStreamsItStops) {
  // The controller gives a stopping worker 2100 platform seconds: on the
  // fixture's fast clock that is a few real milliseconds, which a loaded
  // machine can spend before the released reader gets to run.
  ZrTime::SetScale(100);
  ChunkScript block;
  block.blockInProcess = true;
  Script::Get().Set(20, block);
  MMSimulator::Instance().QueueChunkList(kJobId, 2, Chunks(20, 2));
  Make(104);
  ReleaseOnExit release;
  StreamSpec second{2};
  Assign(second);
  ASSERT_TRUE(RunUntil([&] { return !MMSimulator::Instance().ChunkListCalls().empty(); }));
  ASSERT_TRUE(Script::Get().WaitBlocked(1));  // reader 2 is held in its first chunk
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  Assign(StreamSpec{1});
  // Sent so far: the started answer and two assign answers. The fourth send
  // is reader 1's final state.
  CZrNetworkServer::Instance().FailAt(controllerEnd, CZrNetworkServer::kFailSend, 4);
  // Idle steps that began before the stop never de-initialise, so reader 2
  // is not given up on while it is held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!controller->CheckQuitFlag() && std::chrono::steady_clock::now() < deadline) controller->OnIdle();
  Script::Get().Release();
  EXPECT_TRUE(controller->StoppedOnError());
  ASSERT_TRUE(RunUntil([&] { return StreamDone(2); }));
  EXPECT_TRUE(peer.StatusesOf(1).empty());
  EXPECT_EQ(Script::Get().ProcessedBy(2), std::vector<uint64_t>{20});
  EXPECT_EQ(peer.StatusesOf(2), std::vector<int64_t>{kFailed});
}

// A derived controller whose members a late worker could still use: it notes
// a worker still running when its own part goes.
class MemberProbeController : public CZRJobReplicatorController {
 public:
  static std::atomic<bool>& WorkerOutlivedMembers() {
    static std::atomic<bool> outlived{false};
    return outlived;
  }
  ~MemberProbeController() override {
    for (ReplicatorBase* worker : m_Workers)
      if (worker->IsRunning()) WorkerOutlivedMembers() = true;
  }
};

// The job handler deletes its controller when the job ends: a worker the
// controller gave up on must have ended before any part of a derived
// controller goes.
TEST_F(ControllerTest, WorkerGivenUpOnEndsBeforeADerivedControllersMembersGo) {
  ChunkScript block;
  block.blockInProcess = true;
  Script::Get().Set(10, block);
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  JobHandlerRoleFactory factory;
  factory.makeController = [](CZRRepJobCtrlWrapper&) -> CZRJobReplicatorController* {
    return new MemberProbeController();
  };
  CZRJobReplicatorJobHandler::SetRoleFactory(factory);
  using Launch = JobManager::VeskReplicatorLaunchCoordinatorReq;
  Launch launch;
  launch.setint64(Launch::kJobId, kJobId);
  launch.setstring(Launch::kJobToken, "4711:1:1");
  launch.setint64(Launch::kJobType, 104);
  launch.setint64(Launch::kCoordinator, 0);
  std::unique_ptr<CZRJobReplicatorJobHandler> handler(new CZRJobReplicatorJobHandler(&launch, kMAHost));
  const CKaError initialized = handler->Initialize(&CZrNetworkServer::Instance());
  CZRJobReplicatorJobHandler::SetRoleFactory(JobHandlerRoleFactory());
  ASSERT_FALSE(initialized.IsError());
  controller = handler->GetController();
  Deliver(new MediaManager::JobReplAgentStartReq());
  Assign(StreamSpec{1});
  RunUntil([&] { return MMSimulator::Instance().ChunkListCalls().size() >= 1; });
  controller = nullptr;  // the handler owns it
  const bool held = Script::Get().WaitBlocked(1);
  CZRJobReplicatorController* c = handler->GetController();
  c->SetQuitFlag();
  c->WaitForControllerQuit();  // gives up after its 2100 s wait
  EXPECT_EQ(c->GetWorkerCount(), 1u);

  // The worker ends once something waits for it to.
  EvDebugCapture log;
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    for (int ms = 0; ms < 20000 && !done && !log.contains("to end before the controller goes."); ++ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Script::Get().Release();
  });
  handler.reset();
  done = true;
  releaser.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(MemberProbeController::WorkerOutlivedMembers());
}

// A worker sends on the coordinator's session while the job handler's thread
// takes that session from an agent-start request: the sanitizer of threads
// sees no race on the session server.
TEST_F(ControllerTest, WorkerSendsWhileTheSessionIsTakenAgain) {
  Make(104);
  std::thread worker([&] { EXPECT_TRUE(controller->SendStreamStatusToCoordinator(3, STREAM_COMPLETED_SUCCESS)); });
  Deliver(new MediaManager::JobReplAgentStartReq());
  worker.join();
  CZrNetworkServer::Instance().WaitIdle(60000);
  EXPECT_EQ(peer.StatusesOf(3), std::vector<int64_t>{kCompleted});
}

TEST_F(ControllerTest, CoordinatorLossStopsTheControllerInOrder) {
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 1));
  Make(104);
  Assign(StreamSpec{1});
  JobReplMsg* lost = new JobReplMsg();
  lost->m_strRemoteClientName = kCoordHost;
  controller->OnMsgReceived(lost);
  EXPECT_EQ(controller->GetCoordinatorSession(), 0);
  ASSERT_TRUE(RunUntil([&] { return controller->GetState() == CZRJobReplicatorController::kStateStopping; }));
  EXPECT_EQ(controller->GetWorkerCount(), 0u);
}

// Worker kinds whose own steps this build does not carry must not let a job
// report its data as checked: their streams end as failures.
TEST_F(ControllerTest, WorkerKindsWithoutTheirStepsFailTheirStreams) {
  plugin(false, false, false, nullptr);  // the real worker classes, not scripted ones
  MMSimulator::Instance().QueueChunkList(kJobId, 1, Chunks(10, 2));
  Make(106);
  Assign(StreamSpec{1});
  ASSERT_TRUE(RunUntil([&] { return StreamDone(1); }));
  EXPECT_EQ(peer.StatusesOf(1), std::vector<int64_t>{kFailed});
}

}  // namespace
}  // namespace ctltest
