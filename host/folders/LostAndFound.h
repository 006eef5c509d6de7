// A file system keeps a folder lost+found at its root: mkfs makes it, and
// fsck puts there what it recovers. It is the file system's own, neither a
// person's nor the host's: a mount path a disk is mounted on holds nothing
// of anyone's while that folder, empty, is all it holds, and emptying the
// mount path leaves the folder where it stands, whatever it holds.
#pragma once

#include <string>

// True when `entry` is the folder lost+found at the root of a mounted file
// system: a folder (not a link) of that name, on the mount of the folder it
// lies in, which is a mount point.
bool FileSystemsOwn(const std::string& entry);

// True when `folder` holds nothing but an empty FileSystemsOwn folder, or
// one the user the host runs as may not list (as mkfs makes it for root).
bool HoldsOnlyAnEmptyLostAndFound(const std::string& folder);
