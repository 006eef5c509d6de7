#include "host/plan/RegistryFile.h"

#include <cerrno>

#include "host/scenario/Scenario.h"
#include "platform/fs/ZrRegularFile.h"

const char kRegistryFile[] = "registry.ini";

namespace {

// A comment to the platform's reader, which passes over lines starting with ';'.
const char kFirstLine[] = "; written by zr-ods-host: each run writes it anew\n";
const char kSection[] = "[RovarUreru]\n";

// Far more than the settings of any scenario; a file grown past it is not
// the host's, and is never loaded whole.
const size_t kMostText = size_t(32) << 20;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::string RegistryText(const std::map<std::string, std::string>& settings) {
  std::string text = std::string(kFirstLine) + kSection;
  for (const auto& kv : settings) text += kv.first + "=" + kv.second + "\n";
  return text;
}

bool HostWroteRegistry(const std::string& text) {
  size_t at = StartsWith(text, kFirstLine) ? sizeof(kFirstLine) - 1 : 0;
  if (text.compare(at, sizeof(kSection) - 1, kSection) != 0) return false;
  // Then one line "key=value" for each setting, as the scenario allows them.
  for (at += sizeof(kSection) - 1; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !RegistrySettingName(line.substr(0, eq)) ||
        line.find('\r', eq) != std::string::npos)
      return false;
    at = end + 1;
  }
  return true;
}

bool CheckRegistryFile(const std::string& work, std::string* error) {
  const std::string path = work + "/" + kRegistryFile;
  std::string text;
  if (!ZrReadRegularFile(path, &text, kMostText + 1)) {
    if (errno == ENOENT || errno == kZrNotRegularFile) return true;
    *error = "the work folder " + work + ": cannot read " + path + ": " + ZrOpenFailureText(errno);
    return false;
  }
  if (text.size() <= kMostText && HostWroteRegistry(text)) return true;
  *error = "the work folder " + work + ": " + path + " holds what zr-ods-host did not write there, and each run " +
           "writes that file anew: move it away (its settings belong in the scenario's \"registry\"), or name " +
           "another work folder";
  return false;
}
