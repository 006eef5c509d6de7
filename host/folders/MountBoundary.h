// Where one mount ends and another begins below a folder. A file system
// mounted inside a folder the run empties or removes (a disk, or a bind
// mount of another folder, maybe of the same file system) is not the run's:
// removing what the folder holds must stop at it, and the plan refuses a run
// that would have to cross one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The mount `path` lies on (not followed when it is a link): its file
// system's device and the kernel's id of the mount, which tells a bind mount
// of the same file system apart; {0, 0} when it cannot be looked at.
std::pair<uint64_t, uint64_t> MountOf(const std::string& path);

// True when `path` can be looked at and lies on another mount than `mount`
// (MountOf of the folder it lies below): a folder another file system, or
// a bind mount, is mounted on.
bool OnOtherMount(const std::pair<uint64_t, uint64_t>& mount, const std::string& path);

// The first folder on the way from the folder `top` down to `path` (`path`
// itself included, `top` not) that lies on another mount than `top`: a
// mount point between them, which a rename of `path` to a place on `top`'s
// mount cannot cross. Empty when there is none (or `path` does not lie in
// `top`).
std::string MountPointBelow(const std::string& top, const std::string& path);
