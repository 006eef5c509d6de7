/*
 * Runs paired session ends inside one process, carrying what one end sends to the receiver of the
 * other. A send or session operation takes the single mutex, updates the end and its peer, and
 * appends a delivery to the peer's queue; a small pool of threads later takes ends from a ready
 * queue and calls receivers with the mutex released. Functions whose names end in Locked expect
 * the caller to hold that mutex, which is not recursive, so they must not call the public methods.
 * An end's scheduled flag ties the two sides together: while it is set, new deliveries only join
 * the end's queue.
 */
#include "platform/network/ZrLoopback.h"

#include <chrono>
#include <exception>

#include "platform/log/EvDebug.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqMessageLog.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/messages/XMLDecoder.h"

namespace {

// Set on delivery threads while a receiver runs, so that Reset called from a
// receiver does not wait for itself.
thread_local bool t_inDelivery = false;

// Has to be a macro, so that the function name and line number are those of the place where it is
// used.
#define ZRN_LOC() FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

CKaError NoSession(ZrnHandle_t handle) {
  return FXErrorUtil::ErrorInt(ZRN_LOC(), ZRN_ERR_NO_SESSION, "Session handle [%lld] is not known.",
                               static_cast<long long>(handle));
}

// The op text only names the operation in the error message; which call fails is decided
// beforehand by FiresLocked.
CKaError Injected(ZrnHandle_t handle, const char* op) {
  return FXErrorUtil::ErrorInt(ZRN_LOC(), ZRN_ERR_INJECTED, "Injected failure of %s on session [%lld].", op,
                               static_cast<long long>(handle));
}

}  // namespace

// The threads start in the constructor body, when the members they use, such as the mutex and the
// queues, are already initialised.
ZrLoopback::ZrLoopback(CZrNetworkServer* server) : m_pServer(server) {
  for (int i = 0; i < kDeliveryThreads; ++i) m_threads.emplace_back([this] { DeliveryLoop(); });
}

ZrLoopback::~ZrLoopback() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Set under the mutex so that a delivery thread cannot test the wait condition, miss the
    // change and then sleep through the notification.
    m_bStop = true;
  }
  m_work.notify_all();
  // A receiver that is still running finishes first, because its thread sees the stop flag only
  // when it returns to the top of the loop.
  for (std::thread& t : m_threads) t.join();
  // Pending deliveries free their messages with the ends.
}

ZrLoopback::SessionEnd* ZrLoopback::FindLocked(ZrnHandle_t handle) {
  auto it = m_ends.find(handle);
  return it != m_ends.end() ? it->second.get() : nullptr;
}

// Returns the number of this call, starting at 1, which is what FiresLocked looks up in the set
// filled by FailAt.
int ZrLoopback::CountLocked(SessionEnd& end, CountedOp op) { return ++end.calls[op]; }

// Asking does not use up an entry: call numbers only grow, so a number given to FailAt matches
// once at most, and one that has already passed never matches. With FailAt(h, kFailSend, 3), sends
// 1 and 2 go through, 3 fails and 4 goes through again.
bool ZrLoopback::FiresLocked(const SessionEnd& end, CZrNetworkServer::Fault fault, int call) const {
  if (end.failAlways.count(fault) != 0) return true;
  auto it = end.failAt.find(fault);
  return it != end.failAt.end() && it->second.count(call) != 0;
}

// Puts the end in the ready queue only if it is not scheduled yet. With three quick sends to an
// idle end, the first adds its handle to m_ready and the other two only lengthen its queue. A
// second entry would let two threads serve the same end and break its order.
void ZrLoopback::EnqueueLocked(SessionEnd& end, Delivery delivery) {
  end.queue.push_back(std::move(delivery));
  if (!end.scheduled) {
    end.scheduled = true;
    m_ready.push_back(end.handle);
    m_work.notify_one();
  }
}

