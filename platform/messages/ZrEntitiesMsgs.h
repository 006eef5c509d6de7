// Messages of the ZrEntities namespace.
//
// SubClientEntity (kind (18, 10)) names one sub-client of a synthetic-full
// job. Copy construction, copy assignment and move assignment are those of
// TqMessageBase (a move copies). The fields the system reads, all 64-bit
// integers read as 32-bit values; their positions and keys are this
// platform's (position/field number, key):
//   1/0  0x5C0B17  sub-client id
//   2/10 0x3E1A51  backup-set id
//   3/19 0x4F93C6  instance id
//   4/37 0x2A6F38  source client id
//   5/54 0x71D2E4  OstrCell id
#pragma once

#include "platform/messages/TqMessageBase.h"

namespace ZrEntities {

class SubClientEntity : public TqMessageKind<SubClientEntity, 18, 10, 0x12D8E9CE> {
 public:
  static constexpr const char* kTagName = "SubClientEntity";
  using TqMessageKind::TqMessageKind;

  static constexpr int kSubClientIdPos = 1, kSubClientIdField = 0;
  static constexpr long kSubClientIdKey = 0x5C0B17;
  static constexpr int kBackupSetIdPos = 2, kBackupSetIdField = 10;
  static constexpr long kBackupSetIdKey = 0x3E1A51;
  static constexpr int kInstanceIdPos = 3, kInstanceIdField = 19;
  static constexpr long kInstanceIdKey = 0x4F93C6;
  static constexpr int kClientIdPos = 4, kClientIdField = 37;
  static constexpr long kClientIdKey = 0x2A6F38;
  static constexpr int kOstrCellIdPos = 5, kOstrCellIdField = 54;
  static constexpr long kOstrCellIdKey = 0x71D2E4;
};

}  // namespace ZrEntities
