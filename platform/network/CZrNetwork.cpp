/*
 * Forwards session work, by handle, to the one ZrLoopback that the process-wide server makes. A
 * session object starts with handle 0 and gets a real one from AttachSession; its sends, endings
 * and name queries then go to the loopback under that handle. The server's calls for faults,
 * injected messages and call records take the same handles, so they act on the same sessions. An
 * unknown handle is reported here as ZRN_ERR_NO_SESSION where the code checks for it, and other
 * errors come from the loopback unchanged.
 */
#include "platform/network/CZrNetwork.h"

#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/network/ZrLoopback.h"

// The notices' tags are their message classes' tags.
static_assert(ZRS_PRIM_SESSION_NOTICE == TqSession::SessionNotice::kTagId, "session notice tag");
// Checked at compile time: a number changed on one side alone stops the build.
static_assert(ZRS_PRIM_DISCONNECT_REQ == TqSession::DisconnectReq::kTagId, "disconnect tag");
static_assert(ZRS_PRIM_ABORT == TqSession::AbortReq::kTagId, "abort tag");

// Returns string literals, which the caller must not free. An unknown type gives a fallback text
// and not null, so the result can go straight into a log line.
const char* ZRS_PRIM_STRING(unsigned long type) {
  switch (type) {
    case ZRS_PRIM_SESSION_NOTICE: return "ZRS_PRIM_SESSION_NOTICE";
    case ZRS_PRIM_DISCONNECT_REQ: return "ZRS_PRIM_DISCONNECT_REQ";
    case ZRS_PRIM_ABORT: return "ZRS_PRIM_ABORT";
    case ZRS_PRIM_CONNECTION_LOST: return "ZRS_PRIM_CONNECTION_LOST";
    case ZRS_PRIM_SESSION_STATUS: return "ZRS_PRIM_SESSION_STATUS";
    default: return "ZRS_PRIM_UNKNOWN";
  }
}

// ---------------------------------------------------------------- CZrNetworkServer

CZrNetworkServer& CZrNetworkServer::Instance() {
  // Built on first use, and once even if several threads arrive together.
  static CZrNetworkServer server;
  return server;
}

// The loopback gets this pointer while the server is still being built. Its constructor must not
// call Instance(), because that static is still being initialised.
CZrNetworkServer::CZrNetworkServer() : m_pLoop(new ZrLoopback(this)) {}
CZrNetworkServer::~CZrNetworkServer() = default;

CKaError CZrNetworkServer::AcquireSession(ZrnHandle_t handle, CZrNetwork** session) {
  return m_pLoop->Acquire(handle, session);
}

CKaError CZrNetworkServer::ReleaseSession(ZrnHandle_t handle) { return m_pLoop->Release(handle); }

// Takes the pointer by reference so that the caller's own copy becomes null. A second call then
// deletes null, which does nothing. The message must have been made with new.
void CZrNetworkServer::CleanXmlBuffer(TqMessageBase*& message) {
  delete message;
  message = nullptr;
}

// Shares one loopback call with SetHostReceiver; the null in place of a host name tells the two
// apart.
void CZrNetworkServer::SetReceiver(const Receiver& receiver) { m_pLoop->SetReceiver(nullptr, receiver); }

// The name is passed by address and may be a temporary of the caller, so the address must not be
// kept beyond this call.
void CZrNetworkServer::SetHostReceiver(const std::string& host, const Receiver& receiver) {
  m_pLoop->SetReceiver(&host, receiver);
}

std::pair<ZrnHandle_t, ZrnHandle_t> CZrNetworkServer::CreateSessionPair(const std::string& hostA,
                                                                         const std::string& hostB) {
  return m_pLoop->CreatePair(hostA, hostB);
}

CKaError CZrNetworkServer::AttachSession(CZrNetwork& session, ZrnHandle_t handle) {
  // Checked before the handle is stored, so a failed attach leaves the session with the handle it
  // had.
  if (!m_pLoop->Exists(handle)) {
    return FXErrorUtil::ErrorInt(FX_LOCATION(), ZRN_ERR_NO_SESSION, "Session handle [%lld] is not known.",
                                 static_cast<long long>(handle));
  }
  session.m_handle = handle;
  return CKaError::Success();
}

// Makes no new handle: it confirms that the session's handle is known to the loopback and returns
// it. AttachSession therefore has to come first. On failure the caller's handle is not written.
CKaError CZrNetworkServer::RegisterSession(CZrNetwork* session, ZrnHandle_t& handle) {
  if (session == nullptr || !m_pLoop->Exists(session->m_handle)) {
    return FXErrorUtil::ErrorInt(FX_LOCATION(), ZRN_ERR_NO_SESSION, "Cannot register a session that is not attached.");
  }
  handle = session->m_handle;
  return CKaError::Success();
}

CKaError CZrNetworkServer::RegisterSessionEntry(CZrNetwork* session, ZrnHandle_t& handle) {
  return Instance().RegisterSession(session, handle);
}