// Called without a message for session control operations and null sends, which are logged with
// tag 0 and an empty tag name.
void ZrLoopback::RecordLocked(ZrnHandle_t handle, CZrNetworkServer::CallRecord::Op op, const TqMessageBase* message,
                              const std::string& text, bool ok) {
  CZrNetworkServer::CallRecord record;
  record.handle = handle;
  record.op = op;
  record.tagId = message != nullptr ? message->getTagID() : 0;
  record.tagName = message != nullptr ? message->getTagName() : std::string();
  record.text = text;
  record.ok = ok;
  m_calls.push_back(std::move(record));
}

// ---------------------------------------------------------------- server side

CKaError ZrLoopback::Acquire(ZrnHandle_t handle, CZrNetwork** session) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return NoSession(handle);
  // The call is counted before the failure is decided, so failed calls use up numbers too. An
  // injected failure leaves both the held count and the caller's pointer unchanged.
  if (FiresLocked(*end, CZrNetworkServer::kFailAcquire, CountLocked(*end, kOpAcquire))) {
    return Injected(handle, "AcquireSession");
  }
  ++end->held;
  // Each acquire of a handle yields the same object, owned by the end, so the pointer dies when
  // Reset frees the end.
  if (session != nullptr) *session = end->facade.get();
  return CKaError::Success();
}

CKaError ZrLoopback::Release(ZrnHandle_t handle) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return NoSession(handle);
  // Tested before the held count is touched, so after an injected failure the acquire is still
  // open and a later release can succeed.
  if (FiresLocked(*end, CZrNetworkServer::kFailRelease, CountLocked(*end, kOpRelease))) {
    return Injected(handle, "ReleaseSession");
  }
  if (end->held <= 0) {
    return FXErrorUtil::ErrorInt(ZRN_LOC(), ZRN_ERR_NOT_ACQUIRED, "Session [%lld] released without an acquire.",
                                 static_cast<long long>(handle));
  }
  --end->held;
  return CKaError::Success();
}

void ZrLoopback::SetReceiver(const std::string* host, const CZrNetworkServer::Receiver& receiver) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (host == nullptr) m_defaultReceiver = receiver;
  else m_hostReceivers[*host] = receiver;
}

// Both ends are entered under one lock, so no other thread can find an end whose peer is not there
// yet. The first call gives handles 1 and 2, the next 3 and 4.
std::pair<ZrnHandle_t, ZrnHandle_t> ZrLoopback::CreatePair(const std::string& hostA, const std::string& hostB) {
  std::lock_guard<std::mutex> lock(m_mu);
  const ZrnHandle_t a = m_nextHandle++;
  const ZrnHandle_t b = m_nextHandle++;
  auto make = [&](ZrnHandle_t self, ZrnHandle_t peer, const std::string& host, const std::string& remote) {
    std::unique_ptr<SessionEnd> end(new SessionEnd());
    end->handle = self;
    end->peer = peer;
    end->host = host;
    end->remoteHost = remote;
    end->facade.reset(new CZrNetwork());
    end->facade->m_handle = self;
    m_ends[self] = std::move(end);
  };
  make(a, b, hostA, hostB);
  make(b, a, hostB, hostA);
  return std::make_pair(a, b);
}

bool ZrLoopback::Exists(ZrnHandle_t handle) {
  std::lock_guard<std::mutex> lock(m_mu);
  return FindLocked(handle) != nullptr;
}

void ZrLoopback::FailAt(ZrnHandle_t handle, CZrNetworkServer::Fault fault, int n) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end != nullptr) end->failAt[fault].insert(n);
}

void ZrLoopback::FailSendOf(ZrnHandle_t handle, const std::string& tagName, int n) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return;
  // Turns a count from now into an absolute send number. If two messages with this tag were
  // already sent, n = 1 stores 3, and Send compares that with its own running count for the tag.
  end->failSendOf[tagName].insert(end->sendsOf[tagName] + n);
}

