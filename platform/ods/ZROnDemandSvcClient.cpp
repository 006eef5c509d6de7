/*
 * Plays an on-demand service launcher inside one process. A request passes through SubmitTask,
 * which checks it and fills the details, then through Attach, which reads those details back,
 * builds a session pair and reports the launch. Both steps consult the singleton launcher, whose
 * one mutex guards the handlers, injected failures, submit counts and launch log. The details are
 * the only link between the two steps, so Attach needs a set that SubmitTask filled.
 */
#include "platform/ods/ZROnDemandSvcClient.h"

#include "platform/clients/ZRClient.h"

namespace {

using Req = TqSession::LaunchOnDemandServiceReq;
using Details = TqSession::LaunchOnDemandServiceDetails;

#define ODS_LOC() FXCodeLocation("ZROnDemandSvcClient", __PRETTY_FUNCTION__, __LINE__)

}  // namespace

// The instance is allocated once and never deleted, so it stays usable while other static objects
// are being destroyed.
ZROnDemandLauncher& ZROnDemandLauncher::Instance() {
  static ZROnDemandLauncher* instance = new ZROnDemandLauncher();
  return *instance;
}

void ZROnDemandLauncher::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_handlers.clear();
  m_failing.clear();
  m_submits.clear();
  m_launches.clear();
}

void ZROnDemandLauncher::SetLaunchHandler(const std::string& host, const LaunchHandler& handler) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_handlers[host] = handler;
}

// Failures are kept as a set of host and step pairs: setting one twice changes nothing, and a
// single call with false clears it.
void ZROnDemandLauncher::Fail(const std::string& host, Step step, bool fail) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (fail) m_failing.insert({host, step});
  else m_failing.erase({host, step});
}

std::vector<ZROnDemandLauncher::Launch> ZROnDemandLauncher::Launches() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_launches;
}

int ZROnDemandLauncher::Submits(const std::string& host) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_submits.find(host);
  return it == m_submits.end() ? 0 : it->second;
}

bool ZROnDemandLauncher::Fails(const std::string& host, Step step) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_failing.count({host, step}) != 0;
}

void ZROnDemandLauncher::CountSubmit(const std::string& host) {
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_submits[host];
}

// Logs the launch and picks its handler under the lock, but runs the handler on a copy after the
// lock is released. A handler may therefore call Launches() or SetLaunchHandler(); with the
// non-recursive mutex still held, that would deadlock.
void ZROnDemandLauncher::Launched(const Launch& launch) {
  LaunchHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_launches.push_back(launch);
    auto it = m_handlers.find(launch.host);
    // An empty function stored for a host still counts as found here, so that host gets no call at
    // all rather than the default handler.
    if (it == m_handlers.end()) it = m_handlers.find(std::string());
    if (it != m_handlers.end()) handler = it->second;
  }
  if (handler) handler(launch);
}

ZROnDemandSvcClient::ZROnDemandSvcClient(const std::string& localHost) : m_strLocalHost(localHost) {}

CKaError ZROnDemandSvcClient::SubmitTask(TqSession::LaunchOnDemandServiceReq& request,
                                         TqSession::LaunchOnDemandServiceDetails& details) {
  const std::string target = request.getstring(Req::kTarget);
  const std::string service = request.getstring(Req::kService);
  const std::string params = request.getstring(Req::kParams);
  const std::string host = ZRClientDirectory::Instance().NameOfMangled(target);
  ZROnDemandLauncher& launcher = ZROnDemandLauncher::Instance();
  // Counted before any check, so refused requests show up in Submits() too.
  launcher.CountSubmit(host);
  if (target.empty() || service.empty()) {
    return FXErrorUtil::ErrorInt(ODS_LOC(), 87, "Launch request without target host or service name.");
  }
  if (launcher.Fails(host, ZROnDemandLauncher::kSubmit)) {
    return FXErrorUtil::ErrorInt(ODS_LOC(), 70201, "Cannot launch service [%s] on host [%s].", service.c_str(),
                                 target.c_str());
  }
  // The details are written only once every check has passed. The target stays in its mangled form
  // because Attach resolves it to a client name again.
  details.setstring(Details::kTarget, target);
  details.setstring(Details::kService, service);
  details.setstring(Details::kParams, params);
  details.setstring(Details::kRequester, m_strLocalHost);
  return CKaError::Success();
}

CKaError ZROnDemandSvcClient::Attach(TqSession::LaunchOnDemandServiceDetails& details, CZrNetwork& session) {
  const std::string target = details.getstring(Details::kTarget);
  if (target.empty()) return FXErrorUtil::ErrorInt(ODS_LOC(), 87, "Launch details name no launched service.");
  ZROnDemandLauncher::Launch launch;
  launch.host = ZRClientDirectory::Instance().NameOfMangled(target);
  launch.service = details.getstring(Details::kService);
  launch.params = details.getstring(Details::kParams);
  launch.requester = details.getstring(Details::kRequester);
  ZROnDemandLauncher& launcher = ZROnDemandLauncher::Instance();
  if (launcher.Fails(launch.host, ZROnDemandLauncher::kAttach)) {
    return FXErrorUtil::ErrorInt(ODS_LOC(), 70202, "Cannot attach to service [%s] on host [%s].",
                                 launch.service.c_str(), target.c_str());
  }
  CZrNetworkServer& server = CZrNetworkServer::Instance();
  // The order of the names matters: the first end belongs to the requester and goes to the
  // caller's session, the second to the target host.
  std::pair<ZrnHandle_t, ZrnHandle_t> ends = server.CreateSessionPair(launch.requester, launch.host);
  CKaError err = server.AttachSession(session, ends.first);
  if (err.IsError()) return err;
  launch.nearEnd = ends.first;
  launch.farEnd = ends.second;
  // Reported last, so a failed attach leaves no log entry and runs no handler, and the handler
  // sees both handles filled in.
  launcher.Launched(launch);
  return CKaError::Success();
}
