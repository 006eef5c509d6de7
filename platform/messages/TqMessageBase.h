// The base of every XML message class.
//
// A message is a kind (two base integers), a tag id naming its class, a tag
// name, and a set of typed fields. A field has a field number, a position and
// a field key; it holds a 64-bit integer, a text, one nested message or a list
// of nested messages. Field numbers and positions are each unique within a
// message. Every accessor also names the message's tag id and the field key,
// so that a caller reading a message as the wrong class or a field by the
// wrong key is caught:
//
//   - A read or presence test whose tag differs from the message's tag id, or
//     that meets a field written with another key, position or kind, is a
//     fault: it is logged, counted in a process-wide counter
//     (KeyMismatchCount) and answered as if the field were not set.
//   - A write whose tag differs from the message's, or that replaces a field
//     of another key, position or kind, or that takes a position another field
//     holds, is counted the same way (and then done).
//   - Reading a field that is simply not set gives 0, an empty text or null,
//     without a fault.
//
// Copies are deep: nested messages are cloned with their classes. Nested
// messages and lists belong to the message that holds them; a pointer handed
// out by getObjectAccessor or getlistobject stays valid until that field is
// written again or the holder is destroyed.
//
// serialize writes the text form read back by XMLDecoder::unSerialize:
//   <TqMessage tag="357029888" name="VeskReplicatorODSParam">
//     <i n="1" p="0" k="633272">42</i>           64-bit integer, decimal
//     <s n="2" p="2" k="1981500">text</s>        text, XML-escaped
//     <s n="3" p="3" k="5" e="hex">0d0a00</s>    text that XML cannot carry
//     <o n="28" p="13" k="...">  one nested <TqMessage> </o>
//     <l n="3" p="3" k="...">    nested <TqMessage> elements </l>
//   </TqMessage>
// Fields are written in position order. A text is written as XML character
// data when it is valid UTF-8 made only of characters XML 1.0 allows (a
// carriage return becomes "&#13;" so that it survives line-end
// normalisation); any other bytes are written as hexadecimal with e="hex", so
// every byte string survives a round trip.
//
// A message object is not safe for concurrent use; the fault counter is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TqMessageBase;

// One field of a message class, named as every reader and writer of it must
// name it: the class's tag id, the field's position and number, and its key.
// The message headers declare one for each field, so that the system, the
// host and the tests address a field from one definition; the accessor
// overloads that take a TqField pass all four.
struct TqField {
  long tag;
  int position;
  int field;
  long key;
};

// An ordered list of nested messages, owned by the field that holds it.
class TqMessageList {
 public:
  TqMessageList();
  ~TqMessageList();
  TqMessageList(const TqMessageList& other);  // deep
  TqMessageList& operator=(const TqMessageList& other);

  size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  // The element at index, or null past the end.
  TqMessageBase* at(size_t index) const;
  // Appends a deep copy of `message` and returns the stored copy.
  TqMessageBase* append(const TqMessageBase& message);
  // Appends `message` itself; the list owns it from now on. Null is ignored.
  void adopt(TqMessageBase* message);
  void clear();

 private:
  std::vector<std::unique_ptr<TqMessageBase>> m_items;
};

class TqMessageBase {
 public:
  // A message of kind (base1, base2); its tag id and name come from the
  // message catalogue (0 and "" for a kind the catalogue does not know).
  TqMessageBase(int base1, int base2);
  // A message with an explicit tag; used by the message classes and for tags
  // that the catalogue does not know.
  TqMessageBase(int base1, int base2, long tagId, const std::string& tagName);
  TqMessageBase(const TqMessageBase& other);
  TqMessageBase& operator=(const TqMessageBase& other);
  virtual ~TqMessageBase();

  // A deep copy of the same class.
  virtual TqMessageBase* Clone() const;

  long getTagID() const { return m_lTagId; }
  const std::string& getTagName() const { return m_strTagName; }
  int getBase1() const { return m_nBase1; }
  int getBase2() const { return m_nBase2; }

  // --- reads ---
  int64_t getint64(int field, long tag, long key) const;
  std::string getstring(int position, int field, long tag, long key) const;
  // The stored text; an empty text when unset. Valid until the field changes.
  const std::string& getstringByRef(int position, int field, long tag, long key) const;
  // The list of nested messages. When the field is unset: null, or, with
  // `create`, a new empty list stored in the field.
  TqMessageList* getlistobject(int position, int field, long tag, long key, bool create);
  // The nested message. When the field is unset: null, or, with `create`, a
  // new empty message of kind (base1, base2) stored in the field (of its class
  // when the catalogue knows the kind). A stored message of another class than
  // the kind names is a fault. `reserved` has no effect.
  TqMessageBase* getObjectAccessor(bool create, bool reserved, int position, int field, long tag, long key,
                                   int base1, int base2);
  // Whether the field at `position` is set.
  bool isSet(int position, long tag, long key) const;

