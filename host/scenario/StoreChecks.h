// The scenario's deduplicated store as the generator takes it, and the check,
// made before anything is written, that the store can be generated and that
// every damage asked of it (data.dedupStore.damage, reconstruction.damage)
// names a place it has: damage silently left out would make a damaged run
// look like a clean one.
#pragma once

#include "host/scenario/Scenario.h"
#include "platform/sample/DedupStoreGenerator.h"

// The generator's options for data.dedupStore (the copy id, store id and
// every key of the scenario's store; write set).
DedupStoreOptions DedupStoreOptionsOf(const Scenario& scenario);

// Throws ScenarioError naming the key at fault by its path.
void CheckStoreDamage(const Scenario& scenario);

// The largest block the generator writes for the options, in bytes.
uint64_t LargestStoreBlock(const DedupStoreOptions& options);

// Throws ScenarioError naming registry.DataVerfMaxDedupBlkSizeInMB when it is
// a number above 2047: phase 1 would take 2047, not the size asked.
void CheckReadBufferSetting(const Scenario& scenario);

// Phase 1 of a deduplication-database verification reads the blocks in use
// of each container into one buffer of DataVerfMaxDedupBlkSizeInMB MiB (the
// registry's, capped at 2047; 3 by default); a container that cannot fit is
// never verified. Throws ScenarioError naming data.dedupStore.blocksPerContainer
// when the store's largest container would not fit.
void CheckContainerReads(const Scenario& scenario);
