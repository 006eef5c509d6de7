#include "host/plan/RunPlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "host/folders/FolderOwners.h"
#include "host/folders/MountBoundary.h"
#include "host/folders/OutputRecord.h"
#include "host/folders/UnfinishedMark.h"
#include "host/folders/WorkFolder.h"
#include "host/folders/WorkId.h"
#include "host/folders/WritePaths.h"
#include "host/plan/GenerationProgress.h"
#include "host/plan/PartMadeChunks.h"
#include "host/plan/RegistryFile.h"
#include "host/plan/RoomCheck.h"
#include "host/plan/WriteStepAside.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/scenario/StoreChecks.h"
#include "host/simulation/DamageScope.h"
#include "host/simulation/ExistingData.h"
#include "host/simulation/ReconSetup.h"
#include "host/simulation/Verification.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/index/SampleIndex.h"
#include "platform/sample/ChunkMetaDataGenerator.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/storage/ZRChunkStore.h"

namespace {

// A synthetic full restores each archive file whole, through the index: one
// whose tags stand in two volumes (a volume folder copied under another
// number with its chunks renumbered, or the same backup in two source
// copies) would be restored, and counted, once for each.
bool ArchiveFilesInOneVolume(const Scenario& scenario, const std::string& work, const RunPlan& plan,
                             std::string* error) {
  struct Where {
    uint64_t source;
    const SampleChunk* chunk;
  };
  std::map<uint32_t, Where> first;  // archive file -> the first chunk holding it
  for (size_t s = 0; s < scenario.streams.size() && s < plan.existing.size(); ++s) {
    const uint64_t source = scenario.streams[s].source;
    for (const SampleChunk& c : plan.existing[s])
      for (const SampleArchFilePart& part : c.parts) {
        const auto seen = first.emplace(part.archFileId, Where{source, &c});
        const Where& w = seen.first->second;
        if (seen.second || (w.source == source && w.chunk->volumeId == c.volumeId)) continue;
        *error = "data.existing: " +
                 ZRChunkStore::ChunkFolder(CopyMountPath(scenario, work, w.source), w.chunk->volumeId,
                                           w.chunk->chunkId) +
                 " and " + ZRChunkStore::ChunkFolder(CopyMountPath(scenario, work, source), c.volumeId, c.chunkId) +
                 " hold archive file " + std::to_string(part.archFileId) +
                 " in two volumes: a synthetic full restores an archive file once, from the one volume that holds "
                 "it; let the streams read one of them, or move one out of its copy's folder";
        return false;
      }
  }
  return true;
}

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
  // The volumes no stream names are dealt out to the streams that name
  // none: a volume is read by one stream (the plan's checks refuse one
  // named twice), else it would be copied and counted twice.
  std::map<uint64_t, size_t> dealt;  // per source, streams without volumes seen so far
  std::map<uint64_t, size_t> dealers;
  std::set<std::pair<uint64_t, uint64_t>> named;  // source, volume
  for (const ScenarioStream& st : scenario.streams) {
    if (st.volumes.empty()) ++dealers[st.source];
    for (uint64_t v : st.volumes) named.insert({st.source, v});
  }
  for (size_t s = 0; s < scenario.streams.size(); ++s) {
    const ScenarioStream& st = scenario.streams[s];
    std::vector<SampleChunk> chunks;
    const std::map<uint64_t, std::vector<SampleChunk>>& volumes = bySource[st.source];
    size_t i = 0;
    const size_t turn = st.volumes.empty() ? dealt[st.source]++ : 0;
    for (const auto& v : volumes) {
      if (st.volumes.empty() && named.count({st.source, v.first}) != 0) continue;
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
    // A synthetic full restores by the index the backup left, made here
    // from the chunks' tags: a chunk whose tags cannot be walked would name
    // objects no index holds.
    std::string why;
    if (scenario.IsSynthFull() && !SampleChunksIndexable(CopyMountPath(scenario, work, st.source), chunks, &why)) {
      *error = "data.existing: " + why +
               ": a synthetic full restores the objects the backup's index names, which the host makes from the "
               "source's tags; put the chunk's file back, or copy the source without it first";
      return false;
    }
    int64_t bytes = 0;
    const std::string mountPath = CopyMountPath(scenario, work, st.source);
    for (const SampleChunk& c : chunks) {
      struct stat file;
      const std::string data = ZRChunkStore::ChunkDataPath(mountPath, c.volumeId, c.chunkId);
      if (::stat(data.c_str(), &file) == 0 && S_ISREG(file.st_mode)) bytes += file.st_size;
    }
    plan->existing.push_back(chunks);
    plan->existingBytes.push_back(bytes);
  }
  return !scenario.IsSynthFull() || ArchiveFilesInOneVolume(scenario, work, *plan, error);
}

// The store as the generator describes it, without writing anything: a
// kept one whole, as the write step announces it (as long as generating
// it, less the writing: said, and told as it goes); of one the write step
// generates afresh, only where its chunks go, which is all the plan checks.
bool DescribeStore(const Scenario& scenario, const std::string& work, bool kept, DedupStore* store,
                   std::string* error, const PlanStop& stop) {
  DedupStoreOptions o = DedupStoreOptionsOf(scenario);
  o.write = false;
  const std::string mountPath = CopyMountPath(scenario, work, scenario.dedupStore.copy);
  if (!kept) {
    size_t bad = 0;
    if (!DedupStoreGenerator::CheckOptions(o, &bad, error)) return false;
    store->mountPath = mountPath;
    store->chunks = DedupStoreGenerator::Layout(mountPath, o);
    return true;
  }
  const ScenarioDedupStore& d = scenario.dedupStore;
  std::printf("Planning   : store %d, kept as earlier runs left it: working out its %s of %s, %s of %s each, from "
              "the options it was generated with\n",
              d.storeId, Count(static_cast<long long>(d.volumes.size()), "volume").c_str(),
              Count(d.chunksPerVolume, "chunk").c_str(), Count(d.containersPerChunk, "container").c_str(),
              Count(d.blocksPerContainer, "block").c_str());
  LastLine::Said();
  GenerationProgress progress("Planning   : store " + std::to_string(d.storeId) + ": ", " worked out");
  return DedupStoreGenerator::Generate(mountPath, o, store, error,
                                       [&progress, &stop](size_t made, size_t total, uint64_t bytes) {
                                         if (PlanStopped(stop)) return false;
                                         progress.Made(made, total, bytes);
                                         return true;
                                       }) == 0;
}

// True when `file`, in the chunk folder `folder` that the run replaces whole
// when it stands (set aside by a rename, NoteReplaced), is a regular file
// with a second name: it is never written, so that name (a person's
// `cp -al` snapshot) keeps its bytes, and the run may go on.
bool SecondNameOfAReplacedFile(const std::string& folder, const std::string& file) {
  struct stat st;
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat(file.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && st.st_nlink > 1;
}

bool Refuse(const std::string& key, const std::string& why, std::string* error) {
  *error = key + ": " + why;
  return false;
}

// Records `path` in `replaced` when something stands there. A folder set
// aside is removed once the job is submitted: all of it must be removable,
// or what is left would stop every later run in the work folder.
bool NoteReplaced(const std::string& path, const std::string& key, RunPlan* plan, std::string* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;
  // Set aside by a rename to a folder on the mount path's own mount (or the
  // work folder's): a file system mounted at the entry or on the way to it
  // (a disk, a bind mount) would fail that rename midway, so it is refused
  // here, before anything is written.
  std::string top = plan->work.path;
  for (const PlannedMountPath& m : plan->mountPaths)
    if (FolderInside(std::filesystem::path(path).lexically_normal(), std::filesystem::path(m.path).lexically_normal()))
      top = m.path;
  const std::string mounted = MountPointBelow(top, path);
  if (!mounted.empty())
    return Refuse(key, "the run replaces " + path + ", and " + mounted + " is a mount point (another file system, or "
                           "a bind mount, is mounted there): the run sets aside what it replaces by a rename, which "
                           "never crosses one; unmount it, or name another folder",
                  error);
  std::string why;
  if ((S_ISDIR(st.st_mode) && !CanEmpty(path, &why)) || !CanSetAside(path, &why))
    return Refuse(key, "the run replaces " + path + ", and " + why, error);
  // The search below a mount path looks at a chunk folder without listing
  // it: one replaced whole must not take a work folder with it, this run's
  // own or another's.
  if (S_ISDIR(st.st_mode)) {
    const std::string held = WorkFolderWithin(path);
    if (!held.empty())
      return Refuse(key, "the run replaces " + path + ", and it holds the work folder " + held + " (it keeps " + held +
                             "/" + kWorkIdFile + "); move that work folder out of it",
                    error);
  }
  plan->replaced.push_back(path);
  return true;
}

// One of many chunk folders the run replaces: the loop over them tells how
// far it got, not the look through each folder.
bool NoteReplacedChunk(const std::string& folder, const std::string& key, RunPlan* plan, std::string* error) {
  LastLine::Quiet quiet;
  return NoteReplaced(folder, key, plan, error);
}

// A chunk folder that an earlier run of this work folder generated, which
// the run generates afresh: what the host did not write in it (a person's
// notes, or a copy of a file of the chunk kept beside it under another name)
// would go with it, so the run is refused, naming it.
bool OwnChunkHoldsOnlyTheHosts(const std::string& folder, const ChunkWrites& writes, const std::string& key,
                               std::string* error) {
  const std::string other = EntryNotTheHosts(folder, writes);
  if (other.empty()) return true;
  return Refuse(key, folder + " holds " + other + ", which the host did not write there: the run generates " +
                         folder + " afresh and removes only what the host wrote; move " + other + " out of it",
                error);
}

const PlannedMountPath* MountPathOf(const RunPlan& plan, uint64_t copyId, size_t* index) {
  for (size_t i = 0; i < plan.mountPaths.size(); ++i)
    if (plan.mountPaths[i].copyId == copyId) {
      *index = i;
      return &plan.mountPaths[i];
    }
  return nullptr;
}

// The output record of the mount path `mp`, read once, when it lies outside
// the work folder, or when it was given as an absolute path that leads
// inside the work folder and the run does not empty it: no marker makes
// such a folder the work folder's, so only the record tells what its runs
// made there (a source's chunks, a store, a copy's chunks) from what a
// person put there, or a disk mounted there brought. Else `*record` is
// null: a relative mount path is the work folder's own.
bool OutputRecordOf(const PlannedMountPath& mp, RunPlan* plan, OutputRecord** record, std::string* error) {
  *record = nullptr;
  if (!OutsideWork(mp, plan->work) && !(mp.absolute && mp.use == MountPathUse::kKeep)) return true;
  for (OutputRecord& r : plan->outputRecords)
    if (r.key() == mp.key) {
      *record = &r;
      return true;
    }
  OutputRecord r;
  if (!r.Load(mp.path, plan->work, mp.key, error, true)) return false;
  plan->outputRecords.push_back(r);
  *record = &plan->outputRecords.back();
  return true;
}

// True when the job can open every lock file an earlier run left in the
// named locks' folder `locks` for writing, as it opens each lock it takes.
bool LockFilesWritable(const std::string& locks, std::string* why) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(locks, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (!CanWriteAt(it->path().string(), WriteKind::kFile, why)) return false;
  return true;
}

// The host's own entries the write step writes in the work folder: the
// registry file, the log folder, the named locks' folder and its lock files
// (unless the environment names another) and, with a store, its database
// files; and a registry file there is one the host wrote (RegistryFile.h).
bool CheckWorkEntries(const Scenario& scenario, const std::string& work, std::string* error) {
  std::string why;
  const bool ownLocks = std::getenv("ZR_LOCK_DIR") == nullptr;
  if (!CanWriteAt(work + "/registry.ini", WriteKind::kFile, &why) ||
      !CanWriteAt(work + "/logs", WriteKind::kFolder, &why) ||
      (ownLocks &&
       (!CanWriteAt(work + "/locks", WriteKind::kFolder, &why) || !LockFilesWritable(work + "/locks", &why))) ||
      !CanWriteAt(work + "/sidb", WriteKind::kFolder, &why))
    return Refuse("the work folder " + work, why, error);
  if (!CheckRegistryFile(work, error)) return false;
  if (!scenario.dedupStore.present) return true;
  const std::string base = work + "/sidb/store_" + std::to_string(DedupStoreId(scenario));
  for (const char* suffix : {".generated", ".db", ".db-wal", ".db-shm", ".db-journal"})
    if (!CanWriteAt(base + suffix, WriteKind::kFile, &why)) return Refuse("data.dedupStore", why, error);
  return true;
}

// Every mount path the run empties can be emptied, and set aside.
bool CheckEmptied(const RunPlan& plan, std::string* error, const PlanStop& stop) {
  for (const PlannedMountPath& p : plan.mountPaths) {
    if (p.use != MountPathUse::kEmpty) continue;
    // The folder it is made again in, below the work folder as the system
    // finds it: a work folder named through a link is the user's choice,
    // while a link inside the work folder is still refused. Only "." is
    // taken out below it: "d/.." climbs out of where the link d leads.
    std::filesystem::path parent = plan.work.real;
    for (const std::filesystem::path& part :
         std::filesystem::path(p.path).parent_path().lexically_relative(plan.work.path))
      if (!part.empty() && part != ".") parent /= part;
    std::string why;
    if (!CanEmpty(p.path, &why, stop) || !CanWriteAt(parent.string(), WriteKind::kFolder, &why))
      return PlanStopped(stop) ? PlanEndsStopped(error) : Refuse(p.key, "the run empties " + p.path + ", and " + why, error);
    // Emptied, it goes whole: the search below a mount path looks at its
    // chunk folders without listing them, and a work folder moved into one
    // would go with it.
    const std::string held = WorkFolderWithin(p.path);
    if (!held.empty())
      return Refuse(p.key, "the run empties " + p.path + ", and it holds the work folder " + held + " (it keeps " +
                               held + "/" + kWorkIdFile + "); move that work folder out of it",
                    error);
    const std::string other = FirstEntryNotTheHosts(p.path, stop);
    if (PlanStopped(stop)) return PlanEndsStopped(error);
    if (!other.empty())
      return Refuse(p.key, p.path + " holds files that zr-ods-host did not make (the first: " + other +
                               "): the run empties the folder, which earlier runs of this work folder made, and "
                               "removes only what the host wrote there; move " + other +
                               " out of it, or name another mount path",
                    error);
  }
  return true;
}

// The volume folder each destination stores its chunks in (the copy's own,
// 10000 + copy id), where the folder is not emptied: a link there would lead
// the copy's chunks out of its folder.
bool CheckDestinationVolumes(const Scenario& scenario, const RunPlan& plan, std::string* error) {
  for (const ScenarioStream& st : scenario.streams)
    for (uint64_t d : st.destinations) {
      size_t i = 0;
      const PlannedMountPath* mp = MountPathOf(plan, d, &i);
      if (mp == nullptr || mp->use == MountPathUse::kEmpty) continue;
      std::string why;
      if (!CanWriteAt(mp->path + "/" + SingleInstancer_FS::GetVolumeDirName(static_cast<uint32_t>(10000 + d)), WriteKind::kFolder, &why))
        return Refuse(mp->key, why, error);
    }
  return true;
}

// data.generate into a source the run does not empty (an absolute one): the
// chunk folders and files it writes, and what stands there now.
bool CheckGeneratedData(const Scenario& scenario, RunPlan* plan, std::string* error, const PlanStop& stop) {
  for (const ScenarioStream& st : scenario.streams) {
    size_t i = 0;
    const PlannedMountPath* mp = MountPathOf(*plan, st.source, &i);
    if (mp == nullptr || mp->use == MountPathUse::kEmpty) continue;
    const SampleDataOptions o = SampleDataOptionsOf(scenario, st);
    OutputRecord* record = nullptr;
    if (!OutputRecordOf(*mp, plan, &record, error)) return false;
    std::string why;
    const std::string volume = mp->path + "/" + SingleInstancer_FS::GetVolumeDirName(o.volumeId);
    if (!CanWriteAt(volume, WriteKind::kFolder, &why)) return Refuse(mp->key, why, error);
    for (uint32_t c = 0; c < o.numChunks; ++c) {
      if (PlanStopped(stop)) return PlanEndsStopped(error);
      if (LastLine::Due()) {
        std::printf("Planning   : sample data of stream %llu: %u of %s checked\n",
                    static_cast<unsigned long long>(st.reader), c, Count(o.numChunks, "chunk").c_str());
        LastLine::Said();
      }
      const std::string data = ZRChunkStore::ChunkDataPath(mp->path, o.volumeId, o.firstChunkId + c);
      const std::string folder = std::filesystem::path(data).parent_path().string();
      if (!CanWriteAt(folder, WriteKind::kFolder, &why) ||
          (!SecondNameOfAReplacedFile(folder, data) && !CanWriteAt(data, WriteKind::kFile, &why)))
        return Refuse(mp->key, why, error);
      // Another work folder's entries are all noted, and refused together.
      if (record != nullptr && !record->Replaces(RecordEntryOf(folder), "data.generate (" + mp->key + ")")) continue;
      if (!NoteReplacedChunk(folder, mp->key, plan, error)) return false;
      if ((record == nullptr || record->Own(RecordEntryOf(folder))) &&
          !OwnChunkHoldsOnlyTheHosts(folder, ChunkWrites{true, 0, false, false, false}, mp->key, error))
        return false;
      if (record != nullptr) record->Claim(RecordEntryOf(folder));
    }
  }
  for (const OutputRecord& r : plan->outputRecords)
    if (!r.Allows(error)) return false;
  return true;
}

// Each destination folder outside the work folder that the run does not
// empty: the chunk folders its copies write there are recorded as this work
// folder's as they are made (CopyChunkLog.h), so the record must be
// one the run can read and replace.
bool CheckCopyDestinations(const Scenario& scenario, RunPlan* plan, std::string* error) {
  for (const ScenarioStream& st : scenario.streams)
    for (uint64_t d : st.destinations) {
      size_t i = 0;
      const PlannedMountPath* mp = MountPathOf(*plan, d, &i);
      OutputRecord* record = nullptr;
      if (mp == nullptr || mp->use == MountPathUse::kEmpty) continue;
      if (!OutputRecordOf(*mp, plan, &record, error)) return false;
      if (record == nullptr) continue;
      record->ClaimCopies();
      if (!record->Allows(error)) return false;
    }
  return true;
}

// The chunks a stopped run's copies left part-made in each destination
// (PartMadeChunks.h): on a mount path the run does not empty they are
// replaced, and forgotten by its record where it keeps one; a relative one
// is emptied with them.
bool PlanPartMadeChunks(const Scenario& scenario, RunPlan* plan, std::string* error, const PlanStop& stop) {
  std::set<uint64_t> seen;
  // Destinations of tens of thousands of chunk folders take many seconds to
  // look through and check on a busy machine: told whenever a line is due.
  for (const ScenarioStream& st : scenario.streams)
    for (uint64_t d : st.destinations) {
      size_t i = 0;
      const PlannedMountPath* mp = MountPathOf(*plan, d, &i);
      if (mp == nullptr || !seen.insert(d).second) continue;
      const PlannedMountPath path = *mp;
      OutputRecord* record = nullptr;
      const bool emptied = path.use == MountPathUse::kEmpty;
      if (!emptied && !OutputRecordOf(path, plan, &record, error)) return false;
      std::string other;
      const auto looked = [&](size_t n) {
        if (PlanStopped(stop)) return false;
        if (!LastLine::Due()) return true;
        std::printf("Planning   : looking through %s for chunks a stopped run left part-made: %s so far\n",
                    OneLine(path.path).c_str(), Count(static_cast<long long>(n), "chunk folder").c_str());
        LastLine::Said();
        return true;
      };
      PartMadeChunks made{path.path, ListPartMadeChunks(path.path, record, emptied, &other, looked)};
      if (PlanStopped(stop)) return PlanEndsStopped(error);
      if (!other.empty()) {
        const std::string folder = std::filesystem::path(other).parent_path().string();
        return Refuse(path.key, folder + " holds " + std::filesystem::path(other).filename().string() +
                                    ", which the host did not write there: it is a chunk a stopped run of this "
                                    "work folder left part-made, which the run removes, and it removes only what "
                                    "the host wrote; move " + other + " out of it",
                      error);
      }
      if (made.folders.empty()) continue;
      // Each is checked as anything the run replaces is: seconds for many.
      size_t checked = 0;
      if (!emptied)
        for (const std::string& folder : made.folders) {
          if (PlanStopped(stop)) return PlanEndsStopped(error);
          if (LastLine::Due()) {
            std::printf("Planning   : %zu of the %s a stopped run left part-made in %s checked\n", checked,
                        Count(static_cast<long long>(made.folders.size()), "chunk").c_str(),
                        OneLine(path.path).c_str());
            LastLine::Said();
          }
          ++checked;
          if (!NoteReplacedChunk(folder, path.key, plan, error)) return false;
          if (record != nullptr) record->Forget(RecordEntryOf(folder));
        }
      plan->partMade.push_back(made);
    }
  return true;
}

// A store of fewer chunks is checked within a second or two.
constexpr size_t kAnnouncedChunks = 1000;

// The store's files: a fresh generation's on a mount path the run does not
// empty, and the chunk metadata files a reconstruction writes. A kept
// store's folders and files must not lead out of its mount path.
bool CheckStoreFiles(const Scenario& scenario, const DedupStore& store, RunPlan* plan,
                     std::string* error, const PlanStop& stop) {
  size_t i = 0;
  const PlannedMountPath* mp = MountPathOf(*plan, scenario.dedupStore.copy, &i);
  if (mp == nullptr) return true;
  const bool kept = plan->store == StoreSource::kReuse;
  const std::string key = "data.dedupStore (" + mp->key + ")";
  std::string why;
  // A store that a run of another work folder made on an absolute mount
  // path is neither kept nor generated over: its database is in that work
  // folder, and what its jobs did to it would be lost.
  OutputRecord* record = nullptr;
  if (mp->use != MountPathUse::kEmpty && !OutputRecordOf(*mp, plan, &record, error)) return false;
  const std::string other = record != nullptr ? record->OtherMaker(".zr-ods-store") : "";
  if (!other.empty())
    return Refuse(key, mp->path + " holds a store that a run in " + record->Maker(other) + " generated (" +
                           record->Path() + "): the store is that work folder's, with its database; " +
                           record->Advice(other, "name another folder, or remove that store's files "
                                                 "(.zr-ods-store and its volume folders) if it is no longer needed"),
                  error);
  // A store is kept only where the record gives it to this work folder: the
  // run writes into what it keeps (a reconstruction's metadata files, the
  // damage), and a store that came without its record (a person's copy, a
  // disk moved from elsewhere) may be anyone's, whatever this work folder's
  // database says.
  if (kept && record != nullptr && !record->Replaces(".zr-ods-store", key))
    return Refuse(key, mp->path + "/.zr-ods-store is named by no record of zr-ods-host (" + record->Path() +
                           " gives it to no work folder): this work folder keeps a store generated there, but the "
                           "store standing there now came without the record of the run that made it (a person's "
                           "copy, a disk moved from elsewhere), and a run keeps, and writes into, only a store the "
                           "record gives to its work folder; to have this run generate the store afresh there, "
                           "remove or move the store's files (.zr-ods-store and its volume folders), or name another "
                           "folder",
                  error);
  if (!kept && !CanWriteAt(mp->path + "/.zr-ods-store", WriteKind::kFile, &why)) return Refuse(key, why, error);
  // A store record that no record gives to this work folder (a store copied
  // there by hand) is refused with the rest, once all are noted.
  if (!kept && mp->use != MountPathUse::kEmpty && (record == nullptr || record->Replaces(".zr-ods-store", key)) &&
      !NoteReplaced(mp->path + "/.zr-ods-store", key, plan, error))
    return false;
  // Entries the run generates are its work folder's from now on; a kept
  // store is already.
  if (kept) record = nullptr;
  const bool emptied = !kept && mp->use == MountPathUse::kEmpty;
  // Damage lands only on what this run generates: judged by the record as
  // read, before the run claims anything in it. A volume folder that damage
  // removes holds only the store's chunk folders, which are replaced with it.
  if (!kept && !emptied &&
      (!VolumeDamageTouchesOnlyTheStore(scenario, store, mp->path, record, error) ||
       !DamageTouchesOnlyOwnChunks(scenario, store, mp->path, record, error)))
    return false;
  // The store this work folder generated there before may have had more
  // containers in a chunk than this run's: those are its files too, and so
  // are those that the index of a chunk folder of a store before it names.
  const uint32_t earlier =
      !kept && (record == nullptr || record->Own(".zr-ods-store")) ? RecordedContainersPerChunk(mp->path) : 0;
  if (record != nullptr) record->Claim(".zr-ods-store");
  const bool metaData = scenario.reconstruction.present && plan->writeMetaData;
  // Each chunk costs a few looks at the disk: tens of thousands take tens
  // of seconds on a busy machine, said before they start and told as they go.
  const int storeId = scenario.dedupStore.storeId;
  if (store.chunks.size() >= kAnnouncedChunks) {
    std::printf("Planning   : store %d: checking where its %s go on %s\n", storeId,
                Count(static_cast<long long>(store.chunks.size()), "chunk").c_str(), OneLine(mp->path).c_str());
    LastLine::Said();
  }
  size_t checked = 0;
  for (const DedupChunk& c : store.chunks) {
    if (PlanStopped(stop)) return PlanEndsStopped(error);
    if (LastLine::Due()) {
      std::printf("Planning   : store %d: %zu of %s checked\n", storeId, checked,
                  Count(static_cast<long long>(store.chunks.size()), "chunk").c_str());
      LastLine::Said();
    }
    ++checked;
    std::vector<std::string> files;
    for (uint32_t k = 1; k <= c.containers; ++k)
      files.push_back(c.folder + "/" + SingleInstancer_FS::GetSFileContainerName(k));
    files.push_back(c.folder + "/SFILE_CONTAINER.idx");
    if (kept) {
      files.push_back(ChunkMetaDataGenerator::MetaDataPath(c));
      for (const std::string& f : files)
        if (!StaysInside(f, mp->path))
          return Refuse(key, f + " leads out of the store's mount path " + mp->path, error);
    }
    if (!StaysInside(c.folder, mp->path))
      return Refuse(key, c.folder + " leads out of the store's mount path " + mp->path, error);
    if (emptied) continue;
    // A fresh store is written over what stands there; a kept one gets only
    // its metadata files (and loses what damage removes).
    if (!kept) {
      const std::string volume = std::filesystem::path(c.folder).parent_path().string();
      if (!CanWriteAt(volume, WriteKind::kFolder, &why) || !CanWriteAt(c.folder, WriteKind::kFolder, &why))
        return Refuse(key, why, error);
      for (const std::string& f : files)
        if (!SecondNameOfAReplacedFile(c.folder, f) && !CanWriteAt(f, WriteKind::kFile, &why))
          return Refuse(key, why, error);
      if (record != nullptr && !record->Replaces(RecordEntryOf(c.folder), key)) continue;
      if (!NoteReplacedChunk(c.folder, key, plan, error)) return false;
      if ((record == nullptr || record->Own(RecordEntryOf(c.folder))) &&
          !OwnChunkHoldsOnlyTheHosts(c.folder, ChunkWrites{false, std::max(c.containers, earlier), true}, key,
                                     error))
        return false;
      if (record != nullptr) record->Claim(RecordEntryOf(c.folder));
    }
    if (!metaData) continue;
    if (kept && !CanWriteAt(c.folder, WriteKind::kFolder, &why)) return Refuse(key, why, error);
    if (!CanWriteAt(ChunkMetaDataGenerator::MetaDataPath(c), WriteKind::kFile, &why)) return Refuse(key, why, error);
  }
  if (!kept && !emptied)
    for (const DedupDamage& d : scenario.dedupStore.damage)
      if (d.kind == DedupDamageKind::kMissingVolumeFolder &&
          (record == nullptr || record->Replaces(SingleInstancer_FS::GetVolumeDirName(d.volumeId), key)) &&
          !NoteReplaced(mp->path + "/" + SingleInstancer_FS::GetVolumeDirName(d.volumeId), key, plan, error))
        return false;
  return record == nullptr || record->Allows(error);
}

// A verification over a kept store whose database is not this store's any
// more: emptied to 0 bytes, or holding no store's tables (none, or another
// program's), while the store's record names its chunks. A reconstruction
// rebuilds it; a verification would verify nothing and call it success.
bool CheckKeptDatabase(const Scenario& scenario, const std::string& work, std::string* error) {
  if (!IsDDBVerfScenario(scenario)) return true;
  const std::string db = work + "/sidb/store_" + std::to_string(DedupStoreId(scenario)) + ".db";
  if (!DatabaseHoldsNoStore(db)) return true;
  return Refuse("data.dedupStore",
                "the work folder keeps store " + std::to_string(DedupStoreId(scenario)) + ", but its database " + db +
                    " holds no table of it (emptied, or replaced): a verification has nothing to verify; remove "
                    "that store's files to generate it afresh",
                error);
}

// The store's part of the plan: a kept store is worked out here once; a
// fresh one only where the run writes it over what an absolute mount path
// holds.
bool PlanStore(const Scenario& scenario, const std::string& work, RunPlan* plan, std::string* error,
               const PlanStop& stop) {
  if (!scenario.dedupStore.present) return true;
  const bool storeKept = plan->store == StoreSource::kReuse;
  size_t index = 0;
  const PlannedMountPath* mp = MountPathOf(*plan, scenario.dedupStore.copy, &index);
  const bool describe = storeKept || (mp != nullptr && mp->use != MountPathUse::kEmpty);
  DedupStore store;
  if (describe && !DescribeStore(scenario, work, storeKept, &store, error, stop))
    return PlanStopped(stop) ? PlanEndsStopped(error) : false;
  if (storeKept && scenario.reconstruction.present &&
      !ReconDamageApplies(scenario, store, true, &plan->writeMetaData, error))
    return false;
  if (describe && !CheckStoreFiles(scenario, store, plan, error, stop)) return false;
  if (storeKept) plan->keptStore = store;
  return true;
}

// Each record of which work folder made what that the write step sets aside
// and writes anew, or that is written anew after the job: in a folder with
// the sticky bit, only its owner may.
bool CheckRecordsSetAside(const RunPlan& plan, std::string* error) {
  std::string why;
  for (const OutputRecord& r : plan.outputRecords)
    if ((r.Claimed() || r.Copies()) && !CanSetAside(r.Path(), &why))
      return Refuse(r.key() + " " + r.folder(), why, error);
  return true;
}

// Whether the work folder had runs before this command: its id is older
// than the command, or, in a work folder of hosts from before work folders
// kept ids, a registry file a run wrote stands there (a run that ends
// before its job takes back the one it wrote).
bool HadEarlierRuns(const HeldWork& held) {
  if (!held.idNew) return true;
  std::string text;
  return ZrReadRegularFile((held.real / kRegistryFile).string(), &text, 1 << 20) && HostWroteRegistry(text);
}

}  // namespace

bool MakeRunPlan(const Scenario& scenario, const HeldWork& held, const ServiceLibrary& library, RunPlan* plan,
                 std::string* error, const PlanStop& stop) {
  plan->work = held;
  const std::string& work = held.path;
  plan->library = library;
  if (!ChooseStoreSource(scenario, work, &plan->store, error)) return false;
  const bool storeKept = plan->store == StoreSource::kReuse;
  const bool earlierRuns = HadEarlierRuns(held);
  for (size_t i = 0; i < scenario.copies.size(); ++i) {
    const ScenarioCopy& copy = scenario.copies[i];
    // A run starts from empty copies, but a source of existing data is the
    // run's input and stays as it is, as does a kept store.
    bool source = false;
    for (const ScenarioStream& st : scenario.streams) source = source || st.source == copy.id;
    const bool keep = (source && scenario.data.existing) || (storeKept && copy.id == scenario.dedupStore.copy);
    PlannedMountPath p;
    p.copyId = copy.id;
    if (!PlanMountPath(held, earlierRuns, "copies[" + std::to_string(i) + "].mountPath", copy.mountPath,
                       CopyMountPath(scenario, work, copy.id), keep, &p, error))
      return false;
    plan->mountPaths.push_back(p);
  }
  if (!MountPathsApart(plan->mountPaths, error)) return false;
  // Another work folder's, whether its run runs now or not: told as such
  // rather than as a folder another run holds.
  for (size_t i = 0; i < plan->mountPaths.size(); ++i)
    if (!CheckMountPathOwner(plan->mountPaths[i].path, held, plan->mountPaths[i].key, scenario.copies[i].mountPath,
                             error))
      return false;
  // A folder outside the work folder that another run uses now, or any
  // mount path that a run of another work folder left to be put back, is
  // refused at once.
  for (size_t i = 0; i < plan->mountPaths.size(); ++i) {
    const PlannedMountPath& p = plan->mountPaths[i];
    const std::string real = ResolvedFolder(p.path).string();
    const std::string& text = scenario.copies[i].mountPath;
    if (OutsideWork(p, held) ? !CheckOutsideFolder(real, held, RunWritesCopy(scenario, p.copyId), p.key, text, error)
                             : !MarkAllowsWrite(real, held, p.key, text, error))
      return false;
  }
  plan->held = ReadHeldChunks(scenario, plan->mountPaths, stop);
  if (PlanStopped(stop)) return PlanEndsStopped(error);
  if (!CheckWorkEntries(scenario, work, error) || !CheckEmptied(*plan, error, stop) ||
      !CheckDestinationVolumes(scenario, *plan, error))
    return false;
  if (!CheckCopyDestinations(scenario, plan, error) || !PlanPartMadeChunks(scenario, plan, error, stop)) return false;
  // Where the looks at each chunk below can add nothing the run removes,
  // the room is checked before them.
  const bool roomFirst = RoomKnownBeforeLooks(scenario, *plan);
  if (roomFirst && !RoomForRun(scenario, *plan, error, stop)) return false;
  if (scenario.data.generate && !PlanDamage(scenario, work, &plan->damage, error)) return false;
  if (scenario.data.generate && !CheckGeneratedData(scenario, plan, error, stop)) return false;
  if (scenario.data.existing && !AssignExistingChunks(scenario, work, plan, error)) return false;
  if (storeKept && !CheckKeptDatabase(scenario, work, error)) return false;
  // Every write of the run is counted against the file system it lands on,
  // once the plan knows what the run sets aside and removes before its job
  // (and the sources of existing data are listed).
  return PlanStore(scenario, work, plan, error, stop) && CheckRecordsSetAside(*plan, error) &&
         (roomFirst || RoomForRun(scenario, *plan, error, stop));
}
