// Phase 2 of a deduplication-database verification reads the store's chunks
// as a data verification reads a copy's: the media manager hands each reader
// chunk lists. The host deals the chunks of the store that the media manager
// knows (every chunk in the database, not the orphan folders) to the streams
// in turn, in chunk id order, each with the archive files its tags belong
// to; the streams' plans then hand them out as any chunk list.
#pragma once

#include <vector>

#include "host/scenario/Scenario.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sample/SampleData.h"

// True when the run is phase 2 of a deduplication-database verification.
bool ReadsStoreChunks(const Scenario& scenario);

// The chunks each stream of the scenario reads, in the order of its streams.
std::vector<std::vector<SampleChunk>> StoreChunksPerStream(const Scenario& scenario, const DedupStore& store);
