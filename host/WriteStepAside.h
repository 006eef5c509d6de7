// What the write step of a run (PrepareWorkFolder, ScriptSimulators, RunJob up
// to the submission) may change, made undoable before it starts: the names in
// the work folder and the host's names in every kept mount path outside it
// are noted (what the step adds there is removed on rollback; what others add
// to a mount path outside is not the run's and stays), the logs' sizes are noted, the
// folders it makes outside the work folder are recorded, and what it replaces
// is set aside: the registry file, the database of a store generated afresh
// (the database of a kept store is copied, as the step changes it in place),
// the store record on a kept mount path, and what the plan lists in
// RunPlan::replaced. A mount path to empty is set aside by PrepareMountPath.
#pragma once

#include <string>

#include "host/RunPlan.h"
#include "host/Scenario.h"
#include "host/SetAside.h"

// False with `error` naming the key or the work folder's `workArgument`
// when something cannot be noted or set aside (the caller rolls back).
bool SetAsideForWriteStep(const Scenario& scenario, const RunPlan& run, const std::string& workArgument,
                          SetAside* aside, std::string* error);
