// The coordinator's controller records: adding a record for a source host,
// launching and handshaking its controller through the on-demand launcher,
// sending on its session, and the controller's start, failure and end.
#include <new>

#include "coordination/CoordinatorWire.h"
#include "coordination/ZRJobReplCoordinator.h"
#include "platform/clients/ZRClient.h"
#include "platform/jm/ZRJobClient.h"
#include "platform/network/CZrNetwork.h"
#include "platform/network/IOnDemandSvcApp.h"
#include "platform/ods/ZROnDemandSvcClient.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRJobReplicatorODS.h"
#include "service/ZRReplJobCtrlWrapper.h"

using namespace coordwire;

// Reads m_Log and m_llJobId, so it works only inside member functions. The level comes first, then
// a printf-style format with its arguments.
#define CLOG(level, ...) m_Log.DebugTag(kTag, level, m_llJobId, __VA_ARGS__)

namespace {
// Tags the session acquire and release failures in SendMsgToAgent, which are logged with job id 0
// instead of this job's id.
const char kTagApp[] = "[REPL_APP]";
}  // namespace

// Makes or replaces the record of a source host. Both client lookups come before the map is
// touched, so a failed lookup returns false and leaves an existing record as it was. Nothing is
// launched here.
bool CZRJobReplicatorCoordinator::AddNewAgent(const std::string& host) {
  ZRClient client(host, false, 0);
  uint64_t clientId = 0;
  int ret = client.getClientId(clientId, 0);
  if (ret != 0) {
    CLOG(1, "Error getting client id for client [%s]. ret = %d", host.c_str(), ret);
    return false;
  }
  std::string mangled;
  ret = client.getNetworkHostnameMangled(mangled, 0);
  if (ret != 0) {
    CLOG(1, "Error getting mangled host name for client [%s] , ret= %d", host.c_str(), ret);
    return false;
  }
  ReplControllerInfo fresh;
  // This state is the launch request: MonitorControllers picks up exactly the records that are in
  // it on its next pass.
  fresh.iState = REPL_AGENT_STARTING;
  fresh.ullClientId = clientId;
  fresh.strMangledHostName = mangled;
  auto old = m_ControllerMap.find(host);
  if (old != m_ControllerMap.end()) {
    fresh.bInitFailed = old->second.bInitFailed;
    // The old record's running count went with its end.
    Uncount(old->second);
  }
  // The whole record is overwritten, its m_bCounted flag included. That is why Uncount has to run
  // first: afterwards nothing would show that the old record still had a share in
  // m_nRunningControllers.
  m_ControllerMap[host] = fresh;
  CLOG(1, "Added new agent [%s]", host.c_str());
  return true;
}

// Tries each waiting host once per pass. Whatever StartAgent returns, the matching handler moves
// the record out of REPL_AGENT_STARTING, so the next pass does not launch it again unless
// AddNewAgent makes a fresh record.
bool CZRJobReplicatorCoordinator::MonitorControllers() {
  std::vector<std::string> waiting;
  for (const auto& kv : m_ControllerMap) {
    if (kv.second.iState == REPL_AGENT_STARTING) waiting.push_back(kv.first);
  }
  for (const std::string& host : waiting) {
    switch (StartAgent(host)) {
      case 0:
        CLOG(1, "Started agent on host [%s].", host.c_str());
        OnControllerStarted(host);
        break;
      case -1:
        CLOG(1, "Cannot start agent on host [%s].", host.c_str());
        OnControllerStartFailed(host);
        break;
      // Takes -2, where a session exists but the handshake could not be sent. The handler for this
      // case also ends that session, which the one for -1 does not.
      default:
        CLOG(1, "Cannot init agent on host [%s].", host.c_str());
        OnControllerInitFailed(host);
        break;
    }
  }
  // Looks at the total, not at this pass. With two waiting hosts of which one starts and one
  // fails, the count is 1 and the result is true; a controller started in an earlier pass also
  // keeps it true.
  if (m_nRunningControllers != 0) return true;
  CLOG(1, "There are no running agents");
  return false;
}

