/*
 * Turns a scenario's store settings into the generator's options and refuses, by throwing
 * ScenarioError with the offending key, damage those options cannot carry. CheckStoreDamage drives
 * the rest: it builds the options, has the generator check them, then holds any reconstruction
 * damage against the same options, so chunk ranges and link counts come from one source.
 */
#include "host/StoreChecks.h"

#include <cstdint>
#include <set>
#include <utility>

#include "host/JsonReader.h"

namespace {

// The primary records a chunk of the store holds: one per block, but for
// blocks no longer referenced and those whose primary the database lacks.
uint64_t RecordsOf(const DedupStoreOptions& o, uint64_t chunk) {
  // A set, because a block named by several damages, or by both kinds, must lower the count only
  // once. With 2 containers of 8 blocks and one idle block, 15 records remain.
  std::set<std::pair<uint32_t, uint32_t>> without;
  for (const DedupDamage& d : o.damage)
    if (d.chunkId == chunk && (d.kind == DedupDamageKind::kIdleBlock || d.kind == DedupDamageKind::kUnknownPrimary))
      without.insert({d.container, d.block});
  return uint64_t(o.containersPerChunk) * o.blocksPerContainer - without.size();
}

void CheckReconstructionDamage(const Scenario& s, const DedupStoreOptions& o) {
  // Metadata files are written for the chunks the database knows.
  const uint64_t end = o.firstChunkId + uint64_t(o.volumeIds.size()) * o.chunksPerVolume;
  const std::vector<ScenarioReconDamage>& damage = s.reconstruction.damage;
  for (size_t i = 0; i < damage.size(); ++i) {
    const ScenarioReconDamage& d = damage[i];
    if (d.kind == "databaseError") continue;
    const std::string at = "reconstruction.damage[" + std::to_string(i) + "]";
    // `end` is one past the last chunk: from 100, with 2 volumes of 4 chunks, it is 108 and 107 is
    // the last accepted.
    if (d.chunk < o.firstChunkId || d.chunk >= end)
      throw ScenarioError(at + ".chunk " + std::to_string(d.chunk) + ": " + d.kind +
                          " names a chunk the store does not have (the store's chunks are " +
                          std::to_string(o.firstChunkId) + " to " + std::to_string(end - 1) + ")");
    // Links count from 0, so a chunk with 15 records accepts 0 to 14.
    if (d.kind == "badLink" && d.link >= RecordsOf(o, d.chunk))
      throw ScenarioError(at + ".link " + std::to_string(d.link) + ": chunk " + std::to_string(d.chunk) + " has " +
                          std::to_string(RecordsOf(o, d.chunk)) + " links, 0 to " +
                          std::to_string(RecordsOf(o, d.chunk) - 1));
  }
}

}  // namespace

// firstChunkId is not copied: it keeps its default, which the range check above then uses.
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
  // SIZE_MAX in `bad` means the complaint concerns the store as a whole; any other value is an
  // index into the damage list.
  if (!DedupStoreGenerator::CheckOptions(o, &bad, &why))
    throw ScenarioError((bad == SIZE_MAX ? std::string("data.dedupStore") : "data.dedupStore.damage[" + std::to_string(bad) + "]") +
                        ": " + why);
  if (s.reconstruction.present) CheckReconstructionDamage(s, o);
}