void ZrLoopback::FailAlways(ZrnHandle_t handle, CZrNetworkServer::Fault fault, bool fail) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return;
  if (fail) end->failAlways.insert(fault);
  else end->failAlways.erase(fault);
}

// Marks both ends as ended under one lock, then queues the callback behind whatever is already
// pending, so earlier messages still arrive before it.
void ZrLoopback::Drop(ZrnHandle_t handle, bool bothEnds) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return;
  SessionEnd* peer = FindLocked(end->peer);
  end->connected = false;
  if (peer != nullptr) peer->connected = false;
  TqMessageLog().DebugTag("[ZrNetwork]", 2, 0, "Session [%lld] lost its connection to [%s].",
                          static_cast<long long>(handle), end->remoteHost.c_str());
  Delivery lost;
  lost.kind = CZrNetworkServer::DISCONNECT;
  lost.xdr = true;
  lost.type = ZRS_PRIM_CONNECTION_LOST;
  EnqueueLocked(*end, std::move(lost));
  if (bothEnds && peer != nullptr) {
    Delivery other;
    other.kind = CZrNetworkServer::DISCONNECT;
    other.xdr = true;
    other.type = ZRS_PRIM_CONNECTION_LOST;
    EnqueueLocked(*peer, std::move(other));
  }
}

void ZrLoopback::Inject(ZrnHandle_t handle, int kind, bool xdr, unsigned long type, TqMessageBase* message) {
  // Takes ownership before anything can return, so the message is freed when the handle is
  // unknown. As it is declared before the lock, that happens after the mutex is released.
  std::unique_ptr<TqMessageBase> owned(message);
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return;
  Delivery d;
  d.kind = kind;
  d.xdr = xdr;
  d.type = type;
  d.message = std::move(owned);
  EnqueueLocked(*end, std::move(d));
}

// ---------------------------------------------------------------- delays

std::vector<ZrLoopback::DeliveryHold>::iterator ZrLoopback::FindHoldLocked(const std::string& host,
                                                                           const std::string& tagName) {
  for (auto it = m_holds.begin(); it != m_holds.end(); ++it)
    if (it->host == host && it->tagName == tagName) return it;
  return m_holds.end();
}

void ZrLoopback::Hold(const std::string& host, const std::string& tagName) {
  std::lock_guard<std::mutex> lock(m_mu);
  // A second hold for the same host and tag changes nothing, so an end that is already caught
  // stays caught.
  if (FindHoldLocked(host, tagName) == m_holds.end()) m_holds.push_back(DeliveryHold{host, tagName, 0});
}

ZrnHandle_t ZrLoopback::HeldEnd(const std::string& host, const std::string& tagName) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto hold = FindHoldLocked(host, tagName);
  // The result is 0 both when there is no such hold and when it has caught nothing; handles start
  // at 1, so 0 cannot be a real end.
  return hold != m_holds.end() ? hold->end : 0;
}

void ZrLoopback::Unhold(const std::string& host, const std::string& tagName) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto hold = FindHoldLocked(host, tagName);
  if (hold == m_holds.end()) return;
  // Read before the erase, which invalidates the iterator.
  const ZrnHandle_t caught = hold->end;
  m_holds.erase(hold);
  SessionEnd* end = caught != 0 ? FindLocked(caught) : nullptr;
  if (end == nullptr) return;
  // The end waited out of the ready queue, still marked scheduled.
  if (!end->queue.empty()) {
    // The caught message was never taken off the queue, so it is delivered first. EnqueueLocked
    // skipped this end while it was scheduled, so it has to be put back here, or it would wait
    // forever.
    m_ready.push_back(caught);
    m_work.notify_one();
  } else {
    end->scheduled = false;
  }
}

