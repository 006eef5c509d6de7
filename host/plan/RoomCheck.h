// Room for a run's writes, checked in its plan before anything is written.
// Each write is counted against the file system it lands on: the sample data
// of data.generate in its source copy's folder, worked out from the seed as
// the generation makes it, and each copy the job writes of it in that copy's
// folder; each copy the job writes of data.existing in that copy's folder,
// from the sizes the source's listing gives; a store of data.dedupStore
// (with a reconstruction's chunk metadata files) in its copy's folder and its
// database in the work folder's sidb; the copy of a kept store's database
// that the run keeps in the work folder until its job is submitted; the
// job's logs in the work folder's logs, bounded from what the job works.
//
// A run keeps what it empties or replaces (an earlier run's output, the
// chunks a stopped run left part-made) set aside until its job is submitted,
// and removes it then, before the job writes: what the run writes before its
// job must fit the free space beside it, and all it writes the free space
// with what it removes. Writes whose folders share a file system are added
// up. A refusal that the kept earlier output causes says so, and how to make
// room.
#pragma once

#include <string>
#include <vector>

#include "host/plan/PlanStop.h"
#include "host/plan/RunPlan.h"
#include "host/scenario/Scenario.h"
#include "platform/sample/SampleData.h"

// At most `bytes` that a run writes into `folder` (not made yet, maybe), for
// the scenario's `key` (a copy's mount path, or the work folder's sidb);
// `what` says which keys they come from and how they add up. `byJob`: the
// job writes them, once what the run set aside is removed; else the run
// writes them before its job, beside what it set aside. What the files and
// folders among them take beyond their bytes depends on the file system they
// land on: each file is counted with a whole block more (its last one), each
// folder with a block (none where folders take none, as on a tmpfs).
struct PlannedWrite {
  std::string folder;
  std::string key;
  std::string what;
  double bytes = 0;
  bool byJob = false;
  double files = 0;
  double folders = 0;
};

// What a run sets aside before its job and removes once the job is
// submitted: `bytes` in `folder` (which exists), `what` it is; `output`: an
// earlier run's output (which a person may remove to make room), not a copy
// the run made.
struct PlannedRemoval {
  std::string folder;
  std::string what;
  double bytes = 0;
  bool output = false;
};

// How data.generate's sample data is counted: every tag at its largest (an
// upper bound that costs nothing), every tag at its header alone (a lower
// bound that costs nothing), or as its seed gives it (worked out as the
// generation works it out, as long as that takes less the writing).
enum class GeneratedCount { kLargest, kLeast, kExact };

// Every write of a run of the scenario in `work` that the check counts; with
// kLeast, only data.generate's.
// With kExact, `generated` (when given) is each stream's chunks as worked
// out already.
std::vector<PlannedWrite> MostBytesWritten(const Scenario& scenario, const std::string& work, GeneratedCount count,
                                           const std::vector<std::vector<SampleChunk>>* generated = nullptr);

// Every copy the job writes of the chunks its streams read (`chunks`, in the
// order of the scenario's streams): each at its size with the chunk folder,
// the file's last block and the record line a copy adds, in each of the
// stream's destinations' folders; `what` says whose chunks they are.
std::vector<PlannedWrite> CopyWrites(const Scenario& scenario, const std::string& work,
                                     const std::vector<std::vector<SampleChunk>>& chunks, const std::string& what);

// False with `error` set when the `writes` that land on one file system (that
// of each folder, or of its nearest folder that exists) take more than its
// free space, with, for what the job writes, the `removals` on it: the error
// names the folder (the work folder, when it lies on that file system) and
// the keys whose writes land there; sizes that round alike are told in
// bytes. `least`: the writes are a lower bound ("writes at least").
bool RoomForWrites(const std::vector<PlannedWrite>& writes, const std::vector<PlannedRemoval>& removals,
                   const std::string& work, std::string* error, bool least = false);

// The room check of the run `plan` of `scenario`: first with the upper bound
// of every write and nothing removed; only when that does not fit, with what
// the run removes before its job counted (a walk through what it sets
// aside), then the lower bound of generated data (so that data far beyond
// the room is refused at once), then what generation writes worked out, as
// far as it can fit: data that passes the room is refused as writing at
// least what was worked out by then. Its walk and its working out end as
// soon as `stop` says the run was stopped: false, `error` saying so.
bool RoomForRun(const Scenario& scenario, const RunPlan& plan, std::string* error, const PlanStop& stop = nullptr);

// True when the plan's looks at each chunk folder (the checks of data.generate
// and of a store where they land) can note nothing more that the run removes
// before its job: no copy's folder the run keeps (every one is emptied, or
// made by the run), and no existing data to list. Then RoomForRun gives
// before those looks what it would give after them, and the plan checks the
// room first: a run far beyond its room is refused at once, not after a look
// at each of half a million chunks.
bool RoomKnownBeforeLooks(const Scenario& scenario, const RunPlan& plan);

// Before the plan, at no cost: the lower bound of what the run generates
// before its job (beside all it keeps until then) against the free space.
// Data far beyond the room is refused before a plan looks through it.
bool RoomBeforePlan(const Scenario& scenario, const std::string& work, std::string* error);
