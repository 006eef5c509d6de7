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

ZR_TQ_MESSAGE(BrowseRequest, 100, 92, 0x644C8485);
// The subclient entity a browse request names.
ZR_TQ_MESSAGE(BrowseEntity, 18, 46, 0x128C0C7A);
ZR_TQ_MESSAGE(BrowsePath, 100, 3, 0x640305EF);
ZR_TQ_MESSAGE(BrowseOption, 100, 4, 0x64841894);
ZR_TQ_MESSAGE(Query, 100, 80, 0x64AC28A8);
ZR_TQ_MESSAGE(Criteria, 100, 67, 0x6434437F);
// The field a criterion tests (#1 the field id, #4 its values: the text list
// of the index service, which this platform carries as one text field since
// its queries hold at most one value).
ZR_TQ_MESSAGE(CriteriaField, 100, 113, 0x641B5731);
// A query's options (#2 its page).
ZR_TQ_MESSAGE(QueryOptions, 100, 71, 0x64ED92E3);
// A page (#2 first object number, #3 size).
ZR_TQ_MESSAGE(PagingInfo, 100, 6, 0x64536ED6);
ZR_TQ_MESSAGE(BrowseResponseList, 100, 102, 0x64626849);
ZR_TQ_MESSAGE(BrowseResponse, 100, 101, 0x646BC10B);
ZR_TQ_MESSAGE(BrowseError, 100, 103, 0x64CA697E);
// The data of a data page (#6 its items).
ZR_TQ_MESSAGE(BrowseResult, 100, 98, 0x64FB1F67);
// One item of a data page (#21 its object).
ZR_TQ_MESSAGE(DataResultItem, 100, 99, 0x64FD9174);
// An object of the index: #12 archive file id, #13 offset, #3 name, #15 a
// further value for the restore, #10 its OstrCell entity.
ZR_TQ_MESSAGE(ObjectInfo, 100, 93, 0x64D022B6);
// The OstrCell an object lies in (#0 its id).
ZR_TQ_MESSAGE(OstrCellEntity, 18, 3, 0x123A4031);

// Response types.
constexpr int64_t kResponseData = 0;
constexpr int64_t kResponseError = 3;
// Criterion field id of an archive file.
constexpr int64_t kFieldArchFileId = 31;
// Browse error: the restore vector is not valid.
constexpr int64_t kErrInvalidRestoreVector = 22;

}  // namespace databrowse