// Launches the controller process, attaches a session to it, registers that session and sends two
// handshake messages. It leaves iState alone; the caller sets it from the result. The info
// reference stays good throughout because std::map does not move its elements. Call it only for a
// host that has a record, since operator[] would otherwise insert an empty one.
int CZRJobReplicatorCoordinator::StartAgent(const std::string& host) {
  ReplControllerInfo& info = m_ControllerMap[host];
  bool reuse = false;
  // After a failed handshake the process may still be reachable, so a session that can still be
  // acquired skips the launch and only the handshake is repeated. Otherwise a new process and
  // session are made.
  if (info.bInitFailed) {
    if (IsAgentSessionValid(host)) {
      CLOG(1, "Agent [%s] is in Init failed state. Reusing the existing valid session", host.c_str());
      reuse = true;
    } else {
      CLOG(1, "Agent [%s] is in Init failed state but session cant be reused. Creating new session", host.c_str());
    }
  }
  if (!reuse) {
    using Param = JobManager::VeskReplicatorODSParam;
    JobManager::VeskReplicatorODSParam param(21, 105);
    param.setint64(Param::kJobId, m_llJobId);
    param.setstring(Param::kJobToken, m_pJobMgr->getJobToken());
    param.setint64(Param::kJobType, m_pJobMgr->getJobType());
    std::string text;
    // The job parameters travel as one serialized string inside the launch request, so they must
    // be complete before this call.
    param.serialize(text, false);

    using OdsLaunch = TqSession::LaunchOnDemandServiceReq;
    TqSession::LaunchOnDemandServiceReq launch(9, 60);
    launch.setstring(OdsLaunch::kTarget, info.strMangledHostName);
    launch.setstring(OdsLaunch::kService, kServiceName);
    launch.setstring(OdsLaunch::kParams, text);
    TqSession::LaunchOnDemandServiceDetails details(9, 57);
    ZROnDemandSvcClient launcher(m_pJobMgr->getLocalClientName());
    // The details object passed here is the one Attach uses below to reach the launched process,
    // so the submit has to come first.
    CKaError err = launcher.SubmitTask(launch, details);
    if (err.IsError()) {
      CLOG(1, "ZROnDemandSvcClient::SubmitTask failed to start agent on host [%s], Err: [%s]", host.c_str(),
           err.AsString().c_str());
      return -1;
    }
    CZrNetwork* session = new (std::nothrow) CZrNetwork();
    if (session == nullptr) {
      CLOG(1, "Memory allocation failure while starting agent on host [%s].", host.c_str());
      return -1;
    }
    // Ownership passes to m_Sessions before anything else can fail, so the early returns below
    // leak nothing. The record keeps a plain pointer, and the stop and failure paths here leave
    // the object in place.
    m_Sessions.emplace_back(session);
    info.pSession = session;
    // Clears the handle of any earlier session. If Attach or the registration then fails, the
    // record holds 0, which OnControllerInitFailed takes as no session to end.
    info.llSessionHandle = 0;
    err = launcher.Attach(details, *session);
    if (err.IsError()) {
      CLOG(1, "ZROnDemandSvcClient::Attach failed for agent on host [%s], Err: [%s]", host.c_str(),
           err.AsString().c_str());
      return -1;
    }
    // A host without the registration hook is turned into an ordinary error, so both cases share
    // the failure path below.
    if (gpSvcApp == nullptr || gpSvcApp->pfnRegisterSession == nullptr) {
      err = FXErrorUtil::ErrorInt(FXCodeLocation("ZRJobReplCoordinator", __PRETTY_FUNCTION__, __LINE__), 67010,
                                  "The host has no session registration.");
    } else {
      err = gpSvcApp->pfnRegisterSession(session, info.llSessionHandle);
    }
    if (err.IsError()) {
      CLOG(1, "After connecting to controller process on host[%s], cannot add session to select mask. Err: [%s]",
           host.c_str(), err.AsString().c_str());
      info.llSessionHandle = 0;
      return -1;
    }
    CLOG(1, "Added controller session with host[%s] to select mask.", host.c_str());
    // Must come before the handshake is sent: the controller's started answer is accepted only on
    // an expected session and host, and it can arrive as soon as the messages are out.
    ExpectController(info.llSessionHandle, host);
    if (m_BindSession) m_BindSession(info.llSessionHandle);
  }

  using Launch = JobManager::VeskReplicatorLaunchCoordinatorReq;
  // From here on a new and a reused session are treated alike. This request carries the job
  // settings, and the start request after it asks for the agent-started answer.
  JobManager::VeskReplicatorLaunchCoordinatorReq req(21, 190);
  req.setint64(Launch::kJobId, m_llJobId);
  req.setstring(Launch::kJobToken, m_pJobMgr->getJobToken());
  req.setint64(Launch::kJobType, m_pJobMgr->getJobType());
  req.setstring(Launch::kClientName, host);
  req.setint64(Launch::kCoordinator, 0);
  req.setint64(Launch::kArchGroupId, m_pJobMgr->getArchGroupId());
  req.setstring(Launch::kArchGroupName, m_pJobMgr->getArchGroupName());
  CLOG(1, "Initialize blocklevel [%d]", m_pJobMgr->IsBlockLevel() ? 1 : 0);
  req.setint64(Launch::kBlockLevel, m_pJobMgr->IsBlockLevel() ? 1 : 0);
  req.setint64(Launch::kStoreId, m_pJobMgr->getRIZIStoreId());
  req.setint64(Launch::kJobFlags, m_pJobMgr->getJobFlags());
  req.setint64(Launch::kFragPct, m_pJobMgr->getSFileFragPct());
  req.setint64(Launch::kIncrDV, m_pJobMgr->getIncrDV() ? 1 : 0);
  req.setint64(Launch::kOCLFlags, m_pJobMgr->getOCLFlags());
  // Only synthetic full jobs send their subclient along; for other job types the field stays
  // unset.
  if (m_pJobMgr->getJobType() == ZR_JOBTYPE_SYNTHFULL) {
    ZrEntities::SubClientEntity sub = m_pJobMgr->getSubClient();
    req.setObjectAccessor(sub, Launch::kSubClient);
  }
  if (!SendMsgToAgent(host, &req)) {
    CLOG(1, "Cannot send message to start controller on host [%s]", host.c_str());
    // Not -1, because the session is already registered: the caller must go through
    // OnControllerInitFailed, which disconnects it and sets bInitFailed.
    return -2;
  }
  CLOG(1, "Attached to controller on host [%s], SessionPtr:[0x%p]", host.c_str(), static_cast<void*>(info.pSession));
  using Start = MediaManager::JobReplAgentStartReq;
  MediaManager::JobReplAgentStartReq start(10, 21);
  start.setint64(Start::kJobId, m_llJobId);
  start.setstring(Start::kHostName, host);
  if (!SendMsgToAgent(host, &start)) {
    CLOG(1, "Cannot send message to start controller on host [%s]", host.c_str());
    return -2;
  }
  CLOG(1, "Sent Agent Start handshake message to controller on host [%s]", host.c_str());
  // Means only that both messages were sent. The record becomes REPL_AGENT_STARTED in
  // OnControllerStarted, and REPL_AGENT_RUNNING once the controller's answer arrives.
  return 0;
}

