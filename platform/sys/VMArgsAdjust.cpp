#include "platform/sys/VMArgsAdjust.h"

#include <cstring>

namespace {

// The value after `option`, when there is one: present, not empty, and not
// itself an option.
bool ValueOf(int argc, char** argv, const char* option, std::string* value) {
  if (argv == nullptr) return false;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr || std::strcmp(argv[i], option) != 0) continue;
    if (i + 1 >= argc || argv[i + 1] == nullptr) return false;
    const char* v = argv[i + 1];
    if (*v == '\0' || *v == '-') return false;
    *value = v;
    return true;
  }
  return false;
}

}  // namespace

VMArgsAdjust::VMArgsAdjust(int argc, char** argv, bool /*requireClientName*/) : m_bMissing(true) {
  m_bMissing = !ValueOf(argc, argv, "-cn", &m_strClientName);
  ValueOf(argc, argv, "-vm", &m_strInstance);
}

VMArgsAdjust::~VMArgsAdjust() = default;
