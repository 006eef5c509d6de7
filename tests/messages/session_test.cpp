// Loopback sessions: delivery to the other end, order, session endings and
// the failures a test can inject.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/CKaString.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/messages/XMLDecoder.h"
#include "platform/network/CZrNetwork.h"
#include "platform/network/IOnDemandSvcApp.h"

namespace {

using MediaManager::JobReplStreamStatusReq;

const unsigned long kWaitMs = 10000;  // bound of every wait; never reached when all is well

// One server serves the whole process, so sessions, receivers and injected faults would pass from
// test to test if the fixture didn't reset it.
CZrNetworkServer& Server() { return CZrNetworkServer::Instance(); }

// The reader id serves as the message's identity: tests number their messages with it and
// recognise them on arrival. The status is the same in each one.
JobReplStreamStatusReq Status(int readerId) {
  JobReplStreamStatusReq m;
  m.setint64(JobReplStreamStatusReq::kReaderId, readerId);
  m.setint64(JobReplStreamStatusReq::kStatus, 4);
  return m;
}

// Null gives -1, which no test sends. With 0, a missing message would look like the first one of a
// numbered series.
int64_t ReaderId(const TqMessageBase* m) { return m != nullptr ? m->getint64(JobReplStreamStatusReq::kReaderId) : -1; }

// One callback the server made.
struct Event {
  // The end that received the event, not the one that sent it.
  ZrnHandle_t handle;
  int kind;
  // Tells which of the two callbacks was called. The type is filled in only when this is true, and
  // the message only when it is false.
  bool xdr;
  unsigned long type;
  std::unique_ptr<TqMessageBase> message;
  std::thread::id thread;
  std::string remote;  // the session's remote client name at delivery
};

// Collects the server's callbacks, as a host's service would take them:
// acquire the session, read the remote name, release, keep the message.
class Inbox {
 public:
  // The callbacks keep a pointer to this inbox, so it must outlive their use by the server. The
  // fixture sees to that by resetting the server in TearDown, before its members are destroyed.
  CZrNetworkServer::Receiver receiver() {
    CZrNetworkServer::Receiver r;
    // The message belongs to the callback from here on, and Add stores it in the event.
    r.onXml = [this](CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server, ZrnHandle_t handle,
                     TqMessageBase* message) {
      Add(server, handle, kind, false, 0, message);
      return CKaError::Success();
    };
    r.onXdr = [this](CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server, ZrnHandle_t handle,
                     unsigned long type, zrsDatabuf_v2*) {
      Add(server, handle, kind, true, type, nullptr);
      return CKaError::Success();
    };
    return r;
  }

  // Waits for at least n events and returns false when the time runs out. It can't tell whether
  // more are coming, so a test that needs an exact number also calls WaitIdle and then checks the
  // size.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_events.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_events.size();
  }
  // Valid while no delivery is under way (after WaitFor or WaitIdle).
  std::vector<Event>& events() { return m_events; }

 private:
  void Add(CZrNetworkServer* server, ZrnHandle_t handle, int kind, bool xdr, unsigned long type, TqMessageBase* m) {
    // Ownership is taken first, so the message is freed with the event on whatever path is left.
    // The thread id is read here because Add runs on the thread that delivers.
    Event e{handle, kind, xdr, type, std::unique_ptr<TqMessageBase>(m), std::this_thread::get_id(), ""};
    CZrNetwork* session = nullptr;
    // Release is paired with a successful acquire only, as an unbalanced release is an error. If
    // the session can't be acquired, the event is still recorded, with an empty remote name.
    if (!server->AcquireSession(handle, &session).IsError()) {
      session->GetRemoteClientName(e.remote);
      server->ReleaseSession(handle);
    }
    // Locked only after the calls into the server are done, so the inbox's mutex isn't held while
    // the server takes locks of its own.
    std::lock_guard<std::mutex> lock(m_mu);
    m_events.push_back(std::move(e));
    m_cv.notify_all();
  }

  // Guards m_events, which delivery threads fill while the test reads. Only events() hands the
  // vector out without the lock.
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
};

