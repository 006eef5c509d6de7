// ZROnDemandSvcClient: the platform's on-demand launcher client. SubmitTask
// asks the launcher to start the service named in a launch request on the
// request's target host and fills the launch details; Attach connects a new,
// empty session object to the launched instance.
//
// This stand-in runs every host in one process (ZROnDemandLauncher): Attach
// makes a loopback session pair between the requesting host and the target
// host, attaches the caller's session to the requester's end and hands the
// launch (service name, parameters text and the far end's handle) to the
// target host's launch handler. Whatever the far end is sent goes to the
// receiver of the target host's sessions (CZrNetworkServer::SetHostReceiver,
// else the default receiver): in one process, the service object, or a test
// playing the launched service. The target named in the request is the
// host's mangled name; the far end belongs to the client of that name
// (ZRClientDirectory).
//
// Failures are injected per target host. Every launch is logged. Thread safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/CKaError.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/network/CZrNetwork.h"

class ZROnDemandLauncher {
 public:
  struct Launch {
    std::string requester;  // host that asked
    std::string host;       // client name of the target host
    std::string service;
    std::string params;     // the service's parameters as message text
    ZrnHandle_t nearEnd = 0;
    ZrnHandle_t farEnd = 0;
  };
  typedef std::function<void(const Launch&)> LaunchHandler;
  enum Step { kSubmit, kAttach };

  static ZROnDemandLauncher& Instance();
  // Forgets handlers, failures and the log (the sessions stay).
  void Reset();

  // The handler of launches on `host`; an empty host sets the handler of
  // every host without one of its own. Called on the attaching thread.
  void SetLaunchHandler(const std::string& host, const LaunchHandler& handler);
  // Every `step` for target `host` fails while set.
  void Fail(const std::string& host, Step step, bool fail);

  std::vector<Launch> Launches() const;
  // Submissions asked for (failed ones included), per target host.
  int Submits(const std::string& host) const;

  // Used by ZROnDemandSvcClient.
  bool Fails(const std::string& host, Step step) const;
  void CountSubmit(const std::string& host);
  void Launched(const Launch& launch);

 private:
  ZROnDemandLauncher() {}
  mutable std::mutex m_mu;
  std::map<std::string, LaunchHandler> m_handlers;
  std::set<std::pair<std::string, int>> m_failing;
  std::map<std::string, int> m_submits;
  std::vector<Launch> m_launches;
};

class ZROnDemandSvcClient {
 public:
  // `localHost` is the requesting host: the name the launched instance sees
  // as its session's remote client name.
  explicit ZROnDemandSvcClient(const std::string& localHost);

  CKaError SubmitTask(TqSession::LaunchOnDemandServiceReq& request, TqSession::LaunchOnDemandServiceDetails& details);
  CKaError Attach(TqSession::LaunchOnDemandServiceDetails& details, CZrNetwork& session);

 private:
  std::string m_strLocalHost;
};
