/*
 * Keeps two maps that must agree, one from tag id to entry and one from kind to tag id, in a
 * single process-wide instance behind one mutex. Registering and unregistering change both maps in
 * one locked step, so a lookup by kind can go on through the tag. The create calls copy the entry
 * out first and run its factory after the lock is released, so a message constructor may itself
 * use the catalogue.
 */
#include "platform/messages/TqMessageCatalogue.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/log/EvDebug.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqMessageLog.h"

namespace {

struct Catalogue {
  std::mutex mu;
  std::map<long, TqMessageCatalogue::Entry> byTag;
  std::map<std::pair<int, int>, long> tagByKind;
};

Catalogue& TheCatalogue() {
  // Never destroyed: registrations of other libraries may run or be looked up
  // while this library's statics are torn down.
  static Catalogue* c = new Catalogue();
  return *c;
}

}  // namespace

bool TqMessageCatalogue::Register(long tagId, const char* tagName, int base1, int base2, Factory make) {
  Catalogue& c = TheCatalogue();
  std::lock_guard<std::mutex> lock(c.mu);
  const std::string name = tagName != nullptr ? tagName : "";
  auto byTag = c.byTag.find(tagId);
  auto byKind = c.tagByKind.find(std::make_pair(base1, base2));
  // A clash on either key refuses the class. With tag 7 held as kind (9, 1), registering tag 7 as
  // (9, 2) finds only the tag, so it is logged as a conflict. An exact repeat also returns false,
  // which keeps the second registration object from removing the first one's entry later.
  if (byTag != c.byTag.end() || byKind != c.tagByKind.end()) {
    // The same class registered twice is harmless; the first registration
    // keeps it.
    const bool same = byTag != c.byTag.end() && byKind != c.tagByKind.end() && byKind->second == tagId &&
                      byTag->second.tagName == name;
    if (!same) {
      TqMessageLog().DebugTag("[TqMessage]", 1, 0,
                              "Message class [%s] tag [%ld] kind (%d, %d) not registered: tag or kind already taken.",
                              name.c_str(), tagId, base1, base2);
    }
    return false;
  }
  c.byTag[tagId] = Entry{tagId, name, base1, base2, make};
  c.tagByKind[std::make_pair(base1, base2)] = tagId;
  return true;
}

void TqMessageCatalogue::Unregister(long tagId) {
  Catalogue& c = TheCatalogue();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.byTag.find(tagId);
  if (it == c.byTag.end()) return;
  // The kind key is read from the entry, so this must come before the entry itself is erased.
  c.tagByKind.erase(std::make_pair(it->second.base1, it->second.base2));
  c.byTag.erase(it);
}

bool TqMessageCatalogue::FindByTag(long tagId, Entry* entry) {
  Catalogue& c = TheCatalogue();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.byTag.find(tagId);
  if (it == c.byTag.end()) return false;
  if (entry != nullptr) *entry = it->second;
  return true;
}

bool TqMessageCatalogue::FindByKind(int base1, int base2, Entry* entry) {
  Catalogue& c = TheCatalogue();
  std::lock_guard<std::mutex> lock(c.mu);
  auto kind = c.tagByKind.find(std::make_pair(base1, base2));
  if (kind == c.tagByKind.end()) return false;
  // operator[] would insert a blank entry for a missing tag, but a tag found in tagByKind also has
  // its entry in byTag.
  if (entry != nullptr) *entry = c.byTag[kind->second];
  return true;
}

TqMessageBase* TqMessageCatalogue::CreateByTag(long tagId) {
  Entry entry;
  if (!FindByTag(tagId, &entry) || entry.make == nullptr) return nullptr;
  return entry.make();
}

TqMessageBase* TqMessageCatalogue::CreateByKind(int base1, int base2) {
  Entry entry;
  if (FindByKind(base1, base2, &entry) && entry.make != nullptr) return entry.make();
  return new TqMessageBase(base1, base2, 0, std::string());
}