  // --- writes ---
  void setint64(int position, int field, int64_t value, long tag, long key);
  void setstring(int position, int field, const std::string& text, long tag, long key);
  // Stores a deep copy of `object`; a null pointer removes the field.
  void setObjectAccessor(const TqMessageBase& object, int position, int field, long tag, long key);
  void setObjectAccessor(const TqMessageBase* object, int position, int field, long tag, long key);
  // Appends a deep copy of `object` to the list field (made when unset) and
  // returns the stored copy; null when the field holds something else.
  TqMessageBase* appendlistobject(const TqMessageBase& object, int position, int field, long tag, long key);
  // Ownership-taking forms (used by the decoder): the message keeps `object`
  // or `list`; false (and the argument freed) when the write was refused.
  bool adoptObject(TqMessageBase* object, int position, int field, long tag, long key);
  bool adoptList(TqMessageList* list, int position, int field, long tag, long key);
  // Removes the field; no fault when it is unset.
  void unset(int field);

  // --- the same through a field's definition ---
  int64_t getint64(const TqField& f) const { return getint64(f.field, f.tag, f.key); }
  std::string getstring(const TqField& f) const { return getstring(f.position, f.field, f.tag, f.key); }
  TqMessageList* getlistobject(const TqField& f, bool create) {
    return getlistobject(f.position, f.field, f.tag, f.key, create);
  }
  TqMessageBase* getObjectAccessor(bool create, const TqField& f, int base1, int base2) {
    return getObjectAccessor(create, false, f.position, f.field, f.tag, f.key, base1, base2);
  }
  bool isSet(const TqField& f) const { return isSet(f.position, f.tag, f.key); }
  void setint64(const TqField& f, int64_t value) { setint64(f.position, f.field, value, f.tag, f.key); }
  void setstring(const TqField& f, const std::string& text) { setstring(f.position, f.field, text, f.tag, f.key); }
  void setObjectAccessor(const TqMessageBase& object, const TqField& f) {
    setObjectAccessor(object, f.position, f.field, f.tag, f.key);
  }
  void setObjectAccessor(const TqMessageBase* object, const TqField& f) {
    setObjectAccessor(object, f.position, f.field, f.tag, f.key);
  }
  TqMessageBase* appendlistobject(const TqMessageBase& object, const TqField& f) {
    return appendlistobject(object, f.position, f.field, f.tag, f.key);
  }

  // --- introspection, without faults ---
  size_t fieldCount() const { return m_fields.size(); }
  bool hasField(int field) const { return m_fields.count(field) != 0; }
  bool hasPosition(int position) const;

  // Writes the text form into `text` (replacing it); `pretty` adds line
  // breaks and indentation. Returns 0.
  int serialize(std::string& text, bool pretty) const;

  // Faults counted in this process since start or the last reset.
  static long KeyMismatchCount();
  static void ResetKeyMismatchCount();

 private:
  struct Field {
    enum Kind { kInt, kString, kObject, kList };
    Field();
    ~Field();
    Field(const Field& other);
    Field& operator=(const Field& other);
    Kind kind;
    int position;
    long key;
    int64_t number;
    std::string text;
    std::unique_ptr<TqMessageBase> object;
    std::unique_ptr<TqMessageList> list;
  };

  // Finds the field for a read, checking tag, key, position (when `position`
  // >= 0) and kind; null for an unset field or a fault.
  const Field* FindForRead(const char* op, int position, int field, long tag, long key, Field::Kind kind) const;
  // Makes the field ready for a write of `kind`, reporting what the write
  // replaces; returns the emptied field to fill, or null when refused.
  Field* PrepareWrite(const char* op, int position, int field, long tag, long key, Field::Kind kind);
  void Fault(const char* op, int position, int field, long tag, long key, const std::string& why) const;
  void Write(std::string& out, bool pretty, int depth) const;

  int m_nBase1;
  int m_nBase2;
  long m_lTagId;
  std::string m_strTagName;
  std::map<int, Field> m_fields;  // by field number
};

// The base of a message class of the catalogue: fixes the class's kind and
// tag id and makes Clone keep the class. `Derived` declares
// `static constexpr const char* kTagName`.
template <class Derived, int Base1, int Base2, long TagId>
class TqMessageKind : public TqMessageBase {
 public:
  static constexpr long kTagId = TagId;
  static constexpr int kBase1 = Base1;
  static constexpr int kBase2 = Base2;

  TqMessageKind() : TqMessageBase(Base1, Base2, TagId, Derived::kTagName) {}
  // The form the system writes ("built with the base arguments 10 and 44");
  // the tag stays the class's.
  TqMessageKind(int base1, int base2) : TqMessageBase(base1, base2, TagId, Derived::kTagName) {}

  TqMessageBase* Clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
};

// What every message class declares first:
//   class Name : public TqMessageKind<Name, Base1, Base2, TagId> {
//     ZR_TQ_MESSAGE_BODY(Name);
//     static constexpr TqField kSomeField{kTagId, position, field, key};
//   };
#define ZR_TQ_MESSAGE_BODY(Name)                 \
 public:                                         \
  static constexpr const char* kTagName = #Name; \
  using TqMessageKind::TqMessageKind

// Declares a message class with nothing of its own beyond its kind and tag.
// Register it in a source file with ZR_TQ_REGISTER (TqMessageCatalogue.h).
#define ZR_TQ_MESSAGE(Name, Base1, Base2, TagId)                 \
  class Name : public TqMessageKind<Name, Base1, Base2, TagId> { \
    ZR_TQ_MESSAGE_BODY(Name);                                    \
  }
