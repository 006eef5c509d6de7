// The checks of a scenario read whole, before anything is written: every
// reference between its parts resolves (copies, media servers, readers), the
// job is one the system runs (its type with what that type needs, a token
// "job:phase:attempt" whose phase exists), faults name operations of their
// stand-in, damage names places that exist, and the tags generated for a
// copy fit its raw pipeline buffer. Each refusal throws
// ScenarioError naming the key by its path (JsonReader.h).
#pragma once

#include <string>
#include <vector>

#include "host/scenario/Scenario.h"

void CheckScenario(const Scenario& scenario);

// The operations of a stand-in area ("pipeline", "datamover",
// "mediamanager") whose calls a fault can fail.
std::vector<std::string> FaultOperations(const std::string& area);
