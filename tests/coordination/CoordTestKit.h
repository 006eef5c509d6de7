// Test kit for the coordinator: a controller peer that plays the controllers
// on the far end of every launched session with the protocol's messages, a
// pump that hands the near ends' deliveries to a coordinator driven on the
// test thread, and stream builders.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coordination/CopyStreamPair.h"
#include "coordination/ZRJobReplCoordinator.h"
#include "platform/cipher/CipherCacheSingleton.h"
#include "platform/clients/ZRClient.h"
#include "platform/jm/JMSimulator.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/XMLDecoder.h"
#include "platform/mm/MMSimulator.h"
#include "platform/network/CZrNetwork.h"
#include "platform/network/IOnDemandSvcApp.h"
#include "platform/ods/ZROnDemandSvcClient.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sidb/CSIDBClientApi.h"
#include "platform/time/ZrTime.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRJobReplicatorODS.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRStringUtils.h"

namespace coordtest {

// Surrounds a coordinator with simulated partners so that a test can step it on its own thread.
// ControllerPeer answers on the far ends as each host's PeerScript says, while NearEndPump queues
// what comes back until Pump hands it to the coordinator. Both hook into the one CZrNetworkServer
// with callbacks that hold a pointer to their object, so deliveries must have stopped before
// either is destroyed. ResetPlatform resets that server and the other shared simulators, so it
// belongs before the peer and the pump are built. The job id here ties streams, messages and
// recorded job-manager calls together.
const int64_t kJobId = 900;

// A stream read by `reader` on `host`: source RC `srcRc`, destinations with
// the RC ids given (copy id 10 + index, stream number reader).
inline CopyStreamPair MakeStream(int reader, const std::string& host, uint64_t srcRc, std::vector<uint64_t> destRcs,
                                 uint64_t drivePoolType = 0) {
  CopyStreamPair s;
  s.iReaderId = reader;
  StringCbCopyA(s.srcStream.m_szMAName, sizeof(s.srcStream.m_szMAName), host.c_str());
  s.srcStream.m_ullCopyId = 1;
  s.srcStream.m_ullStreamNumber = static_cast<uint64_t>(reader);
  s.srcStream.m_ullRCId = srcRc;
  s.srcStream.m_ullDrivePoolType = drivePoolType;
  StringCbCopyA(s.srcStream.m_szCopyName, sizeof(s.srcStream.m_szCopyName), "primary");
  uint64_t copy = 10;
  // The position in destRcs decides the copy id: with reader 2, host "hostB" and {202, 203}, RC
  // 202 becomes copy 10 and RC 203 copy 11, both stream 2 on "hostB-dest".
  for (uint64_t rc : destRcs) {
    AM_ChunkHandler_CopyStreamInfoMsg d;
    StringCbCopyA(d.m_szMAName, sizeof(d.m_szMAName), (host + "-dest").c_str());
    d.m_ullCopyId = copy++;
    d.m_ullStreamNumber = static_cast<uint64_t>(reader);
    d.m_ullRCId = rc;
    d.m_ullDrivePoolType = drivePoolType;
    s.destStreams.push_back(d);
  }
  return s;
}

// What one simulated controller answers.
struct PeerScript {
  int startedStatus = 1;   // 0: never answers the handshake
  int assignStatus = 1;    // 0: no answer
  // With the default a stream is reported finished as soon as it is assigned; set 0 to keep it
  // open and end it later with SendStatus.
  int finalStatus = 4;     // sent after the assign answer; 0: none
  bool shutdownOnQuit = true;
};

// Plays the controllers on the far end of launched sessions. Every message
// the far ends receive or send is logged per host as "<Name" or ">Name".
class ControllerPeer {
 public:
  explicit ControllerPeer(const std::vector<std::string>& hosts) {
    for (const std::string& host : hosts) {
      CZrNetworkServer::Receiver r;
      r.onXml = [this](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer* server, ZrnHandle_t handle,
                       TqMessageBase* message) {
        OnMessage(server, handle, message);
        return CKaError::Success();
      };
      r.onXdr = [this](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer* server, ZrnHandle_t handle, unsigned long,
                       zrsDatabuf_v2*) {
        std::lock_guard<std::mutex> lock(m_mu);
        // The callback kind is not looked at: whatever arrives through this callback is logged as
        // a lost connection.
        m_trace[server->HostName(handle)].push_back("<LostConnection");
        return CKaError::Success();
      };
      CZrNetworkServer::Instance().SetHostReceiver(host, r);
    }
  }

