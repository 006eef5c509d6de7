// Shared set-up of the dispatch tests: the service object wired to the
// loopback session server as host "media1", role doubles installed through the
// job handler's role factory, and a journal of what the doubles were given.
//
// Every peer host other than "media1" is served by an inbox that keeps what it
// receives. The doubles stop when they receive a quit request, a session
// disconnect or abort, or a lost connection, or when the test stops their job.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coordination/ZRJobReplController.h"
#include "coordination/ZRJobReplCoordinator.h"
#include "host/run/ServiceReceiver.h"
#include "platform/jm/JMSimulator.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/network/CZrNetwork.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/time/ZrTime.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRJobReplicatorODS.h"
#include "service/ZRMMRecords.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "tests/service/StopService.h"

// Reaches the service's maps (declared a friend by the service object).
class CZRJobReplicatorAppTestPeer {
 public:
  // Queues `envelope` to the handler bound to `session`, under the routing lock.
  static bool QueueTo(CZRJobReplicatorApp* app, ZrnHandle_t session, JobReplMsg* envelope) {
    ZrCriticalSectionLock lock(&app->m_csSessionToJobMap);
    auto it = app->m_SessionToJobMap.find(session);
    if (it == app->m_SessionToJobMap.end()) return false;
    it->second->m_pJobHandler->MessageHandler(envelope);
    return true;
  }
  static bool IsBound(CZRJobReplicatorApp* app, ZrnHandle_t session) {
    ZrCriticalSectionLock lock(&app->m_csSessionToJobMap);
    return app->m_SessionToJobMap.count(session) != 0;
  }
  // The job handler bound to `session`, or null.
  static CZRJobReplicatorJobHandler* HandlerOf(CZRJobReplicatorApp* app, ZrnHandle_t session) {
    ZrCriticalSectionLock lock(&app->m_csSessionToJobMap);
    auto it = app->m_SessionToJobMap.find(session);
    return it == app->m_SessionToJobMap.end() ? nullptr : it->second->m_pJobHandler;
  }
  static int64_t BoundJob(CZRJobReplicatorApp* app, ZrnHandle_t session) {
    ZrCriticalSectionLock lock(&app->m_csSessionToJobMap);
    auto it = app->m_SessionToJobMap.find(session);
    return it == app->m_SessionToJobMap.end() ? -1 : it->second->m_llJobId;
  }
};

namespace dispatch_test {

using LaunchReq = JobManager::VeskReplicatorLaunchCoordinatorReq;
using StartedResp = MediaManager::JobReplAgentStartedResp;
using StatusReq = MediaManager::JobReplStreamStatusReq;
const long kLaunchTag = LaunchReq::kTagId;
const long kStartedTag = StartedResp::kTagId;
const long kStatusTag = StatusReq::kTagId;
const long kQuitTag = MediaManager::JobReplAgentQuitReq::kTagId;
const int kBoundMs = 30000;  // real bound of every wait; reached only on failure

// A one-shot barrier a double passes only after the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_reached = true;
    m_cv.notify_all();
    m_cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_open; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_open = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_reached = false;
  bool m_open = false;
};

// What the doubles did, per job, and how the test scripts them.
class Journal {
 public:
  static Journal& Get() {
    static Journal journal;
    return journal;
  }