// Sends one message on the host's session. The session is borrowed from the server by its handle
// for the length of the send, not used through info.pSession, and each successful acquire is
// paired with one release.
bool CZRJobReplicatorCoordinator::SendMsgToAgent(const std::string& host, TqMessageBase* message) {
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent with name [%s] does not exist in internal list.", host.c_str());
    return false;
  }
  ReplControllerInfo& info = it->second;
  if (info.iState == REPL_AGENT_INVALID) {
    CLOG(1, "Agent [%s] has not been started yet. Cannot send message.", host.c_str());
    return false;
  }
  CZrNetwork* net = nullptr;
  CKaError err = m_pServer->AcquireSession(info.llSessionHandle, &net);
  if (err.IsError() || net == nullptr) {
    m_Log.DebugTag(kTagApp, 1, 0,
                   "Cannot Acquire Session for Client [%s] using Handle: %lld for sending message (%ld) messageName (%s)",
                   host.c_str(), static_cast<long long>(info.llSessionHandle), message->getTagID(),
                   message->getTagName().c_str());
    // An acquire that succeeded but gave no object still holds the session, so it is released
    // here; after a failed acquire there is nothing to give back.
    if (!err.IsError()) m_pServer->ReleaseSession(info.llSessionHandle);
    return false;
  }
  bool flag = false;
  err = net->SendXMLMessage(message, 0, -1, flag);
  // The send counts as done only when there is no error and the out flag stayed false, so a false
  // result can come with an error text that names no error.
  const bool sent = !err.IsError() && !flag;
  if (!sent) {
    CLOG(1, "Cannot send message to agent [%s], Error [%s].", host.c_str(), err.AsString().c_str());
    info.bSendFailed = true;
  }
  if (m_pServer->ReleaseSession(info.llSessionHandle).IsError()) {
    m_Log.DebugTag(kTagApp, 1, 0,
                   "Cannot Release Session for Client [%s] using Handle: %lld for sending message (%ld) messageName (%s)",
                   host.c_str(), static_cast<long long>(info.llSessionHandle), message->getTagID(),
                   message->getTagName().c_str());
    // A failed release gives false even when the message went out, so false does not prove that
    // the controller received nothing.
    return false;
  }
  return sent;
}