  // The lock covers only the lookup, and the caller then writes through the reference without it.
  // Change a script while its host is quiet; OnMessage reads it for each message. The reference
  // itself stays valid when other hosts are added to the map.
  PeerScript& Script(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_scripts[host];
  }
  std::vector<std::string> Trace(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_trace[host];
  }
  std::vector<int> Assigned(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_assigned[host];
  }
  ZrnHandle_t FarEnd(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Holds the session of the last message this host received, or a zero-initialised handle if
    // none has come yet.
    return m_far[host];
  }
  int64_t LaunchCoordinatorFlag(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_mu);
    // The -1 tells a host that never got a launch request from one launched with the flag at 0.
    return m_launchFlag.count(host) ? m_launchFlag[host] : -1;
  }

  // Sends `message` from the far end of `host`'s last session.
  bool Send(const std::string& host, TqMessageBase& message) {
    // FarEnd takes and releases m_mu before SendOn takes it again; the mutex is not recursive, so
    // the two must not be nested.
    ZrnHandle_t far = FarEnd(host);
    return SendOn(host, far, message);
  }
  bool SendStatus(const std::string& host, int reader, int status) {
    MediaManager::JobReplStreamStatusReq m;
    m.setint64(MediaManager::JobReplStreamStatusReq::kReaderId, reader);
    m.setint64(MediaManager::JobReplStreamStatusReq::kJobId, kJobId);
    m.setint64(MediaManager::JobReplStreamStatusReq::kStatus, status);
    return Send(host, m);
  }
  bool SendFree(const std::string& host, int reader, uint64_t copyId, uint64_t streamNo, uint64_t rc) {
    MediaManager::JobReplFreeCopyStreamReq m;
    m.setint64(MediaManager::JobReplFreeCopyStreamReq::kReaderId, reader);
    m.setint64(MediaManager::JobReplFreeCopyStreamReq::kCopyId, static_cast<int64_t>(copyId));
    m.setint64(MediaManager::JobReplFreeCopyStreamReq::kStreamNumber, static_cast<int64_t>(streamNo));
    m.setint64(MediaManager::JobReplFreeCopyStreamReq::kRCId, static_cast<int64_t>(rc));
    m.setint64(MediaManager::JobReplFreeCopyStreamReq::kJobId, kJobId);
    return Send(host, m);
  }
  void Disconnect(const std::string& host) {
    CZrNetwork* net = nullptr;
    ZrnHandle_t far = FarEnd(host);
    CZrNetworkServer& server = CZrNetworkServer::Instance();
    if (server.AcquireSession(far, &net).IsError()) return;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_trace[host].push_back(">Disconnect");
    }
    bool flag = false;
    net->Disconnect(2, flag);
    server.ReleaseSession(far);
  }

 private:
  bool SendOn(const std::string& host, ZrnHandle_t far, TqMessageBase& message) {
    CZrNetworkServer& server = CZrNetworkServer::Instance();
    CZrNetwork* net = nullptr;
    if (server.AcquireSession(far, &net).IsError()) return false;
    {
      // Logged before the send, so the trace shows this message ahead of any reaction to it. A
      // send that fails is therefore still in the trace, while a session that cannot be acquired
      // leaves no entry.
      std::lock_guard<std::mutex> lock(m_mu);
      m_trace[host].push_back(">" + message.getTagName());
    }
    bool flag = false;
    CKaError err = net->SendXMLMessage(&message, 0, -1, flag);
    server.ReleaseSession(far);
    return !err.IsError() && !flag;
  }

  void OnMessage(CZrNetworkServer* server, ZrnHandle_t handle, TqMessageBase* message) {
    const std::string host = server->HostName(handle);
    const long tag = message->getTagID();
    PeerScript script;
    {
      // Everything shared is read and written in this one block, and the script is copied out,
      // because the replies below go through SendOn, which takes m_mu itself. One message is thus
      // answered by one consistent script even if the test changes it meanwhile.
      std::lock_guard<std::mutex> lock(m_mu);
      m_trace[host].push_back("<" + message->getTagName());
      m_far[host] = handle;
      script = m_scripts[host];
      if (tag == JobManager::VeskReplicatorLaunchCoordinatorReq::kTagId)
        m_launchFlag[host] = message->getint64(JobManager::VeskReplicatorLaunchCoordinatorReq::kCoordinator);
    }
    if (tag == MediaManager::JobReplAgentStartReq::kTagId && script.startedStatus != 0) {
      MediaManager::JobReplAgentStartedResp r;
      r.setstring(MediaManager::JobReplAgentStartedResp::kClientName, host);
      r.setint64(MediaManager::JobReplAgentStartedResp::kStatus, script.startedStatus);
      r.setint64(MediaManager::JobReplAgentStartedResp::kJobId, kJobId);
      SendOn(host, handle, r);
    } else if (tag == MediaManager::JobReplAssignStreamReq::kTagId) {
      const int reader = static_cast<int>(message->getint64(MediaManager::JobReplAssignStreamReq::kReaderId));
      {
        std::lock_guard<std::mutex> lock(m_mu);
        m_assigned[host].push_back(reader);
      }
      if (script.assignStatus != 0) {
        MediaManager::JobReplAssignStreamResp r;
        r.setint64(MediaManager::JobReplAssignStreamResp::kReaderId, reader);
        r.setint64(MediaManager::JobReplAssignStreamResp::kJobId, kJobId);
        r.setint64(MediaManager::JobReplAssignStreamResp::kStatus, script.assignStatus);
        SendOn(host, handle, r);
      }
      // Does not depend on assignStatus: with assignStatus 0 and finalStatus 4 the coordinator
      // gets a final status for a stream whose assignment was never answered.
      if (script.finalStatus != 0) {
        MediaManager::JobReplStreamStatusReq r;
        r.setint64(MediaManager::JobReplStreamStatusReq::kReaderId, reader);
        r.setint64(MediaManager::JobReplStreamStatusReq::kJobId, kJobId);
        r.setint64(MediaManager::JobReplStreamStatusReq::kStatus, script.finalStatus);
        SendOn(host, handle, r);
      }
    } else if (tag == MediaManager::JobReplAgentQuitReq::kTagId && script.shutdownOnQuit) {
      // The shutdown message goes out before the disconnect, since it needs the session that the
      // disconnect ends.
      MediaManager::JobReplAgentShutdownReq r;
      r.setint64(MediaManager::JobReplAgentShutdownReq::kJobId, kJobId);
      SendOn(host, handle, r);
      CZrNetwork* net = nullptr;
      if (!server->AcquireSession(handle, &net).IsError()) {
        {
          std::lock_guard<std::mutex> lock(m_mu);
          m_trace[host].push_back(">Disconnect");
        }
        bool flag = false;
        net->Disconnect(2, flag);
        server->ReleaseSession(handle);
      }
    }
    // Reached for every tag, answered or not, so the message must not be used after this or kept
    // anywhere; what the branches need is copied out of it first.
    CZrNetworkServer::CleanXmlBuffer(message);
  }

  // Guards the maps below, which the callbacks fill and the test reads. It is not held while
  // sending or disconnecting, as a callback set off by that may need it.
  std::mutex m_mu;
  std::map<std::string, PeerScript> m_scripts;
  std::map<std::string, std::vector<std::string>> m_trace;
  std::map<std::string, std::vector<int>> m_assigned;
  std::map<std::string, ZrnHandle_t> m_far;
  std::map<std::string, int64_t> m_launchFlag;
};

