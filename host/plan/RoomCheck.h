// Room for a scenario's data, checked before anything is written. Each write
// is counted against the file system it lands on: the sample data of
// data.generate in its source copy's folder and each copy the job writes of
// it in that copy's folder; each copy the job writes of data.existing in
// that copy's folder, from the sizes the source's listing gives; a store of
// data.dedupStore (with a reconstruction's chunk metadata files) in its
// copy's folder and its database in the work folder's sidb. Writes whose folders share a file
// system are added up and compared with that file system's free space.
#pragma once

#include <string>
#include <vector>

#include "host/scenario/Scenario.h"
#include "platform/sample/SampleData.h"

// At most `bytes` that a run writes into `folder` (not made yet, maybe), for
// the scenario's `key` (a copy's mount path, or the work folder's sidb);
// `what` says which keys they come from and how they add up.
struct PlannedWrite {
  std::string folder;
  std::string key;
  std::string what;
  double bytes = 0;
};

// Every write of a run of the scenario in `work` that the check counts.
std::vector<PlannedWrite> MostBytesWritten(const Scenario& scenario, const std::string& work);

// Every copy the job writes of data.existing: each chunk a stream reads
// (`existing`, in the order of the scenario's streams) at its listed size,
// with the chunk folder, the file's last block and the record line a copy
// adds, in each of the stream's destinations' folders.
std::vector<PlannedWrite> ExistingCopyWrites(const Scenario& scenario, const std::string& work,
                                             const std::vector<std::vector<SampleChunk>>& existing);

// False with `error` set when the `writes` that land on one file system
// (that of each folder, or of its nearest folder that exists) take more
// than its free space: the error names the folder (the work folder, when it
// lies on that file system) and the keys whose writes land there.
bool RoomForWrites(const std::vector<PlannedWrite>& writes, const std::string& work, std::string* error);

// RoomForWrites of MostBytesWritten: what can be counted before the source
// copies are listed.
bool RoomForScenario(const Scenario& scenario, const std::string& work, std::string* error);
