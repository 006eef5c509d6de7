// Session callbacks and message routing of the service object: session events
// become envelopes (JobReplMsg) routed to the job handler that owns their
// session, a launch request becomes a new job handler, and a controller's
// agent-started answer binds its session to the coordinator that launched it.
// The exit callback removes a finished job handler from the maps on the
// handler's own thread and raises the idle signal when no job is left.
//
// Every envelope and message that routing does not hand to a job handler is
// freed here, whatever the reason it was refused.
#include <new>
#include <set>

#include "coordination/ZRJobReplCoordinator.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqSessionMsgs.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRJobReplicatorODS.h"

namespace {

const char kTag[] = "[REPL_APP]";
const char kTagAdm[] = "[REPL_APP_ADM]";
const char kTagController[] = "[Controller]";

// The callback kind is cast to int and compared with these three values. In both callbacks a kind
// outside them is acknowledged with success and reaches no job handler.
const int kCallbackTwo = 2;
const int kCallbackMessage = 3;
const int kCallbackDisconnect = 5;

const long kTagSessionNotice = TqSession::SessionNotice::kTagId;
const long kTagDisconnectReq = TqSession::DisconnectReq::kTagId;
const long kTagAbortReq = TqSession::AbortReq::kTagId;
const unsigned long kXdrTypeIgnored = 0x0900030C;

using LaunchReq = JobManager::VeskReplicatorLaunchCoordinatorReq;
using StartedResp = MediaManager::JobReplAgentStartedResp;
const long kTagLaunchReq = LaunchReq::kTagId;
const long kTagAgentStartedResp = StartedResp::kTagId;
// Sent as the status of a started answer when this process was asked to be a controller and could
// not create the handler, so that the coordinator need not wait for it.
const int64_t kAgentStatusFailed = 2;

FXCodeLocation Where(const char* function, int line) { return FXCodeLocation("ZRJobReplicatorODS", function, line); }
// A macro, so that the function name and the line are those of the place that raises the error and
// not those of Where.
#define ZR_HERE() Where(__PRETTY_FUNCTION__, __LINE__)

// Events without a message give tag 0, which lets the callbacks log and compare tags without
// testing for null each time.
long TagOf(TqMessageBase* message) { return message != nullptr ? static_cast<long>(message->getTagID()) : 0; }
const char* NameOf(TqMessageBase* message) { return message != nullptr ? message->getTagName().c_str() : ""; }

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing.
void FreeMessage(TqMessageBase*& message) {
  if (message != nullptr) CZrNetworkServer::CleanXmlBuffer(message);
  message = nullptr;
}

}  // namespace

CZRJobReplicatorApp::~CZRJobReplicatorApp() {
  m_Log.DebugTag(kTag, 1, 0, "ZRJobReplicator ODS going down...");
  // Entries are shared by several sessions and by the coordinator map: free
  // each once. Job handlers are not deleted here.
  std::set<ODSJobHandler*> entries;
  // A coordinator with three bound controller sessions stands three times in the session map and
  // once in the coordinator map. The set reduces these four pointers to one delete. No lock is
  // taken, so no session callback or job handler may still be using the service.
  for (auto& kv : m_SessionToJobMap) entries.insert(kv.second);
  for (auto& kv : m_CoordinatorMap) entries.insert(kv.second);
  for (ODSJobHandler* entry : m_RetiredCoordinators) entries.insert(entry);
  for (ODSJobHandler* entry : entries) delete entry;
  m_SessionToJobMap.clear();
  m_CoordinatorMap.clear();
  m_RetiredCoordinators.clear();
  // A finished thread may still be returning from the exit callback, which is a member of this
  // object, so it is joined before the members are destroyed.
  JoinEndedThreads();
  // The host may ask for the service again; it must not get this one.
  if (gAppPtr == this) gAppPtr = nullptr;
}

void CZRJobReplicatorApp::SignalQuitAllLocked() {
  // A coordinator with two bound sessions is signalled here twice and once more through the
  // coordinator map, so SignalQuit has to bear being repeated.
  for (auto& kv : m_SessionToJobMap) {
    if (kv.second != nullptr && kv.second->m_pJobHandler != nullptr) kv.second->m_pJobHandler->SignalQuit();
  }
  // A coordinator that no controller has answered yet is in no session entry;
  // it must hear the quit too, or it would outlive the service object.
  ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
  for (auto& kv : m_CoordinatorMap) {
    if (kv.second != nullptr && kv.second->m_pJobHandler != nullptr) kv.second->m_pJobHandler->SignalQuit();
  }
  // Replaced coordinators are in neither map, yet HasJobHandlers counts them, so KillAllJobs would
  // wait on them without having told them to quit.
  for (ODSJobHandler* entry : m_RetiredCoordinators) {
    if (entry != nullptr && entry->m_pJobHandler != nullptr) entry->m_pJobHandler->SignalQuit();
  }
}

bool CZRJobReplicatorApp::HasJobHandlers() {
  ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
  ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
  // A handler has to be in at least one of the four containers until it is deleted. Moves between
  // them are therefore made under one hold of both locks; a gap would let KillAllJobs return, or
  // the idle signal be raised, too early.
  return !m_SessionToJobMap.empty() || !m_CoordinatorMap.empty() || !m_RetiredCoordinators.empty() ||
         !m_EndingHandlers.empty();
}