// Collects what reaches the coordinator's host as the service would route it
// (an envelope per event), for a coordinator driven on the test thread.
class NearEndPump {
 public:
  NearEndPump() {
    CZrNetworkServer::Receiver r;
    r.onXml = [this](CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server, ZrnHandle_t handle,
                     TqMessageBase* message) {
      Push(kind, server, handle, message);
      return CKaError::Success();
    };
    r.onXdr = [this](CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server, ZrnHandle_t handle,
                     unsigned long, zrsDatabuf_v2*) {
      Push(kind, server, handle, nullptr);
      return CKaError::Success();
    };
    CZrNetworkServer::Instance().SetReceiver(r);
  }
  ~NearEndPump() {
    // Takes no lock, so it relies on deliveries having ended before the pump is destroyed.
    for (JobReplMsg* e : m_queue) FreeJobReplMsg(e);
  }

  // Hands every event to the coordinator until the sessions are quiet.
  void Pump(CZRJobReplicatorCoordinator& coordinator) {
    // Handling a batch can make the coordinator send, and the peer's replies then form the next
    // batch. If round 1 leads to one stream being assigned, a default peer sends an assign answer
    // and a final status, which round 2 picks up. The loop ends when an idle network has left the
    // queue empty; the limit of 1000 rounds keeps two sides that go on answering each other from
    // hanging the test.
    for (int round = 0; round < 1000; ++round) {
      CZrNetworkServer::Instance().WaitIdle(60000);
      std::deque<JobReplMsg*> batch;
      {
        std::lock_guard<std::mutex> lock(m_mu);
        // Swapping empties the queue under the lock but lets the coordinator run without it, so
        // Push is not blocked meanwhile.
        batch.swap(m_queue);
      }
      if (batch.empty()) return;
      for (JobReplMsg* e : batch) coordinator.OnMsgReceived(e);
    }
  }

