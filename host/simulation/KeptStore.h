// A generated deduplicated store that outlives its run. Each generation
// leaves, beside the store's database in the work folder's "sidb", a record
// of the keys it was generated from (`store_<id>.generated`). A scenario that
// keeps its store (`dedupStore.keep`) uses the store and database an earlier
// run left as they stand, with all that its jobs wrote to them, when that
// record matches its own keys; it generates them only when they are absent
// (no record, no database, no mount-path folder, or a mount-path folder that
// a store of another scenario has taken over since: the record is kept in
// the mount-path folder as well, and a generation there empties the folder).
// A kept store generated from other keys is refused rather than replaced:
// what earlier jobs did to it would be lost without a word. So is, kept or
// not, a store on an absolute mount path that a run of another work folder
// generated (the plan's check, OutputRecord.h): its database is in that
// work folder.
//
// The generator is deterministic, so a kept store's description (blocks,
// primaries, keys, damage) is worked out again from the keys without
// writing anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/scenario/Scenario.h"

enum class StoreSource { kGenerate, kReuse };

// Where this run's store comes from. Reads only, and never blocks: its
// records are read only when they are regular files. False with `error` set
// when the scenario keeps its store and the work folder holds one generated
// from other keys, or a record that is not a regular file.
bool ChooseStoreSource(const Scenario& scenario, const std::string& work, StoreSource* source, std::string* error);

// The files of the store's database in the work folder: the database, SQLite's
// side files and the generation record, whether they exist or not. A store
// generated afresh replaces them (the write step sets them aside first); its
// chunk folders go with the mount path's emptying.
std::vector<std::string> StoreDatabaseFiles(const Scenario& scenario, const std::string& work);

// The record of the store's keys kept in its mount-path folder.
std::string MountPathRecord(const Scenario& scenario, const std::string& work);

// The containers per chunk of the store generated last on the mount path
// `mountPath`, as its record there names them: the store's chunk folders hold
// that many, whatever the scenario now asks. 0 when there is no record, or it
// does not name them.
uint32_t RecordedContainersPerChunk(const std::string& mountPath);

// Records that the store was generated from the scenario's keys, each record
// written whole under a new name and renamed over the old one.
bool RecordGeneratedStore(const Scenario& scenario, const std::string& work, std::string* error);

// The store id of the scenario's dedup store (its own, else the job's).
int DedupStoreId(const Scenario& scenario);
