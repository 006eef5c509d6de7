#include "host/scenario/StoreChecks.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "host/scenario/JsonReader.h"
#include "platform/registry/ZRPlatformInfo.h"

namespace {

// The primary records each chunk of the store holds, by chunk, for the
// chunks that hold fewer than one per block: blocks no longer referenced and
// those whose primary the database lacks have none. Counted once for all
// damage, so that a long damage list is checked in one pass.
std::map<uint64_t, uint64_t> MissingRecords(const DedupStoreOptions& o) {
  std::set<std::tuple<uint64_t, uint32_t, uint32_t>> without;
  for (const DedupDamage& d : o.damage)
    if (d.kind == DedupDamageKind::kIdleBlock || d.kind == DedupDamageKind::kUnknownPrimary)
      without.insert({d.chunkId, d.container, d.block});
  std::map<uint64_t, uint64_t> missing;
  for (const auto& w : without) ++missing[std::get<0>(w)];
  return missing;
}

void CheckReconstructionDamage(const Scenario& s, const DedupStoreOptions& o) {
  // Metadata files are written for the chunks the database knows.
  const uint64_t end = o.firstChunkId + uint64_t(o.volumeIds.size()) * o.chunksPerVolume;
  const std::vector<ScenarioReconDamage>& damage = s.reconstruction.damage;
  const std::map<uint64_t, uint64_t> missing = MissingRecords(o);
  for (size_t i = 0; i < damage.size(); ++i) {
    const ScenarioReconDamage& d = damage[i];
    // A database error without a chunk fails the nth insert of any chunk.
    if (d.kind == "databaseError" && d.chunk == 0) continue;
    const std::string at = "reconstruction.damage[" + std::to_string(i) + "]";
    if (d.chunk < o.firstChunkId || d.chunk >= end)
      throw ScenarioError(at + ".chunk " + std::to_string(d.chunk) + ": " + d.kind +
                          " names a chunk the store does not have (the store's chunks are " +
                          std::to_string(o.firstChunkId) + " to " + std::to_string(end - 1) + ")");
    if (d.kind != "badLink") continue;
    const auto m = missing.find(d.chunk);
    const uint64_t records =
        uint64_t(o.containersPerChunk) * o.blocksPerContainer - (m == missing.end() ? 0 : m->second);
    if (d.link >= records)
      throw ScenarioError(at + ".link " + std::to_string(d.link) + ": chunk " + std::to_string(d.chunk) + " has " +
                          std::to_string(records) + " links, 0 to " + std::to_string(records - 1));
  }
}

}  // namespace

uint64_t LargestStoreBlock(const DedupStoreOptions& o) {
  // Up to maxTagsPerBlock tags, each a 96-byte header and a payload of at
  // most maxTagPayload bytes as stored: a payload is kept compressed only
  // when that makes it smaller, its cipher keeps its size, and a tag that
  // cannot be decoded holds 64 bytes.
  return uint64_t(std::max<uint32_t>(1, o.maxTagsPerBlock)) * (96 + std::max<uint64_t>(o.maxTagPayload, 64));
}

void CheckReadBufferSetting(const Scenario& s) {
  // Read as phase 1 reads it from the registry file the run writes.
  unsigned long mb = 0;
  const auto setting = s.registry.find("DataVerfMaxDedupBlkSizeInMB");
  if (setting == s.registry.end() || !ZRPlatformInfo::ParseNumber(setting->second, &mb) ||
      mb <= DedupDataVerf::kMaxBlkSizeMBCap)
    return;
  const std::string most = std::to_string(DedupDataVerf::kMaxBlkSizeMBCap) +
                           ", the most MiB phase 1 of a deduplication-database verification reads a container in";
  // Phase 1 reads the number without a sign, so a negative one wraps to a
  // huge size; it is named as the scenario gave it.
  const unsigned long magnitude = 0ul - mb;
  if (setting->second.find('-') != std::string::npos)
    throw ScenarioError("registry.DataVerfMaxDedupBlkSizeInMB -" + std::to_string(magnitude) +
                        " is negative: phase 1 reads the setting as a number without a sign, which makes it far "
                        "above " + most);
  throw ScenarioError("registry.DataVerfMaxDedupBlkSizeInMB " + std::to_string(mb) + " is above " + most);
}

void CheckContainerReads(const Scenario& s) {
  const DedupStoreOptions o = DedupStoreOptionsOf(s);
  // Read as phase 1 reads it from the registry file the run writes.
  unsigned long mb = DedupDataVerf::kDefaultMaxBlkSizeMB;
  const auto setting = s.registry.find("DataVerfMaxDedupBlkSizeInMB");
  if (setting != s.registry.end() && ZRPlatformInfo::ParseNumber(setting->second, &mb))
    mb = std::min<unsigned long>(mb, DedupDataVerf::kMaxBlkSizeMBCap);
  const uint64_t buffer = mb * 1048576ull;
  const uint64_t block = LargestStoreBlock(o);
  const uint64_t fit = buffer / block;
  if (o.blocksPerContainer <= fit) return;
  throw ScenarioError("data.dedupStore.blocksPerContainer " + std::to_string(o.blocksPerContainer) +
                      " makes containers whose blocks take up to " +
                      std::to_string(uint64_t(o.blocksPerContainer) * block) + " bytes (blocks of up to " +
                      std::to_string(block) + " bytes), and phase 1 reads a container's blocks in one buffer of " +
                      std::to_string(mb) + " MiB (registry DataVerfMaxDedupBlkSizeInMB, default " +
                      std::to_string(DedupDataVerf::kDefaultMaxBlkSizeMB) + "): at most " + std::to_string(fit) +
                      " blocks a container");
}

DedupStoreOptions DedupStoreOptionsOf(const Scenario& scenario) {
  const ScenarioDedupStore& d = scenario.dedupStore;
  DedupStoreOptions o;
  o.seed = d.seed;
  o.storeId = d.storeId;
  o.mountPathId = d.mountPathId;
  o.copyId = d.copy;
  o.volumeIds = d.volumes;
  o.chunksPerVolume = d.chunksPerVolume;
  o.containersPerChunk = d.containersPerChunk;
  o.blocksPerContainer = d.blocksPerContainer;
  o.compressedPercent = d.compressedPercent;
  o.encryptedPercent = d.encryptedPercent;
  o.alignedIndex = d.alignedIndex;
  o.damage = d.damage;
  return o;
}

void CheckStoreDamage(const Scenario& s) {
  if (!s.dedupStore.present) return;
  if (s.Copy(s.dedupStore.copy) == nullptr)
    throw ScenarioError("data.dedupStore.copy " + std::to_string(s.dedupStore.copy) + " is not a copy of the scenario");
  const DedupStoreOptions o = DedupStoreOptionsOf(s);
  size_t bad = 0;
  std::string why;
  if (!DedupStoreGenerator::CheckOptions(o, &bad, &why))
    throw ScenarioError((bad == SIZE_MAX ? std::string("data.dedupStore") : "data.dedupStore.damage[" + std::to_string(bad) + "]") +
                        ": " + why);
  if (s.reconstruction.present) CheckReconstructionDamage(s, o);
}