CKaError CZRJobReplicatorApp::IncomingMsgXMLCallback(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                                     ZrnHandle_t session, TqMessageBase* message) {
  // Each path below releases the session exactly once and either frees the message or passes it
  // on. Disconnects, aborts and disconnect requests release first and return the result of
  // routing. Ordinary messages are routed first, and only a failed release is reported to the
  // caller.
  const int type = static_cast<int>(kind);
  const long tag = TagOf(message);
  m_Log.DebugTag(kTag, 1, 0, "Received XML MsgType (%d) from Session Handle (%lld), TagID (%ld) TagName(%s).", type,
                 static_cast<long long>(session), tag, NameOf(message));
  CZrNetwork* net = nullptr;
  // A null server is caught before the call. In both cases no session is held, so there is nothing
  // to release, and the message is freed because it will not be routed.
  if (server == nullptr || server->AcquireSession(session, &net).IsError()) {
    m_Log.DebugTag(kTag, 1, 0, "Cannot Acquire Session in XML call back. Handle: %lld, type (%d), TagID (%ld) TagName (%s)",
                   static_cast<long long>(session), type, tag, NameOf(message));
    FreeMessage(message);
    return FXErrorUtil::ErrorInt(ZR_HERE(), 67010, "Cannot Acquire/Release Session in XML call back");
  }
  CKaString remote;
  if (net != nullptr) net->GetRemoteClientName(remote);
  // Copied while the session is held: the name is still needed for routing after the release, when
  // net may no longer be used.
  const std::string remoteName = remote.c_str();

  // Releases the session; on failure frees the message (nobody else will).
  auto releaseFirst = [&]() -> bool {
    // When the release fails the caller returns without routing, so the message has to be freed
    // here. On success it is left alone and the caller decides what becomes of it.
    if (server->ReleaseSession(session).IsError()) {
      m_Log.DebugTag(kTag, 1, 0, "Cannot release Session in XML call back. Handle: %lld, type (%d), TagID (%ld) TagName (%s)",
                     static_cast<long long>(session), type, tag, NameOf(message));
      FreeMessage(message);
      return false;
    }
    return true;
  };
  const CKaError releaseError = FXErrorUtil::ErrorInt(ZR_HERE(), 67010, "Cannot Acquire/Release Session in XML call back");

  // The message may be null here. It is routed all the same, because a bound handler has to learn
  // that its connection is gone.
  if (type == kCallbackDisconnect) {
    m_Log.DebugTag(kTag, 1, 0,
                   "Received CZrNetworkServer::DISCONNECT XML msg from session Handle: [%lld], SessionPtr: [0x%p], type [%d] RemoteClientName [%s].",
                   static_cast<long long>(session), static_cast<void*>(net), type, remoteName.c_str());
    if (!releaseFirst()) return releaseError;
    return AllocatAndDispatchMessage(kind, server, session, message, remoteName);
  }
  // These events end here: they are released and freed, and no job handler hears of them.
  if (type == kCallbackTwo || (type == kCallbackMessage && tag == kTagSessionNotice)) {
    if (!releaseFirst()) return releaseError;
    FreeMessage(message);
    return CKaError::Success();
  }
  if (type == kCallbackMessage && (tag == kTagAbortReq || tag == kTagDisconnectReq)) {
    const bool abort = tag == kTagAbortReq;
    m_Log.DebugTag(kTag, 1, 0,
                   abort ? "Received Abort XML msg from session Handle: [%lld], SessionPtr: [0x%p], type [%d], TagID [%ld] TagName[%s] RemoteClientName [%s]."
                         : "Received Disconnect XML msg from session Handle: [%lld], SessionPtr: [0x%p], type [%d], TagID [%ld] TagName[%s] RemoteClientName [%s].",
                   static_cast<long long>(session), static_cast<void*>(net), type, tag, NameOf(message),
                   remoteName.c_str());
    // The reply needs net, so it is sent before the session is released. A failed reply, or one
    // that sets the flag, is only logged, because the job handler must still be told that its peer
    // is leaving.
    if (net != nullptr) {
      bool flag = false;
      CKaError err = abort ? net->AbortConnection(0, 10, flag) : net->ReplyDisconnect(10, flag);
      if (err.IsError() || flag) {
        m_Log.DebugTag(kTag, 1, 0,
                       abort ? "Cannot AbortConnection to agent [%s], Error [%s]." : "Cannot Reply Disconnect to agent [%s], Error [%s].",
                       remoteName.c_str(), err.AsString().c_str());
      }
    }
    if (!releaseFirst()) return releaseError;
    return AllocatAndDispatchMessage(kind, server, session, message, remoteName);
  }
  if (type == kCallbackMessage) {
    m_Log.DebugTag(kTag, 1, 0,
                   "Received default XML msg from session Handle: [%lld], SessionPtr: [0x%p], type [%d], TagID [%ld] TagName[%s] RemoteClientName [%s].",
                   static_cast<long long>(session), static_cast<void*>(net), type, tag, NameOf(message),
                   remoteName.c_str());
    // Once dispatched the message belongs to a job handler's thread, which
    // may free it at any moment: keep its name for the log first.
    const std::string tagName = NameOf(message);
    // The result is dropped on purpose: AllocatAndDispatchMessage has logged the failure, and the
    // message is consumed either way. After this call only the copied tagName and the local tag
    // may be used, not message.
    AllocatAndDispatchMessage(kind, server, session, message, remoteName);
    if (server->ReleaseSession(session).IsError()) {
      m_Log.DebugTag(kTag, 1, 0, "Cannot release Session in XML call back. Handle: %lld, type (%d), TagID (%ld) TagName[%s].",
                     static_cast<long long>(session), type, tag, tagName.c_str());
      return releaseError;
    }
    return CKaError::Success();
  }
  // Any other kind is only acknowledged; what it carried is ours to free.
  if (!releaseFirst()) return releaseError;
  FreeMessage(message);
  return CKaError::Success();
}