class SessionTest : public ::testing::Test {
 protected:
  // The order matters: the reset clears what an earlier test left, the receiver is set next, and
  // the pair comes last so that it can't deliver before there is an inbox. m_a is the end on
  // ma-alpha and m_b the end on ma-beta.
  void SetUp() override {
    Server().Reset();
    Server().SetReceiver(m_inbox.receiver());
    std::tie(m_a, m_b) = Server().CreateSessionPair("ma-alpha", "ma-beta");
  }
  // Runs before the inbox is destroyed, while the server's callbacks still point to it.
  void TearDown() override { Server().Reset(); }

  // Sends on `handle` the way the system does: acquire, send, release.
  static CKaError Send(ZrnHandle_t handle, const TqMessageBase& message, bool* flagOut = nullptr) {
    // SendXMLMessage takes a pointer to a changeable message, so a clone is sent and the caller's
    // stays untouched. The clone is deleted on return, perhaps before delivery, so the server must
    // have taken what it needs by then.
    std::unique_ptr<TqMessageBase> copy(message.Clone());
    CZrNetwork* session = nullptr;
    CKaError rc = Server().AcquireSession(handle, &session);
    if (rc.IsError()) return rc;
    bool flag = false;
    rc = session->SendXMLMessage(copy.get(), 0, -1, flag);
    // Released whether or not the send worked, otherwise a failed send would leave the session
    // held and spoil the HeldCount checks.
    Server().ReleaseSession(handle);
    if (flagOut != nullptr) *flagOut = flag;
    return rc;
  }

  // For calls on the session object itself. The hold is given back before the pointer is returned,
  // which keeps the count balanced but means the server's keeping of the session is what makes the
  // pointer usable. Don't hold on to it across a Reset.
  static CZrNetwork* Session(ZrnHandle_t handle) {
    CZrNetwork* session = nullptr;
    EXPECT_FALSE(Server().AcquireSession(handle, &session).IsError());
    Server().ReleaseSession(handle);
    return session;
  }

  Inbox m_inbox;
  // Zero is not a valid handle: acquiring it gives ZRN_ERR_NO_SESSION.
  ZrnHandle_t m_a = 0;
  ZrnHandle_t m_b = 0;
};

TEST_F(SessionTest, MessagesArriveAtTheOtherEndInOrderOnADeliveryThread) {
  // A single message is renumbered and sent again while earlier copies may still be waiting. If
  // the server kept a reference instead of a copy, several arrivals could carry the same number.
  JobReplStreamStatusReq sent = Status(0);
  for (int i = 0; i < 20; ++i) {
    sent.setint64(JobReplStreamStatusReq::kReaderId, i);
    ASSERT_FALSE(Send(m_a, sent).IsError());
  }
  ASSERT_TRUE(m_inbox.WaitFor(20));
  // WaitFor has seen twenty events, but a surplus one could still be on its way. Once the server
  // is idle, the size is final and events() may be read without the lock.
  ASSERT_TRUE(Server().WaitIdle(kWaitMs));
  ASSERT_EQ(20u, m_inbox.size());
  for (int i = 0; i < 20; ++i) {
    const Event& e = m_inbox.events()[i];
    EXPECT_EQ(m_b, e.handle);
    EXPECT_EQ(CZrNetworkServer::RECEIVE, e.kind);
    EXPECT_FALSE(e.xdr);
    // The send returns without running the receiver on the sender's own thread.
    EXPECT_NE(std::this_thread::get_id(), e.thread);
    EXPECT_EQ("ma-alpha", e.remote);
    ASSERT_NE(nullptr, dynamic_cast<JobReplStreamStatusReq*>(e.message.get()));
    EXPECT_EQ(i, ReaderId(e.message.get()));
    EXPECT_EQ(4, e.message->getint64(JobReplStreamStatusReq::kStatus));
  }
  EXPECT_EQ(19, ReaderId(&sent));  // the sender's message is its own
  // Deliveries are logged at the receiving end, so the sending end's log stays empty.
  EXPECT_EQ(20u, Server().Deliveries(m_b).size());
  EXPECT_TRUE(Server().Deliveries(m_a).empty());
  // Zero shows that the acquires made by Send and by the inbox were each matched by a release.
  EXPECT_EQ(0, Server().HeldCount(m_a));
  EXPECT_EQ(0, Server().HeldCount(m_b));
}

