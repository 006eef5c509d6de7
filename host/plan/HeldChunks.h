// The chunks a destination copy's folder holds before a run writes into it,
// and the first chunk id the run hands out there.
//
// A disk library adds a job's chunks beside those it holds: a destination on
// an absolute mount path keeps the chunks of earlier runs (of this work
// folder or another), so the ids a run hands out start above every chunk id
// such a folder holds, and no stored chunk lands in another run's chunk
// folder. Volume ids stay the copy's own (10000 + copy id): chunks of several
// runs share a volume folder, kept apart by their ids. The platform's chunk
// writer makes each chunk folder exclusively as well, so an id taken since
// the plan (or by anyone else) is skipped there, not overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/folders/MountPaths.h"
#include "host/plan/PlanStop.h"
#include "host/scenario/Scenario.h"

// The first chunk id a run hands out when no destination holds chunks above
// it, as the platform's chunk store starts.
const uint64_t kFirstStoredChunkId = 900000;

struct HeldChunks {
  uint64_t firstChunkId = kFirstStoredChunkId;  // above every chunk id a destination holds
  std::map<uint64_t, int> perCopy;              // destination copy -> chunks (folders with CHUNK_DATA) it holds
};

// Reads the V_<n>/CHUNK_<m> names (numbers as the platform writes them) of
// every stream destination's mount path in `paths` that the run does not
// empty. Reads only; a folder that cannot be listed holds none as far as
// this goes (the writer still never writes into a folder that is there).
// A look through many entries says how far it got whenever a line is due
// (LastLine.h), and ends there once `stop` says the run was stopped (what it
// read then is not all the folders hold).
HeldChunks ReadHeldChunks(const Scenario& scenario, const std::vector<PlannedMountPath>& paths,
                          const PlanStop& stop = nullptr);
