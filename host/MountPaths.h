// The copies' mount paths as the host lays them out. A relative mount path
// names a folder inside the work folder; an absolute one is used as it is.
// A run starts from empty copies, but the host only ever empties a folder it
// made itself: one it makes carries a marker file, and a folder without the
// marker that holds anything is refused, never emptied. Absolute mount paths
// and the sources of existing data are never emptied.
#pragma once

#include <string>

// True when `relative` names a folder inside the work folder (not the work
// folder itself, not above it), judged on its text alone.
bool MountPathStaysInWork(const std::string& relative);

// Makes the mount path `path` of a copy ready for a run. `relative` says that
// the scenario gave it relative to `work`; `keep` that its contents are the
// run's input (existing data). False with `error` set when the path leaves the
// work folder through a link, or holds files the host did not make.
bool PrepareMountPath(const std::string& work, const std::string& path, bool relative, bool keep,
                      std::string* error);
