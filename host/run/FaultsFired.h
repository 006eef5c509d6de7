// Whether the failures a scenario injects (faults[]) were met: a fault whose
// call the job never reached changed nothing, and a run that passes with it
// proves nothing of the failure it names. Read from the stand-ins' call
// counts only.
#pragma once

#include <string>
#include <vector>

#include "host/scenario/Scenario.h"

// One line per fault whose call was never made ("Faults     : mediamanager
// getNextChunksForReplicateReader call 9 never fired (4 calls made)"); none
// when every fault fired.
std::vector<std::string> UnfiredFaultLines(const Scenario& scenario);
