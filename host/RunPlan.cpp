#include "host/RunPlan.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "host/ExistingData.h"
#include "host/ReconSetup.h"
#include "host/SimulatorSetup.h"
#include "host/StoreChecks.h"
#include "host/Verification.h"
#include "platform/sample/DedupStoreGenerator.h"

namespace {

// Existing data: the chunks each stream reads, in the order of the
// scenario's streams. A source folder that is not there yet holds none.
bool AssignExistingChunks(const Scenario& scenario, const std::string& work, RunPlan* plan, std::string* error) {
  std::map<uint64_t, std::map<uint64_t, std::vector<SampleChunk>>> bySource;
  for (const ScenarioStream& st : scenario.streams) {
    if (bySource.count(st.source) != 0) continue;
    const std::string path = CopyMountPath(scenario, work, st.source);
    std::error_code ec;
    auto& volumes = bySource[st.source];
    if (std::filesystem::exists(path, ec) && !ReadExistingChunks(path, &volumes, &plan->existingNotes, error))
      return false;
  }
  std::map<uint64_t, size_t> dealt;  // per source, streams without volumes seen so far
  std::map<uint64_t, size_t> dealers;
  for (const ScenarioStream& st : scenario.streams)
    if (st.volumes.empty()) ++dealers[st.source];
  for (size_t s = 0; s < scenario.streams.size(); ++s) {
    const ScenarioStream& st = scenario.streams[s];
    std::vector<SampleChunk> chunks;
    const std::map<uint64_t, std::vector<SampleChunk>>& volumes = bySource[st.source];
    size_t i = 0;
    const size_t turn = st.volumes.empty() ? dealt[st.source]++ : 0;
    for (const auto& v : volumes) {
      const bool mine = st.volumes.empty() ? i++ % dealers[st.source] == turn
                                           : std::find(st.volumes.begin(), st.volumes.end(), v.first) != st.volumes.end();
      if (mine) chunks.insert(chunks.end(), v.second.begin(), v.second.end());
    }
    for (size_t k = 0; k < st.volumes.size(); ++k)
      if (volumes.count(st.volumes[k]) == 0) {
        *error = "streams[" + std::to_string(s) + "].volumes[" + std::to_string(k) + "]: stream " +
                 std::to_string(st.reader) + " names volume " + std::to_string(st.volumes[k]) + ", which copy " +
                 std::to_string(st.source) + " does not hold";
        return false;
      }
    plan->existing.push_back(chunks);
  }
  return true;
}

// The kept store as the generator describes it, without writing anything,
// for the damage a reconstruction asks of it.
bool KeptStoreTakesDamage(const Scenario& scenario, const std::string& work, std::string* error) {
  DedupStoreOptions o = DedupStoreOptionsOf(scenario);
  o.write = false;
  DedupStore store;
  if (DedupStoreGenerator::Generate(CopyMountPath(scenario, work, scenario.dedupStore.copy), o, &store, error) != 0)
    return false;
  return ReconDamageApplies(scenario, store, true, error);
}

}  // namespace

bool MakeRunPlan(const Scenario& scenario, const std::string& work, const ServiceLibrary& library, RunPlan* plan,
                 std::string* error) {
  plan->work = work;
  plan->library = library;
  if (!ChooseStoreSource(scenario, work, &plan->store, error)) return false;
  const bool storeKept = plan->store == StoreSource::kReuse;
  for (size_t i = 0; i < scenario.copies.size(); ++i) {
    const ScenarioCopy& copy = scenario.copies[i];
    // A run starts from empty copies, but a source of existing data is the
    // run's input and stays as it is, as does a kept store.
    bool source = false;
    for (const ScenarioStream& st : scenario.streams) source = source || st.source == copy.id;
    const bool keep = (source && scenario.data.existing) || (storeKept && copy.id == scenario.dedupStore.copy);
    PlannedMountPath p;
    p.copyId = copy.id;
    if (!PlanMountPath(work, "copies[" + std::to_string(i) + "].mountPath", copy.mountPath,
                       CopyMountPath(scenario, work, copy.id), keep, &p, error))
      return false;
    plan->mountPaths.push_back(p);
  }
  if (!MountPathsApart(plan->mountPaths, error)) return false;
  if (scenario.data.generate && !DamageApplies(scenario, error)) return false;
  if (scenario.data.existing && !AssignExistingChunks(scenario, work, plan, error)) return false;
  if (storeKept && scenario.reconstruction.present && !KeptStoreTakesDamage(scenario, work, error)) return false;
  return true;
}