  // Forgets everything of earlier tests (a test program may run many in one
  // process, or one test many times). Called when no double is alive.
  void Reset() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_events.clear();
    m_stop.clear();
    m_stopAll = false;
    m_coordinators.clear();
    for (Gates* g : {&m_idleGates, &m_finalGates, &m_initGates, &m_deleteGates, &m_msgGates, &m_threadEndGates})
      g->clear();
    recordIdle = false;
    failControllerMake = false;
    phaseStatus = 1;
  }

  void Add(int64_t job, const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_events[job].push_back(event);
    m_cv.notify_all();
  }
  std::vector<std::string> Events(int64_t job) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_events[job];
  }
  // Events of the job that start with `prefix`.
  std::vector<std::string> Only(int64_t job, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : Events(job))
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }
  bool WaitUntil(const std::function<bool()>& done, int realMs = kBoundMs) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::milliseconds(realMs), done);
  }
  // Waits until the job has `n` events starting with `prefix`.
  bool WaitCount(int64_t job, const std::string& prefix, size_t n, int realMs = kBoundMs) {
    return WaitUntil([&] {
      size_t c = 0;
      for (const std::string& e : m_events[job])
        if (e.compare(0, prefix.size(), prefix) == 0) ++c;
      return c >= n;
    }, realMs);
  }
  bool WaitLive(int n) {
    return WaitUntil([&] { return m_live == n; });
  }
  bool WaitNoneLive() { return WaitLive(0); }

  void Born(int delta) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_live += delta;
    m_cv.notify_all();
  }
  int Live() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_live;
  }

  void Stop(int64_t job) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stop.insert(job);
  }
  void StopAll() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stopAll = true;
  }
  bool ShouldStop(int64_t job) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_stopAll || m_stop.count(job) != 0;
  }

  void SetCoordinator(int64_t job, CZRJobReplicatorCoordinator* c) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_coordinators[job] = c;
  }
  void ForgetCoordinator(int64_t job, CZRJobReplicatorCoordinator* c) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_coordinators.find(job);
    if (it != m_coordinators.end() && it->second == c) m_coordinators.erase(it);
  }
  // Registers the session as one the job's coordinator launched a controller on.
  bool Expect(int64_t job, ZrnHandle_t session, const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_coordinators.find(job);
    if (it == m_coordinators.end()) return false;
    it->second->ExpectController(session, host);
    return true;
  }

  // Held: the controller's destructor (a controller waiting for a worker it
  // gave up on), its handling of a message, and the job thread's very end
  // (after it left the library's code).
  std::shared_ptr<Gate> DeleteGate(int64_t job) { return Find(m_deleteGates, job); }
  std::shared_ptr<Gate> MsgGate(int64_t job) { return Find(m_msgGates, job); }
  std::shared_ptr<Gate> ThreadEndGate(int64_t job) { return Find(m_threadEndGates, job); }
  void SetDeleteGate(int64_t job, std::shared_ptr<Gate> g) { Put(m_deleteGates, job, g); }
  void SetMsgGate(int64_t job, std::shared_ptr<Gate> g) { Put(m_msgGates, job, g); }
  void SetThreadEndGate(int64_t job, std::shared_ptr<Gate> g) { Put(m_threadEndGates, job, g); }

  std::shared_ptr<Gate> IdleGate(int64_t job) { return Find(m_idleGates, job); }
  std::shared_ptr<Gate> FinalGate(int64_t job) { return Find(m_finalGates, job); }
  std::shared_ptr<Gate> InitGate(int64_t job) { return Find(m_initGates, job); }
  void SetIdleGate(int64_t job, std::shared_ptr<Gate> g) { Put(m_idleGates, job, g); }
  void SetFinalGate(int64_t job, std::shared_ptr<Gate> g) { Put(m_finalGates, job, g); }
  void SetInitGate(int64_t job, std::shared_ptr<Gate> g) { Put(m_initGates, job, g); }

  std::atomic<bool> recordIdle{false};
  std::atomic<bool> failControllerMake{false};
  std::atomic<int> phaseStatus{1};

 private:
  typedef std::map<int64_t, std::shared_ptr<Gate>> Gates;
  std::shared_ptr<Gate> Find(Gates& gates, int64_t job) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = gates.find(job);
    return it == gates.end() ? nullptr : it->second;
  }
  void Put(Gates& gates, int64_t job, std::shared_ptr<Gate> g) {
    std::lock_guard<std::mutex> lock(m_mu);
    gates[job] = g;
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<int64_t, std::vector<std::string>> m_events;
  std::set<int64_t> m_stop;
  bool m_stopAll = false;
  int m_live = 0;
  std::map<int64_t, CZRJobReplicatorCoordinator*> m_coordinators;
  Gates m_idleGates, m_finalGates, m_initGates, m_deleteGates, m_msgGates, m_threadEndGates;
};

