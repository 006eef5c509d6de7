// Sessions and the session server, as a loopback inside one process.
//
// A session is one end of a pair made by CZrNetworkServer::CreateSessionPair
// between two host names. Each end has its own handle (from 1 up, never
// reused) and its own host name, and reports the other end's host name as its
// remote client name. What one end sends is written to message text and read
// back (so only what the text form carries arrives), then delivered to the
// other end: the server calls its receiver with callback kind RECEIVE, that
// end's handle and the new message, which the receiver owns and frees with
// CleanXmlBuffer. Deliveries run on the server's delivery threads, never
// inside the send call, one at a time and in order for each end; different
// ends are served concurrently.
//
// Ending a session notifies the other end only: Disconnect delivers it a
// TqSession::DisconnectReq (kind RECEIVE, tag 0x09000102), AbortConnection a
// TqSession::AbortReq (0x09000103); ReplyDisconnect answers a disconnect and
// notifies nobody. Only the first of them notifies; afterwards both ends are
// not connected and sends fail. A lost connection (DropConnection) is
// delivered to the end that notices it through the XDR callback, kind
// DISCONNECT, with no data.
//
// CZrNetwork objects carry only a handle: any number of them may name one
// end, and destroying one leaves the session as it is. Sessions live until
// Reset or the end of the process.
//
// Test surface: failures injected per handle and operation (FailAt,
// FailAlways), a call log of sends and session operations per handle, the
// deliveries made with the receivers' results, the count of acquires not yet
// released, and WaitIdle. Thread safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/CKaError.h"
#include "platform/base/CKaString.h"

typedef int64_t ZrnHandle_t;
struct zrsDatabuf_v2;  // XDR data; never built by the loopback
class TqMessageBase;
class CZrNetwork;
class ZrLoopback;

// Session-layer message types (tags of its notices, types of XDR callbacks).
enum ZrsPrimType : unsigned long {
  ZRS_PRIM_SESSION_NOTICE = 0x09000101,
  ZRS_PRIM_DISCONNECT_REQ = 0x09000102,
  ZRS_PRIM_ABORT = 0x09000103,
  ZRS_PRIM_CONNECTION_LOST = 0x09000104,  // the loopback's lost-connection callback
  ZRS_PRIM_SESSION_STATUS = 0x0900030C,
};
// The name of a session-layer message type, "ZRS_PRIM_UNKNOWN" for others.
const char* ZRS_PRIM_STRING(unsigned long type);

// Error numbers of the session layer (every failure's code is negative).
enum ZrnError {
  ZRN_ERR_NO_SESSION = 70101,     // unknown handle, or an unattached CZrNetwork
  ZRN_ERR_NOT_CONNECTED = 70102,  // the session has ended
  ZRN_ERR_INJECTED = 70103,       // a failure a test asked for
  ZRN_ERR_BAD_MESSAGE = 70104,    // null message, or text that does not read back
  ZRN_ERR_NOT_ACQUIRED = 70105,   // release without an acquire
};

class CZrNetworkServer {
 public:
  enum ZrnCallback_e : int {
    CONNECT = 1,
    NOTIFY = 2,
    RECEIVE = 3,
    TIMEOUT = 4,
    DISCONNECT = 5,
  };

  typedef std::function<CKaError(ZrnCallback_e, CZrNetworkServer*, ZrnHandle_t, TqMessageBase*)> XmlCallback;
  typedef std::function<CKaError(ZrnCallback_e, CZrNetworkServer*, ZrnHandle_t, unsigned long, zrsDatabuf_v2*)>
      XdrCallback;

  // Where an end's events go (the host wires its service object's two
  // callbacks here). A missing XML callback frees delivered messages.
  struct Receiver {
    XmlCallback onXml;
    XdrCallback onXdr;
  };

  // Operations that can be made to fail, per handle.
  enum Fault {
    kFailAcquire,    // AcquireSession returns an error
    kFailRelease,    // ReleaseSession returns an error (the acquire stays counted)
    kFailSend,       // SendXMLMessage returns an error; nothing is delivered
    kSendSetsFlag,   // SendXMLMessage succeeds but sets its flag; nothing is delivered
    kNotConnected,   // IsConnected answers false
    kFailControl,    // ReplyDisconnect, AbortConnection and Disconnect return an error
  };

  struct CallRecord {
    enum Op { kSend, kReplyDisconnect, kAbort, kDisconnect };
    ZrnHandle_t handle;
    Op op;
    long tagId;           // kSend: the message's tag
    std::string tagName;  // kSend
    std::string text;     // kSend: the message text
    bool ok;              // returned success with the flag clear
  };

  struct DeliveryRecord {
    ZrnHandle_t handle;  // the receiving end
    int kind;
    bool xdr;
    unsigned long typeOrTag;  // XDR message type, or the message's tag
    int32_t result;           // the receiver's result code (0 when none was called)
  };

  // The one server of the process.
  static CZrNetworkServer& Instance();

  // The session object of `handle`, valid until Reset. Every use of it lies
  // between this and ReleaseSession.
  CKaError AcquireSession(ZrnHandle_t handle, CZrNetwork** session);
  CKaError ReleaseSession(ZrnHandle_t handle);
  // Frees a delivered message and clears the pointer.
  static void CleanXmlBuffer(TqMessageBase*& message);

