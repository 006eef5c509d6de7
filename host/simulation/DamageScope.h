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
//
// The other kinds change or remove what lies in one chunk folder of the
// store (an orphan folder, too, is written where it names). The run
// generates such a folder afresh over what stands there, but damage lands
// only where nothing stood, or on what an earlier run of the same work
// folder generated: a folder there that another work folder's run made (a
// copy's chunks, which the host records as that work folder's), or that no
// run of this work folder made (a person's), is refused in the plan.
#pragma once

#include <string>

#include "host/folders/OutputRecord.h"
#include "host/folders/OwnNames.h"
#include "host/scenario/Scenario.h"
#include "platform/sample/DedupStoreGenerator.h"

// Checks each missingVolumeFolder of data.dedupStore.damage against the
// volume folder that stands now in `mountPath`, where the store `store` (as
// the generator describes it) is generated over what is there: true when it
// is absent or holds nothing but chunk folders of the store, which the run
// replaces. False with `error` naming the damage's key, the folder and the
// first few entries of it that the run does not generate, each with who made
// it as the folder's `record` tells (null: no record is kept there). Reads
// only.
bool VolumeDamageTouchesOnlyTheStore(const Scenario& scenario, const DedupStore& store, const std::string& mountPath,
                                     const OutputRecord* record, std::string* error);

// Checks each damage of data.dedupStore.damage and reconstruction.damage
// that changes a chunk folder of the store `store`, generated afresh over
// what stands in `mountPath` (which the run does not empty): the chunk
// folder it names (for a missingVolumeFolder, each chunk folder of the store
// in that volume) must be absent, or one that `record`, the mount path's
// record as read, gives to this run's work folder; with no record (a mount
// path inside the work folder), one that holds nothing but what the host
// writes in a chunk folder. False with `error` naming the damage's key and
// kind, the folder and whose it is. Reads only.
bool DamageTouchesOnlyOwnChunks(const Scenario& scenario, const DedupStore& store, const std::string& mountPath,
                                const OutputRecord* record, std::string* error);

// The first entry (by name) in the chunk folder `folder` that is not one of
// `writes`, what the host writes in that chunk folder (a person's file,
// however it is named, a folder, or a link or anything else that is not a
// regular file under one of the host's names): what generating the chunk
// afresh would remove with it. Empty when there is none, or the folder is
// not there or cannot be read.
std::string EntryNotTheHosts(const std::string& folder, const ChunkWrites& writes);
