// Messages of the JobManager namespace, with the definition of every field
// (position/field number, key) that the system, the host and the tests use.
#pragma once

#include "platform/messages/TqMessageBase.h"

namespace JobManager {

// A job's launch parameters, handed to the service's SubmitJob and carried
// inside the on-demand launch request.
class VeskReplicatorODSParam : public TqMessageKind<VeskReplicatorODSParam, 21, 105, 0x1547D800> {
  ZR_TQ_MESSAGE_BODY(VeskReplicatorODSParam);
  static constexpr TqField kJobId{kTagId, 1, 1, 0x9A9B8};
  static constexpr TqField kJobToken{kTagId, 2, 2, 0x1EFC3C};  // text
  static constexpr TqField kJobType{kTagId, 3, 6, 0x4B7897};
};

// The first message on a job role's session; it makes a coordinator or a
// controller.
class VeskReplicatorLaunchCoordinatorReq
    : public TqMessageKind<VeskReplicatorLaunchCoordinatorReq, 21, 190, 0x156EA272> {
  ZR_TQ_MESSAGE_BODY(VeskReplicatorLaunchCoordinatorReq);
  static constexpr TqField kJobId{kTagId, 1, 1, 0x9A9B8};
  static constexpr TqField kJobToken{kTagId, 2, 2, 0x1EFC3C};      // text
  static constexpr TqField kJobType{kTagId, 3, 6, 0x4B7897};
  static constexpr TqField kClientName{kTagId, 4, 7, 0xE0ED9D};    // client (host) name, text
  static constexpr TqField kCoordinator{kTagId, 5, 11, 0x87D7A6};  // 1 makes a coordinator
  static constexpr TqField kArchGroupId{kTagId, 6, 12, 0x336C4};   // storage-policy id
  static constexpr TqField kArchGroupName{kTagId, 7, 13, 0x12DDF4};  // storage-policy name, text
  // Position 8 is this platform's choice: the field is read by number only.
  static constexpr TqField kControllerParam{kTagId, 8, 17, 0x2DD0CD};
  static constexpr TqField kControllerText{kTagId, 9, 18, 0x2DD0E0};  // text
  // One ZrEntities::SubClientEntity, kind (18, 10).
  static constexpr TqField kSubClient{kTagId, 13, 28, 0xDD020B};
  static constexpr TqField kBlockLevel{kTagId, 14, 29, 0x7B3C1};
  static constexpr TqField kStoreId{kTagId, 15, 30, 0x3B29E8};  // deduplication-store id
  static constexpr TqField kJobFlags{kTagId, 17, 32, 0x5830CA};
  static constexpr TqField kFragPct{kTagId, 18, 33, 0xEB6E24};  // container fragmentation percent
  static constexpr TqField kIncrDV{kTagId, 19, 34, 0x32D45D};   // incremental verification
  static constexpr TqField kOCLFlags{kTagId, 20, 35, 0x76C9A8};  // orphan-chunk-listing flags
};

}  // namespace JobManager