void CZrNetworkServer::FailAt(ZrnHandle_t handle, Fault fault, int n) { m_pLoop->FailAt(handle, fault, n); }
void CZrNetworkServer::FailAlways(ZrnHandle_t handle, Fault fault, bool fail) {
  m_pLoop->FailAlways(handle, fault, fail);
}
void CZrNetworkServer::FailSendOf(ZrnHandle_t handle, const std::string& tagName, int n) {
  m_pLoop->FailSendOf(handle, tagName, n);
}
void CZrNetworkServer::DropConnection(ZrnHandle_t handle, bool bothEnds) { m_pLoop->Drop(handle, bothEnds); }

// Both inject calls end in the same loopback call. This one passes a message and a type of 0,
// while InjectXdr passes a type and no message.
void CZrNetworkServer::InjectXml(ZrnHandle_t handle, ZrnCallback_e kind, TqMessageBase* message) {
  m_pLoop->Inject(handle, kind, false, 0, message);
}

void CZrNetworkServer::InjectXdr(ZrnHandle_t handle, ZrnCallback_e kind, unsigned long type) {
  m_pLoop->Inject(handle, kind, true, type, nullptr);
}

void CZrNetworkServer::HoldDeliveries(const std::string& host, const std::string& tagName) {
  m_pLoop->Hold(host, tagName);
}
ZrnHandle_t CZrNetworkServer::HeldEnd(const std::string& host, const std::string& tagName) const {
  return m_pLoop->HeldEnd(host, tagName);
}
void CZrNetworkServer::ReleaseDeliveries(const std::string& host, const std::string& tagName) {
  m_pLoop->Unhold(host, tagName);
}

std::vector<CZrNetworkServer::CallRecord> CZrNetworkServer::Calls(ZrnHandle_t handle) const {
  return m_pLoop->Calls(handle);
}
std::vector<CZrNetworkServer::DeliveryRecord> CZrNetworkServer::Deliveries(ZrnHandle_t handle) const {
  return m_pLoop->Deliveries(handle);
}
int CZrNetworkServer::HeldCount(ZrnHandle_t handle) const { return m_pLoop->Held(handle); }
std::string CZrNetworkServer::HostName(ZrnHandle_t handle) const { return m_pLoop->Host(handle); }
bool CZrNetworkServer::WaitIdle(unsigned long realMs) { return m_pLoop->WaitIdle(realMs); }
void CZrNetworkServer::Reset() { m_pLoop->Reset(); }

// ---------------------------------------------------------------- CZrNetwork

CZrNetwork::CZrNetwork() : m_handle(0) {}
CZrNetwork::~CZrNetwork() = default;

// Asks the loopback each time and keeps no connection state in the session object.
bool CZrNetwork::IsConnected() { return CZrNetworkServer::Instance().loopback().IsConnected(m_handle); }

CKaError CZrNetwork::GetRemoteClientName(std::string& name) {
  if (!CZrNetworkServer::Instance().loopback().RemoteHost(m_handle, &name)) {
    // Cleared so that a caller who ignores the error does not go on with a name from an earlier
    // call.
    name.clear();
    return FXErrorUtil::ErrorInt(FX_LOCATION(), ZRN_ERR_NO_SESSION, "Session handle [%lld] is not known.",
                                 static_cast<long long>(m_handle));
  }
  return CKaError::Success();
}

CKaError CZrNetwork::GetRemoteClientName(CKaString& name) {
  std::string text;
  CKaError rc = GetRemoteClientName(text);
  // Assigned on failure too; the text is empty then, so this form clears the name just as the
  // other one does.
  name = text;
  return rc;
}

std::string CZrNetwork::GetLocalHostName() { return CZrNetworkServer::Instance().HostName(m_handle); }

// Priority and timeout have no effect: the loopback gets the handle, the message and the flag.
CKaError CZrNetwork::SendXMLMessage(TqMessageBase* message, int /*priority*/, int /*timeoutMs*/, bool& flag) {
  return CZrNetworkServer::Instance().loopback().Send(m_handle, message, flag);
}

// The three ways to end a session share the loopback's End and differ in the CallRecord kind they
// pass. Wait times, and the status of an abort, are not handed on.
CKaError CZrNetwork::ReplyDisconnect(int /*waitSeconds*/, bool& flag) {
  return CZrNetworkServer::Instance().loopback().End(m_handle, CZrNetworkServer::CallRecord::kReplyDisconnect, flag);
}

CKaError CZrNetwork::AbortConnection(int /*status*/, int /*waitSeconds*/, bool& flag) {
  return CZrNetworkServer::Instance().loopback().End(m_handle, CZrNetworkServer::CallRecord::kAbort, flag);
}

CKaError CZrNetwork::Disconnect(int /*waitSeconds*/, bool& flag) {
  return CZrNetworkServer::Instance().loopback().End(m_handle, CZrNetworkServer::CallRecord::kDisconnect, flag);
}
