/*
 * Before damage is placed, compares the chunk and volume folders it would hit with what already
 * stands on disk, and refuses at the first one holding something foreign. The chunk check flattens
 * the scenario's damage lists into targets, then settles whose each standing folder is from the
 * output record or, without a record, from the files inside it. The volume check looks one level
 * up, for entries that are not chunk folders of the store. They treat an earlier run's leftovers
 * differently: the chunk check accepts a folder the record gives to this work folder, while the
 * volume check refuses one the store does not generate again.
 */
#include "host/simulation/DamageScope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/sis/SFileIndexCodec.h"
#include "platform/sis/SingleInstancerFS.h"

namespace fs = std::filesystem;

namespace {

// The names in `folder` that are not in `own`, sorted; false with `why`
// when the folder cannot be read.
bool OtherEntries(const std::string& folder, const std::set<std::string>& own, std::vector<std::string>* others,
                  std::string* why) {
  std::error_code ec;
  // The loop steps with increment(ec) because a range-for would throw when reading the folder
  // fails halfway; here the failure ends the loop and is reported below.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (own.count(name) == 0) others->push_back(name);
  }
  if (ec) {
    *why = "it cannot be read: " + ec.message();
    return false;
  }
  // Directory order is unspecified, and the caller names only the first few entries, so sorting
  // keeps its message the same from run to run.
  std::sort(others->begin(), others->end());
  return true;
}

// One damage and the chunk folders of the store it changes.
struct Target {
  std::string key, kind;
  // Only picks the verb of the refusal message, "removes" or "changes"; it has no part in the
  // decision.
  bool removes;
  // Addresses of the store's own chunks, so the store must outlive the targets and its chunk list
  // must not change meanwhile.
  std::vector<const DedupChunk*> chunks;
};

// Each key keeps the damage's index in the scenario's list, even when entries before it are
// skipped: a databaseError at 0 followed by a missingChunkFolder at 1 yields one target,
// "reconstruction.damage[1]". A damage whose chunk the store does not have gets a target without
// chunks, which the check passes over.
std::vector<Target> Targets(const Scenario& scenario, const DedupStore& store) {
  std::vector<Target> targets;
  const std::vector<DedupDamage>& dedup = scenario.dedupStore.damage;
  for (size_t i = 0; i < dedup.size(); ++i) {
    const DedupDamage& d = dedup[i];
    Target t{"data.dedupStore.damage[" + std::to_string(i) + "]", DedupDamageKindName(d.kind),
             d.kind == DedupDamageKind::kMissingVolumeFolder, {}};
    if (d.kind == DedupDamageKind::kMissingVolumeFolder) {
      for (const DedupChunk& c : store.chunks)
        if (c.volumeId == d.volumeId) t.chunks.push_back(&c);
    } else if (const DedupChunk* c = store.Find(d.chunkId)) {
      t.chunks.push_back(c);
    }
    targets.push_back(t);
  }
  if (!scenario.reconstruction.present) return targets;
  const std::vector<ScenarioReconDamage>& recon = scenario.reconstruction.damage;
  for (size_t i = 0; i < recon.size(); ++i) {
    // A failing insert damages the database, not a folder.
    if (recon[i].kind == "databaseError") continue;
    Target t{"reconstruction.damage[" + std::to_string(i) + "]", recon[i].kind, recon[i].kind == "missingChunkFolder",
             {}};
    if (const DedupChunk* c = store.Find(recon[i].chunk)) t.chunks.push_back(c);
    targets.push_back(t);
  }
  return targets;
}

// The highest container number that the index the host wrote in the chunk
// folder `folder` names: the containers the run that made the folder wrote
// there. 0 when the index is missing, not a regular file, or unreadable.
uint32_t IndexedContainers(const std::string& folder) {
  const std::string index = folder + "/SFILE_CONTAINER.idx";
  struct stat st;
  // lstat does not follow a link, so an index that is a link counts as missing and its target is
  // never opened.
  if (::lstat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::vector<SSfileContainerIndexEntry> entries;
  if (SFileIndexCodec::Read(index, &entries, nullptr) != SFileIndexCodec::kRead) return 0;
  uint32_t most = 0;
  for (const SSfileContainerIndexEntry& e : entries) most = std::max(most, e.SFileNumber);
  return most;
}

}  // namespace

