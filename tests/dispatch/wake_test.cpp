// Early idle steps: a wake ends a job handler's wait at once and runs the
// role's idle step, without being taken for a message. The clock runs so slow
// here that the handler's own 5-second wait never ends within a test: every
// idle step seen comes from a message or a wake.
#include <thread>
#include <vector>

#include "platform/log/EvDebug.h"
#include "tests/dispatch/DispatchFixture.h"

namespace dispatch_test {
namespace {

class StillClockDispatchTest : public DispatchTest {
 public:
  double Scale() const override { return 0.0001; }

  CZRJobReplicatorController* ControllerOn(ZrnHandle_t ours) {
    CZRJobReplicatorJobHandler* h = CZRJobReplicatorAppTestPeer::HandlerOf(m_app, ours);
    return h != nullptr ? h->GetController() : nullptr;
  }
};

TEST_F(StillClockDispatchTest, WakeRunsOneIdleStepAndIsNoEmptySignal) {
  Journal::Get().recordIdle = true;
  auto p = LaunchController(601, "coord-w");
  ASSERT_TRUE(Journal::Get().WaitCount(601, "init", 1));
  CZRJobReplicatorController* controller = ControllerOn(p.second);
  ASSERT_NE(nullptr, controller);
  EvDebugCapture capture;
  controller->WakeIdleStep();
  ASSERT_TRUE(Journal::Get().WaitCount(601, "idle", 1));
  controller->WakeIdleStep();
  ASSERT_TRUE(Journal::Get().WaitCount(601, "idle", 2));
  std::vector<std::string> want = {"init", "idle", "idle"};
  EXPECT_EQ(want, Journal::Get().Events(601));
  EXPECT_FALSE(capture.contains("New message arrival signaled but queue is empty.."));
  End(p.first, false);
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
}

// Wakes that come while the handler is busy are one; a wake pending beside a
// message costs one more idle step after the message's, never an empty signal.
TEST_F(StillClockDispatchTest, WakesWhileBusyAreOneAndLeaveNoStrayCount) {
  Journal::Get().recordIdle = true;
  auto gate = std::make_shared<Gate>();
  Journal::Get().SetIdleGate(602, gate);
  auto p = LaunchController(602, "coord-x");
  ASSERT_TRUE(Journal::Get().WaitCount(602, "init", 1));
  CZRJobReplicatorController* controller = ControllerOn(p.second);
  ASSERT_NE(nullptr, controller);
  EvDebugCapture capture;
  controller->WakeIdleStep();
  ASSERT_TRUE(gate->WaitReached());  // held inside the first idle step
  for (int i = 0; i < 3; ++i) controller->WakeIdleStep();
  auto m = Status(602, 7);
  Send(p.first, m);
  ASSERT_TRUE(Settle());
  gate->Open();
  // The message's pass and the wake's pass: three idle steps in all.
  ASSERT_TRUE(Journal::Get().WaitCount(602, "idle", 3));
  auto quit = MediaManager::JobReplAgentQuitReq();
  Send(p.first, quit);
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
  std::vector<std::string> want = {"init", "idle", StatusEvent(7), "idle", "idle", MsgEvent(kQuitTag), "idle",
                                   "stopped"};
  EXPECT_EQ(want, Journal::Get().Events(602));
  EXPECT_FALSE(capture.contains("New message arrival signaled but queue is empty.."));
}

// Wakes from many threads at once, among messages: every message is handled
// once, in order, and no pass is taken for an empty signal.
TEST_F(StillClockDispatchTest, ConcurrentWakesAmongMessagesLoseNothing) {
  Journal::Get().recordIdle = true;
  auto p = LaunchController(603, "coord-y");
  ASSERT_TRUE(Journal::Get().WaitCount(603, "init", 1));
  CZRJobReplicatorController* controller = ControllerOn(p.second);
  ASSERT_NE(nullptr, controller);
  EvDebugCapture capture;
  const int kMessages = 40;
  std::vector<std::thread> wakers;
  for (int t = 0; t < 4; ++t)
    wakers.emplace_back([controller] {
      for (int i = 0; i < 2000; ++i) controller->WakeIdleStep();
    });
  for (int i = 0; i < kMessages; ++i) {
    auto m = Status(603, i);
    Send(p.first, m);
  }
  for (std::thread& t : wakers) t.join();
  ASSERT_TRUE(Journal::Get().WaitCount(603, MsgEvent(kStatusTag), kMessages));
  // A last wake after all the others still ends the wait.
  const size_t idle = Journal::Get().Only(603, "idle").size();
  controller->WakeIdleStep();
  ASSERT_TRUE(Journal::Get().WaitCount(603, "idle", idle + 1));
  std::vector<std::string> want;
  for (int i = 0; i < kMessages; ++i) want.push_back(StatusEvent(i));
  EXPECT_EQ(want, Journal::Get().Only(603, MsgEvent(kStatusTag)));
  EXPECT_FALSE(capture.contains("New message arrival signaled but queue is empty.."));
  End(p.first, false);
  ASSERT_TRUE(Journal::Get().WaitNoneLive());
}

}  // namespace
}  // namespace dispatch_test
