/*
 * Stores a message's fields in a map by field number, checks every access against the tag,
 * position, key and kind it names, and writes the message out as XML text. Typed getters go
 * through FindForRead and typed setters through PrepareWrite, so the checks stay in those two
 * places; isSet does its own, since it searches by position. Mismatches go to Fault, which logs
 * them and raises one counter shared by the whole process. Nested messages and lists are held by
 * unique_ptr and cloned on copy, so two messages don't share a child.
 */
#include "platform/messages/TqMessageBase.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/log/EvDebug.h"
#include "platform/messages/TqMessageCatalogue.h"
#include "platform/messages/TqMessageLog.h"
#include "platform/messages/TqMessageText.h"

namespace {

std::atomic<long> g_faults(0);

// The names stand in the order of Field::Kind, which is used as the index; a new kind needs its
// name here and a wider range check.
const char* KindName(int kind) {
  static const char* const kNames[] = {"integer", "text", "object", "list"};
  return kind >= 0 && kind < 4 ? kNames[kind] : "?";
}

// Gives keys in the form the message headers use, so that a logged key can be searched for there:
// 633272 becomes 0x9A9B8.
std::string Hex(long value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

// ---------------------------------------------------------------- TqMessageList

TqMessageList::TqMessageList() = default;
// Defined here because TqMessageBase is still incomplete where the header declares the list, and
// unique_ptr needs the full class to delete an element.
TqMessageList::~TqMessageList() = default;

TqMessageList::TqMessageList(const TqMessageList& other) { *this = other; }

// Clones everything before touching m_items, so `other` may live inside one of this list's own
// elements, and a failed clone leaves the list as it was.
TqMessageList& TqMessageList::operator=(const TqMessageList& other) {
  if (this == &other) return *this;
  std::vector<std::unique_ptr<TqMessageBase>> copy;
  copy.reserve(other.m_items.size());
  for (const auto& item : other.m_items) copy.emplace_back(item->Clone());
  m_items.swap(copy);
  return *this;
}

TqMessageBase* TqMessageList::at(size_t index) const {
  return index < m_items.size() ? m_items[index].get() : nullptr;
}

// The returned pointer survives later appends: when the vector grows it moves the unique_ptrs, not
// the messages they point to.
TqMessageBase* TqMessageList::append(const TqMessageBase& message) {
  m_items.emplace_back(message.Clone());
  return m_items.back().get();
}

// `message` must come from new and have no other owner, since the list will delete it.
void TqMessageList::adopt(TqMessageBase* message) {
  if (message != nullptr) m_items.emplace_back(message);
}

void TqMessageList::clear() { m_items.clear(); }

// ---------------------------------------------------------------- Field

TqMessageBase::Field::Field() : kind(kInt), position(0), key(0), number(0) {}
TqMessageBase::Field::~Field() = default;

// The unique_ptr members can't be copied, so the nested message or list is cloned; for other kinds
// both stay null.
TqMessageBase::Field::Field(const Field& other)
    : kind(other.kind), position(other.position), key(other.key), number(other.number), text(other.text) {
  if (other.object) object.reset(other.object->Clone());
  if (other.list) list.reset(new TqMessageList(*other.list));
}

// The old contents end up in `copy` and are freed on leaving the block, after the last read of
// `other`.
TqMessageBase::Field& TqMessageBase::Field::operator=(const Field& other) {
  if (this != &other) {
    Field copy(other);
    kind = copy.kind;
    position = copy.position;
    key = copy.key;
    number = copy.number;
    text.swap(copy.text);
    object.swap(copy.object);
    list.swap(copy.list);
  }
  return *this;
}

// ---------------------------------------------------------------- TqMessageBase

TqMessageBase::TqMessageBase(int base1, int base2) : m_nBase1(base1), m_nBase2(base2), m_lTagId(0) {
  // For an unknown kind the tag stays 0 and the name empty, and accessors must then pass tag 0 to
  // avoid a fault.
  TqMessageCatalogue::Entry entry;
  if (TqMessageCatalogue::FindByKind(base1, base2, &entry)) {
    m_lTagId = entry.tagId;
    m_strTagName = entry.tagName;
  }
}

TqMessageBase::TqMessageBase(int base1, int base2, long tagId, const std::string& tagName)
    : m_nBase1(base1), m_nBase2(base2), m_lTagId(tagId), m_strTagName(tagName) {}

// The memberwise copy is deep because copying the map runs Field's copy constructor.
TqMessageBase::TqMessageBase(const TqMessageBase& other) = default;

TqMessageBase& TqMessageBase::operator=(const TqMessageBase& other) {
  if (this != &other) {
    std::map<int, Field> fields(other.m_fields);  // copy first: `other` may be nested in us
    m_nBase1 = other.m_nBase1;
    m_nBase2 = other.m_nBase2;
    m_lTagId = other.m_lTagId;
    m_strTagName = other.m_strTagName;
    // The old fields die with `fields` at the end of the block; until then an `other` nested in
    // them stays alive.
    m_fields.swap(fields);
  }
  return *this;
}

TqMessageBase::~TqMessageBase() = default;

// Gives a plain TqMessageBase; TqMessageKind overrides it so that a catalogue class is cloned as
// itself.
TqMessageBase* TqMessageBase::Clone() const { return new TqMessageBase(*this); }

// A position of -1 in the log means the read went by field number alone; a field of -1 means isSet
// was asked by position.
void TqMessageBase::Fault(const char* op, int position, int field, long tag, long key, const std::string& why) const {
  g_faults.fetch_add(1);
  TqMessageLog().DebugTag("[TqMessage]", 1, 0,
                          "Message fault: %s on [%s] tag [%ld]: position [%d] field [%d] tag [%ld] key [0x%lX]: %s.",
                          op, m_strTagName.c_str(), m_lTagId, position, field, tag, static_cast<unsigned long>(key),
                          why.c_str());
}

long TqMessageBase::KeyMismatchCount() { return g_faults.load(); }
void TqMessageBase::ResetKeyMismatchCount() { g_faults.store(0); }

// The tag is checked first, because under another class the same field number means something
// else. An unset field returns null silently, while every other null has been reported, so callers
// that need to tell the two apart must test again, as getlistobject does.
const TqMessageBase::Field* TqMessageBase::FindForRead(const char* op, int position, int field, long tag, long key,
                                                       Field::Kind kind) const {
  if (tag != m_lTagId) {
    Fault(op, position, field, tag, key, "the tag is not the message's");
    return nullptr;
  }
  auto it = m_fields.find(field);
  if (it == m_fields.end()) return nullptr;
  const Field& f = it->second;
  if (f.kind != kind) {
    Fault(op, position, field, tag, key, std::string("the field holds ") + KindName(f.kind));
    return nullptr;
  }
  if (f.key != key) {
    Fault(op, position, field, tag, key, "the field was written with key " + Hex(f.key));
    return nullptr;
  }
  if (position >= 0 && f.position != position) {
    Fault(op, position, field, tag, key, "the field was written at position " + std::to_string(f.position));
    return nullptr;
  }
  return &f;
}

// Only a negative number or position refuses the write; the other mismatches are counted and the
// write goes on. The caller must fill in the returned field, which for an object or list still has
// a null pointer that Write would follow.
TqMessageBase::Field* TqMessageBase::PrepareWrite(const char* op, int position, int field, long tag, long key,
                                                  Field::Kind kind) {
  if (field < 0 || position < 0) {
    Fault(op, position, field, tag, key, "negative field number or position; not written");
    return nullptr;
  }
  if (tag != m_lTagId) Fault(op, position, field, tag, key, "the tag is not the message's");
  // Keeps positions unique. If field 2 sits at position 2 and field 6 is written there, field 2 is
  // reported and erased. The iterator comes from erase, as the erased one is no longer valid.
  for (auto it = m_fields.begin(); it != m_fields.end();) {
    if (it->first != field && it->second.position == position) {
      Fault(op, position, field, tag, key, "replaces field " + std::to_string(it->first) + " at the same position");
      it = m_fields.erase(it);
    } else {
      ++it;
    }
  }
  // Rewriting a field with the same kind, key and position is an ordinary update and raises no
  // fault.
  auto found = m_fields.find(field);
  if (found != m_fields.end()) {
    const Field& old = found->second;
    if (old.kind != kind || old.key != key || old.position != position) {
      Fault(op, position, field, tag, key, "rewrites a field of another kind, key or position");
    }
  }
  // Assigning an empty Field drops the old text, object and list, so nothing of a former kind is
  // left behind.
  Field& f = m_fields[field];
  f = Field();
  f.kind = kind;
  f.position = position;
  f.key = key;
  return &f;
}

// Passes -1 to skip the position check, having no position to compare. A result of 0 may be a
// stored 0, an unset field or a fault; hasField tells whether anything is stored.
int64_t TqMessageBase::getint64(int field, long tag, long key) const {
  const Field* f = FindForRead("getint64", -1, field, tag, key, Field::kInt);
  return f != nullptr ? f->number : 0;
}

std::string TqMessageBase::getstring(int position, int field, long tag, long key) const {
  return getstringByRef(position, field, tag, key);
}

const std::string& TqMessageBase::getstringByRef(int position, int field, long tag, long key) const {
  // Static, so that the reference returned for an unset field or a fault outlives the call.
  static const std::string kEmpty;
  const Field* f = FindForRead("getstring", position, field, tag, key, Field::kString);
  return f != nullptr ? f->text : kEmpty;
}

TqMessageList* TqMessageBase::getlistobject(int position, int field, long tag, long key, bool create) {
  const Field* f = FindForRead("getlistobject", position, field, tag, key, Field::kList);
  if (f != nullptr) return f->list.get();
  // FindForRead returns null for a fault too. Without the tag and hasField tests, `create` would
  // overwrite a field that merely failed a check.
  if (!create || tag != m_lTagId || hasField(field)) return nullptr;  // a fault was reported
  Field* made = PrepareWrite("getlistobject", position, field, tag, key, Field::kList);
  if (made == nullptr) return nullptr;
  made->list.reset(new TqMessageList());
  return made->list.get();
}

TqMessageBase* TqMessageBase::getObjectAccessor(bool create, bool /*reserved*/, int position, int field, long tag,
                                                long key, int base1, int base2) {
  const Field* f = FindForRead("getObjectAccessor", position, field, tag, key, Field::kObject);
  if (f != nullptr) {
    TqMessageCatalogue::Entry entry;
    // The classes are compared by tag id, and only when the catalogue knows the requested kind;
    // otherwise the stored message is returned unchecked.
    if (TqMessageCatalogue::FindByKind(base1, base2, &entry) && entry.tagId != f->object->getTagID()) {
      Fault("getObjectAccessor", position, field, tag, key,
            "the nested message is [" + f->object->getTagName() + "], not [" + entry.tagName + "]");
      return nullptr;
    }
    return f->object.get();
  }
  if (!create || tag != m_lTagId || hasField(field)) return nullptr;  // unset without create, or a fault
  Field* made = PrepareWrite("getObjectAccessor", position, field, tag, key, Field::kObject);
  if (made == nullptr) return nullptr;
  made->object.reset(TqMessageCatalogue::CreateByKind(base1, base2));
  return made->object.get();
}

// Scans the fields because the map is ordered by number, not position. The first match decides, as
// PrepareWrite leaves one field per position at most. The kind isn't checked.
bool TqMessageBase::isSet(int position, long tag, long key) const {
  if (tag != m_lTagId) {
    Fault("isSet", position, -1, tag, key, "the tag is not the message's");
    return false;
  }
  for (const auto& entry : m_fields) {
    if (entry.second.position != position) continue;
    if (entry.second.key != key) {
      Fault("isSet", position, entry.first, tag, key, "the field at this position has another key");
      return false;
    }
    return true;
  }
  return false;
}

bool TqMessageBase::hasPosition(int position) const {
  for (const auto& entry : m_fields) {
    if (entry.second.position == position) return true;
  }
  return false;
}

void TqMessageBase::setint64(int position, int field, int64_t value, long tag, long key) {
  Field* f = PrepareWrite("setint64", position, field, tag, key, Field::kInt);
  if (f != nullptr) f->number = value;
}

void TqMessageBase::setstring(int position, int field, const std::string& text, long tag, long key) {
  Field* f = PrepareWrite("setstring", position, field, tag, key, Field::kString);
  if (f != nullptr) f->text = text;
}

void TqMessageBase::setObjectAccessor(const TqMessageBase& object, int position, int field, long tag, long key) {
  std::unique_ptr<TqMessageBase> copy(object.Clone());  // before the write: `object` may be the old value
  Field* f = PrepareWrite("setObjectAccessor", position, field, tag, key, Field::kObject);
  if (f != nullptr) f->object = std::move(copy);
}

// With a null pointer the field is removed by number, whatever its kind, key or position, and even
// after a tag fault.
void TqMessageBase::setObjectAccessor(const TqMessageBase* object, int position, int field, long tag, long key) {
  if (object != nullptr) {
    setObjectAccessor(*object, position, field, tag, key);
    return;
  }
  if (tag != m_lTagId) Fault("setObjectAccessor", position, field, tag, key, "the tag is not the message's");
  unset(field);
}

TqMessageBase* TqMessageBase::appendlistobject(const TqMessageBase& object, int position, int field, long tag,
                                               long key) {
  TqMessageList* list = getlistobject(position, field, tag, key, true);
  return list != nullptr ? list->append(object) : nullptr;
}

// `owned` takes the object before any check, so each early return frees it; after a false result
// the caller must not use the pointer.
bool TqMessageBase::adoptObject(TqMessageBase* object, int position, int field, long tag, long key) {
  std::unique_ptr<TqMessageBase> owned(object);
  if (!owned) return false;
  Field* f = PrepareWrite("adoptObject", position, field, tag, key, Field::kObject);
  if (f == nullptr) return false;
  f->object = std::move(owned);
  return true;
}

bool TqMessageBase::adoptList(TqMessageList* list, int position, int field, long tag, long key) {
  std::unique_ptr<TqMessageList> owned(list);
  if (!owned) return false;
  Field* f = PrepareWrite("adoptList", position, field, tag, key, Field::kList);
  if (f == nullptr) return false;
  f->list = std::move(owned);
  return true;
}

// Pointers and references handed out earlier for this field dangle afterwards.
void TqMessageBase::unset(int field) { m_fields.erase(field); }

int TqMessageBase::serialize(std::string& text, bool pretty) const {
  text.clear();
  Write(text, pretty, 0);
  return 0;
}

// Recurses through nested messages. It ends without a line break, which the calling level adds.
void TqMessageBase::Write(std::string& out, bool pretty, int depth) const {
  // Added blanks fall only between elements, never inside an integer or text, so values are the
  // same in both forms.
  const std::string indent = pretty ? std::string(2 * depth, ' ') : std::string();
  const std::string inner = pretty ? std::string(2 * depth + 2, ' ') : std::string();
  const char* nl = pretty ? "\n" : "";

  out += indent;
  out += "<TqMessage tag=\"" + std::to_string(m_lTagId) + "\" name=\"";
  TqMessageText::AppendEscapedAttribute(out, m_strTagName);
  out += "\">";
  if (m_fields.empty()) {
    out += "</TqMessage>";
    return;
  }
  out += nl;

  // Sorts pointers, so no field is copied; they stay valid because nothing changes the map here.
  std::vector<std::pair<int, const Field*>> order;  // (field number, field) in position order
  order.reserve(m_fields.size());
  for (const auto& entry : m_fields) order.emplace_back(entry.first, &entry.second);
  std::sort(order.begin(), order.end(), [](const std::pair<int, const Field*>& a, const std::pair<int, const Field*>& b) {
    return a.second->position != b.second->position ? a.second->position < b.second->position : a.first < b.first;
  });

  for (const auto& entry : order) {
    const Field& f = *entry.second;
    // Indexed by Field::Kind, so the letters must keep the enum's order.
    static const char kTags[] = {'i', 's', 'o', 'l'};
    const char t = kTags[f.kind];
    out += inner;
    out += '<';
    out += t;
    out += " n=\"" + std::to_string(entry.first) + "\" p=\"" + std::to_string(f.position) + "\" k=\"" +
           std::to_string(f.key) + "\"";
    // The start tag is still open here so that a text can add its e="hex" attribute; each case has
    // to close it.
    switch (f.kind) {
      case Field::kInt:
        out += ">" + std::to_string(f.number);
        break;
      case Field::kString:
        if (TqMessageText::IsXmlText(f.text)) {
          out += '>';
          TqMessageText::AppendEscapedText(out, f.text);
        } else {
          out += " e=\"hex\">";
          TqMessageText::AppendHex(out, f.text);
        }
        break;
      case Field::kObject:
        out += '>';
        out += nl;
        // Two levels deeper, one for the field element and one for the message: at depth 0 fields
        // are indented by 2 blanks and a nested message by 4.
        f.object->Write(out, pretty, depth + 2);
        out += nl;
        out += inner;
        break;
      case Field::kList:
        out += '>';
        // An empty list still writes its element pair, which keeps it distinct from an unset
        // field.
        if (!f.list->empty()) {
          out += nl;
          for (size_t i = 0; i < f.list->size(); ++i) {
            f.list->at(i)->Write(out, pretty, depth + 2);
            out += nl;
          }
          out += inner;
        }
        break;
    }
    out += "</";
    out += t;
    out += '>';
    out += nl;
  }
  out += indent;
  out += "</TqMessage>";
}
