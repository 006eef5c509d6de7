#include "host/plan/RoomCheck.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "host/folders/WorkFolder.h"
#include "host/plan/GenerationProgress.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/scenario/StoreChecks.h"
#include "host/simulation/KeptStore.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sample/SampleData.h"

namespace fs = std::filesystem;

namespace {

// The line a chunk takes in the record of a copy's folder; and what a copy's
// folder holds beside its chunks: the volume folder, and the record, the mark
// and the marker.
const double kRecordLine = 64;
const double kCopyFolders = 1, kCopyFiles = 3;

std::string Bytes(double n) {
  char text[64];
  if (n >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof(text), "%.1f GiB", n / (1024.0 * 1024 * 1024));
  else
    std::snprintf(text, sizeof(text), "%.1f MiB", n / (1024.0 * 1024));
  return text;
}

// Two sizes compared in one sentence: in bytes when they read alike
// rounded, so that a refusal never shows a shortfall as no difference.
void TwoSizes(double need, double room, std::string* needText, std::string* roomText) {
  *needText = Bytes(need);
  *roomText = Bytes(room);
  if (*needText != *roomText) return;
  char text[64];
  std::snprintf(text, sizeof(text), "%.0f bytes", need);
  *needText = text;
  std::snprintf(text, sizeof(text), "%.0f bytes", room);
  *roomText = text;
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

// The writes that land on one file system, and what the run removes there
// before its job writes.
struct FileSystemWrites {
  dev_t device = 0;
  std::string existing;  // a folder of it that exists
  double before = 0;     // written before the job
  double byJob = 0;      // written by the job
  double removed = 0;    // removed once the job is submitted
  double output = 0;     // of that, an earlier run's output
  std::vector<std::string> keys, whats, removals, outputs;
  std::string folder;  // the first write's
  double block = 0;       // the most a file takes beyond its bytes
  double folderBytes = 0;  // what a new folder takes
};

FileSystemWrites* SystemOf(std::vector<FileSystemWrites>* systems, const std::string& folder) {
  dev_t device = 0;
  std::string existing;
  if (!FileSystemOf(folder, &device, &existing)) return nullptr;  // room unknown: the write step will tell
  auto it = std::find_if(systems->begin(), systems->end(),
                         [device](const FileSystemWrites& f) { return f.device == device; });
  if (it != systems->end()) return &*it;
  FileSystemWrites f;
  f.device = device;
  f.existing = existing;
  f.folder = folder;
  // A file's last block; a folder a block, where the file system gives
  // folders blocks of their own (a tmpfs gives them none).
  struct statvfs vfs;
  f.block = ::statvfs(existing.c_str(), &vfs) == 0 ? double(vfs.f_frsize) : 4096.0;
  struct stat st;
  f.folderBytes = ::stat(existing.c_str(), &st) == 0 && st.st_blocks == 0 ? 0 : std::max(f.block, 4096.0);
  systems->push_back(f);
  return &systems->back();
}

// The bytes a removal of `path` frees: every entry under it at its blocks on
// disk, links not followed; a file with a second name frees nothing. Told
// whenever a line is due, as it may walk through many chunk folders; ends
// at once when `stop` says the run was stopped.
double HeldBytes(const std::string& path, size_t* looked, const PlanStop& stop) {
  struct stat st;
  if (PlanStopped(stop) || ::lstat(path.c_str(), &st) != 0) return 0;
  double bytes = S_ISDIR(st.st_mode) || st.st_nlink <= 1 ? double(st.st_blocks) * 512.0 : 0;
  if (!S_ISDIR(st.st_mode)) return bytes;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (PlanStopped(stop)) break;
    if (LastLine::Due()) {
      std::printf("Planning   : counting what the run removes before its job writes: %s looked at\n",
                  Count(static_cast<long long>(*looked), "entry", "entries").c_str());
      LastLine::Said();
    }
    ++*looked;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) bytes += double(st.st_blocks) * 512.0;
  }
  return bytes;
}