  // --- set-up ---
  void SetReceiver(const Receiver& receiver);  // for every host without its own
  void SetHostReceiver(const std::string& host, const Receiver& receiver);
  // A connected pair: first is the end of hostA, second that of hostB.
  std::pair<ZrnHandle_t, ZrnHandle_t> CreateSessionPair(const std::string& hostA, const std::string& hostB);
  // Points `session` at the end `handle`.
  CKaError AttachSession(CZrNetwork& session, ZrnHandle_t handle);
  // The host's session registration: the handle of an attached session.
  CKaError RegisterSession(CZrNetwork* session, ZrnHandle_t& handle);
  // The same as a plain function, for the host's service table.
  static CKaError RegisterSessionEntry(CZrNetwork* session, ZrnHandle_t& handle);

  // --- failures ---
  // The nth call (1-based, counted per handle since the session was made) of
  // the operation fails.
  void FailAt(ZrnHandle_t handle, Fault fault, int n);
  // Every call fails while set.
  void FailAlways(ZrnHandle_t handle, Fault fault, bool fail);
  // The nth send (1-based, counted per handle from now) of a message with
  // the tag `tagName` fails as kFailSend does: for a message that threads
  // send in no fixed order with others.
  void FailSendOf(ZrnHandle_t handle, const std::string& tagName, int n);
  // The connection of `handle` is lost: both ends end, and the end `handle`
  // (and with `bothEnds` the other too) gets the lost-connection callback.
  void DropConnection(ZrnHandle_t handle, bool bothEnds = false);
  // Delivers an event to the end `handle` as the session layer would: an XML
  // callback with `message` (taken over; may be null) or an XDR callback.
  void InjectXml(ZrnHandle_t handle, ZrnCallback_e kind, TqMessageBase* message);
  void InjectXdr(ZrnHandle_t handle, ZrnCallback_e kind, unsigned long type);

  // --- delays ---
  // A slow session layer: the next message named `tagName` that is to be
  // delivered to an end of `host` (whichever end that is, made before or
  // after this call) stays undelivered, and everything behind it on that end
  // waits too, until ReleaseDeliveries. Held deliveries do not count as
  // pending for WaitIdle.
  void HoldDeliveries(const std::string& host, const std::string& tagName);
  // The end that waits for the hold to be lifted (0 until its message came).
  ZrnHandle_t HeldEnd(const std::string& host, const std::string& tagName) const;
  // Lifts the hold: what waits is delivered in order.
  void ReleaseDeliveries(const std::string& host, const std::string& tagName);

  // --- call log ---
  std::vector<CallRecord> Calls(ZrnHandle_t handle) const;
  std::vector<DeliveryRecord> Deliveries(ZrnHandle_t handle) const;
  // Acquires of `handle` not yet released.
  int HeldCount(ZrnHandle_t handle) const;
  std::string HostName(ZrnHandle_t handle) const;
  // Waits up to `realMs` real milliseconds until nothing is queued or being
  // delivered; true when that happened. Not from a receiver.
  bool WaitIdle(unsigned long realMs);

  // Drops every session, pending delivery (freeing its message), receiver,
  // failure and log, after the deliveries under way have ended (but for the
  // caller's own, when a receiver calls it). Handles are not reused after it.
  void Reset();

  // Used by CZrNetwork.
  ZrLoopback& loopback() { return *m_pLoop; }

 private:
  CZrNetworkServer();
  ~CZrNetworkServer();
  CZrNetworkServer(const CZrNetworkServer&) = delete;
  CZrNetworkServer& operator=(const CZrNetworkServer&) = delete;

  std::unique_ptr<ZrLoopback> m_pLoop;
};

// One end of a session.
class CZrNetwork {
 public:
  // A new, unattached session: not connected; its operations fail until the
  // server attaches it.
  CZrNetwork();
  ~CZrNetwork();
  CZrNetwork(const CZrNetwork&) = delete;
  CZrNetwork& operator=(const CZrNetwork&) = delete;

  ZrnHandle_t GetHandle() const { return m_handle; }
  bool IsConnected();
  CKaError GetRemoteClientName(CKaString& name);
  CKaError GetRemoteClientName(std::string& name);
  std::string GetLocalHostName();

  // Sends a copy of `message` to the other end. `priority` and `timeoutMs`
  // are accepted and not used. An error, or success with `flag` set, means
  // nothing was sent.
  CKaError SendXMLMessage(TqMessageBase* message, int priority, int timeoutMs, bool& flag);
  // Answers the other end's disconnect; notifies nobody.
  CKaError ReplyDisconnect(int waitSeconds, bool& flag);
  // Ends the session, sending an abort to the other end.
  CKaError AbortConnection(int status, int waitSeconds, bool& flag);
  // Ends the session, sending a disconnect to the other end.
  CKaError Disconnect(int waitSeconds, bool& flag);

 private:
  friend class CZrNetworkServer;
  friend class ZrLoopback;
  ZrnHandle_t m_handle;
};
