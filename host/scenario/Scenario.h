// A scenario: what zr-ods-host plays for one job (media servers, copies, job,
// streams, data, registry values, the job manager's and media manager's
// answers, injected faults), read from JSON. Load checks that every id a
// stream names is a copy of the scenario, so that the rest of the host can
// rely on it. The format is documented in the README.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sample/DedupStoreGenerator.h"

struct ScenarioCopy {
  uint64_t id = 0;
  std::string name;
  std::string mountPath;  // relative to the work folder unless absolute
  int64_t drivePoolType = 0;
  std::string mediaServer;
};

struct ScenarioStream {
  uint64_t reader = 0;
  uint64_t source = 0;
  std::vector<uint64_t> destinations;
  std::string mediaServer;  // runs the stream; default: the source copy's
  std::vector<uint64_t> volumes;  // existing data: the source volumes it reads
};

struct ScenarioJob {
  int64_t id = 0;
  int64_t type = 0;
  std::string token;
  uint64_t storagePolicyId = 0;
  std::string storagePolicyName;
  int64_t storeId = 0;
  int64_t flags = 0;  // job flags of the launch request
  // A deduplication-database verification run phase after phase, in this
  // order, each with the token's phase field set to it (empty: the token's).
  std::vector<int> phases;
};

// The data the streams read: sample data generated for every stream into
// its source copy (each stream reads chunks of its own volume and archive
// files), or chunks that already lie on the source copies' mount paths (each
// stream reads the volumes it names, else the source's volumes are dealt out
// to its streams in turn).
struct ScenarioData {
  bool generate = false;
  bool existing = false;
  uint32_t chunksPerStream = 4;
  uint32_t archiveFilesPerChunk = 3;
  uint32_t tagsPerArchiveFile = 8;
  uint32_t maxPayload = 96 * 1024;
  uint32_t compressedPercent = 50;
  uint64_t seed = 1;
  uint32_t chunksPerList = 2;  // chunks in one answer of the media manager
  uint32_t encryptedEvery = 0;  // generated data: every nth tag encrypted (0: none)
  uint32_t archiveFilesPerSnapJob = 2;  // offline-snapshot source: archive files per primary snapshot job
  uint32_t rawFormatEvery = 0;  // every nth chunk's archive files are of raw data format (0: none)
};

// Damage placed into a chunk before the job runs (SampleDamage kinds:
// "compressed", "encrypted", "signature", "truncated"): the `chunk`-th
// (1-based) chunk that stream `reader` reads.
struct ScenarioDamage {
  uint64_t reader = 0;
  uint32_t chunk = 1;
  std::string kind;
};

// A deduplicated store generated onto a copy's mount path, with its
// database (a file under the work folder's "sidb") and the media manager's
// knowledge of its chunks; damage placed as listed.
struct ScenarioDedupStore {
  bool present = false;
  uint64_t copy = 0;       // the copy whose mount path holds it
  int storeId = 0;         // 0: the job's store id
  uint64_t seed = 1;
  uint32_t mountPathId = 1;
  std::vector<uint32_t> volumes{1};
  uint32_t chunksPerVolume = 2;
  uint32_t containersPerChunk = 3;
  uint32_t blocksPerContainer = 5;
  uint32_t compressedPercent = 50;
  uint32_t encryptedPercent = 30;
  bool alignedIndex = true;
  std::vector<DedupDamage> damage;
  // Use the store and database an earlier run left in the work folder, as
  // they stand, when they were generated from these keys (KeptStore.h in simulation/).
  bool keep = false;
};

// A deduplication-database reconstruction (job type 131) over the generated
// store: the store's database is lost (its file removed) or emptied (its
// primary records deleted) before the job; chunk metadata files are written
// for every chunk; the media manager lists the store's volumes to the streams
// in turn, `volumesPerList` per answer; damage for the reconstruction is
// placed as listed.
struct ScenarioReconDamage {
  std::string kind;  // missingChunkFolder, missingMetaData, badLink, healing, databaseError
  uint64_t chunk = 0;
  uint32_t link = 0;  // badLink: index of the link
  int code = 0;       // databaseError: the result code of the failing insert
  int call = 1;       // databaseError: which insert of `chunk`'s records fails (1-based; of any chunk's when 0)
};
struct ScenarioReconstruction {
  bool present = false;
  std::string database = "lost";  // "lost" or "emptied"
  uint32_t chunkHeaderSize = 512;
  uint32_t volumesPerList = 1;
  bool mediaCrc = true;
  std::vector<ScenarioReconDamage> damage;
};

// The job manager's answers to stream reservations: one while streams run,
// and, once every stream has ended, one for "every destination completed"
// and one for "data is left to copy".
struct ScenarioJobManager {
  int answerWhileRunning = 2;  // no new readers can be allocated
  int answerWhenDone = 4;      // job completed with success
  int answerWhenDataLeft = 12; // more data to copy: the phase fails
};

// A failure injected into a stand-in: the `call`-th (1-based) call of `op`
// fails; `copy` picks a destination copy where the area has one (0: any).
// With `holdUntil` (a data mover's or the restore library's call) the call
// fails not but waits until a file stands at that absolute path.
struct ScenarioFault {
  std::string area;  // "pipeline", "datamover", "mediamanager" or "restore"
  std::string op;
  uint64_t copy = 0;
  int call = 1;
  int errorCode = 0;  // data mover error number
  std::string holdUntil;
};

struct Scenario {
  std::string description;
  std::vector<std::string> mediaServers;
  std::vector<ScenarioCopy> copies;
  ScenarioJob job;
  std::vector<ScenarioStream> streams;
  ScenarioData data;
  ScenarioDedupStore dedupStore;
  ScenarioReconstruction reconstruction;
  ScenarioJobManager jobManager;
  std::vector<ScenarioFault> faults;
  std::vector<ScenarioDamage> damage;
  uint32_t rawBufferSize = 0;  // bytes of a copy pipeline's raw buffer (0: the pipeline's own)
  double timeScale = 1.0;    // platform time runs this many times faster
  int timeoutSeconds = 300;  // real seconds the host waits for the job
  std::map<std::string, std::string> registry;  // key -> value in section RovarUreru

  // Reads and checks a scenario; false with `error` set when it is not usable.
  static bool Load(const std::string& path, Scenario* out, std::string* error);

  const ScenarioCopy* Copy(uint64_t id) const;
  // A data-verification job (type 106): streams read their source only.
  bool IsVerification() const { return job.type == 106; }
  // A synthetic full (type 14): objects are restored through the index.
  bool IsSynthFull() const { return job.type == 14; }
  // An auxiliary copy whose streams read an offline-snapshot copy (drive-pool
  // type 100001): the snapshot engine replicates its volumes. A media refresh
  // over such a copy gets the ordinary copy worker, which copies its chunks.
  bool IsOfflineSnapshot() const {
    if (job.type != 104) return false;
    for (const ScenarioStream& st : streams)
      if (Copy(st.source) != nullptr && Copy(st.source)->drivePoolType == 100001) return true;
    return false;
  }
};

// True when `key` can be a key of the registry file: a line "key=value" that
// the file's reader reads back as this key (not a comment, a section or
// another key).
bool RegistrySettingName(const std::string& key);
