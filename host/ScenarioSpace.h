// Room for a scenario's data: the most bytes a run writes (the sample data
// of data.generate with the copies the job makes of it, the store of
// data.dedupStore with its database and the chunk metadata files of a
// reconstruction) against the free space of the work folder's file system,
// checked before anything is written.
#pragma once

#include <string>

#include "host/Scenario.h"

// The most bytes a run of the scenario writes into `work`; `what` tells
// which keys they come from.
double MostBytesWritten(const Scenario& scenario, const std::string& work, std::string* what);

// False with `error` set when the work folder (or, while it does not exist,
// the folder it would be made in) has less room than the run may take.
bool RoomForScenario(const Scenario& scenario, const std::string& work, std::string* error);