// What a run of `plan` sets aside before its job and removes once it is
// submitted: the mount paths it empties (with the chunks a stopped run left
// part-made there), what it replaces (an absolute source's chunk folders, a
// store's, the chunks a stopped run left part-made in a destination), a
// store's database it generates afresh, and the copy of a kept store's
// database. Once `stop` says the run was stopped, what it gives is not all.
std::vector<PlannedRemoval> RemovalsOf(const Scenario& s, const RunPlan& plan, const PlanStop& stop) {
  std::vector<PlannedRemoval> removals;
  size_t looked = 0;
  std::vector<std::string> emptied;
  for (const PlannedMountPath& m : plan.mountPaths)
    if (m.use == MountPathUse::kEmpty) {
      emptied.push_back(m.path + "/");
      removals.push_back({m.path, "this work folder's earlier output in " + m.path + " (" + m.key + ")",
                          HeldBytes(m.path, &looked, stop), true});
    }
  std::map<std::string, PlannedRemoval> replaced;  // by mount path
  for (const std::string& path : plan.replaced) {
    if (std::any_of(emptied.begin(), emptied.end(),
                    [&path](const std::string& e) { return path.compare(0, e.size(), e) == 0; }))
      continue;
    std::string folder = fs::path(path).parent_path().string();
    std::string key = "the work folder";
    for (const PlannedMountPath& m : plan.mountPaths)
      if (path.compare(0, m.path.size() + 1, m.path + "/") == 0) {
        folder = m.path;
        key = m.key;
      }
    PlannedRemoval& r = replaced[folder];
    r.folder = folder;
    r.what = "what the run replaces of this work folder's earlier output in " + folder + " (" + key + ")";
    r.bytes += HeldBytes(path, &looked, stop);
    r.output = true;
  }
  for (const auto& r : replaced) removals.push_back(r.second);
  if (s.dedupStore.present) {
    double database = 0;
    for (const std::string& file : StoreDatabaseFiles(s, plan.work.path)) database += HeldBytes(file, &looked, stop);
    const std::string what = plan.store == StoreSource::kReuse
                                 ? "the copy of the kept store's database, set aside in the work folder"
                                 : "the store's earlier database in the work folder's sidb";
    removals.push_back({plan.work.path + (plan.store == StoreSource::kReuse ? "" : "/sidb"), what, database, false});
  }
  return removals;
}

// Every stream's chunks as its generation makes them, worked out from the
// seed without writing; told whenever a line is due. `more` is asked after
// each chunk of stream i whether to go on: false stops the work, with the
// chunks so far (a lower bound of what the run writes).
//
// Each stream's data follows from a seed of its own: the streams are worked
// out side by side, one thread each at a time (as many as the machine has
// cores, at most kWorkers), which a run of many large streams needs to plan
// in minutes rather than an hour. `more` is called under a lock; the lines
// are printed by the calling thread, which holds none while it waits, and
// which asks `stop` as often: a stopped run ends the work there too.
std::vector<std::vector<SampleChunk>> GeneratedChunks(const Scenario& s,
                                                      const std::function<bool(size_t, const SampleChunk&)>& more,
                                                      const PlanStop& stop = nullptr) {
  constexpr unsigned kWorkers = 8;
  std::vector<std::vector<SampleChunk>> chunks(s.streams.size());
  GenerationProgress progress("Planning   : sample data, to count its room: ", " worked out");
  const size_t total = s.streams.size() * static_cast<size_t>(s.data.chunksPerStream);
  std::mutex mu;
  std::condition_variable ended;
  size_t made = 0, running = 0;
  uint64_t bytes = 0;
  bool stopped = false;
  size_t next = 0;
  const auto work = [&] {
    for (;;) {
      size_t stream;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopped || next == s.streams.size()) break;
        stream = next++;
      }
      std::vector<SampleChunk>& mine = chunks[stream];
      SampleDataGenerator::Describe(SampleDataOptionsOf(s, s.streams[stream]),
                                    [&](const SampleChunk& c, std::vector<unsigned char>*) {
                                      std::lock_guard<std::mutex> lock(mu);
                                      if (stopped) return 1;
                                      mine.push_back(c);
                                      bytes += static_cast<uint64_t>(c.physSize);
                                      ++made;
                                      stopped = !more(stream, c);
                                      return stopped ? 1 : 0;
                                    });
    }
    std::lock_guard<std::mutex> lock(mu);
    --running;
    ended.notify_all();
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min<size_t>({static_cast<size_t>(std::min(cores, kWorkers)), s.streams.size()});
  std::vector<std::thread> threads;
  running = workers;
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(mu);
    while (running != 0) {
      ended.wait_for(lock, std::chrono::milliseconds(200));
      const size_t madeNow = made;
      const uint64_t bytesNow = bytes;
      lock.unlock();
      const bool stopNow = PlanStopped(stop);
      if (!stopNow) progress.Made(madeNow, total, bytesNow);
      lock.lock();
      if (stopNow) stopped = true;
    }
  }
  for (std::thread& t : threads) t.join();
  return chunks;
}

