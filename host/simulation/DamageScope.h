// Damage a scenario places changes only what its own run generated. Most
// kinds change bytes of a file the run has just written (data.damage, a
// store's corrupt blocks, headers and checksums) or remove one (a container,
// an index, a chunk metadata file), in a chunk folder the run generates
// afresh: those touch nothing else by their nature. A missing volume folder
// removes a whole folder of the store's mount path, which may also hold what
// others left there (a copy's chunks, a person's files): the plan refuses it
// then, and the write step removes only the store's chunk folders and the
// folder they leave empty. A missing chunk folder of a reconstruction over a
// kept store would remove what an earlier run generated: refused as well
// (ReconDamageApplies).
#pragma once

#include <string>

#include "host/scenario/Scenario.h"
#include "platform/sample/DedupStoreGenerator.h"

// Checks each missingVolumeFolder of data.dedupStore.damage against the
// volume folder that stands now in `mountPath`, where the store `store` (as
// the generator describes it) is generated over what is there: true when it
// is absent or holds nothing but chunk folders of the store, which the run
// replaces. False with `error` naming the damage's key, the folder and the
// first few entries of it that the run does not generate. Reads only.
bool VolumeDamageTouchesOnlyTheStore(const Scenario& scenario, const DedupStore& store, const std::string& mountPath,
                                     std::string* error);
