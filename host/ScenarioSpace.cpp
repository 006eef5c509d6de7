/*
 * Estimates the most bytes a run can write and compares that with the free space of the work
 * folder's file system. RoomForScenario asks MostBytesWritten for the total and its origin, then
 * FreeBytes for the room. Sizes are doubles throughout, so products of large counts lose precision
 * instead of wrapping around. Space that cannot be measured does not stop a run.
 */
#include "host/ScenarioSpace.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>

#include "host/KeptStore.h"
#include "host/StoreChecks.h"
#include "platform/sample/SampleData.h"

namespace fs = std::filesystem;

namespace {

// Values below 1 GiB are shown in MiB, even small ones: 512 KiB gives "0.5 MiB".
std::string Bytes(double n) {
  char text[64];
  if (n >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof(text), "%.1f GiB", n / (1024.0 * 1024 * 1024));
  else
    std::snprintf(text, sizeof(text), "%.1f MiB", n / (1024.0 * 1024));
  return text;
}

// Free bytes of the file system that holds `path`, or of its nearest
// folder that exists; negative when none can be asked.
double FreeBytes(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return -1;
  for (;;) {
    struct statvfs st;
    // f_bavail leaves out blocks reserved for privileged users and is counted in units of
    // f_frsize.
    if (::statvfs(p.c_str(), &st) == 0) return double(st.f_bavail) * double(st.f_frsize);
    // At the root there is no parent left to try, and without this the loop would not end.
    if (!p.has_relative_path()) return -1;
    p = p.parent_path();
  }
}

}  // namespace

double MostBytesWritten(const Scenario& s, const std::string& work, std::string* what) {
  double total = 0;
  if (s.data.generate) {
    SampleDataOptions o;
    o.numChunks = s.data.chunksPerStream;
    o.archFilesPerChunk = s.data.archiveFilesPerChunk;
    o.tagsPerArchFile = s.data.tagsPerArchiveFile;
    o.maxPayload = s.data.maxPayload;
    double copies = 0;  // the source data and each copy the job writes of it
    // Two streams with 2 and 1 destinations count as 3 + 2 = 5 sets of data.
    for (const ScenarioStream& st : s.streams) copies += 1.0 + double(st.destinations.size());
    total += copies * SampleDataGenerator::MaxBytes(o);
    *what = "data.generate: streams x chunksPerStream x archiveFilesPerChunk x tagsPerArchiveFile x maxPayload, "
            "with the copies the job writes";
  }
  StoreSource source = StoreSource::kGenerate;
  std::string ignored;  // a kept store of other keys is refused when the work folder is prepared
  // A store that is reused adds nothing. When the choice fails, the store is counted as if
  // generated, which keeps the total an upper bound.
  if (s.dedupStore.present && (!ChooseStoreSource(s, work, &source, &ignored) || source == StoreSource::kGenerate)) {
    const DedupStoreOptions o = DedupStoreOptionsOf(s);
    total += DedupStoreGenerator::MaxBytes(o);
    // Allows 128 bytes per block plus a header per chunk: 2 volumes, 3 chunks, a header of 1000, 4
    // containers and 10 blocks give 6 x (1000 + 5120) = 36720.
    if (s.reconstruction.present)
      total += double(o.volumeIds.size()) * o.chunksPerVolume *
               (s.reconstruction.chunkHeaderSize + double(o.containersPerChunk) * o.blocksPerContainer * 128.0);
    *what += std::string(what->empty() ? "" : "; ") +
             "data.dedupStore: volumes x chunksPerVolume x containersPerChunk x blocksPerContainer blocks";
  }
  return total;
}

bool RoomForScenario(const Scenario& scenario, const std::string& work, std::string* error) {
  std::string what;
  const double need = MostBytesWritten(scenario, work, &what);
  // Exact comparison works because the total starts at 0 and is only added to.
  if (need == 0) return true;
  const double room = FreeBytes(work);
  // Negative room means unknown and lets the run go on; a need equal to the room also fits.
  if (room < 0 || need <= room) return true;
  *error = "the scenario writes up to " + Bytes(need) + " (" + what + "), and the work folder " + work + " has " +
           Bytes(room) + " free";
  return false;
}