const char kGeneratedWhat[] = "data.generate: the sample data its seed gives, with the copies the job writes of it";

// The source data of data.generate, and each copy the job writes of it.
std::vector<PlannedWrite> GenerateWrites(const Scenario& s, const std::string& work, GeneratedCount count,
                                         const std::vector<std::vector<SampleChunk>>* generated) {
  std::vector<PlannedWrite> writes;
  if (count == GeneratedCount::kLeast) {
    // Every tag at least its header; nothing else counted.
    const std::string what = "data.generate: streams x chunksPerStream x archiveFilesPerChunk x tagsPerArchiveFile x "
                             "the tag header alone, with the copies the job writes";
    for (const ScenarioStream& st : s.streams) {
      const SampleDataOptions o = SampleDataOptionsOf(s, st);
      const double bytes = double(o.numChunks) * o.archFilesPerChunk * o.tagsPerArchFile * _PIPE_LINE_TAG_HEADER::kSize;
      writes.push_back({CopyMountPath(s, work, st.source), MountPathKey(s, st.source), what, bytes, false, 0, 0});
      for (uint64_t d : st.destinations)
        writes.push_back({CopyMountPath(s, work, d), MountPathKey(s, d), what, bytes, true, 0, 0});
    }
    return writes;
  }
  if (count == GeneratedCount::kLargest) {
    const std::string what =
        "data.generate: streams x chunksPerStream x archiveFilesPerChunk x tagsPerArchiveFile x maxPayload, "
        "with the copies the job writes";
    for (const ScenarioStream& st : s.streams) {
      const SampleDataOptions o = SampleDataOptionsOf(s, st);
      const double bytes = SampleDataGenerator::MaxBytes(o) + o.numChunks * kRecordLine;
      const double files = o.numChunks + kCopyFiles, folders = o.numChunks + kCopyFolders;
      writes.push_back({CopyMountPath(s, work, st.source), MountPathKey(s, st.source), what, bytes, false, files, folders});
      for (uint64_t d : st.destinations)
        writes.push_back({CopyMountPath(s, work, d), MountPathKey(s, d), what, bytes, true, files, folders});
    }
    return writes;
  }
  const std::vector<std::vector<SampleChunk>> chunks =
      generated != nullptr ? *generated : GeneratedChunks(s, [](size_t, const SampleChunk&) { return true; });
  for (size_t i = 0; i < s.streams.size() && i < chunks.size(); ++i) {
    const ScenarioStream& st = s.streams[i];
    double bytes = 0;
    const double files = kCopyFiles + double(chunks[i].size()), folders = kCopyFolders + double(chunks[i].size());
    for (const SampleChunk& c : chunks[i]) bytes += double(c.physSize) + kRecordLine;
    writes.push_back(
        {CopyMountPath(s, work, st.source), MountPathKey(s, st.source), kGeneratedWhat, bytes, false, files, folders});
  }
  // A damaged chunk is written anew beside itself, then renamed over it, one
  // after another: the largest of a source copy's at once.
  std::map<uint64_t, double> damaged;  // source copy -> its largest damaged chunk
  for (const ScenarioDamage& d : s.damage)
    for (size_t i = 0; i < s.streams.size(); ++i)
      if (i < chunks.size() && s.streams[i].reader == d.reader && d.chunk >= 1 && d.chunk <= chunks[i].size())
        damaged[s.streams[i].source] =
            std::max(damaged[s.streams[i].source], double(chunks[i][d.chunk - 1].physSize));
  for (const auto& d : damaged)
    writes.push_back({CopyMountPath(s, work, d.first), MountPathKey(s, d.first), kGeneratedWhat, d.second, false, 1, 0});
  const std::vector<PlannedWrite> copies = CopyWrites(s, work, chunks, kGeneratedWhat);
  writes.insert(writes.end(), copies.begin(), copies.end());
  return writes;
}

