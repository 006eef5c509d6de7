// What the write step of a run (PrepareWorkFolder, ScriptSimulators, RunJob up
// to the submission) may change, made undoable before it starts. First every
// folder outside the work folder that the run writes is taken for the run
// (SetAside::Outside: made when absent, held, marked, its names noted), so
// that a second run that would write one is refused before either changes
// anything. Then, in the work folder, what the step makes is recorded before
// it is made (the host's own entries, the registry file, a store's files, the
// mount-path folders and the folders above them), the names in the folders
// it writes into are noted with their kind (what the run adds there, named as
// the run names its writes, goes on rollback; anything else stays), the logs'
// sizes are noted, and what it replaces is set aside: the registry file, the
// database of a store generated afresh (the database of a kept store is
// copied, as the step changes it in place), the store record on a kept mount
// path, and what the plan lists in RunPlan::replaced. Last, in each folder
// outside the work folder that the run generates into, the record of which
// work folder made what (OutputRecord.h) is set aside and written anew, as
// the plan worked it out. A mount path to empty is set aside by
// PrepareMountPath.
#pragma once

#include <functional>
#include <string>

#include "host/folders/SetAside.h"
#include "host/plan/RunPlan.h"
#include "host/scenario/Scenario.h"

// False for a copy the run only reads: a source of existing data that no
// stream copies into and that holds no store.
bool RunWritesCopy(const Scenario& scenario, uint64_t copyId);

// False with `error` naming the key or the work folder's `workArgument`
// when something cannot be held, noted or set aside (the caller rolls back).
// `stop` is asked before each entry of RunPlan::replaced is set aside: true
// ends the step there, false, so that a person's stop is taken at once
// however many entries are left (the caller puts back those set aside).
bool SetAsideForWriteStep(const Scenario& scenario, const RunPlan& run, const std::string& workArgument,
                          SetAside* aside, std::string* error, const std::function<bool()>& stop);
