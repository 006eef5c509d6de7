#include "host/run/FaultsFired.h"

#include "host/util/Words.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/sidb/SIDBSimulator.h"

namespace {

// The calls of the fault's operation made so far, counted as the stand-in
// counts them when it decides the fault (per copy for a pipeline fault that
// names one).
size_t CallsMade(const ScenarioFault& f) {
  if (f.area == "pipeline") return PipelineSimulator::Instance().CallCount(f.op, f.copy);
  if (f.area == "datamover") return DataMoverSimulator::Instance().CallCount(f.op);
  if (f.area == "restore") return RestoreSimulator::Instance().Count(f.op);
  return MMSimulator::Instance().CallCount(f.op);
}

}  // namespace

std::vector<std::string> UnfiredFaultLines(const Scenario& scenario) {
  std::vector<std::string> lines;
  for (const ScenarioFault& f : scenario.faults) {
    const size_t made = CallsMade(f);
    if (made >= static_cast<size_t>(f.call)) continue;
    const std::string copy = f.area == "pipeline" && f.copy != 0 ? " (copy " + std::to_string(f.copy) + ")" : "";
    lines.push_back("Faults     : " + f.area + " " + f.op + copy + " call " + std::to_string(f.call) +
                    " never fired (" + Count(static_cast<long long>(made), "call") + " made)");
  }
  // A database error of a reconstruction fails the nth insert of its chunk's
  // records (of any chunk's without one): a chunk has as many inserts as
  // batches of its links the job read, which only the run tells.
  const std::vector<ScenarioReconDamage>& damage = scenario.reconstruction.damage;
  for (size_t i = 0; scenario.reconstruction.present && i < damage.size(); ++i) {
    const ScenarioReconDamage& d = damage[i];
    if (d.kind != "databaseError") continue;
    const SIDBSimulator::Op op = SIDBSimulator::kAddRecordsForReConstruct;
    const int made = d.chunk == 0 ? SIDBSimulator::Instance().Calls(op) : SIDBSimulator::Instance().Calls(op, d.chunk);
    if (made >= d.call) continue;
    const std::string chunk = d.chunk != 0 ? " (chunk " + std::to_string(d.chunk) + ")" : "";
    lines.push_back("Faults     : reconstruction.damage[" + std::to_string(i) + "] databaseError" + chunk + " call " +
                    std::to_string(d.call) + " never fired (" + Count(made, "call") + " made)");
  }
  return lines;
}
