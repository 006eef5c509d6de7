#include "host/plan/PhaseOneRecords.h"

#include "host/scenario/ScenarioFacts.h"
#include "host/simulation/KeptStore.h"
#include "platform/sidb/SIDBStore.h"

bool CheckPhaseTwoHasPhaseOnesRecords(const Scenario& scenario, const std::string& work, std::string* error) {
  if (!IsDDBVerfScenario(scenario) || !scenario.dedupStore.present) return true;
  const bool list = !scenario.job.phases.empty();
  if ((list ? scenario.job.phases[0] : TokenPhase(scenario.job.token)) != 2) return true;
  StoreSource source = StoreSource::kGenerate;
  std::string ignored;
  // A store the plan refuses to keep is refused there, with its reason.
  if (!ChooseStoreSource(scenario, work, &source, &ignored)) return true;
  const std::string store = std::to_string(DedupStoreId(scenario));
  std::string why;
  std::string bad = "every chunk";
  std::string todo =
      "Run phase 1 first in the same command (job.phases [1, 2], with job flag 0x20 in job.flags), or keep the store "
      "(data.dedupStore.keep true), run phase 1 over it, then phase 2";
  if (source == StoreSource::kReuse) {
    const std::string db = work + "/sidb/store_" + store + ".db";
    if (SIDBStore::HoldsEndedPhaseOne(db)) return true;
    if (SIDBStore::HoldsContentRecords(db)) {
      // Records without the mark: a phase 1 cut short, whose records hold
      // some chunks only, or one run by a host that marked no phase 1 that
      // ended. Which it was the store does not tell; a phase 1 run again
      // gives every chunk its record and leaves the mark.
      bad = "every chunk it holds no record of";
      why = "the work folder keeps store " + store + ", but its database " + db +
            " holds phase 1 records without the mark of a phase 1 that ended with every stream done: either its "
            "phase 1 was cut short (it leaves records of some chunks only), or it was verified by a host that kept "
            "no such mark";
      todo = "Run phase 1 over the store again, in the same command (job.phases [1, 2], with job flag 0x20 in "
             "job.flags) or before phase 2";
    } else {
      why = "the work folder keeps store " + store + ", but no phase 1 has verified it (its database " + db +
            " holds no phase 1 record)";
      // The store is kept already: phase 1 over it is what is missing.
      todo = "Run phase 1 over the kept store first, in the same command (job.phases [1, 2], with job flag 0x20 in "
             "job.flags) or before phase 2";
    }
  } else {
    why = "this run generates store " + store + " afresh" +
          (scenario.dedupStore.keep ? " (the work folder keeps no store of these keys)"
                                    : " (data.dedupStore.keep is not set)") +
          ", so no phase 1 has verified it";
  }
  const std::string at = list ? "job.phases[0] 2" : "job.token \"" + scenario.job.token + "\" names phase 2, which";
  *error = at + (list ? " cannot run first" : " cannot run on its own") +
           ": phase 2 judges every block by the records phase 1 leaves in the store's database, and " + why +
           ": it would find " + bad + " bad. " + todo;
  return false;
}
