// The interface a media-server host knows of an on-demand service library.
//
// The host calls the library's exported GetOnDemandSvcLibInstance() (unmangled)
// for the one service object of the process, then, in this order: Initialize
// once; SubmitJob and the two session callbacks any number of times from its
// own threads; KillAllJobs; CleanUp; and last the virtual destructor. A host
// built apart from the library drives it through this header alone.
#pragma once

#include <string>

#include "platform/base/CKaError.h"
#include "platform/base/ZrException.h"
#include "platform/log/EvDebug.h"
#include "platform/messages/TqSessionMsgs.h"
#include "platform/network/CZrNetwork.h"
#include "platform/network/IOnDemandSvcApp.h"
#include "platform/sys/ZrNamedSemaphore.h"

class TqMessageBase;

class IOnDemandSvcInterface {
 public:
  // Keeps the host table and the idle semaphore's name, sets `hostValue` to 360
  // (also when it then fails), and starts serving; the arguments must name the
  // local client ("-cn NAME").
  virtual CKaError Initialize(int argc, char** argv, std::string& idleSemaphoreName, int& hostValue,
                              IOnDemandSvcApp* hostTable) = 0;
  // Accepts (status 0) or rejects (1: empty request or thread budget used up;
  // 2: not a replicator job) one job's XML parameters; creates nothing.
  virtual CKaError SubmitJob(std::string& jobXml, TqSession::OnDemandServiceStatusType& status,
                             TqSession::OnDemandServiceMode mode) = 0;
  // Session events of the host's session server.
  virtual CKaError IncomingMsgXMLCallback(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                          ZrnHandle_t session, TqMessageBase* message) = 0;
  virtual CKaError IncomingMsgXDRCallback(CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server,
                                          ZrnHandle_t session, unsigned long messageType, zrsDatabuf_v2* data) = 0;
  // Tells every job to quit and returns when none is left.
  virtual CKaError KillAllJobs() = 0;
  // Releases process-wide state before the host unloads the library.
  virtual void CleanUp() = 0;
  virtual ~IOnDemandSvcInterface() {}

  // Raises the idle signal: releases the host's named semaphore `name` once.
  CKaError StartIdleTimer(const std::string& name);
};

inline CKaError IOnDemandSvcInterface::StartIdleTimer(const std::string& name) {
  EvDebug log;
  try {
    ZrNamedSemaphore semaphore(name, 0, nullptr, false);
    semaphore.release(1);
    semaphore.close();
  } catch (const ZrException& e) {
    log.debugLvl(1, "Error while releasing semaphore(%s):(%s) ", name.c_str(), e.getMessage());
    return FXErrorUtil::ErrorInt(FXCodeLocation("ZROnDemandSvcInterface", __PRETTY_FUNCTION__, __LINE__), 1,
                                 "Failed to release semaphore");
  }
  return CKaError::Success();
}

extern "C" void* GetOnDemandSvcLibInstance();