  // Drops what arrived without handing it over.
  void Discard() {
    CZrNetworkServer::Instance().WaitIdle(60000);
    std::lock_guard<std::mutex> lock(m_mu);
    for (JobReplMsg* e : m_queue) FreeJobReplMsg(e);
    // The destructor frees whatever is still queued, so leaving these pointers in would free them
    // twice.
    m_queue.clear();
  }

 private:
  void Push(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server, ZrnHandle_t handle,
            TqMessageBase* message) {
    JobReplMsg* e = new JobReplMsg();
    e->m_nCallbackType = kind;
    e->m_hSession = handle;
    e->m_pServer = server;
    e->m_pMsg = message;
    CZrNetwork* net = nullptr;
    // The client name is looked up on arrival, because the session may be gone by the time the
    // envelope is pumped. If it is gone already, the envelope is queued all the same, with the
    // name left as constructed.
    if (!server->AcquireSession(handle, &net).IsError()) {
      net->GetRemoteClientName(e->m_strRemoteClientName);
      server->ReleaseSession(handle);
    }
    std::lock_guard<std::mutex> lock(m_mu);
    m_queue.push_back(e);
  }

  std::mutex m_mu;
  std::deque<JobReplMsg*> m_queue;
};

// Resets every simulated service the coordinator touches.
inline void ResetPlatform() {
  // The XML library's one-time set-up leaves per-thread state on the thread
  // that runs it; run it here, not on a job thread that may outlive the test.
  XMLDecoder::InitializeXml();
  ZrTime::SetScale(100000);
  CZrNetworkServer::Instance().Reset();
  JMSimulator::Instance().Reset();
  // Has to follow the job-manager Reset above, which could otherwise undo it.
  JMSimulator::Instance().SetLastError(2);  // "no new readers" unless a test says otherwise
  MMSimulator::Instance().Reset();
  ZRClientDirectory::Instance().Reset();
  ZROnDemandLauncher::Instance().Reset();
  SIDBSimulator::Instance().Reset();
  ZRPlatformInfo::ClearOverrides();
}

// The job-manager calls of one operation, as (first argument, second argument).
inline std::vector<std::pair<int64_t, int64_t>> JMArgs(const std::string& op) {
  // Keeps the order of the calls and fills in 0 for a missing argument: a call with the single
  // argument 201 gives (201, 0), the same as one that passed 0 explicitly.
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, op))
    out.push_back({c.args.size() > 0 ? c.args[0] : 0, c.args.size() > 1 ? c.args[1] : 0});
  return out;
}

}  // namespace coordtest