// What the job's logs (the work folder's logs) take at most. Every line is
// "<date> <time.ms> <pid> <tid> <level> " (23 characters of time, a pid and a
// thread id of at most 7 digits, the kernel's largest, and a level of 2),
// its text and a newline. A line's text is bounded from its format: its
// fixed characters, each number at the width of a 64-bit one, and each name
// of the scenario it shows (a media server's, a copy's, the storage
// policy's) at the longest the scenario holds.
const double kLineHead = 23 + 1 + 7 + 1 + 7 + 1 + 2 + 1 + 1;
const double kNumberWidth = 20;

// The lines a job's logs take for one of something: their count, the fixed
// characters of their formats, and the numbers and names in them.
struct LogLines {
  double lines, text, numbers, names;
  double Bytes(double longestName) const {
    return lines * kLineHead + text + numbers * kNumberWidth + names * longestName;
  }
};

// The lines of a copy's job (its workers, controller and coordinator), for
// the job itself (starting it, the sessions, the state it prints as it
// ends); for each stream (its worker's start and end, its stream's status,
// its line in the coordinator's state); for each of a stream's destinations
// (its pipeline, its line in the stream's and the coordinator's lists); for
// each chunk a stream copies (its source chunk's lines), and each of its
// destinations (the target's lines of the chunk); for each archive file,
// and each of its destinations (its offsets in that copy).
const LogLines kLogPerJob = {133, 8845, 513, 27};
const LogLines kLogPerStream = {52, 3355, 206, 13};
const LogLines kLogPerStreamCopy = {4, 247, 18, 3};
const LogLines kLogPerChunkCopy = {4, 204, 20, 1};
const LogLines kLogPerArchFileCopy = {3, 150, 15, 0};

// What every job kind's lines take at most beside those: the lines before
// the job; for each chunk a stream works, its archive files and tags (a
// synthetic full logs each object it restores, and each page of objects the
// index gives); a store's job, each chunk of the store with its containers
// and blocks. A log is never counted past what its rotation keeps.
const double kLogBefore = 64 * 1024;
const double kLogPerChunk = 3.5 * 1024, kLogPerArchFile = 1.5 * 1024, kLogPerTag = 8, kLogPerObject = 640;
const double kLogPerStoreChunk = 2 * 1024, kLogPerContainer = 128, kLogPerBlock = 8;
const char kLogWhat[] =
    "the job's logs: the lines of the job, of each stream and each of its destinations, and of each chunk it "
    "works, with its archive files and tags, for each destination";

// The longest name the scenario gives that a log line may show.
double LongestName(const Scenario& s) {
  size_t longest = s.job.storagePolicyName.size();
  for (const std::string& m : s.mediaServers) longest = std::max(longest, m.size());
  for (const ScenarioCopy& c : s.copies) longest = std::max({longest, c.name.size(), c.mediaServer.size()});
  for (const ScenarioStream& st : s.streams) longest = std::max(longest, st.mediaServer.size());
  return double(longest);
}

