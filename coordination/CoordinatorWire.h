// Addressing of the coordinator-controller messages (tag ids, field keys) and
// the coordinator's log helper, shared by the coordinator's source files.
#pragma once

#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqSessionMsgs.h"

namespace coordwire {

const char kTag[] = "[Coordinator]";

const long kTagDisconnect = 0x09000102;
const long kTagAbort = 0x09000103;

// Shared field keys.
const long kKeyJobId = 0x9A9B8;
const long kKeyJobToken = 0x1EFC3C;
const long kKeyJobType = 0x4B7897;
const long kKeyHostName = 0x917FD;
const long kKeyReaderId = 0x2CA15E;
const long kKeyStreamStatus = 0x32BC12;
const long kKeyCopyId = 0xA59B90;
const long kKeyStreamNumber = 0x3A3BA0;
const long kKeyRcId = 0xF58A7F;

// JobReplAgentStartedResp.
const long kKeyAgentStatus = 0xA109BB;
// JobReplAssignStreamReq.
const long kKeySrcStream = 0x7C7C39;
const long kKeyDestStreams = 0x42739C;
// JobReplCopyStreamInfo.
const long kKeyCsiLeading = 0x2F2103;
const long kKeyCsiMAName = 0xED3473;
const long kKeyCsiMediaGroup = 0x72EF96;
const long kKeyCsiAfterStream = 0x67F5F5;
const long kKeyCsiDrivePoolId = 0xF96861;
const long kKeyCsiDrivePoolType = 0x463100;
const long kKeyCsiAfterType = 0x32B9E7;
const long kKeyCsiAfterRc = 0x826743;
const long kKeyCsiCopyName = 0xAF3FC0;
// VeskReplicatorLaunchCoordinatorReq.
const long kKeyClientName = 0xE0ED9D;
const long kKeyCoordinatorFlag = 0x87D7A6;
const long kKeyArchGroupId = 0x336C4;
const long kKeyArchGroupName = 0x12DDF4;
const long kKeyBlockLevel = 0x7B3C1;
const long kKeyStoreId = 0x3B29E8;
const long kKeyJobFlags = 0x5830CA;
const long kKeyFragPct = 0xEB6E24;
const long kKeyIncrDV = 0x32D45D;
const long kKeyOCLFlags = 0x76C9A8;
const long kKeySubClient = 0xDD020B;
// LaunchOnDemandServiceReq.
const long kKeyLaunchTarget = 0x681EF1;
const long kKeyLaunchService = 0xAA704C;
const long kKeyLaunchParams = 0x2BC71A;

const char kServiceName[] = "ZRJobReplicatorODS";

// Pending causes.
const int kCauseAgentStartFailed = 0x0D0000C8;
const int kCauseAgentInitFailed = 0x0D0000C7;
const int kCauseNoReservationAnswer = 0x0D0000C4;
const int kCauseTokenMismatch = 0x2800007C;

}  // namespace coordwire
