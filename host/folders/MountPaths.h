// The copies' mount paths as the host lays them out. A relative mount path
// names a folder inside the work folder; an absolute one is used as it is.
// A run starts from empty copies, but the host only ever empties a folder it
// made itself: one it makes carries a marker file, and a folder without the
// marker that holds anything is refused, never emptied. Absolute mount paths
// and the sources of existing data are never emptied. No mount path is one
// of the host's own entries in the work folder (HostEntries) or lies inside
// one, however it is spelled or linked.
//
// What a mount path needs is planned first, reading only, with every check
// made (PlanMountPath, MountPathsApart); PrepareMountPath then carries the
// plan out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/folders/HeldWork.h"
#include "host/folders/SetAside.h"

// What the run does to a copy's folder.
enum class MountPathUse {
  kKeep,   // the run's input, or a folder the host does not own: made when absent, else left as it is
  kClaim,  // absent or empty inside the work folder: made, and marked as the host's
  kEmpty,  // the host's own from an earlier run: emptied, its marker kept
};

struct PlannedMountPath {
  uint64_t copyId = 0;
  std::string key;   // the scenario key, "copies[i].mountPath"
  std::string path;  // as the host uses it (the work folder's prefix on a relative one)
  MountPathUse use = MountPathUse::kKeep;
  bool absolute = false;  // given as an absolute path, which may still lie inside the work folder
};

// Plans the mount path `path` of the copy whose key is `key` (`text` as the
// scenario gave it, relative to `work` when it does not start with "/").
// `keep` says that its contents are the run's input (existing data, a kept
// store). A relative one is emptied only when its marker names `work`
// (MountMarker.h), or is one that names no work folder, as older hosts wrote
// it, and `earlierRuns` says the work folder had runs before this one.
// Reads only. False with `error` naming the key when the path holds a
// control character, is too long for the chunk files below it, leaves the work folder through a link, is one of the
// host's own entries or inside one, names something that is not a folder,
// holds files the host did not make (naming the first by name) or another
// work folder's marker, or cannot be made or written into.
bool PlanMountPath(const HeldWork& work, bool earlierRuns, const std::string& key, const std::string& text,
                   const std::string& path, bool keep, PlannedMountPath* plan, std::string* error);

// True when no copy's mount path is the folder of another copy, or lies
// inside it, however each is spelled, with links followed as far as the
// paths exist: emptying one copy's folder must never reach another copy's
// data (a source of existing data above all). False with `error` naming the
// two copies otherwise.
bool MountPathsApart(const std::vector<PlannedMountPath>& paths, std::string* error);

// True when the planned mount path `m` lies outside the work folder `work`
// (however it is spelled or linked): other programs and runs may write
// there, and the run holds and marks it (SetAside::Outside).
bool OutsideWork(const PlannedMountPath& m, const HeldWork& work);

// Carries out a planned mount path: makes, empties and marks its folder. A
// folder to empty is set aside whole in `aside` (so that a run that fails
// before its job puts it back) and made afresh, with its permissions and
// marker, which names the work folder `work`; one a disk is mounted on has what it holds set aside instead. False with `error` naming the key when the file system refuses.
bool PrepareMountPath(const PlannedMountPath& plan, const HeldWork& work, SetAside* aside, std::string* error);

// The first entry below the mount path `folder` that earlier runs marked
// (its path relative to it) that the host does not write there: a name
// other than a volume or chunk folder, a chunk's file, the store record or
// the marker, or a link, FIFO or file under a folder's name, or a folder
// under a file's. The marker tells that the work folder's runs made the
// folder, not that they made all that stands in it now: a person's entry
// would go with it when the run empties it. Its file system's lost+found, a
// set-aside at its root (judged by PlanMountPath) and a file system mounted
// below it (refused as such, CanEmpty) are left out. Empty when there is
// none. Reads only; a look through many entries says how far it got
// whenever a line is due (LastLine.h), and ends, empty, once `stop` (asked
// at each entry) says the run was stopped.
std::string FirstEntryNotTheHosts(const std::string& folder, const std::function<bool()>& stop = nullptr);
