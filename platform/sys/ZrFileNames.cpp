/*
 * Escapes a text byte by byte into a file name, shortening long results with a hash, and creates
 * folder paths one level at a time.
 */
#include "platform/sys/ZrFileNames.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// A cut name is at most 180 + 1 + 16 = 197 bytes, so it stays within the limit too.
const size_t kMaxEncoded = 200;
const size_t kKeptWhenCut = 180;

// Escaping a leading dot keeps ".." from naming the parent folder: it becomes "%2E.".
bool Plain(unsigned char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '-') return true;
  return c == '.' && !first;
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ZrSafeFileName(const std::string& name) {
  // "%" alone is never produced for a non-empty name.
  if (name.empty()) return "%";
  std::string out;
  std::vector<size_t> cuts;  // positions where an escape or a character starts
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    cuts.push_back(out.size());
    if (Plain(c, i == 0)) {
      out += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  if (out.size() <= kMaxEncoded) return out;
  // Cut at the last recorded start not beyond 180, so that no escape is split: one that starts at
  // 179 is dropped whole and 179 bytes stay.
  size_t keep = 0;
  for (size_t pos : cuts) {
    if (pos > kKeptWhenCut) break;
    keep = pos;
  }
  char hash[24];
  std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(name)));
  return out.substr(0, keep) + hash;
}

bool ZrMakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (IsFolder(path)) return true;
  // Starting at 1 skips a leading '/', so "/a/b" makes "/a" and then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    // EEXIST also comes when a plain file stands there, which the final IsFolder tells apart for
    // the last part.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return IsFolder(path);
}