// Opens a gate and joins a thread when it goes, so that a failed assertion
// leaves nothing held or joinable behind.
struct GateAndThread {
  explicit GateAndThread(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  ~GateAndThread() {
    gate->Open();
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<Gate> gate;
  std::thread thread;
};

// Held when the thread that set it up ends: its thread-local destructors run
// after the thread's routine has returned.
struct ThreadEndProbe {
  ~ThreadEndProbe() {
    if (gate != nullptr) gate->Pass();
  }
  std::shared_ptr<Gate> gate;
};
inline ThreadEndProbe& ThisThreadEnd() {
  static thread_local ThreadEndProbe probe;
  return probe;
}

// "msg:<tag>:<reader id>" for a message, "lost:<kind>" for an envelope without
// one; true when the envelope ends the role.
inline bool Describe(const JobReplMsg* e, std::string* out) {
  if (e->m_pMsg == nullptr) {
    *out = "lost:" + std::to_string(e->m_nCallbackType);
    return true;
  }
  const long tag = e->m_pMsg->getTagID();
  *out = "msg:" + std::to_string(tag);
  if (tag == kStatusTag) *out += ":" + std::to_string(e->m_pMsg->getint64(StatusReq::kReaderId));
  return tag == kQuitTag || tag == static_cast<long>(ZRS_PRIM_DISCONNECT_REQ) ||
         tag == static_cast<long>(ZRS_PRIM_ABORT);
}

class TestController : public CZRJobReplicatorController {
 public:
  TestController() { Journal::Get().Born(1); }
  ~TestController() override {
    if (std::shared_ptr<Gate> g = Journal::Get().DeleteGate(m_job)) g->Pass();
    Journal::Get().Born(-1);
  }
  void SetQuitFlag() override { Journal::Get().Add(m_job, "quit"); }
  bool WaitForControllerQuit() override {
    Journal::Get().Add(m_job, "waitquit");
    return true;
  }
  void OnMsgReceived(JobReplMsg* e) override {
    std::string what;
    if (Describe(e, &what)) m_stop = true;
    Journal::Get().Add(m_job, what);
    FreeJobReplMsg(e);
    if (std::shared_ptr<Gate> g = Journal::Get().MsgGate(m_job)) g->Pass();
  }
  void OnIdle() override {
    if (Journal::Get().recordIdle) Journal::Get().Add(m_job, "idle");
    if (std::shared_ptr<Gate> g = Journal::Get().IdleGate(m_job)) g->Pass();
    if (std::shared_ptr<Gate> g = Journal::Get().ThreadEndGate(m_job)) ThisThreadEnd().gate = g;
  }
  bool CheckQuitFlag() override { return m_stop || Journal::Get().ShouldStop(m_job); }
  void OnControllerStopped() override { Journal::Get().Add(m_job, "stopped"); }

 protected:
  bool InitSpecific(CZRRepJobCtrlWrapper* w, const char*) override {
    m_job = w->getJobID();
    Journal::Get().Add(m_job, "init");
    return true;
  }

 private:
  int64_t m_job = 0;
  bool m_stop = false;
};

class TestCoordinator : public CZRJobReplicatorCoordinator {
 public:
  TestCoordinator() { Journal::Get().Born(1); }
  ~TestCoordinator() override {
    Journal::Get().ForgetCoordinator(m_job, this);
    Journal::Get().Born(-1);
  }
  bool Initialize(CZRRepJobCtrlWrapper* w, CZrNetworkServer* server) override {
    CZRJobReplicatorCoordinator::Initialize(w, server);
    m_job = w->getJobID();
    if (std::shared_ptr<Gate> g = Journal::Get().InitGate(m_job)) g->Pass();
    Journal::Get().SetCoordinator(m_job, this);
    return true;
  }

  void SetQuitFlag() override { Journal::Get().Add(m_job, "quit"); }
  bool WaitForCoordinatorQuit() override {
    Journal::Get().Add(m_job, "waitquit");
    return true;
  }
  // The first pass of the coordinator's loop marks its start.
  bool MonitorControllers() override {
    if (!m_started) Journal::Get().Add(m_job, "start");
    m_started = true;
    return !m_stop && !Journal::Get().ShouldStop(m_job);
  }
  void OnMsgReceived(JobReplMsg* e) override {
    std::string what;
    if (Describe(e, &what)) m_stop = true;
    Journal::Get().Add(m_job, what);
    FreeJobReplMsg(e);
  }
  void OnIdle() override {
    if (Journal::Get().recordIdle) Journal::Get().Add(m_job, "idle");
  }
  int GetJobPhaseStatus() override {
    Journal::Get().Add(m_job, "final");
    if (std::shared_ptr<Gate> g = Journal::Get().FinalGate(m_job)) g->Pass();
    return Journal::Get().phaseStatus;
  }
  bool ReportStatus(AM_ChunkHandler_ChunkReportStatus& entry) override {
    Journal::Get().Add(m_job, "report:" + std::to_string(entry.m_ullType) + ":" + std::to_string(entry.m_uResponse) +
                                  ":" + std::to_string(entry.m_uPhaseNum));
    return true;
  }

 private:
  int64_t m_job = 0;
  bool m_started = false;
  std::atomic<bool> m_stop{false};
};

// Keeps what a peer host receives.
class Inbox {
 public:
  CZrNetworkServer::Receiver receiver() {
    CZrNetworkServer::Receiver r;
    r.onXml = [this](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer*, ZrnHandle_t h, TqMessageBase* m) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_got[h].emplace_back(m);
      m_cv.notify_all();
      return CKaError::Success();
    };
    r.onXdr = [](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer*, ZrnHandle_t, unsigned long, zrsDatabuf_v2*) {
      return CKaError::Success();
    };
    return r;
  }
  bool WaitFor(ZrnHandle_t h, size_t n) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return m_got[h].size() >= n; });
  }
  // Valid until the inbox dies.
  const TqMessageBase* At(ZrnHandle_t h, size_t i) {
    std::lock_guard<std::mutex> lock(m_mu);
    return i < m_got[h].size() ? m_got[h][i].get() : nullptr;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<ZrnHandle_t, std::vector<std::unique_ptr<TqMessageBase>>> m_got;
};

