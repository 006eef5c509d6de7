/*
 * Sets up the simulators for a reconstruction job and afterwards measures what the job rebuilt.
 * ScriptReconstruction writes the chunk metadata when asked, clears the database, plants the
 * damage and queues the volume lists. It also leaves the store, the listed chunk sizes and a
 * starting record count in file-level variables. ReconRecordsAdded, ReadReconLoss and
 * ReconSummaryLines work from those variables and from the simulators' state, so they mean
 * something only after it has run. Losses are found in two ways: from the reports sent to the
 * media manager, and by comparing database rows with the generated records.
 */
#include "host/ReconSetup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "host/KeptStore.h"
#include "platform/crc/KaCRC.h"
#include "platform/fs/ZrScaleOutVolume.h"
#include "platform/mm/MMReconSimulator.h"
#include "platform/sample/ChunkMetaDataGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"

namespace {

// The store as generated, and the chunk sizes the media manager listed.
DedupStore g_store;
// Filled by ScriptReconstruction. CompareRebuilt looks sizes up with operator[], so a chunk that
// was not listed reads as size 0 and is treated like one listed with size 0.
std::map<uint64_t, uint64_t> g_listedSize;
// Reconstruction rows the database held before this run's job.
int64_t g_recordsBefore = 0;

// A database that cannot be opened and a negative count both come out as 0, so callers cannot tell
// these from an empty database.
int64_t RecordsInDatabase(const Scenario& scenario) {
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
  return db ? std::max<int64_t>(0, db->CountReconRecords()) : 0;
}

// One file is enough for true. A path that cannot be examined counts as absent, since the error
// code is not looked at.
bool AnyMetaData(const DedupStore& store) {
  std::error_code ec;
  for (const DedupChunk& c : store.chunks)
    if (std::filesystem::exists(ChunkMetaDataGenerator::MetaDataPath(c), ec)) return true;
  return false;
}

}  // namespace

// A kept store with even one metadata file turns writing off for all its chunks. A fresh store, or
// a kept one with no such file, gets its files written and can take any damage.
bool ReconDamageApplies(const Scenario& scenario, const DedupStore& store, bool kept, bool* writeMetaData,
                        std::string* error) {
  *writeMetaData = !kept || !AnyMetaData(store);
  if (*writeMetaData) return true;
  // Damage is written with the metadata files; the files an earlier run
  // left are read as they are, so damage asked of them would be silently
  // not there.
  const std::vector<ScenarioReconDamage>& damage = scenario.reconstruction.damage;
  // Only the kinds that need metadata files written are refused. A "databaseError" passes, because
  // it is injected into the database simulator and works on a kept store too.
  for (size_t i = 0; i < damage.size(); ++i) {
    const std::string& kind = damage[i].kind;
    if (kind == "missingChunkFolder" || kind == "missingMetaData" || kind == "healing" || kind == "badLink") {
      *error = "reconstruction.damage \"" + kind + "\" cannot be applied (reconstruction.damage[" + std::to_string(i) +
               "].kind): the kept store's chunk metadata files were written by an earlier run";
      return false;
    }
  }
  return true;
}

