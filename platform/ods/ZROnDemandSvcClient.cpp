#include "platform/ods/ZROnDemandSvcClient.h"

#include "platform/clients/ZRClient.h"

namespace {

// Launch request (TqSession::LaunchOnDemandServiceReq).
const long kReqTag = TqSession::LaunchOnDemandServiceReq::kTagId;
const long kKeyTarget = 0x681EF1;
const long kKeyService = 0xAA704C;
const long kKeyParams = 0x2BC71A;
// Launch details: this platform's own layout.
const long kDetTag = TqSession::LaunchOnDemandServiceDetails::kTagId;
const long kKeyRequester = 0x917FD;

#define ODS_LOC() FXCodeLocation("ZROnDemandSvcClient", __PRETTY_FUNCTION__, __LINE__)

}  // namespace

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

void ZROnDemandLauncher::Launched(const Launch& launch) {
  LaunchHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_launches.push_back(launch);
    auto it = m_handlers.find(launch.host);
    if (it == m_handlers.end()) it = m_handlers.find(std::string());
    if (it != m_handlers.end()) handler = it->second;
  }
  if (handler) handler(launch);
}

ZROnDemandSvcClient::ZROnDemandSvcClient(const std::string& localHost) : m_strLocalHost(localHost) {}

CKaError ZROnDemandSvcClient::SubmitTask(TqSession::LaunchOnDemandServiceReq& request,
                                         TqSession::LaunchOnDemandServiceDetails& details) {
  const std::string target = request.getstring(1, 1, kReqTag, kKeyTarget);
  const std::string service = request.getstring(2, 5, kReqTag, kKeyService);
  const std::string params = request.getstring(4, 13, kReqTag, kKeyParams);
  const std::string host = ZRClientDirectory::Instance().NameOfMangled(target);
  ZROnDemandLauncher& launcher = ZROnDemandLauncher::Instance();
  launcher.CountSubmit(host);
  if (target.empty() || service.empty()) {
    return FXErrorUtil::ErrorInt(ODS_LOC(), 87, "Launch request without target host or service name.");
  }
  if (launcher.Fails(host, ZROnDemandLauncher::kSubmit)) {
    return FXErrorUtil::ErrorInt(ODS_LOC(), 70201, "Cannot launch service [%s] on host [%s].", service.c_str(),
                                 target.c_str());
  }
  details.setstring(1, 1, target, kDetTag, kKeyTarget);
  details.setstring(2, 2, service, kDetTag, kKeyService);
  details.setstring(3, 3, params, kDetTag, kKeyParams);
  details.setstring(4, 4, m_strLocalHost, kDetTag, kKeyRequester);
  return CKaError::Success();
}

CKaError ZROnDemandSvcClient::Attach(TqSession::LaunchOnDemandServiceDetails& details, CZrNetwork& session) {
  const std::string target = details.getstring(1, 1, kDetTag, kKeyTarget);
  if (target.empty()) return FXErrorUtil::ErrorInt(ODS_LOC(), 87, "Launch details name no launched service.");
  ZROnDemandLauncher::Launch launch;
  launch.host = ZRClientDirectory::Instance().NameOfMangled(target);
  launch.service = details.getstring(2, 2, kDetTag, kKeyService);
  launch.params = details.getstring(3, 3, kDetTag, kKeyParams);
  launch.requester = details.getstring(4, 4, kDetTag, kKeyRequester);
  ZROnDemandLauncher& launcher = ZROnDemandLauncher::Instance();
  if (launcher.Fails(launch.host, ZROnDemandLauncher::kAttach)) {
    return FXErrorUtil::ErrorInt(ODS_LOC(), 70202, "Cannot attach to service [%s] on host [%s].",
                                 launch.service.c_str(), target.c_str());
  }
  CZrNetworkServer& server = CZrNetworkServer::Instance();
  std::pair<ZrnHandle_t, ZrnHandle_t> ends = server.CreateSessionPair(launch.requester, launch.host);
  CKaError err = server.AttachSession(session, ends.first);
  if (err.IsError()) return err;
  launch.nearEnd = ends.first;
  launch.farEnd = ends.second;
  launcher.Launched(launch);
  return CKaError::Success();
}