TEST_F(SessionTest, EachEndNamesTheOtherHost) {
  CKaString name;
  // The name is asked for through both overloads, once into a CKaString and once into a
  // std::string.
  ASSERT_FALSE(Session(m_a)->GetRemoteClientName(name).IsError());
  EXPECT_STREQ("ma-beta", name.c_str());
  std::string text;
  ASSERT_FALSE(Session(m_b)->GetRemoteClientName(text).IsError());
  EXPECT_EQ("ma-alpha", text);
  EXPECT_EQ("ma-alpha", Session(m_a)->GetLocalHostName());
  EXPECT_TRUE(Session(m_a)->IsConnected());
  EXPECT_NE(m_a, m_b);
}

TEST_F(SessionTest, OrderHoldsForEverySessionWhileManySend) {
  const int kPairs = 6;
  // A constant expression, so the sender lambda can read it without capturing it.
  const int kMessages = 100;
  std::vector<std::pair<ZrnHandle_t, ZrnHandle_t>> pairs;
  for (int p = 0; p < kPairs; ++p) {
    pairs.push_back(Server().CreateSessionPair("src-" + std::to_string(p), "dst-" + std::to_string(p)));
  }
  std::vector<std::thread> senders;
  for (const auto& pair : pairs) {
    senders.emplace_back([pair] {
      // The result is ignored on the sending thread. A lost message still shows, as a timeout in
      // WaitFor or as a gap in the numbers.
      for (int i = 0; i < kMessages; ++i) Send(pair.first, Status(i));
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(m_inbox.WaitFor(kPairs * kMessages));
  ASSERT_TRUE(Server().WaitIdle(kWaitMs));
  // A new handle starts at 0, which is the first id sent. Events of different sessions may be
  // mixed in any way, so only the order within one handle is checked.
  std::map<ZrnHandle_t, int64_t> next;
  for (const Event& e : m_inbox.events()) {
    EXPECT_EQ(next[e.handle]++, ReaderId(e.message.get())) << "session " << e.handle;
  }
  // Each receiving end must have counted up to 100. Without this, messages that arrived at the
  // wrong session could still add up to the right total.
  for (const auto& pair : pairs) EXPECT_EQ(kMessages, next[pair.second]);
}

TEST_F(SessionTest, AReceiverMayAnswerFromItsCallback) {
  CZrNetworkServer::Receiver echo;
  echo.onXml = [](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer* server, ZrnHandle_t handle,
                  TqMessageBase* message) {
    // Read before the clean-up, which frees the message and sets the pointer to null.
    const int64_t id = ReaderId(message);
    CZrNetworkServer::CleanXmlBuffer(message);
    EXPECT_EQ(nullptr, message);
    CZrNetwork* session = nullptr;
    CKaError rc = server->AcquireSession(handle, &session);
    if (rc.IsError()) return rc;
    // The added 1000 tells the answer from the request, so 5 comes back as 1005. The reply is a
    // local object, gone when the callback returns, so the send must copy it.
    JobReplStreamStatusReq reply = Status(static_cast<int>(id) + 1000);
    bool flag = false;
    rc = session->SendXMLMessage(&reply, 0, -1, flag);
    server->ReleaseSession(handle);
    return rc;
  };
  // A receiver for one host takes the place of the general one for that end. The request therefore
  // goes to the echo alone, and the inbox sees just the answer at m_a.
  Server().SetHostReceiver("ma-beta", echo);
  ASSERT_FALSE(Send(m_a, Status(5)).IsError());
  ASSERT_TRUE(m_inbox.WaitFor(1));
  EXPECT_EQ(m_a, m_inbox.events()[0].handle);
  EXPECT_EQ(1005, ReaderId(m_inbox.events()[0].message.get()));
  EXPECT_EQ("ma-beta", m_inbox.events()[0].remote);
}

TEST_F(SessionTest, EndingASessionNotifiesOnlyTheOtherEnd) {
  struct Case {
    const char* name;
    // The call that ends the session at the first end, and below it the one the other end makes
    // afterwards. The second must succeed although the session is already over.
    std::function<CKaError(CZrNetwork*, bool&)> end;
    std::function<CKaError(CZrNetwork*, bool&)> answer;
    long notice;  // tag the other end receives; 0 for none
  };
  const Case cases[] = {
      {"disconnect", [](CZrNetwork* s, bool& f) { return s->Disconnect(2, f); },
       [](CZrNetwork* s, bool& f) { return s->ReplyDisconnect(10, f); }, TqSession::DisconnectReq::kTagId},
      {"abort", [](CZrNetwork* s, bool& f) { return s->AbortConnection(1, 10, f); },
       [](CZrNetwork* s, bool& f) { return s->AbortConnection(1, 10, f); }, TqSession::AbortReq::kTagId},
      {"reply", [](CZrNetwork* s, bool& f) { return s->ReplyDisconnect(10, f); },
       [](CZrNetwork* s, bool& f) { return s->Disconnect(2, f); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ended session can't be used again, so each case gets a new pair.
    auto pair = Server().CreateSessionPair("coordinator-host", "controller-host");
    const size_t before = m_inbox.size();
    // Set to true beforehand, so that finding it false shows the call wrote it.
    bool flag = true;
    ASSERT_FALSE(c.end(Session(pair.first), flag).IsError());
    EXPECT_FALSE(flag);
    ASSERT_TRUE(Server().WaitIdle(kWaitMs));
    // Both ends count as disconnected, even after a reply, which sends the other end no notice.
    EXPECT_FALSE(Session(pair.first)->IsConnected());
    EXPECT_FALSE(Session(pair.second)->IsConnected());
    // The other end's answer notifies nobody: the session has already ended.
    ASSERT_FALSE(c.answer(Session(pair.second), flag).IsError());
    ASSERT_TRUE(Server().WaitIdle(kWaitMs));

    const size_t expected = c.notice != 0 ? 1 : 0;
    ASSERT_EQ(before + expected, m_inbox.size());
    if (expected == 1) {
      const Event& e = m_inbox.events().back();
      EXPECT_EQ(pair.second, e.handle);
      EXPECT_EQ(CZrNetworkServer::RECEIVE, e.kind);
      ASSERT_TRUE(e.message);
      EXPECT_EQ(c.notice, e.message->getTagID());
      EXPECT_EQ("coordinator-host", e.remote);
    }
    // The session can still be acquired after its end, as the calls above have shown, so this
    // error comes from the send.
    for (ZrnHandle_t h : {pair.first, pair.second}) {
      CKaError rc = Send(h, Status(1));
      EXPECT_TRUE(rc.IsError());
      EXPECT_EQ(ZRN_ERR_NOT_CONNECTED, FXErrorUtil::GetNumber(rc));
    }
  }
}

TEST_F(SessionTest, InjectedFailuresShowAsTheCallersExpect) {
  // Each action returns true when it saw the injected failure.
  struct Case {
    const char* name;
    CZrNetworkServer::Fault fault;
    std::function<bool(ZrnHandle_t)> failed;
  };
  const Case cases[] = {
      {"acquire", CZrNetworkServer::kFailAcquire,
       [](ZrnHandle_t h) {
         CZrNetwork* s = nullptr;
         CKaError rc = Server().AcquireSession(h, &s);
         // Released only when the acquire worked, so the second run, which is meant to succeed,
         // leaves nothing held.
         if (!rc.IsError()) Server().ReleaseSession(h);
         return rc.IsError() && FXErrorUtil::GetNumber(rc) == ZRN_ERR_INJECTED;
       }},
      {"release", CZrNetworkServer::kFailRelease,
       [](ZrnHandle_t h) {
         CZrNetwork* s = nullptr;
         Server().AcquireSession(h, &s);
         // A failed release leaves the session held, so the count is 1. On the second run the
         // acquire raises it to 2 and the release works, so the first condition is already false
         // and the action returns false.
         return Server().ReleaseSession(h).IsError() && Server().HeldCount(h) == 1;
       }},
      {"send", CZrNetworkServer::kFailSend,
       [](ZrnHandle_t h) {
         bool flag = false;
         CKaError rc = Send(h, Status(1), &flag);
         return rc.IsError() && FXErrorUtil::GetNumber(rc) == ZRN_ERR_INJECTED;
       }},
      {"send flag", CZrNetworkServer::kSendSetsFlag,
       [](ZrnHandle_t h) {
         bool flag = false;
         CKaError rc = Send(h, Status(1), &flag);
         // Here the send reports success and the trouble shows only in the flag. The loop below
         // also expects that nothing was delivered, so a caller must look at the flag as well as
         // the result.
         return !rc.IsError() && flag;
       }},
      {"not connected", CZrNetworkServer::kNotConnected, [](ZrnHandle_t h) { return !Session(h)->IsConnected(); }},
      {"session control", CZrNetworkServer::kFailControl,
       [](ZrnHandle_t h) {
         bool flag = false;
         // A refused disconnect must leave the session connected. The second run really
         // disconnects, and its notice does reach the inbox.
         return Session(h)->Disconnect(2, flag).IsError() && Session(h)->IsConnected();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = Server().CreateSessionPair("ma-alpha", "ma-beta");
    // Taken anew for each case, because the successful second run of an earlier one may have added
    // events. The wait at the end of the loop makes sure those have arrived by now.
    const size_t before = m_inbox.size();
    // The fault is set for the first call of its kind on this end. Each action runs twice, so it
    // must see the failure once and then an ordinary result.
    Server().FailAt(pair.first, c.fault, 1);
    EXPECT_TRUE(c.failed(pair.first));
    ASSERT_TRUE(Server().WaitIdle(kWaitMs));
    EXPECT_EQ(before, m_inbox.size()) << "a failed call delivered something";
    EXPECT_FALSE(c.failed(pair.first)) << "only the first call was to fail";
    ASSERT_TRUE(Server().WaitIdle(kWaitMs));
  }
}

TEST_F(SessionTest, FailAlwaysHoldsUntilCleared) {
  Server().FailAlways(m_a, CZrNetworkServer::kFailSend, true);
  EXPECT_TRUE(Send(m_a, Status(1)).IsError());
  EXPECT_TRUE(Send(m_a, Status(2)).IsError());
  // Sent from the other end, so it arrives at m_a, while message 4 arrives at m_b. The two refused
  // messages leave no event.
  EXPECT_FALSE(Send(m_b, Status(3)).IsError());  // the other end is not affected
  Server().FailAlways(m_a, CZrNetworkServer::kFailSend, false);
  EXPECT_FALSE(Send(m_a, Status(4)).IsError());
  ASSERT_TRUE(m_inbox.WaitFor(2));
  ASSERT_TRUE(Server().WaitIdle(kWaitMs));
  ASSERT_EQ(2u, m_inbox.size());
  std::map<ZrnHandle_t, int64_t> received;  // the two ends are served independently
  for (const Event& e : m_inbox.events()) received[e.handle] = ReaderId(e.message.get());
  EXPECT_EQ(3, received[m_a]);
  EXPECT_EQ(4, received[m_b]);
}

TEST_F(SessionTest, LostConnectionReachesTheNoticingEndAsKindDisconnect) {
  auto other = Server().CreateSessionPair("ma-gamma", "ma-delta");
  Server().DropConnection(m_a);
  // With the second argument set, both ends are told. Together with the single notice for m_a this
  // makes three events.
  Server().DropConnection(other.first, true);
  ASSERT_TRUE(m_inbox.WaitFor(3));
  ASSERT_TRUE(Server().WaitIdle(kWaitMs));
  ASSERT_EQ(3u, m_inbox.size());
  // Points into the inbox's vector, which must not grow while the map is in use. The idle server
  // ensures that.
  std::map<ZrnHandle_t, const Event*> byHandle;
  for (const Event& e : m_inbox.events()) byHandle[e.handle] = &e;
  EXPECT_EQ(0u, byHandle.count(m_b));
  for (ZrnHandle_t h : {m_a, other.first, other.second}) {
    ASSERT_EQ(1u, byHandle.count(h));
    const Event& e = *byHandle[h];
    EXPECT_TRUE(e.xdr);
    EXPECT_EQ(CZrNetworkServer::DISCONNECT, e.kind);
    EXPECT_EQ(ZRS_PRIM_CONNECTION_LOST, e.type);
    EXPECT_FALSE(e.message);
  }
  EXPECT_EQ("ma-beta", byHandle[m_a]->remote);
  EXPECT_FALSE(Session(m_a)->IsConnected());
  // This end was told nothing, yet it is no longer connected. A host that relies on the callback
  // alone wouldn't know.
  EXPECT_FALSE(Session(m_b)->IsConnected());
}

TEST_F(SessionTest, NewSessionWorksOnlyOnceAttachedAndRegistered) {
  // Value-initialised, so the table's other entries are null and only the registration entry is
  // filled in.
  IOnDemandSvcApp table = IOnDemandSvcApp();
  table.pfnRegisterSession = &CZrNetworkServer::RegisterSessionEntry;
  std::unique_ptr<CZrNetwork> session(new CZrNetwork());
  EXPECT_FALSE(session->IsConnected());
  bool flag = false;
  JobReplStreamStatusReq m = Status(8);
  CKaError rc = session->SendXMLMessage(&m, 0, -1, flag);
  EXPECT_EQ(ZRN_ERR_NO_SESSION, FXErrorUtil::GetNumber(rc));
  CKaString name;
  EXPECT_TRUE(session->GetRemoteClientName(name).IsError());
  ZrnHandle_t handle = 0;
  // Registration needs a session behind the object, and nothing has been attached yet.
  EXPECT_TRUE(table.pfnRegisterSession(session.get(), handle).IsError());

  ASSERT_FALSE(Server().AttachSession(*session, m_a).IsError());
  ASSERT_FALSE(table.pfnRegisterSession(session.get(), handle).IsError());
  // Registering returns the handle the object was attached to and doesn't make a new session.
  EXPECT_EQ(m_a, handle);
  ASSERT_FALSE(session->SendXMLMessage(&m, 0, -1, flag).IsError());
  // Deleting the caller's object leaves the session with the server, so sending through the handle
  // still works.
  session.reset();  // the session outlives the object
  ASSERT_FALSE(Send(m_a, Status(9)).IsError());
  ASSERT_TRUE(m_inbox.WaitFor(2));
  // Both messages went through the same session, so the one sent by the deleted object comes
  // first.
  EXPECT_EQ(8, ReaderId(m_inbox.events()[0].message.get()));
  EXPECT_EQ(9, ReaderId(m_inbox.events()[1].message.get()));
}

TEST_F(SessionTest, UnknownHandlesAndUnbalancedReleasesAreErrors) {
  CZrNetwork* session = nullptr;
  EXPECT_EQ(ZRN_ERR_NO_SESSION, FXErrorUtil::GetNumber(Server().AcquireSession(0, &session)));
  EXPECT_EQ(ZRN_ERR_NO_SESSION, FXErrorUtil::GetNumber(Server().AcquireSession(m_b + 100, &session)));
  // The session exists but isn't held, which has an error code of its own, different from that for
  // an unknown handle.
  EXPECT_EQ(ZRN_ERR_NOT_ACQUIRED, FXErrorUtil::GetNumber(Server().ReleaseSession(m_a)));
  CZrNetwork unattached;
  EXPECT_TRUE(Server().AttachSession(unattached, m_b + 100).IsError());
}

TEST_F(SessionTest, CallLogRecordsSendsAndSessionOperations) {
  ASSERT_FALSE(Send(m_a, Status(3)).IsError());
  // The number counts from the session's first send and not from this call. Message 3 was send 1,
  // so the next one is send 2 and fails.
  Server().FailAt(m_a, CZrNetworkServer::kFailSend, 2);
  EXPECT_TRUE(Send(m_a, Status(4)).IsError());
  bool flag = false;
  ASSERT_FALSE(Session(m_a)->Disconnect(2, flag).IsError());

  std::vector<CZrNetworkServer::CallRecord> calls = Server().Calls(m_a);
  // Two sends and the disconnect. Failed calls are logged as well, but acquiring and releasing
  // leave no record here.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(CZrNetworkServer::CallRecord::kSend, calls[0].op);
  EXPECT_TRUE(calls[0].ok);
  EXPECT_EQ(JobReplStreamStatusReq::kTagId, calls[0].tagId);
  EXPECT_EQ("JobReplStreamStatusReq", calls[0].tagName);
  // The log holds the message as text, so its content can still be checked after the message
  // itself is gone.
  std::unique_ptr<TqMessageBase> logged(XMLDecoder::unSerialize(calls[0].text, nullptr));
  EXPECT_EQ(3, ReaderId(logged.get()));
  EXPECT_FALSE(calls[1].ok);
  EXPECT_EQ(CZrNetworkServer::CallRecord::kDisconnect, calls[2].op);
  EXPECT_TRUE(calls[2].ok);
  EXPECT_TRUE(Server().Calls(m_b).empty());
}

TEST_F(SessionTest, InjectedEventsReachTheEndAsGiven) {
  // The new message is handed over as a raw pointer and ends up owned by the inbox. No other end
  // takes part: the events go straight to the receiver of m_a.
  Server().InjectXml(m_a, CZrNetworkServer::NOTIFY, new TqSession::SessionNotice());
  Server().InjectXdr(m_a, CZrNetworkServer::RECEIVE, ZRS_PRIM_SESSION_STATUS);
  Server().InjectXml(m_a, CZrNetworkServer::DISCONNECT, nullptr);
  ASSERT_TRUE(m_inbox.WaitFor(3));
  std::vector<Event>& events = m_inbox.events();
  EXPECT_EQ(CZrNetworkServer::NOTIFY, events[0].kind);
  EXPECT_EQ(TqSession::SessionNotice::kTagId, events[0].message->getTagID());
  EXPECT_TRUE(events[1].xdr);
  EXPECT_EQ(ZRS_PRIM_SESSION_STATUS, events[1].type);
  EXPECT_STREQ("ZRS_PRIM_SESSION_STATUS", ZRS_PRIM_STRING(events[1].type));
  // The same kind of event can come through either callback, and the message may be null. A
  // receiver must check the pointer before it reads from it.
  EXPECT_FALSE(events[2].xdr);
  EXPECT_FALSE(events[2].message);
}

TEST_F(SessionTest, ResetDropsPendingDeliveriesAndFreesTheirMessages) {
  // The callback uses these locals by reference from a delivery thread, so the test must not
  // return until that thread is done with them. The wait for idle near the end sees to this.
  std::mutex mu;
  std::condition_variable cv;
  bool allSent = false;
  int delivered = 0;
  CZrNetworkServer::Receiver blocking;
  blocking.onXml = [&](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer* server, ZrnHandle_t,
                       TqMessageBase* message) {
    CZrNetworkServer::CleanXmlBuffer(message);
    {
      // Holds the first delivery until the five sends are done, so that four messages are still
      // queued when the reset comes. The braces give the mutex back before the reset, and the time
      // limit keeps a failing test from hanging.
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return allSent; });
    }
    server->Reset();  // from a receiver: does not wait for itself
    std::lock_guard<std::mutex> lock(mu);
    ++delivered;
    cv.notify_all();
    return CKaError::Success();
  };
  Server().SetHostReceiver("ma-beta", blocking);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Send(m_a, Status(i)).IsError());
  {
    std::unique_lock<std::mutex> lock(mu);
    // Changed under the lock, so the waiting callback can't miss it between its check and its
    // sleep. The same condition variable then reports back in the other direction.
    allSent = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return delivered == 1; }));
  }
  ASSERT_TRUE(Server().WaitIdle(kWaitMs));
  // Still one after the server has gone idle, so the four queued messages were dropped and not
  // merely late.
  EXPECT_EQ(1, delivered);
  CZrNetwork* session = nullptr;
  // The reset removed the sessions too, so the old handle no longer leads anywhere.
  EXPECT_TRUE(Server().AcquireSession(m_a, &session).IsError());
}

}  // namespace
