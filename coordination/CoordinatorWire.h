// Constants shared by the coordinator's source files. The messages' tags and
// fields are defined with their classes in platform/messages/.
#pragma once

#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqSessionMsgs.h"

namespace coordwire {

const char kTag[] = "[Coordinator]";

const long kTagDisconnect = TqSession::DisconnectReq::kTagId;
const long kTagAbort = TqSession::AbortReq::kTagId;

const char kServiceName[] = "ZRJobReplicatorODS";

// Pending causes.
const int kCauseAgentStartFailed = 0x0D0000C8;
const int kCauseAgentInitFailed = 0x0D0000C7;
const int kCauseNoReservationAnswer = 0x0D0000C4;
const int kCauseTokenMismatch = 0x2800007C;

}  // namespace coordwire