// Looks only at the front delivery, which the caller must have checked exists. XDR events and
// callbacks without a message are not caught. A match also claims the hold for this end, so
// another end of the same host with the same tag passes freely.
bool ZrLoopback::CaughtLocked(const SessionEnd& end) {
  const Delivery& next = end.queue.front();
  if (next.xdr || !next.message) return false;
  for (DeliveryHold& hold : m_holds) {
    if (hold.host != end.host) continue;
    if (hold.end == end.handle) return true;  // its end waits until the hold is lifted
    if (hold.end == 0 && hold.tagName == next.message->getTagName()) {
      hold.end = end.handle;
      return true;
    }
  }
  return false;
}

std::vector<CZrNetworkServer::CallRecord> ZrLoopback::Calls(ZrnHandle_t handle) {
  std::lock_guard<std::mutex> lock(m_mu);
  std::vector<CZrNetworkServer::CallRecord> out;
  for (const auto& c : m_calls) {
    if (c.handle == handle) out.push_back(c);
  }
  return out;
}

// A record is added once the receiver has returned, so a delivery still under way does not show up
// here yet.
std::vector<CZrNetworkServer::DeliveryRecord> ZrLoopback::Deliveries(ZrnHandle_t handle) {
  std::lock_guard<std::mutex> lock(m_mu);
  std::vector<CZrNetworkServer::DeliveryRecord> out;
  for (const auto& d : m_deliveries) {
    if (d.handle == handle) out.push_back(d);
  }
  return out;
}

// Counts open acquires and has nothing to do with delivery holds; an unknown handle gives 0.
int ZrLoopback::Held(ZrnHandle_t handle) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  return end != nullptr ? end->held : 0;
}

std::string ZrLoopback::Host(ZrnHandle_t handle) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  return end != nullptr ? end->host : std::string();
}

bool ZrLoopback::WaitIdle(unsigned long realMs) {
  std::unique_lock<std::mutex> lock(m_mu);
  // An end caught by a hold is in neither count, so it does not block this wait. A receiver
  // waiting here would count itself in m_nRunning and could only time out.
  return m_idle.wait_for(lock, std::chrono::milliseconds(realMs),
                         [this] { return m_nRunning == 0 && m_ready.empty(); });
}

void ZrLoopback::Reset() {
  std::map<ZrnHandle_t, std::unique_ptr<SessionEnd>> ends;  // freed outside the lock
  {
    std::unique_lock<std::mutex> lock(m_mu);
    // Stops the delivery threads from starting anything new while the wait below releases the
    // mutex.
    m_bPaused = true;
    const int self = t_inDelivery ? 1 : 0;
    // Called from a receiver, this waits for one running delivery instead of none, since the
    // caller's own cannot end before Reset returns. With three running, it goes on when the other
    // two are done.
    m_idle.wait(lock, [&] { return m_nRunning <= self; });
    ends.swap(m_ends);
    // Emptied together with the ends, so no ready entry is left for a removed end and the threads
    // need no wake-up when the pause is lifted.
    m_ready.clear();
    m_holds.clear();
    m_defaultReceiver = CZrNetworkServer::Receiver();
    m_hostReceivers.clear();
    m_calls.clear();
    m_deliveries.clear();
    m_bPaused = false;
  }
  m_idle.notify_all();
}

// ---------------------------------------------------------------- session side

bool ZrLoopback::IsConnected(ZrnHandle_t handle) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return false;
  // An injected answer leaves the real connection state alone, so sends can still succeed.
  if (FiresLocked(*end, CZrNetworkServer::kNotConnected, CountLocked(*end, kOpIsConnected))) return false;
  return end->connected;
}

bool ZrLoopback::RemoteHost(ZrnHandle_t handle, std::string* name) {
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return false;
  *name = end->remoteHost;
  return true;
}