// Probes the session by acquiring and at once releasing it. True means that the server still hands
// out the handle; the connection itself is not tested. The host needs a record already, as
// operator[] would add an empty one.
bool CZRJobReplicatorCoordinator::IsAgentSessionValid(const std::string& host) {
  ReplControllerInfo& info = m_ControllerMap[host];
  if (info.pSession == nullptr) {
    CLOG(1, "Session Pointer is NULL. Agent [%s] session is not valid.", host.c_str());
    return false;
  }
  CZrNetwork* net = nullptr;
  if (m_pServer->AcquireSession(info.llSessionHandle, &net).IsError()) {
    CLOG(1, "Cannot Acquire Session for Client [%s] using Handle: %lld. Agent session is not valid.", host.c_str(),
         static_cast<long long>(info.llSessionHandle));
    return false;
  }
  if (m_pServer->ReleaseSession(info.llSessionHandle).IsError()) {
    CLOG(1, "Cannot Release Session for Client [%s] using Handle: %lld. Agent session is not valid.", host.c_str(),
         static_cast<long long>(info.llSessionHandle));
    return false;
  }
  return true;
}

void CZRJobReplicatorCoordinator::OnControllerStarted(const std::string& host) {
  CLOG(1, "Repl Agent [%s] is started", host.c_str());
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent [%s] is not recognized", host.c_str());
    return;
  }
  ReplControllerInfo& info = it->second;
  info.iState = REPL_AGENT_STARTED;
  info.bStartFailed = false;
  info.bInitFailed = false;
  // Streams that were waiting for this host's controller move on with it. Streams of other hosts,
  // and those in any other state, are left alone.
  for (auto& kv : m_StreamMap) {
    if (kv.second.iState == AGENT_FOR_STREAM_STARTING && host == kv.second.srcStream.m_szMAName)
      kv.second.iState = AGENT_FOR_STREAM_STARTED;
  }
  // The flag keeps the count at one per controller: a second call for the same host leaves
  // m_nRunningControllers unchanged, and Uncount later takes off exactly one.
  if (!info.m_bCounted) {
    info.m_bCounted = true;
    ++m_nRunningControllers;
  }
}

// The host name has to be streamed into the job client before setPendingCause, which uses it as
// the event argument. Without a wrapper or job client nothing is set.
void CZRJobReplicatorCoordinator::SetHostPendingCause(int code, const std::string& host) {
  ZRJobClient* jc = m_pJobMgr != nullptr ? m_pJobMgr->getJobClient() : nullptr;
  if (jc == nullptr) return;
  *jc << host.c_str();
  jc->setPendingCause(code, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
}

void CZRJobReplicatorCoordinator::OnControllerStartFailed(const std::string& host) {
  CLOG(1, "Agent [%s] failed to start", host.c_str());
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent [%s] is not recognized", host.c_str());
    // No record could be made for the host: nothing would ever run its
    // streams, so they fail now instead of waiting for ever.
    SetHostPendingCause(kCauseAgentStartFailed, host);
    FailHostStreams(host, kErrAgentFailedToStart, "Agent failed to start.",
                    "Marking STREAM_FAILED for Stream ReaderID [%d] while Remove Agent");
    return;
  }
  ReplControllerInfo& info = it->second;
  info.bStartFailed = true;
  // Set before RemoveAgent, which chooses the error code from the state: this one gives
  // kErrAgentFailedToStart (67012), while a state left at STARTING would give kErrAgentStopped
  // (67001).
  info.iState = REPL_AGENT_START_FAILED;
  Uncount(info);
  SetHostPendingCause(kCauseAgentStartFailed, host);
  RemoveAgent(host);
}

