// What the host does for a data-verification job: places the damage the
// scenario asks for into the chunks the streams will read, and sums up what
// the job found: per stream the chunks verified and found bad, each bad
// chunk with its error class, code and text, and the chunks stored as bad.
// Read from the simulated services' call logs only.
#pragma once

#include <string>
#include <vector>

#include "host/JobPlan.h"
#include "host/Scenario.h"

// False with `error` set when a damage names no planned chunk or cannot be
// placed.
bool ApplyDamage(const Scenario& scenario, const JobPlan& plan, std::string* error);

std::vector<std::string> VerificationSummary(const Scenario& scenario, const JobPlan& plan);