std::vector<PlannedWrite> LogWrites(const Scenario& s, const std::string& work,
                                    const std::vector<std::vector<SampleChunk>>& existing) {
  // Chunks, archive files and tags a stream works; and each of those times
  // the stream's destinations.
  double chunks = 0, archFiles = 0, tags = 0, chunkCopies = 0, archFileCopies = 0, streamCopies = 0;
  for (size_t i = 0; i < s.streams.size(); ++i) {
    const ScenarioStream& st = s.streams[i];
    double streamChunks = 0, streamArchFiles = 0;
    if (s.data.generate) {
      const SampleDataOptions o = SampleDataOptionsOf(s, st);
      streamChunks += double(o.numChunks);
      streamArchFiles += double(o.numChunks) * o.archFilesPerChunk;
      tags += double(o.numChunks) * o.archFilesPerChunk * o.tagsPerArchFile;
    }
    if (i < existing.size())
      for (const SampleChunk& c : existing[i]) {
        streamChunks += 1;
        streamArchFiles += double(c.parts.size());
        for (const SampleArchFilePart& part : c.parts) tags += part.numTags;
      }
    const double copies = double(st.destinations.size());
    chunks += streamChunks;
    archFiles += streamArchFiles;
    streamCopies += copies;
    chunkCopies += streamChunks * copies;
    archFileCopies += streamArchFiles * copies;
  }
  const double name = LongestName(s);
  double byJob = kLogPerJob.Bytes(name) + double(s.streams.size()) * kLogPerStream.Bytes(name) +
                 streamCopies * kLogPerStreamCopy.Bytes(name) + chunks * kLogPerChunk +
                 chunkCopies * kLogPerChunkCopy.Bytes(name) + archFiles * kLogPerArchFile +
                 archFileCopies * kLogPerArchFileCopy.Bytes(name) +
                 tags * (s.IsSynthFull() ? kLogPerObject : kLogPerTag);
  if (s.dedupStore.present) {
    const DedupStoreOptions o = DedupStoreOptionsOf(s);
    const double storeChunks = double(o.volumeIds.size()) * o.chunksPerVolume;
    byJob += storeChunks * (kLogPerStoreChunk + double(o.containersPerChunk) *
                                                    (kLogPerContainer + double(o.blocksPerContainer) * kLogPerBlock));
  }
  // Each log rotates at 10 MiB and keeps five older versions; a job writes
  // at most a few of them.
  byJob = std::min(byJob, 4 * 6 * 10.0 * 1024 * 1024);
  const std::string folder = work + "/logs";
  return {{folder, "the work folder's logs", kLogWhat, kLogBefore, false, 1, 1},
          {folder, "the work folder's logs", kLogWhat, byJob, true, 0, 0}};
}

}  // namespace

std::vector<PlannedWrite> MostBytesWritten(const Scenario& s, const std::string& work, GeneratedCount count,
                                           const std::vector<std::vector<SampleChunk>>* generated) {
  std::vector<PlannedWrite> writes;
  if (s.data.generate) writes = GenerateWrites(s, work, count, generated);
  if (count == GeneratedCount::kLeast) return writes;
  StoreSource source = StoreSource::kGenerate;
  std::string ignored;  // a kept store of other keys is refused when the work folder is prepared
  const bool chosen = s.dedupStore.present && ChooseStoreSource(s, work, &source, &ignored);
  if (s.dedupStore.present && (!chosen || source == StoreSource::kGenerate)) {
    const DedupStoreOptions o = DedupStoreOptionsOf(s);
    const std::string what = "data.dedupStore: volumes x chunksPerVolume x containersPerChunk x blocksPerContainer blocks";
    double files = DedupStoreGenerator::MaxFileBytes(o);
    if (s.reconstruction.present)
      files += double(o.volumeIds.size()) * o.chunksPerVolume *
               (s.reconstruction.chunkHeaderSize + double(o.containersPerChunk) * o.blocksPerContainer * 128.0);
    writes.push_back({CopyMountPath(s, work, s.dedupStore.copy), MountPathKey(s, s.dedupStore.copy), what, files});
    writes.push_back({work + "/sidb", "the work folder's sidb", what, DedupStoreGenerator::MaxDatabaseBytes(o)});
  } else if (chosen) {
    // A kept store's database is changed in place: a copy of it is kept in
    // the work folder until the job is submitted.
    double bytes = 0;
    for (const std::string& file : StoreDatabaseFiles(s, work)) {
      struct stat st;
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += double(st.st_size) + 4096.0;
    }
    writes.push_back({work, "the work folder",
                      "data.dedupStore: a copy of the kept store's database, kept until the service accepts its job",
                      bytes});
  }
  return writes;
}

