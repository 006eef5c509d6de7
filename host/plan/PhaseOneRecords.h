// Phase 2 of a deduplication-database verification judges every block it
// reads by the integrity records phase 1 left in the store's database; over
// a store no phase 1 has verified it would find every chunk bad and call the
// job a success. So a job whose first phase is 2 (its token's, or the first
// of job.phases) runs only over a kept store whose database says a phase 1
// ended over it with every stream done (one cut short leaves records of some
// chunks only); a list that runs phase 1 first gives phase 2 its records.
#pragma once

#include <string>

#include "host/scenario/Scenario.h"

// False with `error` naming the key and what to do when the scenario's
// first phase is 2 and no phase 1 has run on its store: a store the run
// generates afresh, or a kept one whose database holds no record of a
// content pass, or one whose phase 1 was cut short. Reads only.
bool CheckPhaseTwoHasPhaseOnesRecords(const Scenario& scenario, const std::string& work, std::string* error);
