// Messages of the ZrEntities namespace.
//
// SubClientEntity (kind (18, 10)) names one sub-client of a synthetic-full
// job. Copy construction, copy assignment and move assignment are those of
// TqMessageBase (a move copies). The fields the system reads are 64-bit
// integers read as 32-bit values; their positions and keys are this
// platform's.
#pragma once

#include "platform/messages/TqMessageBase.h"

namespace ZrEntities {

class SubClientEntity : public TqMessageKind<SubClientEntity, 18, 10, 0x12D8E9CE> {
  ZR_TQ_MESSAGE_BODY(SubClientEntity);
  static constexpr TqField kSubClientId{kTagId, 1, 0, 0x5C0B17};
  static constexpr TqField kBackupSetId{kTagId, 2, 10, 0x3E1A51};
  static constexpr TqField kInstanceId{kTagId, 3, 19, 0x4F93C6};
  static constexpr TqField kClientId{kTagId, 4, 37, 0x2A6F38};  // source client id
  static constexpr TqField kOstrCellId{kTagId, 5, 54, 0x71D2E4};
};

}  // namespace ZrEntities
