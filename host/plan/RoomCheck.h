// Room for a scenario's data, checked before anything is written. Each write
// is counted against the file system it lands on: the sample data of
// data.generate in its source copy's folder and each copy the job writes of
// it in that copy's folder; a store of data.dedupStore (with a
// reconstruction's chunk metadata files) in its copy's folder and its
// database in the work folder's sidb. Writes whose folders share a file
// system are added up and compared with that file system's free space.
#pragma once

#include <string>
#include <vector>

#include "host/scenario/Scenario.h"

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

// False with `error` set when the writes that land on one file system (that
// of each folder, or of its nearest folder that exists) take more than its
// free space: the error names the folder (the work folder, when it lies on
// that file system) and the keys whose writes land there.
bool RoomForScenario(const Scenario& scenario, const std::string& work, std::string* error);
