// Messages of the MediaManager namespace: the coordinator-controller protocol
// of a replication job (position/field number, key).
//
// JobReplAgentStartReq (10, 21), coordinator to controller after the launch:
//   1/1 0x9A9B8 job id; 2/2 0x917FD controller host name (text).
// JobReplAgentStartedResp (10, 44), controller (or its host's service) back:
//   1/1 0x917FD sender's client name (text); 2/5 0xA109BB status (1 started,
//   2 failed); 5/8 0x9A9B8 job id.
// JobReplAssignStreamReq (10, 46), one per stream:
//   1/1 0x2CA15E reader id; 2/2 0x7C7C39 source stream (one
//   JobReplCopyStreamInfo); 3/3 0x42739C destination streams (list of
//   JobReplCopyStreamInfo).
// JobReplCopyStreamInfo (10, 90), one copy stream:
//   1/1 0x2F2103 leading value; 2/2 0xED3473 media-server host name (text);
//   3/6 0xA59B90 copy id; 4/7 0x3A3BA0 stream number; 5/8 0x72EF96 media
//   group id; 6/9 0x67F5F5 value after the stream number; 7/10 0xF96861
//   drive-pool id; 8/11 0x463100 drive-pool type; 9/12 0x32B9E7 value after
//   the drive-pool type; 10/13 0xF58A7F RC id; 11/14 0x826743 value after the
//   RC id; 12/15 0xAF3FC0 copy name (text).
// JobReplAssignStreamResp (10, 105): 1/1 0x2CA15E reader id; 5/5 0x9A9B8 job
//   id; 2/2 0x32BC12 status (1 worker started, 2 not).
// JobReplStreamStatusReq (10, 59): 1/1 0x2CA15E reader id; 5/5 0x9A9B8 job
//   id; 2/2 0x32BC12 status (3 in progress, 4 completed, 5 failed, 6 failed
//   and fail the job).
// JobReplFreeCopyStreamReq (10, 71): 1/1 0x2CA15E reader id; 2/2 0xA59B90
//   copy id; 3/3 0x3A3BA0 stream number; 4/4 0xF58A7F RC id; 7/7 0x9A9B8 job id.
// JobReplAgentQuitReq (10, 43): no fields.
// JobReplAgentShutdownReq (10, 61): 3/3 0x9A9B8 job id.
#pragma once

#include "platform/messages/TqMessageBase.h"

namespace MediaManager {

ZR_TQ_MESSAGE(JobReplAgentStartReq, 10, 21, 0x0AE6A5B5);
ZR_TQ_MESSAGE(JobReplAgentStartedResp, 10, 44, 0x0AFEF078);
ZR_TQ_MESSAGE(JobReplAssignStreamReq, 10, 46, 0x0A2F6A83);
ZR_TQ_MESSAGE(JobReplCopyStreamInfo, 10, 90, 0x0AFFF16F);
ZR_TQ_MESSAGE(JobReplAssignStreamResp, 10, 105, 0x0ABDE68B);
ZR_TQ_MESSAGE(JobReplStreamStatusReq, 10, 59, 0x0AF6C160);
ZR_TQ_MESSAGE(JobReplFreeCopyStreamReq, 10, 71, 0x0A457EB1);
ZR_TQ_MESSAGE(JobReplAgentQuitReq, 10, 43, 0x0A272BD6);
ZR_TQ_MESSAGE(JobReplAgentShutdownReq, 10, 61, 0x0A6D9AEF);

}  // namespace MediaManager
