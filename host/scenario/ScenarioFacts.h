// What follows from the scenario alone, before any folder is looked at:
// whether its job verifies a deduplication store, in which phase, and
// whether the job's flags let that phase run, the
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

// A deduplication-database verification's phase 1 reports the whole job
// complete unless the job's flags ask for a phase after it (one of 0x40,
// 0x20, 0x8 and 0x4; with 0x8 the store's compactable chunks decide).
bool FlagsAskForAPhaseAfterOne(int64_t jobFlags);
// Why the system refuses the phase with these job flags: "phase 3 runs
// only with job flag 0x8" (phases 3 and 4 without it); empty for a phase
// the flags let run.
std::string PhaseRefusedByFlags(int64_t phase, int64_t jobFlags);