inline CZrNetworkServer& Server() { return CZrNetworkServer::Instance(); }

inline JobManager::VeskReplicatorLaunchCoordinatorReq Launch(int64_t job, bool coordinator, const std::string& token,
                                                            int jobType = 104, int storeId = 0) {
  JobManager::VeskReplicatorLaunchCoordinatorReq m;
  m.setint64(LaunchReq::kJobId, job);
  m.setstring(LaunchReq::kJobToken, token);
  m.setint64(LaunchReq::kJobType, jobType);
  m.setstring(LaunchReq::kClientName, "media1");
  m.setint64(LaunchReq::kCoordinator, coordinator ? 1 : 0);
  m.setint64(LaunchReq::kStoreId, storeId);
  return m;
}

inline MediaManager::JobReplAgentStartedResp Started(int64_t job, const std::string& host) {
  MediaManager::JobReplAgentStartedResp m;
  m.setstring(StartedResp::kClientName, host);
  m.setint64(StartedResp::kStatus, 1);
  m.setint64(StartedResp::kJobId, job);
  return m;
}

inline MediaManager::JobReplStreamStatusReq Status(int64_t job, int seq) {
  MediaManager::JobReplStreamStatusReq m;
  m.setint64(StatusReq::kReaderId, seq);
  m.setint64(StatusReq::kStatus, 3);
  m.setint64(StatusReq::kJobId, job);
  return m;
}

inline std::string MsgEvent(long tag) { return "msg:" + std::to_string(tag); }
inline std::string StatusEvent(int seq) { return MsgEvent(kStatusTag) + ":" + std::to_string(seq); }

class DispatchTest : public ::testing::Test {
 public:
  virtual double Scale() const { return 1000; }

