// Messages of the index browse service (namespace databrowse) as the
// synthetic-full index filter and worker use them, with the entity objects
// they carry. Kinds, tag ids and field numbers are the index service's; the
// positions and keys are this platform's: position = field number + 1, key =
// kDataBrowseKeyBase + field number. The helpers below read and write a field
// of any of these messages by its field number alone.
#pragma once

#include <cstdint>
#include <string>

#include "platform/messages/TqMessageBase.h"

namespace databrowse {

constexpr long kDataBrowseKeyBase = 0x6DB000;
inline int Pos(int field) { return field + 1; }
inline long Key(int field) { return kDataBrowseKeyBase + field; }

inline void SetInt(TqMessageBase& m, int field, int64_t v) { m.setint64(Pos(field), field, v, m.getTagID(), Key(field)); }
inline int64_t GetInt(const TqMessageBase& m, int field) { return m.getint64(field, m.getTagID(), Key(field)); }
inline void SetText(TqMessageBase& m, int field, const std::string& v) {
  m.setstring(Pos(field), field, v, m.getTagID(), Key(field));
}
inline std::string GetText(const TqMessageBase& m, int field) {
  return m.getstring(Pos(field), field, m.getTagID(), Key(field));
}
inline TqMessageBase* Obj(TqMessageBase& m, int field, bool create, int base1, int base2) {
  return m.getObjectAccessor(create, false, Pos(field), field, m.getTagID(), Key(field), base1, base2);
}
inline TqMessageList* List(TqMessageBase& m, int field, bool create) {
  return m.getlistobject(Pos(field), field, m.getTagID(), Key(field), create);
}
inline TqMessageBase* Append(TqMessageBase& m, int field, const TqMessageBase& item) {
  return m.appendlistobject(item, Pos(field), field, m.getTagID(), Key(field));
}

// Each class names the field numbers this system reads or writes.
class BrowseRequest : public TqMessageKind<BrowseRequest, 100, 92, 0x644C8485> {
  ZR_TQ_MESSAGE_BODY(BrowseRequest);
  static constexpr int kEntity = 3;   // a BrowseEntity
  static constexpr int kPaths = 4;    // list of BrowsePath
  static constexpr int kOptions = 7;  // a BrowseOption
};
// The subclient entity a browse request names.
class BrowseEntity : public TqMessageKind<BrowseEntity, 18, 46, 0x128C0C7A> {
  ZR_TQ_MESSAGE_BODY(BrowseEntity);
  static constexpr int kOstrCellId = 1;
  static constexpr int kSubClientId = 11;
  static constexpr int kBackupSetId = 20;
  static constexpr int kInstanceId = 29;
  static constexpr int kAppType = 38;
  static constexpr int kSrcClientId = 47;
};
class BrowsePath : public TqMessageKind<BrowsePath, 100, 3, 0x640305EF> {
  ZR_TQ_MESSAGE_BODY(BrowsePath);
  static constexpr int kPath = 1;  // text
};
class BrowseOption : public TqMessageKind<BrowseOption, 100, 4, 0x64841894> {
  ZR_TQ_MESSAGE_BODY(BrowseOption);
  static constexpr int kFlag3 = 3;
  static constexpr int kFlag35 = 35;
  static constexpr int kCaseManager = 86;  // set for a Case Manager pseudo-client
};
class Query : public TqMessageKind<Query, 100, 80, 0x64AC28A8> {
  ZR_TQ_MESSAGE_BODY(Query);
  static constexpr int kType = 1;  // only queries of type 0 are rewritten
  static constexpr int kOptions = 8;    // a QueryOptions
  static constexpr int kCriteria = 11;  // list of Criteria
};
class Criteria : public TqMessageKind<Criteria, 100, 67, 0x6434437F> {
  ZR_TQ_MESSAGE_BODY(Criteria);
  static constexpr int kField = 1;  // a CriteriaField
};
// The field a criterion tests (its id, and its values: the text list of the
// index service, which this platform carries as one text field since its
// queries hold at most one value).
class CriteriaField : public TqMessageKind<CriteriaField, 100, 113, 0x641B5731> {
  ZR_TQ_MESSAGE_BODY(CriteriaField);
  static constexpr int kFieldId = 1;
  static constexpr int kValues = 4;
};
// A query's options.
class QueryOptions : public TqMessageKind<QueryOptions, 100, 71, 0x64ED92E3> {
  ZR_TQ_MESSAGE_BODY(QueryOptions);
  static constexpr int kPage = 2;  // a PagingInfo
};
class PagingInfo : public TqMessageKind<PagingInfo, 100, 6, 0x64536ED6> {
  ZR_TQ_MESSAGE_BODY(PagingInfo);
  static constexpr int kFirstObject = 2;
  static constexpr int kPageSize = 3;
};
class BrowseResponseList : public TqMessageKind<BrowseResponseList, 100, 102, 0x64626849> {
  ZR_TQ_MESSAGE_BODY(BrowseResponseList);
  static constexpr int kResponses = 1;  // list of BrowseResponse
};
class BrowseResponse : public TqMessageKind<BrowseResponse, 100, 101, 0x646BC10B> {
  ZR_TQ_MESSAGE_BODY(BrowseResponse);
  static constexpr int kType = 1;    // kResponseData or kResponseError
  static constexpr int kErrors = 7;  // list of BrowseError
  static constexpr int kData = 9;    // a BrowseResult
};
class BrowseError : public TqMessageKind<BrowseError, 100, 103, 0x64CA697E> {
  ZR_TQ_MESSAGE_BODY(BrowseError);
  static constexpr int kCode = 1;
};
// The data of a data page.
class BrowseResult : public TqMessageKind<BrowseResult, 100, 98, 0x64FB1F67> {
  ZR_TQ_MESSAGE_BODY(BrowseResult);
  static constexpr int kItems = 6;  // list of DataResultItem
};
// One item of a data page.
class DataResultItem : public TqMessageKind<DataResultItem, 100, 99, 0x64FD9174> {
  ZR_TQ_MESSAGE_BODY(DataResultItem);
  static constexpr int kObject = 21;  // an ObjectInfo
};
// An object of the index.
class ObjectInfo : public TqMessageKind<ObjectInfo, 100, 93, 0x64D022B6> {
  ZR_TQ_MESSAGE_BODY(ObjectInfo);
  static constexpr int kName = 3;        // text, may be absent
  static constexpr int kOstrCell = 10;   // an OstrCellEntity
  static constexpr int kArchFileId = 12;
  static constexpr int kOffset = 13;
  static constexpr int kValue = 15;      // a further value for the restore
};
// The OstrCell an object lies in.
class OstrCellEntity : public TqMessageKind<OstrCellEntity, 18, 3, 0x123A4031> {
  ZR_TQ_MESSAGE_BODY(OstrCellEntity);
  static constexpr int kId = 0;
};

// Response types.
constexpr int64_t kResponseData = 0;
constexpr int64_t kResponseError = 3;
// Criterion field id of an archive file.
constexpr int64_t kFieldArchFileId = 31;
// Browse error: the restore vector is not valid.
constexpr int64_t kErrInvalidRestoreVector = 22;

}  // namespace databrowse
