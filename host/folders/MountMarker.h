// The marker a run leaves in every relative mount path it makes or finds
// empty (".zr-ods-host"), so that a later run knows it may empty that
// folder. The marker travels with what holds it: a folder copied (cp -a)
// from another work folder's mount path, or a disk moved from one, brings
// that work folder's marker along. So it names the work folder it was made
// for, as a mark does (UnfinishedMark.h): by its resolved path and by the
// id it keeps, and only a marker of this work folder's id lets a run empty
// the folder. A copy of a whole work folder keeps the id, and the mount
// paths inside it are the copy's. A work folder that lost its id file gets
// a new id: a marker naming this very folder by its path is its own then,
// whatever id it names, while the new id is unused and the folder had runs
// before. A new work folder made at the path another one was renamed away
// from had none, and the markers naming that path are the other one's.
//
// Hosts before this one wrote a marker that names no work folder; whether
// such a marker is this work folder's is the plan's to judge
// (PlanMountPath), by whether the work folder had runs before.
#pragma once

#include <string>

#include "host/folders/HeldWork.h"

extern const char kMountMarker[];  // ".zr-ods-host"

// Writes the marker of the work folder `work` into `folder`, whole or not at
// all; false with errno set.
bool WriteMountMarker(const std::string& folder, const HeldWork& work);

enum class MountMarker {
  kNone,      // no marker
  kMine,      // the marker of this work folder
  kNameless,  // a marker as hosts wrote it before markers named their work folder
  kOther,     // the marker of another work folder (`*other` its path, `*otherId` its id)
  kBad,       // something of the marker's name that zr-ods-host did not write (`*other` says why)
};

// Whose marker `folder` holds, for a run in `work`; `earlierRuns` tells
// whether the work folder had runs before this command. Reads only, without
// following a link or blocking on a FIFO.
MountMarker ReadMountMarker(const std::string& folder, const HeldWork& work, bool earlierRuns, std::string* other,
                            std::string* otherId);