CKaError CZRJobReplicatorApp::IncomingMsgXDRCallback(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                                     ZrnHandle_t session, unsigned long messageType, zrsDatabuf_v2*) {
  const int type = static_cast<int>(kind);
  const char* typeName = ZRS_PRIM_STRING(messageType);
  m_Log.DebugTag(kTag, 1, 0, "Received call back type (%d) from Session Handle (%lld) - message type (%s), msgType ID = (%ld).",
                 type, static_cast<long long>(session), typeName, static_cast<long>(messageType));
  // Other kinds return before a session is acquired, so they have nothing to release.
  if (type != kCallbackDisconnect && type != kCallbackTwo && type != kCallbackMessage) return CKaError::Success();

  CZrNetwork* net = nullptr;
  if (server == nullptr || server->AcquireSession(session, &net).IsError()) {
    m_Log.DebugTag(kTag, 1, 0, "Cannot Acquire Session in XDR call back. Handle: %lld, message type (%s)",
                   static_cast<long long>(session), typeName);
    return FXErrorUtil::ErrorInt(ZR_HERE(), 67010, "Cannot Acquire/Release Session in XDR call back");
  }
  // Only the end of a connection is passed on from this callback, and it goes without a message. A
  // handler bound to the session gets an envelope whose m_pMsg is null; for an unbound session
  // MessageHandler frees the envelope and returns an error, which is not passed to the host.
  if (type == kCallbackDisconnect) {
    CKaString remote;
    if (net != nullptr) net->GetRemoteClientName(remote);
    m_Log.DebugTag(kTag, 1, 0, "Received DISCONNECT XDR message for RemoteClientName [%s]", remote.c_str());
    AllocatAndDispatchMessage(kind, server, session, nullptr, remote.c_str());
  }
  bool released = !server->ReleaseSession(session).IsError();
  // Just a log line, since such messages are not processed. The ignored type and an abort request
  // pass without it, and a disconnect request gets its own text. The XDR type is compared directly
  // with the XML tag ids.
  if (released && type == kCallbackMessage && messageType != kXdrTypeIgnored &&
      messageType != static_cast<unsigned long>(kTagAbortReq)) {
    m_Log.DebugTag(kTag, 1, 0,
                   messageType == static_cast<unsigned long>(kTagDisconnectReq)
                       ? "XDR based disconnect not handled in this service."
                       : "XDR based message not handled in this service.");
  }
  if (!released) {
    m_Log.DebugTag(kTag, 1, 0, "Cannot release Session in XDR call back. Handle: %lld, message type (%s)",
                   static_cast<long long>(session), typeName);
    return FXErrorUtil::ErrorInt(ZR_HERE(), 67010, "Cannot Acquire/Release Session in XDR call back");
  }
  return CKaError::Success();
}

CKaError CZRJobReplicatorApp::AllocatAndDispatchMessage(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                                        ZrnHandle_t session, TqMessageBase* message,
                                                        const std::string& remoteClientName) {
  // The nothrow form gives null instead of an exception, so the message can be freed and the error
  // returned to the session callback.
  JobReplMsg* envelope = new (std::nothrow) JobReplMsg();
  if (envelope == nullptr) {
    FreeMessage(message);
    return FXErrorUtil::ErrorInt(ZR_HERE(), 105, "Memory allocation error while dispatching a new message");
  }
  envelope->m_nCallbackType = static_cast<int>(kind);
  envelope->m_hSession = session;
  envelope->m_pServer = server;
  envelope->m_pMsg = message;
  envelope->m_strRemoteClientName = remoteClientName;
  // MessageHandler takes over the envelope and its message whatever it returns. Both may already
  // be gone afterwards, which is why the log below uses only the session handle.
  CKaError err = MessageHandler(envelope);
  if (err.IsError()) {
    m_Log.DebugTag(kTag, 1, 0, "Error while allocating and dispatching a new message from session handle [%lld]",
                   static_cast<long long>(session));
  }
  return err;
}

