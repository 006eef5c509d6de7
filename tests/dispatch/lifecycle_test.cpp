// The life of job handlers: the final phase result, the idle signal, the stop
// of every job, messages that arrive when a handler is ending, a coordinator
// registered while another launch of it was initialising, and many jobs at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/log/EvDebug.h"
#include "tests/dispatch/DispatchFixture.h"

namespace dispatch_test {
namespace {

TEST_F(DispatchTest, FinalPhaseStatusOfACoordinator) {
  struct Row {
    const char* name;
    int64_t job;
    int jobType, storeId;
    const char* token;
    bool quit;
    const char* report;  // the job-level report entry, or null
  } rows[] = {
      {"verification phase reports at job level", 800, 106, 12, "800:3", false, "report:8:12:3"},
      {"auxiliary copy sends only the phase result", 801, 104, 0, "801:1", false, nullptr},
      {"quit flag of the job manager: nothing sent", 802, 104, 0, "802:1", true, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    JMSimulator::Instance().SetQuitFlag(r.job, r.quit);
    auto p = Pair("jm");
    auto req = Launch(r.job, true, r.token, r.jobType, r.storeId);
    Send(p.first, req);
    ASSERT_TRUE(Journal::Get().WaitCount(r.job, "start", 1));
    Journal::Get().Stop(r.job);
    ASSERT_TRUE(WaitIdleSignal());
    EXPECT_EQ(r.report != nullptr ? std::vector<std::string>{r.report} : std::vector<std::string>{},
              Journal::Get().Only(r.job, "report:"));
    auto sent = JMSimulator::Instance().Calls(r.job, "sendCompleteToJM");
    ASSERT_EQ(r.quit ? 0u : 1u, sent.size());
    if (!r.quit) {
      EXPECT_EQ(1, sent[0].args[0]);
    }
    // De-initialised either way.
    EXPECT_EQ(1u, JMSimulator::Instance().Calls(r.job, "finishedWorkWithoutExit").size());
    EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  }
}

TEST_F(DispatchTest, LastHandlerToEndReleasesTheIdleSignalOnce) {
  LaunchCoordinator(910, "910:1");
  ASSERT_TRUE(Journal::Get().WaitCount(910, "start", 1));
  auto bound = BindController(910, "media2");
  std::vector<std::pair<ZrnHandle_t, ZrnHandle_t>> controllers;
  for (int64_t job = 911; job <= 913; ++job) controllers.push_back(LaunchController(job, "coord-e"));
  ASSERT_TRUE(Journal::Get().WaitLive(4));
  EXPECT_EQ(4u, m_app->SessionMapSize());

  int live = 4;
  for (auto& p : controllers) {
    End(p.first, false);
    ASSERT_TRUE(Journal::Get().WaitLive(--live));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(0, m_idle->value()) << "signalled while a job handler is left";
  }
  EXPECT_EQ(1u, m_app->SessionMapSize());  // the coordinator's controller session

  auto quit = MediaManager::JobReplAgentQuitReq();
  Send(bound.first, quit);
  ASSERT_TRUE(WaitIdleSignal());
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
  EXPECT_EQ(0, m_idle->value());
  EXPECT_EQ(0u, m_app->SessionMapSize());
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
}

TEST_F(DispatchTest, KillAllJobsSignalsEveryHandlerAndReturnsWhenNoneIsLeft) {
  LaunchCoordinator(920, "920:1");
  ASSERT_TRUE(Journal::Get().WaitCount(920, "start", 1));
  BindController(920, "media2");
  for (int64_t job = 921; job <= 923; ++job) LaunchController(job, "coord-f");
  ASSERT_TRUE(Journal::Get().WaitLive(4));

  EXPECT_FALSE(m_app->KillAllJobs().IsError());
  EXPECT_EQ(0u, m_app->SessionMapSize());
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  for (int64_t job = 920; job <= 923; ++job) {
    SCOPED_TRACE(job);
    std::vector<std::string> want = {"quit", "waitquit"};
    std::vector<std::string> got = Journal::Get().Only(job, "quit");
    auto wait = Journal::Get().Only(job, "waitquit");
    got.insert(got.end(), wait.begin(), wait.end());
    EXPECT_EQ(want, got);
  }
  ASSERT_TRUE(WaitIdleSignal());
}

// A coordinator that no controller has answered yet is bound to no session;
// KillAllJobs must still stop it and wait for it, since the host destroys the
// service object as soon as KillAllJobs returns.
TEST_F(DispatchTest, KillAllJobsAlsoStopsACoordinatorWithoutControllers) {
  LaunchCoordinator(925, "925:1");
  ASSERT_TRUE(Journal::Get().WaitCount(925, "start", 1));
  EXPECT_EQ(0u, m_app->SessionMapSize());
  EXPECT_EQ(1u, m_app->CoordinatorMapSize());

  EXPECT_FALSE(m_app->KillAllJobs().IsError());
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  EXPECT_EQ(std::vector<std::string>{"quit"}, Journal::Get().Only(925, "quit"));
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
}

// A coordinator replaced by a newer attempt is still a job while it ends: a
// rejected submission must not tell the host that no job is left.
TEST_F(DispatchTest, ReplacedCoordinatorStillEndingKeepsTheProcessBusy) {
  LaunchCoordinator(950, "950:1");
  ASSERT_TRUE(Journal::Get().WaitCount(950, "start", 1));
  auto controller = BindController(950, "media2");
  auto final = std::make_shared<Gate>();
  Journal::Get().SetFinalGate(950, final);
  auto quit = MediaManager::JobReplAgentQuitReq();
  Send(controller.first, quit);
  ASSERT_TRUE(final->WaitReached());
  Journal::Get().SetFinalGate(950, nullptr);

  LaunchCoordinator(950, "950:2");
  ASSERT_TRUE(Journal::Get().WaitCount(950, "start", 2));
  Journal::Get().Stop(950);  // the new attempt ends; the old one waits at its gate
  ASSERT_TRUE(Journal::Get().WaitLive(1));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
  EXPECT_EQ(0u, m_app->SessionMapSize());

  std::string empty;
  TqSession::OnDemandServiceStatusType status = static_cast<TqSession::OnDemandServiceStatusType>(-1);
  EXPECT_FALSE(m_app->SubmitJob(empty, status, static_cast<TqSession::OnDemandServiceMode>(0)).IsError());
  EXPECT_EQ(1, static_cast<int>(status));
  EXPECT_EQ(0, m_idle->value()) << "idle signalled while a job handler is still ending";

  final->Open();
  ASSERT_TRUE(WaitIdleSignal());
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
  EXPECT_EQ(0, m_idle->value());
}

// How long a probe waits for what must happen while another job is held; it
// runs out only when the held job stalls the others.
const int kWatchdogMs = 30000;

// Waits (bounded) until `n` deliveries to our end `h` have returned.
bool WaitDelivered(ZrnHandle_t h, size_t n) {
  for (int ms = 0; ms < kWatchdogMs; ++ms) {
    if (Server().Deliveries(h).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A controller that takes long to go (its destructor waits for a worker it
// gave up on) holds up no other job's messages and no launch, and still
// counts as a job until it is gone.
TEST_F(DispatchTest, HandlerEndingSlowlyStallsNoOtherJob) {
  GateAndThread held(std::make_shared<Gate>());
  Journal::Get().SetDeleteGate(960, held.gate);
  LaunchController(960, "coord-h");
  auto other = LaunchController(961, "coord-i");
  Journal::Get().Stop(960);
  ASSERT_TRUE(held.gate->WaitReached());

  EXPECT_EQ(1u, m_app->SessionMapSize());  // unlinked, and the maps are free
  EXPECT_TRUE(m_app->HasJobHandlers());
  auto m = Status(961, 1);
  Send(other.first, m);
  EXPECT_TRUE(Journal::Get().WaitCount(961, StatusEvent(1), 1, kWatchdogMs));
  auto late = Pair("coord-j");
  auto launch = Launch(962, false, "962");
  Send(late.first, launch);
  EXPECT_TRUE(WaitDelivered(late.second, 1));
  EXPECT_EQ(962, CZRJobReplicatorAppTestPeer::BoundJob(m_app, late.second));

  Journal::Get().Stop(961);
  Journal::Get().Stop(962);
  ASSERT_TRUE(Journal::Get().WaitLive(1));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(0u, m_app->SessionMapSize());
  EXPECT_TRUE(m_app->HasJobHandlers()) << "a job still ending was forgotten";
  EXPECT_EQ(0, m_idle->value()) << "idle signalled while a job handler is still ending";
  held.gate->Open();
  ASSERT_TRUE(WaitIdleSignal());
  EXPECT_FALSE(m_app->HasJobHandlers());
}

// While a controller handles one message for long (its stop waits for its
// workers), the routing of the next message for it only queues that message:
// no session thread waits for the handler while holding the routing lock.
TEST_F(DispatchTest, LongHandlingOfAMessageHoldsUpNoRouting) {
  GateAndThread held(std::make_shared<Gate>());
  Journal::Get().SetMsgGate(963, held.gate);
  auto busy = LaunchController(963, "coord-k");
  auto other = LaunchController(964, "coord-l");
  auto first = Status(963, 1);
  Send(busy.first, first);
  ASSERT_TRUE(held.gate->WaitReached());

  auto second = Status(963, 2);
  Send(busy.first, second);
  EXPECT_TRUE(WaitDelivered(busy.second, 3));  // the launch and both messages
  auto m = Status(964, 1);
  Send(other.first, m);
  EXPECT_TRUE(Journal::Get().WaitCount(964, StatusEvent(1), 1, kWatchdogMs));

  held.gate->Open();
  EXPECT_TRUE(Journal::Get().WaitCount(963, StatusEvent(2), 1));
}

// KillAllJobs returns only once every job thread has ended: the host may
// unload the library right after, and a thread still returning through the
// library's code would run into unmapped memory.
TEST_F(DispatchTest, KillAllJobsWaitsForTheJobThreadsThemselves) {
  GateAndThread ending(std::make_shared<Gate>());
  Journal::Get().SetThreadEndGate(965, ending.gate);
  Journal::Get().recordIdle = true;
  LaunchController(965, "coord-m");
  ASSERT_TRUE(Journal::Get().WaitCount(965, "idle", 1));  // the probe is set on its thread
  Journal::Get().Stop(965);
  ASSERT_TRUE(ending.gate->WaitReached());  // out of the library, not yet ended
  ASSERT_TRUE(WaitIdleSignal());

  std::atomic<bool> returned{false};
  ending.thread = std::thread([&] {
    m_app->KillAllJobs();
    returned = true;
  });
  for (int ms = 0; ms < 1000 && !returned; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(returned) << "KillAllJobs returned while a job thread was still ending";
  ending.gate->Open();
  ending.thread.join();
  EXPECT_TRUE(returned);
}

// Messages queued while the role's idle step runs, when that step ends the
// role, are freed with the handler (the leak checker watches).
TEST_F(DispatchTest, MessagesQueuedWhenTheLoopEndsAreFreed) {
  auto gate = std::make_shared<Gate>();
  Journal::Get().SetIdleGate(930, gate);
  auto p = LaunchController(930, "coord-g");
  ASSERT_TRUE(gate->WaitReached());
  for (int i = 0; i < 3; ++i) {
    auto m = Status(930, i);
    Send(p.first, m);
  }
  ASSERT_TRUE(Settle());
  Journal::Get().Stop(930);
  gate->Open();
  ASSERT_TRUE(WaitIdleSignal());
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
  EXPECT_TRUE(Journal::Get().Only(930, "msg:").empty());
}

// A message routed to a handler whose loop has ended is freed at once.
TEST_F(DispatchTest, MessagesRoutedAfterTheLoopAreFreed) {
  LaunchCoordinator(931, "931:1");
  ASSERT_TRUE(Journal::Get().WaitCount(931, "start", 1));
  auto bound = BindController(931, "media2");
  auto final = std::make_shared<Gate>();
  Journal::Get().SetFinalGate(931, final);
  auto quit = MediaManager::JobReplAgentQuitReq();
  Send(bound.first, quit);
  ASSERT_TRUE(final->WaitReached());
  ASSERT_TRUE(Bound(bound.second));  // still mapped until its exit callback
  for (int i = 0; i < 3; ++i) {
    auto m = Status(931, i);
    Send(bound.first, m);
  }
  ASSERT_TRUE(Settle());
  final->Open();
  ASSERT_TRUE(WaitIdleSignal());
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
  std::vector<std::string> want = {MsgEvent(kStartedTag), MsgEvent(kQuitTag)};
  EXPECT_EQ(want, Journal::Get().Only(931, "msg:"));
}

// Two launches of one coordinator initialise at the same time; the one that
// registers second is refused rather than started unregistered.
TEST_F(DispatchTest, CoordinatorRegisteredWhileAnotherInitialisedIsRefused) {
  auto gate = std::make_shared<Gate>();
  Journal::Get().SetInitGate(940, gate);
  int64_t results[2] = {-1, -1};
  std::thread launches[2];
  for (int i = 0; i < 2; ++i) {
    launches[i] = std::thread([&, i] {
      JobReplMsg envelope;
      envelope.m_nCallbackType = 3;
      envelope.m_hSession = 9000 + i;
      envelope.m_pServer = &Server();
      auto req = Launch(940, true, "940:" + std::to_string(i + 1));
      envelope.m_pMsg = &req;
      results[i] = FXErrorUtil::GetNumber(m_app->CreateNewJobHandler(&envelope));
    });
  }
  const bool both = Journal::Get().WaitLive(2);  // both made their coordinator
  gate->Open();
  for (std::thread& t : launches) t.join();
  ASSERT_TRUE(both);
  EXPECT_EQ(67003, std::max(results[0], results[1]));
  EXPECT_EQ(0, std::min(results[0], results[1]));
  EXPECT_TRUE(Journal::Get().WaitLive(1));
  EXPECT_EQ(1u, m_app->CoordinatorMapSize());
  Journal::Get().Stop(940);
  ASSERT_TRUE(WaitIdleSignal());
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());
}

TEST_F(DispatchTest, ManyJobsFromManyThreadsAtOnce) {
  const int kThreads = 4, kControllers = 6, kMessages = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const int64_t coordinator = 1000 + t * 100;
      auto c = Pair("jm");
      auto launch = Launch(coordinator, true, std::to_string(coordinator) + ":1");
      Send(c.first, launch);
      if (!Journal::Get().WaitCount(coordinator, "start", 1)) {
        ADD_FAILURE() << "no coordinator";
        return;
      }
      // Two controller hosts answer the coordinator, each on its own session.
      std::vector<std::pair<ZrnHandle_t, ZrnHandle_t>> agents;
      for (int a = 0; a < 2; ++a) {
        auto p = Pair("agent-" + std::to_string(t) + "-" + std::to_string(a));
        Journal::Get().Expect(coordinator, p.second, Server().HostName(p.first));
        auto started = Started(coordinator, Server().HostName(p.first));
        Send(p.first, started);
        agents.push_back(p);
      }
      std::vector<std::pair<ZrnHandle_t, ZrnHandle_t>> controllers;
      for (int j = 1; j <= kControllers; ++j) {
        auto p = Pair("coord-" + std::to_string(t));
        auto req = Launch(coordinator + j, false, "x");
        Send(p.first, req);
        controllers.push_back(p);
      }
      for (int i = 0; i < kMessages; ++i) {
        for (int j = 0; j < kControllers; ++j) {
          auto m = Status(coordinator + j + 1, i);
          Send(controllers[j].first, m);
        }
        for (int a = 0; a < 2; ++a) {
          auto m = Status(coordinator, a * 100 + i);
          Send(agents[a].first, m);
        }
      }
      for (int j = 0; j < kControllers; ++j) End(controllers[j].first, j % 2 == 1);
      // Sessions are ordered one by one, not among each other: end the
      // coordinator only once both agents' messages are in.
      EXPECT_TRUE(Journal::Get().WaitCount(coordinator, "msg:", 2 + 2 * kMessages));
      End(agents[0].first, false);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(0u, m_app->SessionMapSize());
  EXPECT_EQ(0u, m_app->CoordinatorMapSize());

  for (int t = 0; t < kThreads; ++t) {
    const int64_t coordinator = 1000 + t * 100;
    for (int j = 1; j <= kControllers; ++j) {
      SCOPED_TRACE(coordinator + j);
      std::vector<std::string> got = Journal::Get().Only(coordinator + j, "msg:");
      ASSERT_EQ(static_cast<size_t>(kMessages + 1), got.size());
      for (int i = 0; i < kMessages; ++i) EXPECT_EQ(StatusEvent(i), got[i]);
    }
    // Each agent session's messages arrive in the order sent.
    std::vector<std::string> got = Journal::Get().Only(coordinator, "msg:");
    for (int a = 0; a < 2; ++a) {
      SCOPED_TRACE(a);
      std::vector<std::string> mine, want;
      for (int i = 0; i < kMessages; ++i) want.push_back(StatusEvent(a * 100 + i));
      for (const std::string& e : got)
        if (std::find(want.begin(), want.end(), e) != want.end()) mine.push_back(e);
      EXPECT_EQ(want, mine);
    }
  }
}

}  // namespace
}  // namespace dispatch_test
