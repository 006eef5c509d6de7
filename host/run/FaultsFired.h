// Whether the failures a scenario injects (faults[], and a reconstruction's
// databaseError damage) were met: a fault whose call the job never reached
// changed nothing, and a run that passes with it proves nothing of the
// failure it names. Read from the stand-ins' call counts only.
#pragma once

#include <string>
#include <vector>

#include "host/scenario/Scenario.h"

// One line per fault whose call was never made ("Faults     : mediamanager
// getNextChunksForReplicateReader call 9 never fired (4 calls made)"); none
// when every fault fired. A database error says which damage it is
// ("Faults     : reconstruction.damage[0] databaseError (chunk 3) call 2
// never fired (1 call made)").
std::vector<std::string> UnfiredFaultLines(const Scenario& scenario);