// Checks run in a fixed order: unknown handle, injected failure, injected flag, unusable message,
// ended session. An injected failure therefore wins over a null message or a closed session. Past
// the handle check, each outcome is logged, and only the last path queues a delivery. The caller's
// message is only read, and stays the caller's.
CKaError ZrLoopback::Send(ZrnHandle_t handle, TqMessageBase* message, bool& flag) {
  flag = false;
  // The copy that travels is what the text form carries, read back as the
  // receiving side would read it; done before taking the lock.
  std::string text;
  std::unique_ptr<TqMessageBase> copy;
  std::string why;
  if (message != nullptr) {
    message->serialize(text, false);
    copy.reset(XMLDecoder::unSerialize(text, nullptr, &why));
  }

  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return NoSession(handle);
  const int call = CountLocked(*end, kOpSend);
  bool tagFails = false;
  if (message != nullptr) {
    const std::string tag = message->getTagName();
    // Counted for each send with this tag, even one that fails, because FailSendOf builds its
    // numbers on this count. A null message has no tag and is counted only in the overall send
    // count.
    const int nth = ++end->sendsOf[tag];
    auto it = end->failSendOf.find(tag);
    // Erasing the number both tests for it and uses it up.
    tagFails = it != end->failSendOf.end() && it->second.erase(nth) != 0;
  }
  if (tagFails || FiresLocked(*end, CZrNetworkServer::kFailSend, call)) {
    RecordLocked(handle, CZrNetworkServer::CallRecord::kSend, message, text, false);
    return Injected(handle, "SendXMLMessage");
  }
  if (FiresLocked(*end, CZrNetworkServer::kSendSetsFlag, call)) {
    RecordLocked(handle, CZrNetworkServer::CallRecord::kSend, message, text, false);
    flag = true;
    return CKaError::Success();
  }
  if (message == nullptr || !copy) {
    RecordLocked(handle, CZrNetworkServer::CallRecord::kSend, message, text, false);
    return FXErrorUtil::ErrorInt(ZRN_LOC(), ZRN_ERR_BAD_MESSAGE, "Cannot send message on session [%lld]: %s",
                                 static_cast<long long>(handle), message == nullptr ? "no message" : why.c_str());
  }
  SessionEnd* peer = FindLocked(end->peer);
  if (!end->connected || peer == nullptr) {
    RecordLocked(handle, CZrNetworkServer::CallRecord::kSend, message, text, false);
    return FXErrorUtil::ErrorInt(ZRN_LOC(), ZRN_ERR_NOT_CONNECTED, "Session [%lld] is not connected.",
                                 static_cast<long long>(handle));
  }
  RecordLocked(handle, CZrNetworkServer::CallRecord::kSend, message, text, true);
  Delivery d;
  d.kind = CZrNetworkServer::RECEIVE;
  d.message = std::move(copy);
  EnqueueLocked(*peer, std::move(d));
  return CKaError::Success();
}

// Reply, abort and disconnect share one failure counter: FailAt(h, kFailControl, 2) hits the
// second of them in any mix. An injected failure returns before the connection state changes, so
// the session stays as it was.
CKaError ZrLoopback::End(ZrnHandle_t handle, CZrNetworkServer::CallRecord::Op op, bool& flag) {
  flag = false;
  std::lock_guard<std::mutex> lock(m_mu);
  SessionEnd* end = FindLocked(handle);
  if (end == nullptr) return NoSession(handle);
  if (FiresLocked(*end, CZrNetworkServer::kFailControl, CountLocked(*end, kOpControl))) {
    RecordLocked(handle, op, nullptr, std::string(), false);
    return Injected(handle, "session control");
  }
  RecordLocked(handle, op, nullptr, std::string(), true);
  if (!end->connected) return CKaError::Success();  // the session already ended: nobody to tell
  end->connected = false;
  SessionEnd* peer = FindLocked(end->peer);
  if (peer == nullptr) return CKaError::Success();
  // Both flags change under the same lock, so when both ends disconnect at once, the later one
  // finds the session ended and sends no second notice.
  peer->connected = false;
  if (op == CZrNetworkServer::CallRecord::kReplyDisconnect) return CKaError::Success();
  Delivery d;
  d.kind = CZrNetworkServer::RECEIVE;
  if (op == CZrNetworkServer::CallRecord::kAbort) d.message.reset(new TqSession::AbortReq());
  else d.message.reset(new TqSession::DisconnectReq());
  // Queued behind messages sent earlier, so the peer receives those before the notice.
  EnqueueLocked(*peer, std::move(d));
  return CKaError::Success();
}