  void SetUp() override {
    TqMessageBase::ResetKeyMismatchCount();
    ZrTime::SetScale(Scale());
    JMSimulator::Instance().Reset();
    Journal::Get().Reset();
    JobHandlerRoleFactory factory;
    factory.makeCoordinator = [] { return new TestCoordinator(); };
    factory.makeController = [](CZRRepJobCtrlWrapper&) -> CZRJobReplicatorController* {
      return Journal::Get().failControllerMake ? nullptr : new TestController();
    };
    CZRJobReplicatorJobHandler::SetRoleFactory(factory);

    m_semName = "zr-dispatch-" + std::to_string(getpid());
    ZrNamedSemaphore::Unlink(m_semName);
    m_app = static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance()));
    char arg0[] = "test", arg1[] = "-cn", arg2[] = "media1";
    char* argv[] = {arg0, arg1, arg2};
    int hostValue = 0;
    ASSERT_FALSE(m_app->Initialize(3, argv, m_semName, hostValue, nullptr).IsError());
    m_idle.reset(new ZrNamedSemaphore(m_semName, 0, nullptr, false));

    Server().SetReceiver(m_inbox.receiver());
    Server().SetHostReceiver("media1", ServiceReceiver(m_app));
  }

  void TearDown() override {
    Journal::Get().StopAll();
    EXPECT_TRUE(Journal::Get().WaitNoneLive()) << "job handlers left running";
    EXPECT_TRUE(Server().WaitIdle(kBoundMs));
    EXPECT_TRUE(StopService(m_app)) << "job handlers left running";
    Server().Reset();
    CZRJobReplicatorJobHandler::SetRoleFactory(JobHandlerRoleFactory());
    m_idle.reset();
    ZrNamedSemaphore::Unlink(m_semName);
    EXPECT_EQ(0, TqMessageBase::KeyMismatchCount()) << "a message field was read or written with the wrong tag or key";
  }

  // A session between `peer` and this service: first the peer's end, second ours.
  std::pair<ZrnHandle_t, ZrnHandle_t> Pair(const std::string& peer) {
    return Server().CreateSessionPair(peer, "media1");
  }
  void Send(ZrnHandle_t from, TqMessageBase& m) {
    CZrNetwork* s = nullptr;
    ASSERT_FALSE(Server().AcquireSession(from, &s).IsError());
    bool flag = false;
    CKaError e = s->SendXMLMessage(&m, 0, -1, flag);
    Server().ReleaseSession(from);
    ASSERT_FALSE(e.IsError() || flag) << "send failed";
  }
  // Ends the session from the peer's side: kDisconnect or kAbort.
  void End(ZrnHandle_t peerEnd, bool abort) {
    CZrNetwork* s = nullptr;
    ASSERT_FALSE(Server().AcquireSession(peerEnd, &s).IsError());
    bool flag = false;
    if (abort)
      s->AbortConnection(0, 10, flag);
    else
      s->Disconnect(10, flag);
    Server().ReleaseSession(peerEnd);
  }
  bool Settle() { return Server().WaitIdle(kBoundMs); }

  // Launches a controller for `job` from `peer`; returns the pair.
  std::pair<ZrnHandle_t, ZrnHandle_t> LaunchController(int64_t job, const std::string& peer) {
    auto p = Pair(peer);
    auto req = Launch(job, false, std::to_string(job));
    Send(p.first, req);
    EXPECT_TRUE(Settle());
    return p;
  }
  // Launches a coordinator for `job` from the job manager; returns the pair.
  std::pair<ZrnHandle_t, ZrnHandle_t> LaunchCoordinator(int64_t job, const std::string& token) {
    auto p = Pair("jm");
    auto req = Launch(job, true, token);
    Send(p.first, req);
    EXPECT_TRUE(Settle());
    return p;
  }
  // A controller host answering the job's coordinator on a session the
  // coordinator launched it on; returns the pair (controller end, ours).
  std::pair<ZrnHandle_t, ZrnHandle_t> BindController(int64_t job, const std::string& host, bool expected = true) {
    auto p = Pair(host);
    if (expected) {
      EXPECT_TRUE(Journal::Get().Expect(job, p.second, host));
    }
    auto resp = Started(job, host);
    Send(p.first, resp);
    EXPECT_TRUE(Settle());
    return p;
  }
  // The receiver results of the deliveries to our end `h`.
  std::vector<int32_t> Results(ZrnHandle_t h) {
    std::vector<int32_t> out;
    for (const auto& d : Server().Deliveries(h)) out.push_back(d.result);
    return out;
  }
  bool WaitIdleSignal() { return m_idle->wait(static_cast<unsigned long>(kBoundMs * Scale())); }
  bool Bound(ZrnHandle_t h) { return CZRJobReplicatorAppTestPeer::IsBound(m_app, h); }

  CZRJobReplicatorApp* m_app = nullptr;
  std::string m_semName;
  std::unique_ptr<ZrNamedSemaphore> m_idle;
  Inbox m_inbox;
};

}  // namespace dispatch_test
