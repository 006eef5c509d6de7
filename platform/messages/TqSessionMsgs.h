// Messages and values of the session layer (TqSession namespace).
//
// Session-layer notices, delivered by the session server as messages of
// callback kind 3 (no fields):
//   SessionNotice  0x09000101   a notice the receiver only acknowledges
//   DisconnectReq  0x09000102   the other end disconnected
//   AbortReq       0x09000103   the other end aborted the session
// Their kinds (9, 1), (9, 2) and (9, 3) are this platform's own.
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
// To the on-demand launcher.
class LaunchOnDemandServiceReq : public TqMessageKind<LaunchOnDemandServiceReq, 9, 60, 0x09FBF786> {
  ZR_TQ_MESSAGE_BODY(LaunchOnDemandServiceReq);
  static constexpr TqField kTarget{kTagId, 1, 1, 0x681EF1};   // target host, text
  static constexpr TqField kService{kTagId, 2, 5, 0xAA704C};  // service name, text
  static constexpr TqField kParams{kTagId, 4, 13, 0x2BC71A};  // the service's parameters as message text
};

// What the launcher's submit call fills in and its attach call reads; its tag
// id and fields are this platform's own.
class LaunchOnDemandServiceDetails : public TqMessageKind<LaunchOnDemandServiceDetails, 9, 57, 0x09FB5739> {
  ZR_TQ_MESSAGE_BODY(LaunchOnDemandServiceDetails);
  static constexpr TqField kTarget{kTagId, 1, 1, 0x681EF1};
  static constexpr TqField kService{kTagId, 2, 2, 0xAA704C};
  static constexpr TqField kParams{kTagId, 3, 3, 0x2BC71A};
  static constexpr TqField kRequester{kTagId, 4, 4, 0x917FD};
};

}  // namespace TqSession
