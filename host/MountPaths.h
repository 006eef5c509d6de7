// The copies' mount paths as the host lays them out. A relative mount path
// names a folder inside the work folder; an absolute one is used as it is.
// A run starts from empty copies, but the host only ever empties a folder it
// made itself: one it makes carries a marker file, and a folder without the
// marker that holds anything is refused, never emptied. Absolute mount paths
// and the sources of existing data are never emptied.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// True when `relative` names a folder inside the work folder (not the work
// folder itself, not above it), judged on its text alone.
bool MountPathStaysInWork(const std::string& relative);

// True when no copy's mount path is the folder of another copy, or lies
// inside it, after links are followed: emptying one copy's folder must never
// reach another copy's data (a source of existing data above all). `paths`
// holds each copy's id and its mount path as the host uses it. False with
// `error` naming the two copies otherwise.
bool MountPathsApart(const std::vector<std::pair<uint64_t, std::string>>& paths, std::string* error);

// Makes the mount path `path` of a copy ready for a run. `relative` says that
// the scenario gave it relative to `work`; `keep` that its contents are the
// run's input (existing data). False with `error` set when the path leaves the
// work folder through a link, or holds files the host did not make.
bool PrepareMountPath(const std::string& work, const std::string& path, bool relative, bool keep,
                      std::string* error);