CKaError CZRJobReplicatorApp::MessageHandler(JobReplMsg* envelope) {
  if (envelope == nullptr) return CKaError::Success();
  // Held until the method returns. The exit callback needs this lock to unlink a handler, so a
  // handler found in the map cannot be deleted before it has taken the envelope.
  ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
  const ZrnHandle_t session = envelope->m_hSession;

  auto bound = m_SessionToJobMap.find(session);
  // A bound session skips all checks on the tag: whatever arrives, a started answer or a null
  // message included, goes to its handler's queue. The tests further down are only for sessions
  // that belong to no job yet.
  if (bound != m_SessionToJobMap.end()) {
    CKaError err = bound->second->m_pJobHandler->MessageHandler(envelope);
    if (err.IsError()) {
      m_Log.DebugTag(kTag, 1, 0, "Error while handling a new message from session handle [%lld]",
                     static_cast<long long>(session));
      return err;
    }
    return CKaError::Success();
  }

  // A lost connection on a session that no job owns ends here. It has no tag to route by and no
  // handler to tell.
  if (envelope->m_pMsg == nullptr) {
    FreeJobReplMsg(envelope);
    return FXErrorUtil::ErrorInt(ZR_HERE(), 67004, "Empty message in a call back.");
  }

  const long tag = TagOf(envelope->m_pMsg);
  if (tag == kTagAgentStartedResp) {
    const int64_t jobId = envelope->m_pMsg->getint64(StartedResp::kJobId);
    // Tested before the cast to the map's unsigned key: a job id of -1 would otherwise become
    // 18446744073709551615 and be looked up as if it were real.
    if (jobId < 1 || session < 1) {
      m_Log.DebugTag(kTag, 1, 0, "Invalid job id receive while handling a new message from session handle [%lld]",
                     static_cast<long long>(session));
      FreeJobReplMsg(envelope);
      return FXErrorUtil::ErrorInt(ZR_HERE(), 67011, "Invalide job id received while handling a new message");
    }
    // Taken while the session-map lock is held, which is the required order. It keeps the entry
    // and its handler in place through the ExpectsController call and the binding.
    ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
    auto it = m_CoordinatorMap.find(static_cast<uint64_t>(jobId));
    if (it == m_CoordinatorMap.end()) {
      m_Log.DebugTag(kTag, 1, jobId,
                     "Coordinator jobhandler not found while processing controller start response from session handle [%lld]",
                     static_cast<long long>(session));
      FreeJobReplMsg(envelope);
      return FXErrorUtil::ErrorInt(ZR_HERE(), 67011, "Internal error. Coordinator jobhandler not found.");
    }
    ODSJobHandler* entry = it->second;
    // A job id alone proves nothing: only a session that this coordinator
    // opened to a host it launched may feed it.
    CZRJobReplicatorCoordinator* coordinator = entry->m_pJobHandler->GetCoordinator();
    if (coordinator == nullptr || !coordinator->ExpectsController(session, envelope->m_strRemoteClientName)) {
      m_Log.DebugTag(kTag, 1, jobId,
                     "Coordinator for job [%lld] did not launch a controller on [%s] with session handle [%lld]. Refusing the session.",
                     static_cast<long long>(jobId), envelope->m_strRemoteClientName.c_str(),
                     static_cast<long long>(session));
      FreeJobReplMsg(envelope);
      return FXErrorUtil::ErrorInt(ZR_HERE(), 67011, "Internal error. Coordinator jobhandler not found.");
    }
    // From now on the session takes the short path at the top of this method. The binding comes
    // before the delivery, so the coordinator receives this answer and all later events of the
    // session in order of arrival.
    m_SessionToJobMap[session] = entry;
    m_Log.DebugTag(kTag, 1, jobId, "Associated Coordinator for JobID (%lld) as handler of controller session Handle [%lld]",
                   static_cast<long long>(jobId), static_cast<long long>(session));
    m_Log.DebugTag(kTagAdm, 1, jobId, "Associated with Coordinator jobhandler for JobID [%lld], ODSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                   static_cast<long long>(jobId), static_cast<void*>(entry), static_cast<void*>(entry->m_pJobHandler));
    return entry->m_pJobHandler->MessageHandler(envelope);
  }

  if (tag == kTagLaunchReq) {
    CKaError err = CreateNewJobHandler(envelope);
    if (!err.IsError()) {
      // The handler does not take over the launch envelope, so it is freed here on success too. A
      // handler must therefore have copied whatever it needs from the request by the time
      // CreateNewJobHandler returns.
      FreeJobReplMsg(envelope);
      return CKaError::Success();
    }
    TqMessageBase* req = envelope->m_pMsg;
    const int64_t jobId = req->getint64(LaunchReq::kJobId);
    m_Log.DebugTag(kTag, 1, jobId, "Cannot create new job handler to handle new jobid [%lld] from session handle [%lld]",
                   static_cast<long long>(jobId), static_cast<long long>(session));
    // Only a controller launch is answered, on the session the request came on. For a coordinator
    // the failure goes no further than the log and the returned error. The envelope is freed after
    // the answer, because its server pointer is still needed for sending.
    if (req->getint64(LaunchReq::kCoordinator) == 0) {
      // This process was to be a controller: tell the coordinator it failed.
      MediaManager::JobReplAgentStartedResp answer;
      answer.setstring(StartedResp::kClientName, m_strLocalClientName);
      answer.setint64(StartedResp::kStatus, kAgentStatusFailed);
      answer.setint64(StartedResp::kJobId, jobId);
      if (!SendMsgToServer(envelope->m_pServer, session, jobId, &answer)) {
        m_Log.DebugTag(kTagController, 1, jobId, "Cannot send agent failed response to coordinator");
      }
    }
    FreeJobReplMsg(envelope);
    return FXErrorUtil::ErrorInt(ZR_HERE(), 67004, "Cannot create new job handler to handle new jobid.");
  }

  // An unbound session may only open with a started answer or a launch request. Anything else ends
  // here, such as an abort or disconnect notice that comes after the session's handler was
  // unlinked.
  m_Log.DebugTag(kTag, 1, 0, "Invalid sequence of message received from session [%lld]", static_cast<long long>(session));
  FreeJobReplMsg(envelope);
  return FXErrorUtil::ErrorInt(ZR_HERE(), 67011, "Invalid sequence of messages received while handling a new message");
}

void CZRJobReplicatorApp::BindControllerSession(CZRJobReplicatorJobHandler* handler, ZrnHandle_t session) {
  // Session handles start at 1 for the maps, the same limit that is applied to a started answer.
  if (handler == nullptr || session < 1) return;
  const int64_t jobId = handler->GetJobId();
  ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
  ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
  auto it = m_CoordinatorMap.find(static_cast<uint64_t>(jobId));
  // Only a registered coordinator's own sessions: one replaced by a new
  // attempt is no longer fed.
  if (it == m_CoordinatorMap.end() || it->second->m_pJobHandler != handler) return;
  // The entry is shared, not copied: the session map and the coordinator map point to one object,
  // which is freed once, by the exit callback. Binding the same session again just stores the same
  // pointer. When the controller's started answer comes later, MessageHandler finds the session
  // bound and delivers it without the ExpectsController check.
  ODSJobHandler* entry = it->second;
  m_SessionToJobMap[session] = entry;
  m_Log.DebugTag(kTag, 1, jobId, "Associated Coordinator for JobID (%lld) as handler of controller session Handle [%lld]",
                 static_cast<long long>(jobId), static_cast<long long>(session));
  m_Log.DebugTag(kTagAdm, 1, jobId, "Associated with Coordinator jobhandler for JobID [%lld], ODSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                 static_cast<long long>(jobId), static_cast<void*>(entry), static_cast<void*>(handler));
}

CKaError CZRJobReplicatorApp::CreateNewJobHandler(JobReplMsg* envelope) {
  // The steps depend on their order: refuse duplicates, construct, initialise, register, start.
  // Registration comes before the start because a short job could otherwise reach its exit
  // callback with no entry to unlink, and would then never be deleted. The envelope stays the
  // caller's on every path, as the caller still reads it after a failure.
  TqMessageBase* req = envelope->m_pMsg;
  const ZrnHandle_t session = envelope->m_hSession;
  const int64_t jobId = req->getint64(LaunchReq::kJobId);
  const bool coordinator = req->getint64(LaunchReq::kCoordinator) != 0;
  const std::string token = req->getstring(LaunchReq::kJobToken);
  const std::string clientName = req->getstring(LaunchReq::kClientName);
  m_Log.DebugTag(kTag, 1, jobId, "Received launch request for jobid (%lld). Mode[%s] ClientName [%s]",
                 static_cast<long long>(jobId), coordinator ? "Coordinator" : "Controller", clientName.c_str());

  // A new attempt may replace a coordinator only when it carries another token
  // and the old handler has left its loop.
  auto mayReplace = [&](ODSJobHandler* old) {
    // Both parts must hold. A finished handler with the same token is not replaced, since that is
    // the same attempt launched twice, and a running one is not replaced whatever the token says.
    return old->m_strJobToken != token && !old->m_pJobHandler->IsRunning();
  };
  auto refuseSecondCoordinator = [&](ODSJobHandler* old) {
    m_Log.DebugTag(kTag, 1, jobId,
                   "Internal error. Multiple job coordinator found for jobid [%lld] Session Handle [%lld] Old JobToken [%s] New JobToken [%s]",
                   static_cast<long long>(jobId), static_cast<long long>(session), old->m_strJobToken.c_str(),
                   token.c_str());
    return FXErrorUtil::ErrorInt(ZR_HERE(), 67003, "Internal error. Multiple job coordinator found for jobid (%lld)",
                                 static_cast<long long>(jobId));
  };

  if (coordinator) {
    // A first look that spares constructing and initialising a handler which would be refused
    // anyway. This lock is left again before the construction, so the result is not final and the
    // lookup is repeated at registration.
    ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
    auto it = m_CoordinatorMap.find(static_cast<uint64_t>(jobId));
    if (it != m_CoordinatorMap.end()) {
      if (!mayReplace(it->second)) return refuseSecondCoordinator(it->second);
      m_Log.DebugTag(kTag, 1, jobId, "Coordinator for Job [%lld] JobToken [%s] is not running. New JobToken [%s]",
                     static_cast<long long>(jobId), it->second->m_strJobToken.c_str(), token.c_str());
    }
  }

  CZRJobReplicatorJobHandler* handler = new (std::nothrow) CZRJobReplicatorJobHandler(req, m_strLocalClientName);
  ODSJobHandler* entry = new (std::nothrow) ODSJobHandler();
  // Either allocation may have failed alone. Deleting a null pointer does nothing, so both deletes
  // can stand without a test.
  if (handler == nullptr || entry == nullptr) {
    delete handler;
    delete entry;
    m_Log.DebugTag(kTag, 1, jobId, "Memory allocation error while handling new jobid (%lld)", static_cast<long long>(jobId));
    return FXErrorUtil::ErrorInt(ZR_HERE(), 105, "Memory allocation error while handling new jobid (%lld)",
                                 static_cast<long long>(jobId));
  }
  entry->m_pJobHandler = handler;
  entry->m_llJobId = jobId;
  entry->m_strJobToken = token;
  entry->m_bCoordinator = coordinator;

  CKaError err = handler->Initialize(envelope->m_pServer);
  // Neither map knows the handler yet and it has no running thread, so both objects can be deleted
  // directly, without locks or the exit callback.
  if (err.IsError()) {
    delete handler;
    delete entry;
    m_Log.DebugTag(kTag, 1, jobId, "Cannot initialize job handler object for jobid (%lld)", static_cast<long long>(jobId));
    return err;
  }

  if (!coordinator) {
    // Set before the handler is registered and started, so that its thread never runs without
    // knowing the session that leads to its coordinator.
    handler->SetLaunchSession(envelope->m_pServer, session);
    ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
    // A controller has just this one session entry and is not in the coordinator map. The exit
    // callback relies on that and stops at the first match.
    m_SessionToJobMap[session] = entry;
    m_Log.DebugTag(kTag, 1, jobId, "Added Controller jobhandler for Job [%lld], Token [%s] in this ODS. Session Handle [%lld]",
                   static_cast<long long>(jobId), token.c_str(), static_cast<long long>(session));
    m_Log.DebugTag(kTagAdm, 1, jobId, "Added Controller jobhandler for JobID [%lld], ODSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                   static_cast<long long>(jobId), static_cast<void*>(entry), static_cast<void*>(handler));
  } else {
    // Replacing an old coordinator changes both maps, so both locks are held over the whole
    // exchange and no event can be routed while it is half done.
    ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
    ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
    auto it = m_CoordinatorMap.find(static_cast<uint64_t>(jobId));
    if (it == m_CoordinatorMap.end()) {
      m_CoordinatorMap[static_cast<uint64_t>(jobId)] = entry;
      m_Log.DebugTag(kTag, 1, jobId, "Added Coordinator jobhandler for Job [%lld] JobToken [%s] in this ODS. Session Handle [%lld]",
                     static_cast<long long>(jobId), token.c_str(), static_cast<long long>(session));
      m_Log.DebugTag(kTagAdm, 1, jobId, "Added Coordinator jobhandler for JobID [%lld], ODSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                     static_cast<long long>(jobId), static_cast<void*>(entry), static_cast<void*>(handler));
    } else if (mayReplace(it->second)) {
      ODSJobHandler* old = it->second;
      m_CoordinatorMap.erase(it);
      m_Log.DebugTag(kTagAdm, 1, jobId,
                     "Cleaning out Coordinator jobhandler from previous attempt for JobID [%lld], Previous JobToken [%s], DSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                     static_cast<long long>(jobId), old->m_strJobToken.c_str(), static_cast<void*>(old),
                     static_cast<void*>(old->m_pJobHandler));
      // Every session of the old attempt is unbound, so none of its later events reaches the
      // retired handler. The erase returns the next iterator, as the erased one is no longer
      // valid. A started answer arriving late on such a session then has to pass the new
      // coordinator's ExpectsController.
      for (auto s = m_SessionToJobMap.begin(); s != m_SessionToJobMap.end();) {
        if (s->second == old)
          s = m_SessionToJobMap.erase(s);
        else
          ++s;
      }
      // The old handler may still be sending its final status on its own
      // thread: its exit callback frees it and this entry.
      m_RetiredCoordinators.push_back(old);
      // For job 7 with attempts A and B, the map now holds B under 7 and the retired list holds A.
      // When A ends, it is found in the list and B's entry is left as it is.
      m_CoordinatorMap[static_cast<uint64_t>(jobId)] = entry;
      m_Log.DebugTag(kTag, 1, jobId, "Added New Coordinator jobhandler for Job [%lld] JobToken [%s] in this ODS. Session Handle [%lld]",
                     static_cast<long long>(jobId), token.c_str(), static_cast<long long>(session));
      m_Log.DebugTag(kTagAdm, 1, jobId, "Added New Coordinator jobhandler for JobID [%lld], ODSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                     static_cast<long long>(jobId), static_cast<void*>(entry), static_cast<void*>(handler));
    } else {
      // Another launch registered a coordinator in between: this one would
      // run unregistered and never be freed.
      CKaError refused = refuseSecondCoordinator(it->second);
      delete handler;
      delete entry;
      return refused;
    }
  }

  // Once this succeeds the handler's own thread decides when it is deleted, so neither handler nor
  // entry is used afterwards. If it fails, the exit callback will not run and the registration has
  // to be undone here.
  err = handler->StartJobHandler();
  if (err.IsError()) {
    {
      ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
      ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
      if (coordinator) {
        // The coordinator is looked up again and compared with our entry, so that only this
        // launch's registration is removed and not another one stored under the same job id.
        auto it = m_CoordinatorMap.find(static_cast<uint64_t>(jobId));
        if (it != m_CoordinatorMap.end() && it->second == entry) m_CoordinatorMap.erase(it);
      } else {
        m_SessionToJobMap.erase(session);
      }
    }
    delete handler;
    delete entry;
    m_Log.DebugTag(kTag, 1, jobId, "Cannot start new thread for handling new jobid (%lld)", static_cast<long long>(jobId));
    return FXErrorUtil::ErrorInt(ZR_HERE(), 67005, "Cannot start new thread for handling new jobd (%lld)",
                                 static_cast<long long>(jobId));
  }
  return CKaError::Success();
}

bool CZRJobReplicatorApp::SendMsgToServer(CZrNetworkServer* server, ZrnHandle_t session, int64_t jobId,
                                          TqMessageBase* message) {
  // The message stays with the caller, which may pass a local object, as the failed-launch answer
  // does.
  if (session <= 0 || server == nullptr) {
    m_Log.DebugTag(kTagController, 1, jobId, "Cannot send message to coordinator as controller is not in valid state yet.");
    return false;
  }
  CZrNetwork* net = nullptr;
  CKaError err = server->AcquireSession(session, &net);
  if (err.IsError()) {
    m_Log.DebugTag(kTagController, 1, jobId, "Cannot acquire coordinator session using handle [%lld]. Error [%s]",
                   static_cast<long long>(session), err.AsString().c_str());
    return false;
  }
  // The session was acquired even though it turns out to be unusable, so it has to be released.
  // The same holds for the failed send below.
  if (net == nullptr || !net->IsConnected()) {
    m_Log.DebugTag(kTagController, 1, jobId, "Session connected to coordinator is not valid.");
    server->ReleaseSession(session);
    return false;
  }
  bool flag = false;
  err = net->SendXMLMessage(message, 0, -1, flag);
  if (err.IsError()) {
    m_Log.DebugTag(kTagController, 1, jobId, "Cannot send message to coordinator. Error [%s].", err.AsString().c_str());
    server->ReleaseSession(session);
    return false;
  }
  err = server->ReleaseSession(session);
  // False here means that the release failed after the message had been sent. A caller must not
  // take false as proof that the peer received nothing.
  if (err.IsError()) {
    m_Log.DebugTag(kTagController, 1, jobId, "Cannot release coordinator session using handle [%lld]. Error [%s]",
                   static_cast<long long>(session), err.AsString().c_str());
    return false;
  }
  return true;
}

void CZRJobReplicatorApp::JobHandlerExitCallBack(CZRJobReplicatorJobHandler* handler) {
  // Threads of handlers that finished before have only to return; join them
  // so that a long-lived process does not keep them.
  JoinEndedThreads();
  // Copied now, because the handler is deleted before the last log lines use the id. The current
  // thread is not yet in the list that was just joined, so it cannot have tried to join itself.
  const int64_t jobId = handler->GetJobId();
  ODSJobHandler* ending = UnlinkEndingHandler(handler);

  // Outside the locks: deleting the handler deletes its role object, which
  // waits for its workers, however long they take.
  std::unique_ptr<ZrThread> thread = handler->TakeThread();
  // The thread object was taken out just before this, since deleting the handler would otherwise
  // destroy the object of the very thread that runs this code. A handler without an entry is not
  // deleted here.
  if (ending != nullptr) {
    delete ending->m_pJobHandler;
    delete ending;
  }

  // Both locks are held to the end of the method. The handler leaves m_EndingHandlers and the idle
  // check is made in one step, so when two handlers end together, only the later one finds nothing
  // left.
  ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
  ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
  if (ending != nullptr) {
    for (auto it = m_EndingHandlers.begin(); it != m_EndingHandlers.end(); ++it) {
      if (*it == ending) {
        m_EndingHandlers.erase(it);
        break;
      }
    }
  }
  // The other handlers' containers are looked at again under locks this thread already holds, so
  // this too needs recursive locks. A handler still being deleted on another thread keeps the
  // result true, and the idle timer is then left to that thread.
  if (!HasJobHandlers()) {
    m_Log.DebugTag(kTagAdm, 5, jobId, "Total active job count is zero. Signalling job completion event for this ODS process.");
    CKaError err = StartIdleTimer(m_strIdleSemName);
    if (err.IsError()) m_Log.DebugTag(kTagAdm, 0, jobId, "Failed to start the idle timer. Error:[%s]", err.AsString().c_str());
  }
  // Last: from here on this thread only returns.
  if (thread != nullptr) {
    // The map locks are still held here. KillAllJobs needs them to see that no handler is left, so
    // by then this thread is already in the list and gets joined. Joining is done without the map
    // locks, so a joiner does not block the thread it waits for.
    std::lock_guard<std::mutex> lock(m_muEndedThreads);
    m_EndedThreads.push_back(std::move(thread));
  }
}

ODSJobHandler* CZRJobReplicatorApp::UnlinkEndingHandler(CZRJobReplicatorJobHandler* handler) {
  // Taking the entry out of the maps and adding it to m_EndingHandlers is one step under both
  // locks, so a concurrent HasJobHandlers never misses the handler. Once unlinked, no session
  // event can reach it and the caller may delete it without locks.
  ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
  ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
  const int64_t jobId = handler->GetJobId();
  const std::string token = handler->GetJobToken();
  const bool isCoordinator = handler->IsCoordinator();
  ODSJobHandler* ending = nullptr;
  m_Log.DebugTag(kTagAdm, 5, jobId, "Coordinator map size [%lu]. SessionToJobMapSize [%lu].",
                 static_cast<unsigned long>(m_CoordinatorMap.size()), static_cast<unsigned long>(m_SessionToJobMap.size()));
  auto logEntry = [&](ZrnHandle_t s, ODSJobHandler* e) {
    m_Log.DebugTag(kTagAdm, 5, jobId, "Session ID [%lld], JobID [%lld]:[%s], Controller ODSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                   static_cast<long long>(s), static_cast<long long>(e->m_llJobId), e->m_strJobToken.c_str(),
                   static_cast<void*>(e), static_cast<void*>(e->m_pJobHandler));
  };

  if (!isCoordinator) {
    for (auto it = m_SessionToJobMap.begin(); it != m_SessionToJobMap.end(); ++it) {
      ODSJobHandler* e = it->second;
      logEntry(it->first, e);
      // The handler pointer identifies the entry; token and role must agree with it as well. The
      // loop leaves right after the erase, so the iterator that became invalid is not used again.
      if (e->m_pJobHandler == handler && e->m_strJobToken == token && !e->m_bCoordinator) {
        m_SessionToJobMap.erase(it);
        ending = e;
        break;
      }
    }
    m_Log.DebugTag(kTagAdm, 5, jobId, "Map sizes afer cleaning up on controller exit: Coordinator map size [%lu]. SessionToJobMapSize [%lu].",
                   static_cast<unsigned long>(m_CoordinatorMap.size()), static_cast<unsigned long>(m_SessionToJobMap.size()));
  } else {
    // A coordinator can be bound to many controller sessions, so the whole map is searched. The
    // entries are only unlinked, not remembered for deletion, because they all point to the same
    // object, which is picked up once below.
    for (auto it = m_SessionToJobMap.begin(); it != m_SessionToJobMap.end();) {
      ODSJobHandler* e = it->second;
      logEntry(it->first, e);
      if (e->m_pJobHandler == handler && e->m_strJobToken == token && e->m_bCoordinator)
        it = m_SessionToJobMap.erase(it);
      else
        ++it;
    }
    m_Log.DebugTag(kTagAdm, 5, jobId, "Map sizes after Session to Job Map cleanup: Coordinator map size [%lu]. SessionToJobMapSize [%lu].",
                   static_cast<unsigned long>(m_CoordinatorMap.size()), static_cast<unsigned long>(m_SessionToJobMap.size()));
    auto it = m_CoordinatorMap.find(static_cast<uint64_t>(jobId));
    // The job id alone is not enough: after a replacement the slot holds the newer attempt's
    // entry, which must stay. The comparison of pointers sends the replaced handler on to the
    // retired list.
    if (it != m_CoordinatorMap.end() && it->second->m_pJobHandler == handler) {
      ending = it->second;
      m_Log.DebugTag(kTagAdm, 5, jobId, "JobID [%lld], Coordinator ODSHandler Ptr [0x%p], JobHandler Ptr [0x%p].",
                     static_cast<long long>(jobId), static_cast<void*>(ending), static_cast<void*>(handler));
      m_CoordinatorMap.erase(it);
    } else {
      // A coordinator replaced by a newer attempt ends here.
      for (auto r = m_RetiredCoordinators.begin(); r != m_RetiredCoordinators.end(); ++r) {
        if ((*r)->m_pJobHandler == handler) {
          ending = *r;
          m_RetiredCoordinators.erase(r);
          break;
        }
      }
    }
    m_Log.DebugTag(kTagAdm, 5, jobId, "Map sizes afer cleaning up on coordinator exit: Coordinator map size [%lu]. SessionToJobMapSize [%lu].",
                   static_cast<unsigned long>(m_CoordinatorMap.size()), static_cast<unsigned long>(m_SessionToJobMap.size()));
  }
  // Still counted until it is finished, outside the locks.
  if (ending != nullptr) m_EndingHandlers.push_back(ending);
  // Null when the handler was in neither map nor the retired list. Otherwise the entry is now
  // reachable only through m_EndingHandlers, and the caller has to delete it and then take the
  // pointer out of that list.
  return ending;
}
