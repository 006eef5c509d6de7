/*
 * Decides whether a deduplicated store left by an earlier run can be used again, and writes the
 * records that decision rests on. The scenario's store keys are spelled out as text, and
 * RecordGeneratedStore puts the same text beside the database and in the mount-path folder.
 * ChooseStoreSource later spells the keys out again and compares: reuse needs the database, the
 * folder and both records to agree. A mismatch beside the database is an error, while one in the
 * folder only leads to a new generation.
 */
#include "host/simulation/KeptStore.h"

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "host/folders/WorkFolder.h"
#include "host/scenario/ScenarioFacts.h"
#include "platform/fs/ZrRegularFile.h"

namespace fs = std::filesystem;

namespace {

// The common stem of the store's database files; callers append a suffix such as ".db" or
// ".generated".
std::string Base(const Scenario& s, const std::string& work) {
  return work + "/sidb/store_" + std::to_string(DedupStoreId(s));
}

// Every key the generation depends on, one per line, so that a mismatch
// can be read by a person.
std::string Keys(const Scenario& s) {
  // This text is compared whole, so a change to its wording or order makes the records of earlier
  // runs differ. Damage is listed in the scenario's order, so the same entries reordered count as
  // other keys.
  const ScenarioDedupStore& d = s.dedupStore;
  const ScenarioCopy* copy = s.Copy(d.copy);
  std::ostringstream o;
  o << "storeId " << DedupStoreId(s) << "\ncopy " << d.copy << "\nmountPath " << (copy ? copy->mountPath : "")
    << "\nseed " << d.seed << "\nmountPathId " << d.mountPathId << "\nvolumes";
  for (uint32_t v : d.volumes) o << " " << v;
  o << "\nchunksPerVolume " << d.chunksPerVolume << "\ncontainersPerChunk " << d.containersPerChunk
    << "\nblocksPerContainer " << d.blocksPerContainer << "\ncompressedPercent " << d.compressedPercent
    << "\nencryptedPercent " << d.encryptedPercent << "\nalignedIndex " << d.alignedIndex << "\n";
  for (const DedupDamage& x : d.damage)
    o << "damage " << static_cast<int>(x.kind) << " chunk " << x.chunkId << " container " << x.container << " block "
      << x.block << " volume " << x.volumeId << "\n";
  return o.str();
}

}  // namespace

// The same record in the store's mount-path folder: stores of other
// scenarios may take that folder over (a generation empties it first, which
// removes this record), and a database whose files are gone is not kept.
std::string MountPathRecord(const Scenario& s, const std::string& work) {
  return CopyMountPath(s, work, s.dedupStore.copy) + "/.zr-ods-store";
}

int DedupStoreId(const Scenario& s) {
  return s.dedupStore.storeId != 0 ? s.dedupStore.storeId : static_cast<int>(s.job.storeId);
}

bool ChooseStoreSource(const Scenario& scenario, const std::string& work, StoreSource* source, std::string* error) {
  *source = StoreSource::kGenerate;
  if (!scenario.dedupStore.present || !scenario.dedupStore.keep) return true;
  const std::string base = Base(scenario, work);
  std::string recorded;
  bool present = false;
  if (!ReadRegularFile(base + ".generated", &recorded, &present, error)) return false;
  if (!present) return true;
  std::error_code ec;
  // The error_code overloads do not throw; a path that cannot be examined counts as absent and
  // leads to generation.
  if (!fs::exists(base + ".db", ec) ||
      !fs::is_directory(CopyMountPath(scenario, work, scenario.dedupStore.copy), ec))
    return true;
  // Checked only once the database and folder are known to exist: other keys are no obstacle when
  // there is no store left to lose.
  if (recorded != Keys(scenario)) {
    *error = "the work folder keeps store " + std::to_string(DedupStoreId(scenario)) +
             " generated from other dedupStore keys (" + base +
             ".generated); use the same keys, or remove that store's files to generate it afresh";
    return false;
  }
  // The folder now holds another store (or one generated before its record
  // was kept there): the files this database describes are gone.
  std::string inFolder;
  if (!ReadRegularFile(MountPathRecord(scenario, work), &inFolder, &present, error)) return false;
  // `recorded` equals the keys here and so is never empty; an empty folder record therefore cannot
  // match it.
  if (inFolder != recorded) return true;
  *source = StoreSource::kReuse;
  return true;
}

std::vector<std::string> StoreDatabaseFiles(const Scenario& scenario, const std::string& work) {
  std::vector<std::string> files;
  for (const char* suffix : {".generated", ".db", ".db-wal", ".db-shm", ".db-journal"})
    files.push_back(Base(scenario, work) + suffix);
  return files;
}

uint32_t RecordedContainersPerChunk(const std::string& mountPath) {
  static const char kKey[] = "containersPerChunk ";
  std::string text, error;
  bool present = false;
  if (!ReadRegularFile(mountPath + "/.zr-ods-store", &text, &present, &error) || !present) return 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kKey, 0) != 0) continue;
    const std::string value = line.substr(sizeof(kKey) - 1);
    // At most nine digits are accepted, so the value (999999999 at most) fits 32 bits and stoul
    // cannot throw.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(value));
  }
  return 0;
}

bool RecordGeneratedStore(const Scenario& scenario, const std::string& work, std::string* error) {
  // Both records must match before a store is reused, so the first alone, left when the second
  // write fails, is not enough.
  for (const std::string& path : {Base(scenario, work) + ".generated", MountPathRecord(scenario, work)}) {
    if (!ZrWriteRegularFileAtomically(path, Keys(scenario))) {
      *error = "cannot write " + path + ": " + ZrOpenFailureText(errno);
      return false;
    }
  }
  return true;
}
