// The plan of one run: everything the run will make, empty, write and read,
// worked out from the command line, the scenario and what the work folder and
// the mount paths hold, reading only, with every check made. A run that is
// refused is refused here, before anything is written; the steps that carry
// the plan out (PrepareWorkFolder, ScriptSimulators, RunJob) only do what it
// says and fail only when the file system or the job does.
#pragma once

#include <string>
#include <vector>

#include "host/folders/HeldWork.h"
#include "host/folders/MountPaths.h"
#include "host/folders/OutputRecord.h"
#include "host/plan/HeldChunks.h"
#include "host/plan/PlanStop.h"
#include "host/plan/ServiceLibrary.h"
#include "host/scenario/Scenario.h"
#include "host/simulation/KeptStore.h"
#include "host/simulation/Verification.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sample/SampleData.h"

// The chunk folders a stopped run's copies left part-made in one
// destination (PartMadeChunks.h).
struct PartMadeChunks {
  std::string mountPath;
  std::vector<std::string> folders;
};

struct RunPlan {
  HeldWork work;                             // the work folder (checked: CheckWorkFolder; held: WorkHold)
  std::vector<PlannedMountPath> mountPaths;  // one per copy, in the scenario's order
  StoreSource store = StoreSource::kGenerate;
  // A kept store as the plan worked it out, in memory: the write step
  // announces it to the platform and never works it out again.
  DedupStore keptStore;
  // A reconstruction writes the store's chunk metadata files (a kept store
  // that has some keeps them as earlier runs left them).
  bool writeMetaData = true;
  // data.damage as placed, in the scenario's order.
  std::vector<DamagePlacement> damage;
  // data.existing: the chunks each stream reads, in the order of the
  // scenario's streams, and one note per chunk file that is damaged.
  std::vector<std::vector<SampleChunk>> existing;
  std::vector<std::string> existingNotes;
  // The bytes of those chunks' files on disk, per stream: a chunk listed
  // whole that has no file (or an empty one) holds none, whatever size the
  // media manager is told so that the job opens it.
  std::vector<int64_t> existingBytes;
  // What the destinations hold now: the job's chunk ids start above it.
  HeldChunks held;
  std::vector<std::string> replaced;  // what stands now where the write step writes: set aside before it writes
  // Per destination that holds any, in the scenario's order: removed with
  // what the run replaces (an absolute one's are in `replaced`) or with the
  // emptied mount path.
  std::vector<PartMadeChunks> partMade;
  // The record of which work folder made what, of each folder outside the
  // work folder that the run generates into, with what the run adds to it.
  std::vector<OutputRecord> outputRecords;
  ServiceLibrary library;  // loaded once for the whole command
};

// Makes the plan of a run of `scenario` (checked whole) in `work` (checked,
// and held by the run) through `library` (loaded). Reads only. False with `error` naming the key
// whose value the work folder or its mount paths refuse: a mount path (see
// PlanMountPath, MountPathsApart), one that is, lies in or holds another
// work folder (CheckMountPathOwner), a volume a stream names that its source
// copy does not hold, a source of existing data holding one chunk id in two
// volumes (ExistingData.h) or, for a synthetic full, one archive file in two
// volumes of one source copy or of two, writes that outgrow the file system
// they land on (RoomCheck.h), a kept store of other keys, damage a kept store cannot
// take, data.damage that finds no tag of its kind in its chunk, a host entry
// of the work folder that is a link or a file with a second name, a kept
// store's database that is not this store's any more (for a verification),
// an entry of an absolute mount path that the run would replace and that a
// run of another work folder generated, or a record of that which the host
// did not write (OutputRecord.h), a chunk folder of this work folder's that
// the run generates afresh holding what the host did not write there, store
// damage over a chunk folder this work folder did not generate
// (DamageScope.h), anything the run sets aside that the user
// may not rename (CanSetAside: another user's, in a folder with the sticky
// bit), and any path the write step makes or
// writes that something in the way stands on or that the run cannot write
// (WritePaths.h).
//
// Its long looks (through folders of many entries, at a store's chunks, at
// the data a seed gives) ask `stop` at each entry or chunk: once it says the
// run was stopped, the plan ends there, false, with nothing of it to use.
bool MakeRunPlan(const Scenario& scenario, const HeldWork& work, const ServiceLibrary& library, RunPlan* plan,
                 std::string* error, const PlanStop& stop = nullptr);
