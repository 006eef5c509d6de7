// Messages of the MediaManager namespace: the coordinator-controller protocol
// of a replication job, with the definition of every field (position/field
// number, key) that the system and the tests use.
#pragma once

#include "platform/messages/TqMessageBase.h"

namespace MediaManager {

// Coordinator to controller after the launch.
class JobReplAgentStartReq : public TqMessageKind<JobReplAgentStartReq, 10, 21, 0x0AE6A5B5> {
  ZR_TQ_MESSAGE_BODY(JobReplAgentStartReq);
  static constexpr TqField kJobId{kTagId, 1, 1, 0x9A9B8};
  static constexpr TqField kHostName{kTagId, 2, 2, 0x917FD};  // controller host name, text
};

// Controller (or its host's service) back to the coordinator.
class JobReplAgentStartedResp : public TqMessageKind<JobReplAgentStartedResp, 10, 44, 0x0AFEF078> {
  ZR_TQ_MESSAGE_BODY(JobReplAgentStartedResp);
  static constexpr TqField kClientName{kTagId, 1, 1, 0x917FD};  // sender's client name, text
  static constexpr TqField kStatus{kTagId, 2, 5, 0xA109BB};     // 1 started, 2 failed
  static constexpr TqField kJobId{kTagId, 5, 8, 0x9A9B8};
};

// One per stream.
class JobReplAssignStreamReq : public TqMessageKind<JobReplAssignStreamReq, 10, 46, 0x0A2F6A83> {
  ZR_TQ_MESSAGE_BODY(JobReplAssignStreamReq);
  static constexpr TqField kReaderId{kTagId, 1, 1, 0x2CA15E};
  static constexpr TqField kSrcStream{kTagId, 2, 2, 0x7C7C39};    // one JobReplCopyStreamInfo
  static constexpr TqField kDestStreams{kTagId, 3, 3, 0x42739C};  // list of JobReplCopyStreamInfo
};

// One copy stream.
class JobReplCopyStreamInfo : public TqMessageKind<JobReplCopyStreamInfo, 10, 90, 0x0AFFF16F> {
  ZR_TQ_MESSAGE_BODY(JobReplCopyStreamInfo);
  static constexpr TqField kLeading{kTagId, 1, 1, 0x2F2103};
  static constexpr TqField kMAName{kTagId, 2, 2, 0xED3473};  // media-server host name, text
  static constexpr TqField kCopyId{kTagId, 3, 6, 0xA59B90};
  static constexpr TqField kStreamNumber{kTagId, 4, 7, 0x3A3BA0};
  static constexpr TqField kMediaGroupId{kTagId, 5, 8, 0x72EF96};
  static constexpr TqField kAfterStream{kTagId, 6, 9, 0x67F5F5};  // value after the stream number
  static constexpr TqField kDrivePoolId{kTagId, 7, 10, 0xF96861};
  static constexpr TqField kDrivePoolType{kTagId, 8, 11, 0x463100};
  static constexpr TqField kAfterType{kTagId, 9, 12, 0x32B9E7};  // value after the drive-pool type
  static constexpr TqField kRCId{kTagId, 10, 13, 0xF58A7F};
  static constexpr TqField kAfterRC{kTagId, 11, 14, 0x826743};  // value after the RC id
  static constexpr TqField kCopyName{kTagId, 12, 15, 0xAF3FC0};  // text
};

class JobReplAssignStreamResp : public TqMessageKind<JobReplAssignStreamResp, 10, 105, 0x0ABDE68B> {
  ZR_TQ_MESSAGE_BODY(JobReplAssignStreamResp);
  static constexpr TqField kReaderId{kTagId, 1, 1, 0x2CA15E};
  static constexpr TqField kStatus{kTagId, 2, 2, 0x32BC12};  // 1 worker started, 2 not
  static constexpr TqField kJobId{kTagId, 5, 5, 0x9A9B8};
};

class JobReplStreamStatusReq : public TqMessageKind<JobReplStreamStatusReq, 10, 59, 0x0AF6C160> {
  ZR_TQ_MESSAGE_BODY(JobReplStreamStatusReq);
  static constexpr TqField kReaderId{kTagId, 1, 1, 0x2CA15E};
  // 3 in progress, 4 completed, 5 failed, 6 failed and fail the job.
  static constexpr TqField kStatus{kTagId, 2, 2, 0x32BC12};
  static constexpr TqField kJobId{kTagId, 5, 5, 0x9A9B8};
};

class JobReplFreeCopyStreamReq : public TqMessageKind<JobReplFreeCopyStreamReq, 10, 71, 0x0A457EB1> {
  ZR_TQ_MESSAGE_BODY(JobReplFreeCopyStreamReq);
  static constexpr TqField kReaderId{kTagId, 1, 1, 0x2CA15E};
  static constexpr TqField kCopyId{kTagId, 2, 2, 0xA59B90};
  static constexpr TqField kStreamNumber{kTagId, 3, 3, 0x3A3BA0};
  static constexpr TqField kRCId{kTagId, 4, 4, 0xF58A7F};
  static constexpr TqField kJobId{kTagId, 7, 7, 0x9A9B8};
};

ZR_TQ_MESSAGE(JobReplAgentQuitReq, 10, 43, 0x0A272BD6);  // no fields

class JobReplAgentShutdownReq : public TqMessageKind<JobReplAgentShutdownReq, 10, 61, 0x0A6D9AEF> {
  ZR_TQ_MESSAGE_BODY(JobReplAgentShutdownReq);
  static constexpr TqField kJobId{kTagId, 3, 3, 0x9A9B8};
};

}  // namespace MediaManager