// Reached in two ways: from MonitorControllers when the handshake could not be sent, and from
// OnMsgJobReplAgentStartedResp when the controller itself answers with status 2.
void CZRJobReplicatorCoordinator::OnControllerInitFailed(const std::string& host) {
  CLOG(1, "Agent [%s] has failed to start", host.c_str());
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent [%s] is not recognized", host.c_str());
    return;
  }
  ReplControllerInfo& info = it->second;
  info.bInitFailed = true;
  info.iState = REPL_AGENT_INIT_FAILED;
  // A controller whose handshake failed will get no quit request: it no
  // longer counts as running, and its session is ended so that whatever runs
  // on the far side stops too.
  Uncount(info);
  if (info.llSessionHandle > 0) {
    CZrNetwork* net = nullptr;
    if (!m_pServer->AcquireSession(info.llSessionHandle, &net).IsError()) {
      bool flag = false;
      // Only a live connection is disconnected, but the release below runs either way, since the
      // acquire succeeded.
      if (net != nullptr && net->IsConnected()) {
        CLOG(1, "Ending the session with agent [%s] after its failed handshake.", host.c_str());
        net->Disconnect(10, flag);
      }
      m_pServer->ReleaseSession(info.llSessionHandle);
    }
  }
  SetHostPendingCause(kCauseAgentInitFailed, host);
  RemoveAgent(host);
}

// Touches pending streams only, so a stream that has already ended keeps its result, and a second
// call for the same host finds nothing left to fail. The logLine argument is used as a format and
// must take exactly one integer, the reader id.
void CZRJobReplicatorCoordinator::FailHostStreams(const std::string& host, int code, const char* text,
                                                  const char* logLine) {
  for (auto& kv : m_StreamMap) {
    CopyStreamPair& s = kv.second;
    if (host != s.srcStream.m_szMAName || !s.IsStreamPending()) continue;
    FailStream(s, code, text);
    CLOG(1, logLine, s.iReaderId);
  }
}

// Fails the host's pending streams but does not erase the record, so later end notices can still
// be matched to it. The caller must set iState beforehand, because the error code depends on it.
void CZRJobReplicatorCoordinator::RemoveAgent(const std::string& host) {
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) return;
  const char* line = "Marking STREAM_FAILED for Stream ReaderID [%d] while Remove Agent";
  switch (it->second.iState) {
    case REPL_AGENT_START_FAILED:
      FailHostStreams(host, kErrAgentFailedToStart, "Agent failed to start.", line);
      break;
    case REPL_AGENT_INIT_FAILED:
      FailHostStreams(host, kErrAgentInitFailed, "Agent init failed.", line);
      break;
    default:
      FailHostStreams(host, kErrAgentStopped, "Agent stopped.", line);
      break;
  }
}

// Handles the controller's answer to the start request. False means the answer was ignored; true
// means it was acted on, also when it reported a failure.
bool CZRJobReplicatorCoordinator::OnMsgJobReplAgentStartedResp(const std::string& host, JobReplMsg* envelope) {
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent [%s] is not recognized", host.c_str());
    return false;
  }
  ReplControllerInfo& info = it->second;
  if (info.llSessionHandle != envelope->m_hSession) {
    // An answer on a session of an earlier launch of this host.
    CLOG(1, "JobReplAgentStartedResp from agent [%s] came on session [%lld], not on its session [%lld]. Ignored.",
         host.c_str(), static_cast<long long>(envelope->m_hSession), static_cast<long long>(info.llSessionHandle));
    return false;
  }
  if (info.iState == REPL_AGENT_STOPPING || info.iState == REPL_AGENT_STOPPED) {
    // Sent its quit already: a late answer must not revive it or hand it
    // streams.
    CLOG(1, "JobReplAgentStartedResp from agent [%s] came while it is [%s]. Ignored.", host.c_str(),
         ControllerStateName(info.iState));
    return false;
  }
  using Started = MediaManager::JobReplAgentStartedResp;
  const int64_t status = envelope->m_pMsg->getint64(Started::kStatus);
  // Only 2 means a failed start; any other status counts as running.
  if (status == 2) {
    OnControllerInitFailed(host);
    CLOG(1, "Received JobReplAgentStartedResp for agent [%s]. Agent init failed.", host.c_str());
    return true;
  }
  info.iState = REPL_AGENT_RUNNING;
  CLOG(1, "Received JobReplAgentStartedResp for agent [%s]. Agent is running.", host.c_str());
  // Runs after the state is set to running, so that streams waiting for this controller can be
  // handed out now and not at some later step.
  AssignNewStreamsToAgents();
  return true;
}

