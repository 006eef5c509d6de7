// How a host hands the session events of its session server to the service
// object: a receiver whose two callbacks forward to the service's. Used by the
// host program and by the tests that play a host.
#pragma once

#include "DataPipe/Shared/ZROnDemandSvcInterface.h"
#include "platform/network/CZrNetwork.h"

inline CZrNetworkServer::Receiver ServiceReceiver(IOnDemandSvcInterface* service) {
  CZrNetworkServer::Receiver r;
  r.onXml = [service](CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server, ZrnHandle_t handle,
                      TqMessageBase* message) { return service->IncomingMsgXMLCallback(kind, server, handle, message); };
  r.onXdr = [service](CZrNetworkServer::ZrnCallback_e kind, CZrNetworkServer* server, ZrnHandle_t handle,
                      unsigned long type, zrsDatabuf_v2* data) {
    return service->IncomingMsgXDRCallback(kind, server, handle, type, data);
  };
  return r;
}
