// Removes folder trees that are wholly a run's to remove (what a run set
// aside, once its job was submitted or it was undone), as remove_all does
// (a link is removed, never followed), but entry by entry, deepest first,
// so that a removal of many entries tells how far it got (RemovalProgress).
// A removal never crosses into another mount (MountBoundary.h): a file system
// mounted below a root stays whole, and so do the folders above it.
#pragma once

#include <string>
#include <vector>

#include "host/util/RemovalProgress.h"

// Removes each of `roots` (a folder with what is in it, or a file) that
// exists; what cannot be removed stays, and the first entry that could not
// be removed is returned with why ("cannot remove P: Device or resource
// busy", or the first mount point met below a root); "" when everything
// went.
std::string RemoveTrees(const std::vector<std::string>& roots, RemovalProgress* progress);
