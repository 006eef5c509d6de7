// What follows from the scenario alone, before any folder is looked at:
// whether its job verifies a deduplication store and in which phase, the
// folder of each copy, the sample data of each stream, whether a relative
// mount path stays in the work folder. Every part of the host reads these;
// none of them reads a file.
#pragma once

#include <cstdint>
#include <string>

#include "host/scenario/Scenario.h"
#include "platform/sample/SampleData.h"

// True when `relative` names a folder inside the work folder (not the work
// folder itself, not above it), judged on its text alone.
bool MountPathStaysInWork(const std::string& relative);

// The mount path of a copy under the work folder.
std::string CopyMountPath(const Scenario& scenario, const std::string& work, uint64_t copyId);

// The sample data data.generate makes for the stream `st`.
SampleDataOptions SampleDataOptionsOf(const Scenario& scenario, const ScenarioStream& st);

// True for a job that verifies a deduplication store (type 106 with a store id).
bool IsDDBVerfScenario(const Scenario& scenario);
// The job token's phase ("<id>:<phase>:<attempt>").
int TokenPhase(const std::string& token);
