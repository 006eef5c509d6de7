/*
 * Answers lookups by section and key from two maps, the values parsed from an INI file and the
 * in-process overrides, with the overrides looked at first. Both maps sit in one process-wide
 * Registry behind one mutex, and the file is parsed on first use or on Reload. Values are kept as
 * text and turned into numbers on each read, so malformed text is still found by getString.
 */
#include "platform/registry/ZRPlatformInfo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "platform/fs/ZrRegularFile.h"

namespace {

typedef std::pair<std::string, std::string> Key;  // section, key

// mu guards the other three fields. loaded becomes true even when no file could be read, so a
// missing file is not tried again on each lookup; Reload is the way to try again.
struct Registry {
  std::mutex mu;
  bool loaded = false;
  std::map<Key, std::string> file;
  std::map<Key, std::string> overrides;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: read by threads at exit
  return *r;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The caller holds r.mu. The old values are cleared before the path is looked at, so a reload
// without a readable file leaves no file values behind.
void LoadLocked(Registry& r) {
  r.file.clear();
  r.loaded = true;
  const char* path = std::getenv("ZR_REGISTRY");
  if (path == nullptr || *path == '\0') return;
  // Only a regular file is read (a FIFO would block the first lookup for
  // ever); anything else holds no values.
  std::string text;
  if (!ZrReadRegularFile(path, &text)) return;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    // A header without ']' sets an empty section, and the lines below it are dropped until the
    // next good header instead of landing in the section before.
    if (t.front() == '[') {
      size_t close = t.find(']');
      section = close == std::string::npos ? std::string() : Trim(t.substr(1, close - 1));
      continue;
    }
    // The first '=' splits the line, so a value may hold more of them: "a = b=c" gives key "a" and
    // value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    std::string key = Trim(t.substr(0, eq));
    if (key.empty()) continue;
    r.file[Key(section, key)] = Trim(t.substr(eq + 1));
  }
}

bool Lookup(const std::string& section, const std::string& key, std::string* value) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  if (!r.loaded) LoadLocked(r);
  Key k(section, key);
  auto o = r.overrides.find(k);
  // An override hides the file's value even when its text is empty or not a number.
  if (o != r.overrides.end()) {
    *value = o->second;
    return true;
  }
  auto f = r.file.find(k);
  if (f == r.file.end()) return false;
  *value = f->second;
  return true;
}

}  // namespace

bool ZRPlatformInfo::ParseNumber(const std::string& text, unsigned long* out) {
  std::string t = Trim(text);
  bool negative = false;
  // The sign comes off before the base prefix is looked for, so "-0x10" is accepted. It is applied
  // at the end as 0 - v with wrap-around, which turns 1 into 0xFFFFFFFFFFFFFFFF.
  if (!t.empty() && t[0] == '-') {
    negative = true;
    t = t.substr(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t = t.substr(2);
  }
  // strtoull alone would accept leading spaces, a second sign or another prefix. This check turns
  // away "- 5", "--5" and "0x0x5", and also a bare "0x", which is too short to count as
  // hexadecimal.
  const char* digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (t.empty() || t.find_first_not_of(digits) != std::string::npos) return false;
  // strtoull does not reset errno, so a stale value would look like an overflow.
  // 18446744073709551616 is one past the largest value and fails the test below.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = static_cast<unsigned long>(negative ? 0ull - v : v);
  return true;
}

int ZRPlatformInfo::getNumber(const char* section, const char* key, unsigned long* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  std::string text;
  if (!Lookup(section, key, &text)) return 0;
  unsigned long v = 0;
  if (!ParseNumber(text, &v)) return 0;
  *value = v;
  return 1;
}

int ZRPlatformInfo::getNumber(const char* section, const char* key, unsigned int* value) {
  // A value wider than 32 bits is cut, not refused: 4294967297 reads as 1. With a null value the
  // result still tells whether the key holds a number.
  unsigned long wide = 0;
  int found = getNumber(section, key, &wide);
  if (found != 0 && value != nullptr) *value = static_cast<unsigned int>(wide & 0xFFFFFFFFul);
  return found;
}

int ZRPlatformInfo::getString(const char* section, const char* key, std::string* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  return Lookup(section, key, value) ? 1 : 0;
}

std::string ZRPlatformInfo::getPhysicalMachine() {
  char name[256] = {};
  // The buffer is zeroed and its last byte held back, so the name stays terminated even when it
  // fills the other 255.
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

std::vector<int> ZRPlatformInfo::getSubsections(const char* section) {
  std::vector<int> out;
  if (section == nullptr) return out;
  const std::string prefix = std::string(section) + "/";
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  if (!r.loaded) LoadLocked(r);
  // A set, because a section comes up once per key and may be in both maps. It also gives the
  // ascending order.
  std::set<int> numbers;
  for (const auto* map : {&r.file, &r.overrides}) {
    for (const auto& entry : *map) {
      const std::string& name = entry.first.first;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = name.substr(prefix.size());
      // At most nine digits keep the number within int for atoi. Deeper names such as
      // "section/3/x" are skipped, and "03" and "3" count as the same number.
      if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos) continue;
      numbers.insert(std::atoi(rest.c_str()));
    }
  }
  out.assign(numbers.begin(), numbers.end());
  return out;
}

void ZRPlatformInfo::SetOverride(const std::string& section, const std::string& key, const std::string& value) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.overrides[Key(section, key)] = value;
}

void ZRPlatformInfo::SetOverride(const std::string& section, const std::string& key, uint64_t value) {
  SetOverride(section, key, std::to_string(value));
}

void ZRPlatformInfo::RemoveOverride(const std::string& section, const std::string& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.overrides.erase(Key(section, key));
}

void ZRPlatformInfo::ClearOverrides() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.overrides.clear();
}

void ZRPlatformInfo::Reload() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  LoadLocked(r);
}
