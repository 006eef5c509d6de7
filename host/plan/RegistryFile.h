// The registry file a run writes in its work folder ("registry.ini"), from
// which the platform reads the scenario's registry values. Each run writes
// it anew, and its first line says so: a file of that name that the host did
// not write (a person's settings kept in a folder named as the work folder)
// is refused in the plan rather than replaced for good.
#pragma once

#include <map>
#include <string>

extern const char kRegistryFile[];  // "registry.ini"

// The text of the registry file holding `settings` (key -> value, in the
// section the platform reads): a comment line naming the host first.
std::string RegistryText(const std::map<std::string, std::string>& settings);

// True when `text` is what a run of the host writes into the registry file:
// RegistryText of some settings, or the same without its first line, as
// hosts wrote it before they wrote that line.
bool HostWroteRegistry(const std::string& text);

// False with `error` naming the work folder `work` and the file when its
// registry file stands there and holds what the host did not write (one
// that is not a regular file is CheckWorkFolder's).
bool CheckRegistryFile(const std::string& work, std::string* error);
