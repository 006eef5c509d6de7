// The message catalogue: which class a tag id or a kind (the two base
// integers) names, so that the decoder and nested-object reads make the right
// class. A tag id and a kind each name at most one class.
//
// Adding a message class takes two lines: ZR_TQ_MESSAGE(Name, base1, base2,
// tag) in its namespace's header, ZR_TQ_REGISTER(Namespace::Name) in a source
// file of the same library. Registration runs when that library is loaded and
// is undone when it is unloaded. Thread safe.
#pragma once

#include <string>

class TqMessageBase;

class TqMessageCatalogue {
 public:
  typedef TqMessageBase* (*Factory)();

  struct Entry {
    long tagId;
    std::string tagName;
    int base1;
    int base2;
    Factory make;
  };

  // Adds a class; false when its tag id or kind is already registered
  // (logged when by another class).
  static bool Register(long tagId, const char* tagName, int base1, int base2, Factory make);
  // Takes the class of a tag id out of the catalogue.
  static void Unregister(long tagId);

  // Copies of the entry; false when unknown.
  static bool FindByTag(long tagId, Entry* entry);
  static bool FindByKind(int base1, int base2, Entry* entry);

  // A new empty message of the class that the tag id names; null when unknown.
  static TqMessageBase* CreateByTag(long tagId);
  // A new empty message of kind (base1, base2): of its class when known, else
  // a plain TqMessageBase of that kind.
  static TqMessageBase* CreateByKind(int base1, int base2);
};

// Registers a class for the life of the library that holds it: unloading
// that library takes the class out again, so no factory outlives its code.
class TqMessageRegistration {
 public:
  TqMessageRegistration(long tagId, const char* tagName, int base1, int base2, TqMessageCatalogue::Factory make)
      : m_lTagId(tagId), m_bRegistered(TqMessageCatalogue::Register(tagId, tagName, base1, base2, make)) {}
  ~TqMessageRegistration() {
    if (m_bRegistered) TqMessageCatalogue::Unregister(m_lTagId);
  }
  TqMessageRegistration(const TqMessageRegistration&) = delete;
  TqMessageRegistration& operator=(const TqMessageRegistration&) = delete;

 private:
  long m_lTagId;
  bool m_bRegistered;
};

#define ZR_TQ_CONCAT_INNER(a, b) a##b
#define ZR_TQ_CONCAT(a, b) ZR_TQ_CONCAT_INNER(a, b)
#define ZR_TQ_REGISTER(Class)                                                                            \
  static const TqMessageRegistration ZR_TQ_CONCAT(zrTqRegistration_, __LINE__)(                          \
      Class::kTagId, Class::kTagName, Class::kBase1, Class::kBase2, []() -> TqMessageBase* { return new Class(); })