// Tests names against a copy of `writes`, whose container count may be raised once from the
// folder's own index, since an earlier run may have written more containers than this one will.
// With a count of 4 and an index naming up to 6, the count becomes 6.
std::string EntryNotTheHosts(const std::string& folder, const ChunkWrites& writes) {
  std::vector<std::string> others;
  std::error_code ec;
  const std::string chunk = fs::path(folder).filename().string();
  ChunkWrites own = writes;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The host writes only regular files there: a link, a FIFO or a
    // folder under one of its names is a person's all the same.
    struct stat st;
    const bool regular = ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Read only when a name is past the count, once per folder.
    if (regular && own.indexed && !ChunkFileNamed(chunk, name, own)) {
      // The larger of the two is kept, so an unreadable index, which gives 0, never lowers the
      // count.
      own.containers = std::max(own.containers, IndexedContainers(folder));
      own.indexed = false;
    }
    // The name is tested again because the count may just have been raised.
    if (!regular || !ChunkFileNamed(chunk, name, own)) others.push_back(name);
  }
  if (ec || others.empty()) return "";
  return *std::min_element(others.begin(), others.end());
}

bool DamageTouchesOnlyOwnChunks(const Scenario& scenario, const DedupStore& store, const std::string& mountPath,
                                const OutputRecord* record, std::string* error) {
  for (const Target& t : Targets(scenario, store))
    for (const DedupChunk* c : t.chunks) {
      struct stat st;
      // Only ENOENT means absent. A link leading nowhere still stands there, and any other lstat
      // failure goes on to the ownership test.
      if (::lstat(c->folder.c_str(), &st) != 0 && errno == ENOENT) continue;
      const std::string entry = RecordEntryOf(c->folder);
      std::string whose;
      if (record == nullptr) {
        const std::string other = EntryNotTheHosts(c->folder, ChunkWrites{false, c->containers});
        if (other.empty()) continue;
        whose = "which holds " + other + ", which the host did not write there";
      } else if (record->Own(entry)) {
        // The record alone decides here; the folder's contents are not looked at.
        continue;
      } else {
        const std::string maker = record->OtherMaker(entry);
        whose = maker.empty() ? "which no run of this work folder generated (" + record->Path() +
                                    " gives it to no work folder: a person's, or made before the host kept records)"
                              : "which is the output of a run in " + record->Maker(maker) + " (" + record->Path() + ")";
      }
      *error = t.key + ": " + t.kind + (t.removes ? " removes " : " changes ") + c->folder + ", " + whose +
               "; damage changes only what its own run generated: name a chunk whose folder is not there in " +
               mountPath + ", or another folder";
      return false;
    }
  return true;
}

bool VolumeDamageTouchesOnlyTheStore(const Scenario& scenario, const DedupStore& store, const std::string& mountPath,
                                     const OutputRecord* record, std::string* error) {
  const std::vector<DedupDamage>& damage = scenario.dedupStore.damage;
  for (size_t i = 0; i < damage.size(); ++i) {
    if (damage[i].kind != DedupDamageKind::kMissingVolumeFolder) continue;
    const std::string folder = mountPath + "/" + SingleInstancer_FS::GetVolumeDirName(damage[i].volumeId);
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) continue;
    std::set<std::string> own;
    for (const DedupChunk& c : store.chunks)
      if (c.volumeId == damage[i].volumeId) own.insert(fs::path(c.folder).filename().string());
    std::vector<std::string> others;
    std::string why;
    const std::string key = "data.dedupStore.damage[" + std::to_string(i) + "]";
    // Unlike an absent folder, one that cannot be listed is refused, as nothing shows what would
    // go with it.
    if (!OtherEntries(folder, own, &others, &why)) {
      *error = key + ": missingVolumeFolder removes " + folder + ", and " + why;
      return false;
    }
    if (others.empty()) continue;
    const size_t kNamed = 3;
    // Who made each, as far as the record tells: a chunk folder an earlier
    // run of this work folder generated is its own, but not this run's.
    const std::string volume = SingleInstancer_FS::GetVolumeDirName(damage[i].volumeId);
    // The record is asked by volume and chunk folder together, so the entry's bare name is joined
    // to the volume's first.
    const auto named = [&](const std::string& entry) {
      if (record == nullptr) return entry;
      const std::string inVolume = volume + "/" + entry;
      if (record->Own(inVolume)) return entry + " (an earlier run of this work folder generated it)";
      const std::string maker = record->OtherMaker(inVolume);
      if (!maker.empty()) return entry + " (a run in " + record->Maker(maker) + " made it)";
      return entry + " (no record gives it to a work folder)";
    };
    std::string what = named(others.front());
    // Starts at 1 because the first entry is already in the text. Five foreign entries give three
    // names "and 2 more".
    for (size_t k = 1; k < others.size() && k < kNamed; ++k) what += ", " + named(others[k]);
    if (others.size() > kNamed) what += " and " + std::to_string(others.size() - kNamed) + " more";
    *error = key + ": missingVolumeFolder removes " + folder + ", which holds " + what +
             ", not generated by this run; damage removes only what its own run generated: name a volume of "
             "the store that this folder does not hold, or another folder";
    return false;
  }
  return true;
}