bool ScriptReconstruction(const Scenario& scenario, const std::string& mountPath, const DedupStore& store,
                          bool writeMetaData, std::string* error) {
  const ScenarioReconstruction& r = scenario.reconstruction;
  const int storeId = DedupStoreId(scenario);
  g_store = store;
  ChunkMetaDataOptions mo;
  mo.headerSize = r.chunkHeaderSize;
  for (const ScenarioReconDamage& d : r.damage) {
    if (d.kind == "missingChunkFolder") mo.missingChunkFolder.push_back(d.chunk);
    // Healing leaves the chunk's metadata file unwritten as well; the same path is marked as
    // healing in the scale-out simulator further down.
    if (d.kind == "missingMetaData" || d.kind == "healing") mo.missingMetaData.push_back(d.chunk);
    if (d.kind == "badLink") mo.badLink[d.chunk] = d.link;
  }
  if (writeMetaData && ChunkMetaDataGenerator::Write(store, mo, error) != 0) return false;

  // The database the job rebuilds.
  int code = 0;
  if (r.database == "emptied") {
    std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(storeId, &code);
    if (!db) {
      *error = "cannot open the database of store " + std::to_string(storeId);
      return false;
    }
    // Deletes by the primary ids of the store's own records, so the database file stays and any
    // row with another id survives.
    for (const DedupChunk& c : store.chunks)
      for (const CPrimaryRecord& rec : c.records) db->DeletePrimary(rec.m_ullPrimaryId);
  } else {
    std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(storeId, &code);
    const std::string path = db ? db->Path() : std::string();
    // The path is copied out first, then this handle is released and the simulator reset, so that
    // the files are not removed under a store still held open here.
    db.reset();
    SIDBSimulator::Instance().Reset();  // forgets the open store
    std::error_code ec;
    // The side files must go with the main one: a leftover journal or write-ahead log could be
    // applied to the new database. A file that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
  }
  for (const ScenarioReconDamage& d : r.damage) {
    if (d.kind == "databaseError")
      SIDBSimulator::Instance().FailAt(SIDBSimulator::kAddRecordsForReConstruct, d.code, d.call);
    if (d.kind == "healing") {
      const DedupChunk* c = store.Find(d.chunk);
      if (c == nullptr) continue;
      ZrScaleOutSimulator::Instance().SetDaemonUp(true);
      ZrScaleOutSimulator::Instance().SetMountInfo({"localhost", "zr-scaleout", mountPath, ""});
      // The simulator is given the path below the mount path, so the metadata path has to begin
      // with exactly the text of mountPath.
      ZrScaleOutSimulator::Instance().SetHealing(ChunkMetaDataGenerator::MetaDataPath(*c).substr(mountPath.size()), true);
    }
  }

  // Counted after the database was emptied or removed and before any list is queued, so that rows
  // from earlier runs are not credited to this job.
  g_recordsBefore = RecordsInDatabase(scenario);

  MMReconSimulator& mm = MMReconSimulator::Instance();
  mm.SetCorruptedSubStores({{static_cast<uint32_t>(storeId), 1, 0}});
  mm.SetHostAttributes(r.mediaCrc ? 0x200 : 0);
  // Lists fetched ahead are dropped when an error empties a reader's queue;
  // the media manager offers what was not reported again.
  mm.SetReofferAfterDiscard(true);
  std::vector<MMReconVolume> volumes =
      ChunkMetaDataGenerator::Volumes(store, scenario.dedupStore.mountPathId, r.chunkHeaderSize);
  for (const MMReconVolume& v : volumes)
    for (const MMReconChunk& c : v.chunks) g_listedSize[c.chunkId] = c.physSize;
  // Volumes are dealt to the streams in turn, volumesPerList per answer.
  std::map<uint64_t, std::vector<MMReconVolume>> perReader;
  // With 5 volumes and 2 streams, the first reader gets volumes 0, 2 and 4 and the second 1 and 3.
  // At volumesPerList 2 the first reader's lists are then {0, 2} and {4}. Both the number of
  // streams and volumesPerList must be above zero.
  for (size_t i = 0; i < volumes.size(); ++i)
    perReader[scenario.streams[i % scenario.streams.size()].reader].push_back(volumes[i]);
  for (const ScenarioStream& st : scenario.streams) {
    const std::vector<MMReconVolume>& mine = perReader[st.reader];
    for (size_t i = 0; i < mine.size(); i += r.volumesPerList) {
      MMReconVolumeList list;
      for (size_t k = i; k < mine.size() && k < i + r.volumesPerList; ++k) list.volumes.push_back(mine[k]);
      mm.QueueVolumeList(scenario.job.id, st.reader, list);
    }
    // An empty list closes each stream's queue; a reader that was dealt no volumes gets just this
    // one.
    mm.QueueVolumeList(scenario.job.id, st.reader, MMReconVolumeList());
  }
  return true;
}

int64_t ReconRecordsAdded(const Scenario& scenario) {
  return std::max<int64_t>(0, RecordsInDatabase(scenario) - g_recordsBefore);
}