bool CZRJobReplicatorCoordinator::DisconnectController(const std::string& host, int64_t session) {
  CLOG(1, "Received Disconnect from Agent [%s]", host.c_str());
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent with name [%s] does not exist in internal list.", host.c_str());
    return false;
  }
  if (it->second.iState == REPL_AGENT_INVALID) {
    CLOG(1, "Agent [%s] has not been started yet. Cannot disconnect.", host.c_str());
    return false;
  }
  // The checks above must come first: StopController looks the host up with operator[] and would
  // create a record for an unknown name.
  return StopController(host, session);
}

// Applies the same checks as DisconnectController and ends in the same StopController, so if both
// notices arrive for one session, the second changes nothing.
bool CZRJobReplicatorCoordinator::AbortController(const std::string& host, int64_t session) {
  CLOG(1, "Received Abort from Agent [%s]", host.c_str());
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent with name [%s] does not exist in internal list in Abort Agent.", host.c_str());
    return false;
  }
  if (it->second.iState == REPL_AGENT_INVALID) {
    CLOG(1, "Agent [%s] has not been started yet. Cannot Abort.", host.c_str());
    return false;
  }
  return StopController(host, session);
}

// The one place in these functions where the running count goes down. The flag makes repeated
// calls harmless: a controller uncounted after a failed handshake is not subtracted again when its
// session's end notice arrives.
bool CZRJobReplicatorCoordinator::Uncount(ReplControllerInfo& info) {
  if (!info.m_bCounted) return false;
  info.m_bCounted = false;
  --m_nRunningControllers;
  return true;
}

// Turns an end notice into one state change. If a disconnect and then an abort come for the same
// session, the first sets REPL_AGENT_STOPPED and fails the pending streams; the second is logged
// and still returns true. Only a foreign session gives false.
bool CZRJobReplicatorCoordinator::StopController(const std::string& host, int64_t session) {
  ReplControllerInfo& info = m_ControllerMap[host];
  if (info.llSessionHandle != session) {
    // The end of a session this record no longer uses (an earlier launch).
    CLOG(1, "End of session [%lld] of agent [%s] is not the end of its session [%lld]. Ignored.",
         static_cast<long long>(session), host.c_str(), static_cast<long long>(info.llSessionHandle));
    return false;
  }
  if (info.iState == REPL_AGENT_STOPPED) {
    CLOG(1, "Repl Agent [%s] has already stopped. Repeated end notice ignored.", host.c_str());
    return true;
  }
  // Saved before it is overwritten, because OnControllerStopped needs it to tell a requested stop
  // from a dropped controller. The new state must already be in place by then, as RemoveAgent
  // reads it and so reports kErrAgentStopped.
  const int previous = info.iState;
  info.iState = REPL_AGENT_STOPPED;
  OnControllerStopped(host, previous);
  Uncount(info);
  return true;
}

void CZRJobReplicatorCoordinator::OnControllerStopped(const std::string& host, int previousState) {
  CLOG(1, "Repl Agent [%s] has stopped", host.c_str());
  auto it = m_ControllerMap.find(host);
  if (it == m_ControllerMap.end()) {
    CLOG(1, "Agent [%s] is not recognized", host.c_str());
    return;
  }
  // Decides only whether the end is logged as a drop. The streams still pending on the host are
  // failed either way.
  if (previousState != REPL_AGENT_STOPPING && !m_bQuitFlag && !(m_pJobMgr != nullptr && m_pJobMgr->checkQuitFlag())) {
    CLOG(1, "Repl Agent [%s] has been dropped", host.c_str());
  }
  it->second.bStartFailed = false;
  it->second.bInitFailed = false;
  RemoveAgent(host);
}

// Asks the controllers to quit without waiting for them. Each record reaches REPL_AGENT_STOPPED
// later, when the end notice of its session comes in through StopController.
void CZRJobReplicatorCoordinator::StopAllAgents() {
  MediaManager::JobReplAgentQuitReq quit(10, 43);
  for (auto& kv : m_ControllerMap) {
    const int state = kv.second.iState;
    if (state == REPL_AGENT_STOPPING || state == REPL_AGENT_STOPPED || state == REPL_AGENT_INIT_FAILED ||
        state == REPL_AGENT_START_FAILED)
      continue;
    SendMsgToAgent(kv.first, &quit);
    // Set even when the send failed, so a repeated call sends no second quit. It also takes a host
    // that was still waiting out of REPL_AGENT_STARTING, so MonitorControllers will not launch it
    // any more.
    kv.second.iState = REPL_AGENT_STOPPING;
  }
}