// ---------------------------------------------------------------- delivery

void ZrLoopback::DeliveryLoop() {
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    // Holds the mutex except while waiting here and while a receiver runs. Stop is tested ahead of
    // the pause and the queue, so shutdown does not wait for pending deliveries.
    m_work.wait(lock, [this] { return m_bStop || (!m_bPaused && !m_ready.empty()); });
    if (m_bStop) return;
    const ZrnHandle_t handle = m_ready.front();
    m_ready.pop_front();
    SessionEnd* end = FindLocked(handle);
    if (end == nullptr || end->queue.empty()) continue;
    if (CaughtLocked(*end)) {
      // Waits, still scheduled, until Unhold puts it back in the ready queue.
      if (m_nRunning == 0 && m_ready.empty()) m_idle.notify_all();
      continue;
    }
    Delivery d = std::move(end->queue.front());
    end->queue.pop_front();
    auto host = m_hostReceivers.find(end->host);
    // Copied, because the receiver is called without the mutex and SetReceiver or Reset may
    // replace the stored one meanwhile.
    const CZrNetworkServer::Receiver receiver = host != m_hostReceivers.end() ? host->second : m_defaultReceiver;
    ++m_nRunning;
    // Released so that a receiver can itself send, acquire or reset without deadlock, and so that
    // other ends are served at the same time.
    lock.unlock();

    CKaError result;
    // Read now, because the message is given away below and may be freed by the time the record is
    // written.
    const unsigned long typeOrTag = d.xdr ? d.type : (d.message ? static_cast<unsigned long>(d.message->getTagID()) : 0);
    const auto kind = static_cast<CZrNetworkServer::ZrnCallback_e>(d.kind);
    t_inDelivery = true;
    try {
      if (d.xdr) {
        if (receiver.onXdr) result = receiver.onXdr(kind, m_pServer, handle, d.type, nullptr);
      } else {
        // Ownership passes to the receiver here; the delivery no longer frees the message, even if
        // the receiver throws.
        TqMessageBase* message = d.message.release();
        if (receiver.onXml) result = receiver.onXml(kind, m_pServer, handle, message);
        else CZrNetworkServer::CleanXmlBuffer(message);
      }
    } catch (const std::exception& e) {
      TqMessageLog().DebugTag("[ZrNetwork]", 1, 0, "Receiver of session [%lld] threw: %s",
                              static_cast<long long>(handle), e.what());
    } catch (...) {
      TqMessageLog().DebugTag("[ZrNetwork]", 1, 0, "Receiver of session [%lld] threw.", static_cast<long long>(handle));
    }
    t_inDelivery = false;

    lock.lock();
    --m_nRunning;
    m_deliveries.push_back(CZrNetworkServer::DeliveryRecord{handle, d.kind, d.xdr, typeOrTag, result.Code()});
    // Looked up again, because Reset called from the receiver may have freed the end and left the
    // old pointer dangling.
    end = FindLocked(handle);
    if (end != nullptr) {
      // Going to the back of the ready queue lets other ends take turns: with A holding two
      // messages and B one, the order taken is A, B, A. No notification is needed, as this thread
      // checks the queue again before it sleeps.
      if (!end->queue.empty()) m_ready.push_back(handle);
      else end->scheduled = false;
    }
    if (m_nRunning == 0 && m_ready.empty()) m_idle.notify_all();
    else if (m_bPaused) m_idle.notify_all();
  }
}