std::vector<PlannedWrite> CopyWrites(const Scenario& s, const std::string& work,
                                     const std::vector<std::vector<SampleChunk>>& chunks, const std::string& what) {
  // A destination packs the chunks it is sent into chunks of its own, at
  // most one for each.
  std::map<uint64_t, PlannedWrite> writes;  // by destination
  for (size_t i = 0; i < s.streams.size() && i < chunks.size(); ++i) {
    double sum = 0;
    for (const SampleChunk& c : chunks[i]) sum += double(c.physSize) + kRecordLine;
    for (uint64_t d : s.streams[i].destinations) {
      const auto made = writes.emplace(
          d, PlannedWrite{CopyMountPath(s, work, d), MountPathKey(s, d), what, 0, true, kCopyFiles, kCopyFolders});
      PlannedWrite& w = made.first->second;
      w.bytes += sum;
      w.files += double(chunks[i].size());
      w.folders += double(chunks[i].size());
    }
  }
  std::vector<PlannedWrite> ordered;
  for (const ScenarioCopy& c : s.copies)
    if (writes.count(c.id) != 0) ordered.push_back(writes[c.id]);
  return ordered;
}

bool RoomForWrites(const std::vector<PlannedWrite>& writes, const std::vector<PlannedRemoval>& removals,
                   const std::string& work, std::string* error, bool least) {
  const std::string writesUpTo = least ? "the scenario writes at least " : "the scenario writes up to ";
  std::vector<FileSystemWrites> systems;
  for (const PlannedWrite& w : writes) {
    if (w.bytes == 0 && w.files == 0 && w.folders == 0) continue;
    FileSystemWrites* f = SystemOf(&systems, w.folder);
    if (f == nullptr) continue;
    (w.byJob ? f->byJob : f->before) += w.bytes + w.files * f->block + w.folders * f->folderBytes;
    AddOnce(&f->keys, w.key);
    AddOnce(&f->whats, w.what);
  }
  // Only where the run writes: a removal elsewhere makes no room it needs.
  for (const PlannedRemoval& r : removals) {
    if (r.bytes == 0) continue;
    dev_t device = 0;
    std::string existing;
    if (!FileSystemOf(r.folder, &device, &existing)) continue;
    for (FileSystemWrites& f : systems)
      if (f.device == device) {
        f.removed += r.bytes;
        f.removals.push_back(r.what + ", " + Bytes(r.bytes));
        if (r.output) {
          f.output += r.bytes;
          f.outputs.push_back(r.what + ", " + Bytes(r.bytes));
        }
      }
  }
  dev_t workDevice = 0;
  std::string workExisting;
  const bool workKnown = FileSystemOf(work, &workDevice, &workExisting);
  for (const FileSystemWrites& f : systems) {
    const double room = FreeBytes(f.existing);
    if (room < 0) continue;
    const bool beforeFits = f.before <= room;
    const bool allFit = f.before + f.byJob <= room + f.removed;
    if (beforeFits && allFit) continue;
    std::string whats;
    for (const std::string& w : f.whats) whats += (whats.empty() ? "" : "; ") + w;
    const std::string folder =
        workKnown && workDevice == f.device ? "the work folder " + work : f.folder;
    std::string need, free;
    if (!beforeFits) {
      // What the run keeps until its job is submitted is still there when
      // it writes the rest: the earlier output, when that is what leaves
      // too little room, is named with how to make room.
      TwoSizes(f.before, room, &need, &free);
      *error = writesUpTo + need + (f.byJob != 0 ? " before its job" : "") + " (" + whats +
               "; into " + Listed(f.keys) + "), and " + folder + " has " + free + " free";
      if (f.output != 0 && f.before <= room + f.output) {
        std::string kept;
        for (const std::string& r : f.outputs) kept += (kept.empty() ? "" : "; ") + r;
        *error += ": what the run keeps there until the service accepts its job (to put it back should the run "
                  "stop before) leaves too little room: " + kept + "; remove that earlier output by hand first (the "
                  "run would remove it once the service accepts its job), or free " + ByteSize(f.before - room) +
                  " more there";
      }
      return false;
    }
    TwoSizes(f.before + f.byJob, room + f.removed, &need, &free);
    if (f.removed == 0) {
      *error = writesUpTo + need + " (" + whats + "; into " + Listed(f.keys) + "), and " + folder +
               " has " + free + " free";
    } else {
      std::string kept;
      for (const std::string& r : f.removals) kept += (kept.empty() ? "" : "; ") + r;
      *error = writesUpTo + need + " (" + whats + "; into " + Listed(f.keys) + "), and " + folder +
               " has " + free + " free with what the run removes there before its job writes (" + kept + ")";
    }
    return false;
  }
  return true;
}

