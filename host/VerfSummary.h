// The summary of a deduplication-database verification phase, read from
// what the job left behind: the store's integrity records in its database
// and the bad-chunk lists the media manager received.
#pragma once

#include <string>
#include <vector>

#include "host/Scenario.h"

// True for a job that verifies a deduplication store (type 106 with a store id).
bool IsDDBVerfScenario(const Scenario& scenario);
// The job token's phase ("<id>:<phase>:<attempt>").
int TokenPhase(const std::string& token);
// `work` is the run's work folder (the store's chunk folders are looked up
// there for the orphan records).
std::vector<std::string> DDBVerfSummaryLines(const Scenario& scenario, const std::string& work);
