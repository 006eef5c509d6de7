#include "host/folders/MountPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/folders/LostAndFound.h"
#include "host/folders/MountBoundary.h"
#include "host/folders/MountMarker.h"
#include "host/folders/OwnNames.h"
#include "host/folders/SetAside.h"
#include "host/folders/UnfinishedMark.h"
#include "host/folders/WorkFolder.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrRegularFile.h"

namespace fs = std::filesystem;

namespace {

// The name of the first entry of `folder` by name, leaving out an empty
// lost+found of the file system's own: what a refusal names so that a
// person finds what stands there.
std::string FirstEntry(const std::string& folder) {
  std::string first;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!first.empty() && name >= first) continue;
    std::error_code listed;
    if (FileSystemsOwn(it->path().string()) && fs::is_empty(it->path(), listed)) continue;
    first = name;
  }
  return first;
}

}  // namespace

bool PlanMountPath(const HeldWork& work, bool earlierRuns, const std::string& key, const std::string& text,
                   const std::string& path, bool keep, PlannedMountPath* plan, std::string* error) {
  plan->key = key;
  plan->path = path;
  plan->use = MountPathUse::kKeep;
  if (HasControlCharacter(text)) {
    *error = key + " holds a control character";
    return false;
  }
  if (!RoomForNames(path)) {
    *error = key + " " + text + " is too long: the paths of the chunks a copy holds would pass the system's limit";
    return false;
  }
  const bool relative = text[0] != '/';
  plan->absolute = !relative;
  const fs::path real = ResolvedFolder(path);
  // The text stays inside; a link on the way must not lead out either.
  if (relative && !FolderInside(real, work.real)) {
    *error = key + " " + text + " leads out of the work folder " + work.path;
    return false;
  }
  for (const std::string& entry : HostEntries()) {
    const fs::path own = ResolvedFolder((work.real / entry).string());
    if (real == own || FolderInside(real, own)) {
      *error = key + " " + text + " is the host's own " + entry + " in the work folder " + work.path +
               " or lies inside it; name another folder";
      return false;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string why;
    if (errno != ENOENT || !FolderWritable(path, &why)) {
      if (why.empty()) why = std::strerror(errno);
      *error = key + " " + text + " cannot be made: " + why;
      return false;
    }
    plan->use = relative && !keep ? MountPathUse::kClaim : MountPathUse::kKeep;
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = key + " " + text + " names a file, not a folder";
    return false;
  }
  if (keep) return true;
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    *error = key + " " + text + " cannot be written into: " + std::strerror(errno);
    return false;
  }
  if (!relative) return true;
  std::error_code ec;
  // A set-aside at its root is never emptied with it: this work folder's
  // own was put back before the plan, so it is another work folder's (its
  // disk mounted here), which only that work folder can put back.
  const std::string aside = (fs::path(path) / kAsideFolder).string();
  if (fs::exists(fs::symlink_status(aside, ec)) && !SetAsideTakenAsMade(aside)) {
    std::string whose, advice;
    const std::string first = FirstAsideEntry(aside);
    *error = key + " " + text + " holds " + aside + ", what a run of zr-ods-host stopped before its job set aside " +
             "there (under numbered names), which no journal of this work folder claims; emptying the mount path " +
             "would lose it: " +
             (ReadAsideOwner(aside, work, &whose, &advice) == MarkState::kOther
                  ? "it is what a run in " + whose + " set aside from a disk on one of its mount paths, now mounted "
                    "here: " + advice
                  : "move back by hand what is wanted" +
                        (first.empty() ? std::string() : " (the first entry: " + first + ")") + ", then remove " +
                        aside);
    return false;
  }
  // The marker says which work folder's runs made the folder; one brought
  // with it from another work folder's mount path (a copy, a moved disk)
  // makes it no folder of this one's to empty.
  const std::string marker = (fs::path(path) / kMountMarker).string();
  const std::string handOver = "; emptying it would lose what it holds: move the folder away (or remove it, if "
                               "nothing in it is wanted), or name another mount path";
  std::string other, otherId;
  switch (ReadMountMarker(path, work, earlierRuns, &other, &otherId)) {
    case MountMarker::kNone:
      break;
    case MountMarker::kMine:
      plan->use = MountPathUse::kEmpty;
      return true;
    case MountMarker::kNameless:
      // Written before markers named their work folder: nothing in it tells
      // whose it is, so it is taken as this work folder's runs' only where
      // there were any.
      if (earlierRuns) {
        plan->use = MountPathUse::kEmpty;
        return true;
      }
      *error = key + " " + text + " holds " + marker + ", a marker zr-ods-host wrote before markers named their " +
               "work folder, and the work folder " + work.path + " had no run before this one that could have " +
               "made it: the folder was copied, or its disk moved, here from another work folder's mount path" +
               handOver;
      return false;
    case MountMarker::kOther:
      *error = key + " " + text + " holds " + marker + ", the marker of the work folder " + other +
               " (known by its id " + otherId + "), not of " + work.path +
               ": the folder was copied, or its disk moved, here from that work folder's mount path" + handOver;
      return false;
    case MountMarker::kBad:
      *error = key + " " + text + " holds " + marker + ", which is not a marker zr-ods-host wrote (" + other +
               "): nothing tells that a run of this work folder made the folder" + handOver;
      return false;
  }
  const bool empty = fs::is_empty(path, ec);
  if (ec) {
    *error = key + " " + text + " cannot be read: " + ec.message();
    return false;
  }
  // A disk freshly mounted there holds its file system's empty lost+found.
  if (!empty && !HoldsOnlyAnEmptyLostAndFound(path)) {
    const std::string first = FirstEntry(path);
    *error = key + " " + text + " holds files that zr-ods-host did not make" +
             (first.empty() ? "" : " (the first by name: " + first + ")") + "; empty it or name another mount path";
    return false;
  }
  plan->use = MountPathUse::kClaim;
  return true;
}

