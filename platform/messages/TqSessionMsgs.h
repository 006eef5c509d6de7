// Messages and values of the session layer (TqSession namespace).
//
// Session-layer notices, delivered by the session server as messages of
// callback kind 3 (no fields):
//   SessionNotice  0x09000101   a notice the receiver only acknowledges
//   DisconnectReq  0x09000102   the other end disconnected
//   AbortReq       0x09000103   the other end aborted the session
// Their kinds (9, 1), (9, 2) and (9, 3) are this platform's own.
//
// LaunchOnDemandServiceReq (9, 60), to the on-demand launcher:
//   1/1 0x681EF1 target host (text); 2/5 0xAA704C service name (text);
//   4/13 0x2BC71A the service's parameters as message text (text).
// LaunchOnDemandServiceDetails (9, 57): what the launcher's submit call fills
// in and its attach call reads; its tag id 0x09FB5739 is this platform's own.
#pragma once

#include "platform/messages/TqMessageBase.h"

namespace TqSession {

// What a service answers to a submitted job.
enum OnDemandServiceStatusType : int {
  ODS_STATUS_ACCEPTED = 0,
  ODS_STATUS_REJECTED = 1,             // empty request, or no room for another job
  ODS_STATUS_UNEXPECTED_MESSAGE = 2,   // the request is not one this service runs
};

// How the launcher starts a service instance.
enum OnDemandServiceMode : int {
  ODS_MODE_NEW_INSTANCE = 0,
  ODS_MODE_EXISTING_INSTANCE = 1,
};

ZR_TQ_MESSAGE(SessionNotice, 9, 1, 0x09000101);
ZR_TQ_MESSAGE(DisconnectReq, 9, 2, 0x09000102);
ZR_TQ_MESSAGE(AbortReq, 9, 3, 0x09000103);
ZR_TQ_MESSAGE(LaunchOnDemandServiceReq, 9, 60, 0x09FBF786);
ZR_TQ_MESSAGE(LaunchOnDemandServiceDetails, 9, 57, 0x09FB5739);

}  // namespace TqSession