bool RoomForRun(const Scenario& scenario, const RunPlan& plan, std::string* error, const PlanStop& stop) {
  const std::string& work = plan.work.path;
  const auto writesOf = [&](GeneratedCount count, const std::vector<std::vector<SampleChunk>>* generated = nullptr) {
    std::vector<PlannedWrite> writes = MostBytesWritten(scenario, work, count, generated);
    if (scenario.data.existing && count != GeneratedCount::kLeast) {
      const std::vector<PlannedWrite> copies = CopyWrites(
          scenario, work, plan.existing,
          "data.existing: the listed size of each chunk a stream reads, with its chunk folder, for each of the "
          "stream's destinations");
      writes.insert(writes.end(), copies.begin(), copies.end());
    }
    if (count != GeneratedCount::kLeast) {
      const std::vector<PlannedWrite> logs = LogWrites(scenario, work, plan.existing);
      writes.insert(writes.end(), logs.begin(), logs.end());
    }
    return writes;
  };
  std::string ignored;
  if (RoomForWrites(writesOf(GeneratedCount::kLargest), {}, work, &ignored)) return true;
  const std::vector<PlannedRemoval> removals = RemovalsOf(scenario, plan, stop);
  if (PlanStopped(stop)) return PlanEndsStopped(error);
  if (scenario.data.generate && !RoomForWrites(writesOf(GeneratedCount::kLeast), removals, work, error, true))
    return false;
  if (!scenario.data.generate) return RoomForWrites(writesOf(GeneratedCount::kLargest), removals, work, error);
  // Worked out only as far as it may fit: once what it writes on a file
  // system passes twice all the room the run could have there, the rest
  // changes nothing but the figure, and the refusal says "at least".
  std::vector<std::vector<std::pair<dev_t, double>>> lands(scenario.streams.size());  // per stream: where, how often
  std::map<dev_t, double> most, written;
  for (size_t i = 0; i < scenario.streams.size(); ++i) {
    std::vector<uint64_t> copies = {scenario.streams[i].source};
    copies.insert(copies.end(), scenario.streams[i].destinations.begin(), scenario.streams[i].destinations.end());
    for (uint64_t c : copies) {
      dev_t device = 0;
      std::string existing;
      if (!FileSystemOf(CopyMountPath(scenario, work, c), &device, &existing)) continue;
      lands[i].push_back({device, 1});
      if (most.count(device) == 0) most[device] = FreeBytes(existing);
    }
  }
  for (const PlannedRemoval& r : removals) {
    dev_t device = 0;
    std::string existing;
    if (FileSystemOf(r.folder, &device, &existing) && most.count(device) != 0) most[device] += r.bytes;
  }
  bool cut = false;
  size_t left = scenario.streams.size() * static_cast<size_t>(scenario.data.chunksPerStream);
  const std::vector<std::vector<SampleChunk>> generated =
      GeneratedChunks(scenario, [&](size_t stream, const SampleChunk& c) {
        --left;
        for (const auto& l : lands[stream]) {
          written[l.first] += double(c.physSize) * l.second;
          if (most[l.first] >= 0 && written[l.first] > 2 * most[l.first] && left != 0) cut = true;
        }
        return !cut;
      },
      stop);
  if (PlanStopped(stop)) return PlanEndsStopped(error);
  return RoomForWrites(writesOf(GeneratedCount::kExact, &generated), removals, work, error, cut);
}

bool RoomKnownBeforeLooks(const Scenario& scenario, const RunPlan& plan) {
  if (scenario.data.existing) return false;
  for (const PlannedMountPath& m : plan.mountPaths)
    if (m.use == MountPathUse::kKeep) return false;
  return true;
}

bool RoomBeforePlan(const Scenario& scenario, const std::string& work, std::string* error) {
  std::vector<PlannedWrite> writes;
  for (const PlannedWrite& w : MostBytesWritten(scenario, work, GeneratedCount::kLeast))
    if (!w.byJob) writes.push_back(w);
  return RoomForWrites(writes, {}, work, error, true);
}