bool MountPathsApart(const std::vector<PlannedMountPath>& paths, std::string* error) {
  std::vector<fs::path> real;
  for (const PlannedMountPath& p : paths) real.push_back(ResolvedFolder(p.path));
  for (size_t i = 0; i < real.size(); ++i) {
    for (size_t j = i + 1; j < real.size(); ++j) {
      if (real[i] != real[j] && !FolderInside(real[i], real[j]) && !FolderInside(real[j], real[i])) continue;
      *error = paths[i].key + " and " + paths[j].key + " (copies " + std::to_string(paths[i].copyId) + " and " +
               std::to_string(paths[j].copyId) + ") have mount paths " + paths[i].path + " and " + paths[j].path +
               ", which share a folder; each copy needs a folder of its own";
      return false;
    }
  }
  return true;
}

bool OutsideWork(const PlannedMountPath& m, const HeldWork& work) {
  return !FolderInside(ResolvedFolder(m.path), work.real);
}

bool PrepareMountPath(const PlannedMountPath& plan, const HeldWork& work, SetAside* aside, std::string* error) {
  std::error_code ec;
  mode_t mode = 0777;
  if (plan.use == MountPathUse::kEmpty) {
    // Set aside whole: renaming the folder needs no permission on what it
    // holds, which a user other than root may not have.
    struct stat st;
    if (::lstat(plan.path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (!aside->Move(plan.path, fs::path(plan.path).parent_path().string(), plan.key, error, true)) return false;
  }
  fs::create_directories(plan.path, ec);
  if (!ec && plan.use == MountPathUse::kEmpty) fs::permissions(plan.path, static_cast<fs::perms>(mode), ec);
  if (ec) {
    *error = plan.key + " " + plan.path + " cannot be made: " + ec.message();
    return false;
  }
  // A folder the host made, or found empty, is the host's from now on.
  if (plan.use != MountPathUse::kKeep) {
    if (!WriteMountMarker(plan.path, work)) {
      *error = plan.key + " " + plan.path + ": cannot write " + (fs::path(plan.path) / kMountMarker).string() + ": " +
               ZrOpenFailureText(errno);
      return false;
    }
  }
  return true;
}

std::string FirstEntryNotTheHosts(const std::string& folder, const std::function<bool()>& stop) {
  const auto mount = MountOf(folder);
  // A store of tens of thousands of chunk folders takes seconds to look
  // through: told whenever a line is due, as the other looks of the plan are.
  size_t seen = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop && stop()) return "";
    if (LastLine::Due()) {
      std::printf("Planning   : looking through %s for files zr-ods-host did not make: %s so far\n",
                  OneLine(folder).c_str(), Count(static_cast<long long>(seen), "entry", "entries").c_str());
      LastLine::Said();
    }
    ++seen;
    const fs::path rel = it->path().lexically_relative(folder);
    std::error_code type;
    const fs::file_type kind = it->symlink_status(type).type();
    if ((it.depth() == 0 && (rel == kAsideFolder || FileSystemsOwn(it->path().string()))) ||
        (kind == fs::file_type::directory && OnOtherMount(mount, it->path().string()))) {
      it.disable_recursion_pending();
      continue;
    }
    // A volume folder V_<n> and a chunk folder V_<n>/CHUNK_<m>; every other
    // name the host writes there is a regular file's.
    const bool folderName = it.depth() < 2 && rel.begin()->string().rfind("V_", 0) == 0;
    const bool own = OwnNamed(OwnKind::kMount, folder, rel) &&
                     kind == (folderName ? fs::file_type::directory : fs::file_type::regular);
    if (!own) return rel.string();
  }
  return "";
}
