#include "host/MountPaths.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Left in every mount-path folder the host makes, so that a later run knows
// it may empty that folder.
const char kMarker[] = ".zr-ods-host";

bool Inside(const fs::path& child, const fs::path& parent) {
  const fs::path rel = child.lexically_relative(parent);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Empties a folder the host made, keeping its marker. A folder that exists
// without the marker is left alone: when it holds anything the run is refused.
bool EmptyHostFolder(const fs::path& folder, std::string* error) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (!fs::exists(st)) return true;
  if (!fs::is_directory(st)) {
    *error = "mount path " + folder.string() + " is not a folder";
    return false;
  }
  if (!fs::exists(folder / kMarker, ec)) {
    if (fs::is_empty(folder, ec) && !ec) return true;
    *error = "mount path " + folder.string() +
             " holds files that zr-ods-host did not make; empty it or name another mount path";
    return false;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename() == kMarker) continue;
    fs::remove_all(e.path(), ec);  // a link is removed, never followed
    if (ec) break;
  }
  if (ec) {
    *error = "cannot empty mount path " + folder.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

bool MountPathStaysInWork(const std::string& relative) {
  const fs::path p = fs::path(relative).lexically_normal();
  return !p.empty() && p.is_relative() && p != "." && *p.begin() != "..";
}

bool MountPathsApart(const std::vector<std::pair<uint64_t, std::string>>& paths, std::string* error) {
  std::vector<fs::path> real;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p.second), ec);
    real.push_back(ec ? fs::absolute(p.second).lexically_normal() : r);
  }
  for (size_t i = 0; i < real.size(); ++i) {
    for (size_t j = i + 1; j < real.size(); ++j) {
      if (real[i] != real[j] && !Inside(real[i], real[j]) && !Inside(real[j], real[i])) continue;
      *error = "copies " + std::to_string(paths[i].first) + " and " + std::to_string(paths[j].first) +
               " have mount paths " + paths[i].second + " and " + paths[j].second +
               ", which share a folder; each copy needs a folder of its own";
      return false;
    }
  }
  return true;
}

bool PrepareMountPath(const std::string& work, const std::string& path, bool relative, bool keep,
                      std::string* error) {
  std::error_code ec;
  if (relative) {
    // The text stays inside; a link on the way must not lead out either.
    const fs::path root = fs::weakly_canonical(fs::absolute(work), ec);
    const fs::path real = ec ? fs::path() : fs::weakly_canonical(fs::absolute(path), ec);
    if (ec || !Inside(real, root)) {
      *error = "mount path " + path + " leads out of the work folder " + work;
      return false;
    }
    if (!keep && !EmptyHostFolder(path, error)) return false;
  }
  const bool made = fs::create_directories(path, ec);
  if (ec) {
    *error = "cannot make mount path " + path + ": " + ec.message();
    return false;
  }
  // A folder the host made, or found empty, is the host's from now on.
  if (relative && !keep && (made || fs::is_empty(path, ec))) {
    std::ofstream(fs::path(path) / kMarker) << "Made by zr-ods-host, which empties it before each run.\n";
  }
  return true;
}
