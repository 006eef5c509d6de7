// The host's side of a deduplication-database reconstruction scenario: the
// chunk metadata files of the generated store, the lost or emptied database,
// the damage the scenario asks for, the media manager's corrupted sub-store,
// host attributes and volume lists per reader; and, after the job, what the
// media manager was told and what the rebuilt database holds, compared with
// the generator's truth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/scenario/Scenario.h"
#include "platform/sample/DedupStoreGenerator.h"

// Whether the scenario's damage can be applied to the store `store`, as a
// run finds it, reading only, and whether the run writes the store's chunk
// metadata files (`*writeMetaData`). `kept` says that an earlier run
// generated it: its chunk metadata files are then read as that run (and the
// jobs since) left them, so none is written, and damage to the files is
// refused, when any exists; so is, on a kept store, a missing chunk folder
// whose folder stands (DamageScope.h). False with `error` naming the damage
// otherwise.
bool ReconDamageApplies(const Scenario& scenario, const DedupStore& store, bool kept, bool* writeMetaData,
                        std::string* error);

// False with `error` set when a step fails. `store` is the generated store;
// the metadata files are written when the plan said so (`writeMetaData`).
bool ScriptReconstruction(const Scenario& scenario, const std::string& mountPath, const DedupStore& store,
                          bool writeMetaData, std::string* error);
// Records the job has added to the store's database so far (this run's only).
int64_t ReconRecordsAdded(const Scenario& scenario);
// What a reconstruction lost: the chunks reported failed to the media
// manager (their records were not added) and how many of the store's records
// the rebuilt database does not hold as they were (all of them when it
// cannot be opened).
struct ReconLoss {
  std::vector<uint64_t> failedChunks;
  size_t records = 0;     // the store's records
  size_t notRebuilt = 0;  // of those, missing or not as they were
};
ReconLoss ReadReconLoss(const Scenario& scenario);
// Summary lines: volumes and chunks processed, records added, chunks failed
// and why, and whether the rebuilt rows equal the store's truth.
std::vector<std::string> ReconSummaryLines(const Scenario& scenario);
