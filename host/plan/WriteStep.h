// Prepares one run of a scenario: the work folder (registry, logs, mount
// paths, ZR_REGISTRY and ZR_LOG_DIR), the sample data of every stream, and the
// answers of the simulated platform services: the media manager (allocated
// streams, chunk lists per reader), the chunk store (mount paths of copies),
// the job manager (first reservation answer) and the scenario's faults.
#pragma once

#include <functional>
#include <string>

#include "host/folders/SetAside.h"
#include "host/plan/RunPlan.h"
#include "host/scenario/Scenario.h"
#include "host/simulation/JobPlan.h"
#include "platform/sample/SampleData.h"

// The steps that carry out the checked plan `run` (RunPlan.h): the first to
// make, empty or write anything, once SetAsideForWriteStep made that
// undoable (WriteStepAside.h). False with `error` naming the key (or the
// work folder's `workArgument`) when a step fails.
// PrepareWorkFolder starts `plan` (its work folder and where its store comes
// from); ScriptSimulators fills the rest on success. A generation (of a
// store, of sample data) asks `stop` after each chunk it writes: true ends
// the step there, false, as a stop asked for by a person is taken at once
// however long the generation would take (the caller puts back and removes
// what the step made, as for any failed step).
bool PrepareWorkFolder(const Scenario& scenario, const RunPlan& run, const std::string& workArgument, SetAside* aside,
                       JobPlan* plan, std::string* error);
bool ScriptSimulators(const Scenario& scenario, const RunPlan& run, JobPlan* plan, std::string* error,
                      const std::function<bool()>& stop);
