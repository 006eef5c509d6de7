#include "host/plan/RoomCheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "host/folders/WorkFolder.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/scenario/StoreChecks.h"
#include "host/simulation/KeptStore.h"
#include "platform/sample/SampleData.h"

namespace fs = std::filesystem;

namespace {

std::string Bytes(double n) {
  char text[64];
  if (n >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof(text), "%.1f GiB", n / (1024.0 * 1024 * 1024));
  else
    std::snprintf(text, sizeof(text), "%.1f MiB", n / (1024.0 * 1024));
  return text;
}

// The file system that holds `path`, or its nearest folder that exists (a
// link followed, as a write through it lands where it leads): its device,
// and that folder. False when none can be looked at. The path is resolved as
// the run resolves the folders it writes: "a/missing/../b" is "a/b", never
// "a", whose disk may be another.
bool FileSystemOf(const std::string& path, dev_t* device, std::string* existing) {
  fs::path p = ResolvedFolder(path);
  if (p.empty()) return false;
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      *device = st.st_dev;
      *existing = p.string();
      return true;
    }
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

// Free bytes of the file system of the folder `existing`; negative when it
// cannot be asked.
double FreeBytes(const std::string& existing) {
  struct statvfs st;
  if (::statvfs(existing.c_str(), &st) != 0) return -1;
  return double(st.f_bavail) * double(st.f_frsize);
}

// The key of the copy `copyId` by its place in the scenario.
std::string MountPathKey(const Scenario& s, uint64_t copyId) {
  for (size_t i = 0; i < s.copies.size(); ++i)
    if (s.copies[i].id == copyId) return "copies[" + std::to_string(i) + "].mountPath";
  return "";
}

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

void AddOnce(std::vector<std::string>* list, const std::string& item) {
  if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
}

// The writes that land on one file system.
struct FileSystemWrites {
  dev_t device = 0;
  std::string existing;  // a folder of it that exists
  double bytes = 0;
  std::vector<std::string> keys, whats;
  std::string folder;  // the first write's
};

}  // namespace

std::vector<PlannedWrite> MostBytesWritten(const Scenario& s, const std::string& work) {
  std::vector<PlannedWrite> writes;
  if (s.data.generate) {
    const std::string what =
        "data.generate: streams x chunksPerStream x archiveFilesPerChunk x tagsPerArchiveFile x maxPayload, "
        "with the copies the job writes";
    // The source data, and each copy the job writes of it.
    for (const ScenarioStream& st : s.streams) {
      const double bytes = SampleDataGenerator::MaxBytes(SampleDataOptionsOf(s, st));
      std::vector<uint64_t> copies = {st.source};
      copies.insert(copies.end(), st.destinations.begin(), st.destinations.end());
      for (uint64_t c : copies) writes.push_back({CopyMountPath(s, work, c), MountPathKey(s, c), what, bytes});
    }
  }
  StoreSource source = StoreSource::kGenerate;
  std::string ignored;  // a kept store of other keys is refused when the work folder is prepared
  if (s.dedupStore.present && (!ChooseStoreSource(s, work, &source, &ignored) || source == StoreSource::kGenerate)) {
    const DedupStoreOptions o = DedupStoreOptionsOf(s);
    const std::string what = "data.dedupStore: volumes x chunksPerVolume x containersPerChunk x blocksPerContainer blocks";
    double files = DedupStoreGenerator::MaxFileBytes(o);
    if (s.reconstruction.present)
      files += double(o.volumeIds.size()) * o.chunksPerVolume *
               (s.reconstruction.chunkHeaderSize + double(o.containersPerChunk) * o.blocksPerContainer * 128.0);
    writes.push_back({CopyMountPath(s, work, s.dedupStore.copy), MountPathKey(s, s.dedupStore.copy), what, files});
    writes.push_back({work + "/sidb", "the work folder's sidb", what, DedupStoreGenerator::MaxDatabaseBytes(o)});
  }
  return writes;
}

std::vector<PlannedWrite> ExistingCopyWrites(const Scenario& s, const std::string& work,
                                             const std::vector<std::vector<SampleChunk>>& existing) {
  // What a copy adds to a chunk's bytes on disk: its chunk folder, the last
  // block of its CHUNK_DATA, and its line in the destination's record; and
  // to a destination: its volume folder, the record, the mark and the marker.
  const double kChunkOverhead = 2 * 4096.0 + 64;
  const double kDestinationOverhead = 4 * 4096.0;
  const std::string what =
      "data.existing: the listed size of each chunk a stream reads, with its chunk folder, for each of the stream's "
      "destinations";
  std::map<uint64_t, double> bytes;  // destination -> what lands there
  for (size_t i = 0; i < s.streams.size() && i < existing.size(); ++i) {
    double chunks = 0;
    for (const SampleChunk& c : existing[i]) chunks += double(c.physSize) + kChunkOverhead;
    for (uint64_t d : s.streams[i].destinations) {
      const auto made = bytes.emplace(d, kDestinationOverhead);
      made.first->second += chunks;
    }
  }
  std::vector<PlannedWrite> writes;
  for (const ScenarioCopy& c : s.copies)
    if (bytes.count(c.id) != 0) writes.push_back({CopyMountPath(s, work, c.id), MountPathKey(s, c.id), what, bytes[c.id]});
  return writes;
}

bool RoomForScenario(const Scenario& scenario, const std::string& work, std::string* error) {
  return RoomForWrites(MostBytesWritten(scenario, work), work, error);
}

bool RoomForWrites(const std::vector<PlannedWrite>& writes, const std::string& work, std::string* error) {
  std::vector<FileSystemWrites> systems;
  for (const PlannedWrite& w : writes) {
    if (w.bytes == 0) continue;
    dev_t device = 0;
    std::string existing;
    if (!FileSystemOf(w.folder, &device, &existing)) continue;  // room unknown: the write step will tell
    auto it = std::find_if(systems.begin(), systems.end(),
                           [device](const FileSystemWrites& f) { return f.device == device; });
    if (it == systems.end()) {
      systems.push_back(FileSystemWrites{device, existing, 0, {}, {}, w.folder});
      it = systems.end() - 1;
    }
    it->bytes += w.bytes;
    AddOnce(&it->keys, w.key);
    AddOnce(&it->whats, w.what);
  }
  dev_t workDevice = 0;
  std::string workExisting;
  const bool workKnown = FileSystemOf(work, &workDevice, &workExisting);
  for (const FileSystemWrites& f : systems) {
    const double room = FreeBytes(f.existing);
    if (room < 0 || f.bytes <= room) continue;
    std::string whats;
    for (const std::string& w : f.whats) whats += (whats.empty() ? "" : "; ") + w;
    const std::string folder =
        workKnown && workDevice == f.device ? "the work folder " + work : f.folder;
    *error = "the scenario writes up to " + Bytes(f.bytes) + " (" + whats + "; into " + Listed(f.keys) + "), and " +
             folder + " has " + Bytes(room) + " free";
    return false;
  }
  return true;
}
