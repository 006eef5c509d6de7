#include "host/run/Environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/folders/WorkFolder.h"
#include "host/plan/ServiceLibrary.h"
#include "platform/time/ZrTime.h"

namespace {

// Each path setting and what it names, as a refusal says it.
struct PathSetting {
  const char* name;
  const char* names;
};
const PathSetting kPathSettings[] = {{"ZR_LOCK_DIR", "a folder"},
                                     {"ZR_PLUGIN_DIR", "a folder"},
                                     {"ZR_DATASERVER_LIB", "a library file"},
                                     {"ZR_NORRIT_ROOT", "a folder"},
                                     {"ZR_SYSTEM_LIBRARY", "a library file"}};

// The value as a message shows it: control characters escaped, cut short.
std::string Shown(const std::string& value) {
  std::string out;
  for (unsigned char c : value.substr(0, 200)) {
    char hex[8];
    std::snprintf(hex, sizeof(hex), "\\x%02x", c);
    out += c < 0x20 || c == 0x7f ? std::string(hex) : std::string(1, static_cast<char>(c));
  }
  return out + (value.size() > 200 ? "..." : "");
}

}  // namespace

bool CheckEnvironment(std::string* error) {
  if (const char* scale = std::getenv("ZR_TIME_SCALE")) {
    double unused = 0;
    if (!ZrTime::ParseScaleSetting(scale, &unused)) {
      char range[64];
      std::snprintf(range, sizeof(range), "a number from %g to %g", ZrTime::kMinScaleSetting, ZrTime::kMaxScaleSetting);
      *error = std::string("ZR_TIME_SCALE must be ") + range + ", but is \"" + Shown(scale) + "\"";
      return false;
    }
  }
  for (const PathSetting& setting : kPathSettings) {
    const std::string name = setting.name;
    const char* value = std::getenv(setting.name);
    if (value == nullptr) continue;
    const std::string text = value;
    if (text.empty()) {
      *error = name + " is set but empty: it must name " + setting.names + " (or be unset)";
      return false;
    }
    if (HasControlCharacter(text)) {
      *error = name + " holds a control character (\"" + Shown(text) + "\"): it must name " + setting.names;
      return false;
    }
  }
  // The service loads the data-server library when it stops, and the
  // platform refuses one that is no regular file: the data server would
  // never be told to stop. A name without a slash is a library the loader
  // finds in its own folders, as the default is, and is left to it.
  if (const char* dataServer = std::getenv("ZR_DATASERVER_LIB")) {
    if (std::strchr(dataServer, '/') != nullptr && !IsLibraryFile(dataServer, "ZR_DATASERVER_LIB", error)) return false;
  }
  // The named locks are files in that folder: a folder that cannot hold
  // them fails a store's job, with nothing said of why.
  if (const char* locks = std::getenv("ZR_LOCK_DIR")) {
    std::string why;
    if (!FolderWritable(locks, &why)) {
      *error = "ZR_LOCK_DIR " + Shown(locks) + " cannot hold the lock files: " + why;
      return false;
    }
  }
  return true;
}