namespace {

// What the media manager was told of each chunk, its last status: chunk ->
// (error class, media-manager error); and the volumes it was told of.
std::map<uint64_t, std::pair<uint64_t, uint64_t>> ReportedChunks(std::set<uint64_t>* volumes) {
  // Reports are read in order and later ones overwrite: a chunk reported first with error 1005 and
  // then with 0 counts as good. A volume is recorded even when its report carries no chunks.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> chunks;
  for (const MMReconReportCall& call : MMReconSimulator::Instance().Reports())
    for (const MMReconReportedReader& rd : call.readers)
      for (const MMReconReportedVolume& v : rd.volumes) {
        volumes->insert(v.volume.m_ullVolumeId);
        for (const AM_ChunkHandler_VolChunkMsg& c : v.chunks) chunks[c.chunkId] = {c.errorCode, c.mmErrorCode};
      }
  return chunks;
}

// The rebuilt database against the generator's truth; false when it cannot
// be opened.
bool CompareRebuilt(const Scenario& scenario, size_t* expected, size_t* matching, size_t* missing) {
  *expected = *matching = *missing = 0;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(DedupStoreId(scenario), &code);
  if (!db) return false;
  for (const DedupChunk& chunk : g_store.chunks) {
    for (const CPrimaryRecord& truth : chunk.records) {
      ++*expected;
      CPrimaryRecord row;
      row.m_ullPrimaryId = truth.m_ullPrimaryId;
      // Any result other than 1 counts as missing, a failed lookup included.
      if (db->GetPrimary(&row) != 1) {
        ++*missing;
        continue;
      }
      // The expected row is the generated record with two adjustments: a chunk listed with size 0
      // must have its rows flagged kFlagReconClear, and a signature CRC of 0 is expected as 1.
      CPrimaryRecord want = truth;
      if (g_listedSize[chunk.chunkId] == 0) want.m_uFlags |= CPrimaryRecord::kFlagReconClear;
      if (want.m_ullSignatureCRC64 == 0) want.m_ullSignatureCRC64 = 1;
      // All bytes of the row must agree. A row that is present but different is neither matching
      // nor missing: of 10 records with 1 absent and 2 different, matching is 7 and missing is 1.
      if (std::memcmp(&row, &want, sizeof(row)) == 0) ++*matching;
    }
  }
  return true;
}

}  // namespace

ReconLoss ReadReconLoss(const Scenario& scenario) {
  ReconLoss loss;
  std::set<uint64_t> volumes;
  for (const auto& c : ReportedChunks(&volumes))
    if (c.second.second != 0) loss.failedChunks.push_back(c.first);
  size_t matching = 0, missing = 0;
  if (CompareRebuilt(scenario, &loss.records, &matching, &missing)) {
    // Counts absent and differing rows together, 3 in the case of 10 records with 7 matching.
    loss.notRebuilt = loss.records - matching;
    return loss;
  }
  // Without a database every generated record is lost. The sum starts from 0 because
  // CompareRebuilt clears its counters before it tries to open the store.
  for (const DedupChunk& chunk : g_store.chunks) loss.records += chunk.records.size();
  loss.notRebuilt = loss.records;
  return loss;
}

std::vector<std::string> ReconSummaryLines(const Scenario& scenario) {
  std::vector<std::string> lines;
  char line[512];
  std::set<uint64_t> volumes;
  const std::map<uint64_t, std::pair<uint64_t, uint64_t>> chunks = ReportedChunks(&volumes);
  int failed = 0;
  for (const auto& c : chunks) failed += c.second.second != 0 ? 1 : 0;
  std::snprintf(line, sizeof(line), "Recon      : volumes processed %zu, chunks processed %zu, chunks failed %d",
                volumes.size(), chunks.size(), failed);
  lines.push_back(line);
  for (const auto& c : chunks) {
    if (c.second.second == 0) continue;
    // The error class gives the fallback wording, which a known media-manager error then replaces.
    const char* why = c.second.first == 16 ? "being healed or unreadable" : "read error";
    switch (c.second.second) {
      case 312: why = "mount path missing"; break;
      case 801: why = "volume folder missing"; break;
      case 68006: why = "chunk folder missing"; break;
      case 1005: why = "metadata file missing"; break;
      case 2140: why = "metadata file not a regular file"; break;
      case 30017: case 30074: case 1204: why = "bad link in the metadata file"; break;
      case 53027: why = "database corrupted"; break;
      default: break;
    }
    // Tested after the switch so that class 3 wins over the text chosen for the error number.
    if (c.second.first == 3) why = "database failed";
    std::snprintf(line, sizeof(line), "  chunk %llu failed: class %llu, error %llu (%s)",
                  static_cast<unsigned long long>(c.first), static_cast<unsigned long long>(c.second.first),
                  static_cast<unsigned long long>(c.second.second), why);
    lines.push_back(line);
  }
  size_t expected = 0, matching = 0, missing = 0;
  if (!CompareRebuilt(scenario, &expected, &matching, &missing)) {
    lines.push_back("Database   : cannot be opened");
    return lines;
  }
  std::snprintf(line, sizeof(line), "Database   : records added %lld; %zu of the store's %zu %s rebuilt as %s, %zu missing",
                static_cast<long long>(ReconRecordsAdded(scenario)), matching, expected,
                expected == 1 ? "record" : "records", matching == 1 ? "it was" : "they were", missing);
  lines.push_back(line);
  return lines;
}
