#include "host/plan/WriteStepAside.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/folders/WorkFolder.h"
#include "host/simulation/KeptStore.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/fs/ZrRegularFile.h"

namespace fs = std::filesystem;

namespace {

// Fewer entries are set aside within a second or two.
constexpr size_t kAnnouncedSetAside = 1000;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The planned mount path `path` lies in, or null for one in the work folder
// outside every mount path.
const PlannedMountPath* MountPathOf(const RunPlan& run, const std::string& path) {
  const fs::path p = fs::path(path).lexically_normal();
  for (const PlannedMountPath& m : run.mountPaths) {
    const fs::path root = fs::path(m.path).lexically_normal();
    if (p == root || FolderInside(p, root)) return &m;
  }
  return nullptr;
}

// A folder of `kind` in the work folder that the step writes into: its names
// noted when it is there, else recorded as made by the run, with the folders
// above it up to the first that is there.
bool NoteFolder(const std::string& path, OwnKind kind, bool sizes, const std::string& key, SetAside* aside,
                std::string* error) {
  if (Exists(path)) return aside->Names(path, kind, sizes, key, error);
  const fs::path real = ResolvedFolder(path);
  std::vector<fs::path> made;
  for (fs::path p = real; p.has_relative_path() && !Exists(p.string()); p = p.parent_path()) made.push_back(p);
  for (auto p = made.rbegin(); p != made.rend(); ++p)
    if (!aside->New(p->string(), *p == real ? kind : OwnKind::kPlain, key, error)) return false;
  return true;
}

// A file the step writes whole: set aside when it is there (a rollback puts
// it back over what the run wrote), else recorded as the run's to make. Never
// both: a rollback tried again must not take the file it put back for the
// run's.
bool ReplaceFile(const std::string& path, const std::string& within, const std::string& key, SetAside* aside,
                 std::string* error) {
  return Exists(path) ? aside->Move(path, within, key, error) : aside->New(path, OwnKind::kFile, key, error);
}

}  // namespace

bool RunWritesCopy(const Scenario& scenario, uint64_t copyId) {
  if (scenario.dedupStore.present && scenario.dedupStore.copy == copyId) return true;
  bool source = false;
  for (const ScenarioStream& st : scenario.streams) {
    source = source || st.source == copyId;
    for (uint64_t d : st.destinations)
      if (d == copyId) return true;
  }
  return !(source && scenario.data.existing);
}

bool SetAsideForWriteStep(const Scenario& scenario, const RunPlan& run, const std::string& workArgument,
                          SetAside* aside, std::string* error, const std::function<bool()>& stop) {
  const std::string& work = run.work.path;
  const std::string workKey = workArgument + " " + work + ":";
  // Held before anything is written, so that a run refused for a folder
  // another run writes changes nothing.
  for (const PlannedMountPath& m : run.mountPaths)
    if (OutsideWork(m, run.work) && !aside->Outside(m.path, m.key, RunWritesCopy(scenario, m.copyId), error))
      return false;
  if (!NoteFolder(work + "/logs", OwnKind::kLogs, true, workKey, aside, error) ||
      !NoteFolder(work + "/sidb", OwnKind::kSidb, false, workKey, aside, error))
    return false;
  // The named locks are the work folder's unless the environment names a folder.
  if (std::getenv("ZR_LOCK_DIR") == nullptr &&
      !NoteFolder(work + "/locks", OwnKind::kLocks, false, workKey, aside, error))
    return false;
  for (const PlannedMountPath& m : run.mountPaths)
    if (!OutsideWork(m, run.work) && m.use != MountPathUse::kEmpty &&
        !NoteFolder(m.path, OwnKind::kMount, false, m.key, aside, error))
      return false;
  const std::string registry = work + "/registry.ini";
  if (!ReplaceFile(registry, work, workKey, aside, error)) return false;
  const bool kept = run.store == StoreSource::kReuse;
  if (scenario.dedupStore.present) {
    // A kept store's database is copied whole, which takes seconds for a
    // large store: said before it starts.
    if (kept) {
      double bytes = 0;
      for (const std::string& file : StoreDatabaseFiles(scenario, work)) {
        struct stat st;
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<double>(st.st_size);
      }
      std::printf("Set aside  : a copy of store %d's database, %s, to put back should the run stop before its job\n",
                  scenario.dedupStore.storeId, ByteSize(bytes).c_str());
      LastLine::Said();
    }
    for (const std::string& file : StoreDatabaseFiles(scenario, work))
      if (!(kept ? aside->Copy(file, "data.dedupStore", error)
                 : ReplaceFile(file, work, "data.dedupStore", aside, error)))
        return false;
    const std::string record = MountPathRecord(scenario, work);
    const PlannedMountPath* m = MountPathOf(run, record);
    if (!kept && m != nullptr && m->use == MountPathUse::kKeep &&
        !aside->Move(record, m->path, "data.dedupStore (" + m->key + ")", error))
      return false;
  }
  // Tens of thousands of entries (a store's chunks, those a stopped run left
  // part-made) take many seconds to set aside: said before they start when
  // they are many, and told every 5 s.
  if (run.replaced.size() >= kAnnouncedSetAside) {
    std::printf("Set aside  : %s the run replaces, to remove once the service accepts its job\n",
                Count(static_cast<long long>(run.replaced.size()), "entry", "entries").c_str());
    LastLine::Said();
  }
  size_t setAside = 0;
  for (const std::string& path : run.replaced) {
    if (LastLine::Due()) {
      std::printf("Set aside  : %zu of %s the run replaces set aside\n", setAside,
                  Count(static_cast<long long>(run.replaced.size()), "entry", "entries").c_str());
      LastLine::Said();
    }
    if (stop()) {
      *error = "stopped while setting aside what the run replaces";
      return false;
    }
    ++setAside;
    const PlannedMountPath* m = MountPathOf(run, path);
    if (!aside->Move(path, m ? m->path : work, m ? m->key : workKey, error)) return false;
  }
  // Which work folder made what, in each folder outside the work folder that
  // the run generates into or its copies store chunks in: written before
  // anything is generated or stored there, so that a run killed while
  // generating leaves its entries known as its own, and a job killed while
  // its copies write finds the record its chunk folders are added to.
  for (const OutputRecord& r : run.outputRecords) {
    if (!r.Claimed() && !r.Copies()) continue;
    // The plan judged the entries by the record it read, before the folder
    // was held: a run that wrote there meanwhile made that judgement stale.
    if (!r.Unchanged()) {
      *error = r.key() + " " + r.folder() + ": " + r.Path() +
               " changed since this run's plan (another run wrote there meanwhile); run again";
      return false;
    }
    if (!aside->Move(r.Path(), r.folder(), r.key(), error)) return false;
    // A folder in the work folder named by an absolute mount path is made
    // here when absent (noted above as the run's to make), before the
    // write step makes the mount paths: its record comes first.
    std::error_code made;
    fs::create_directories(r.folder(), made);
    if (!ZrWriteRegularFileAtomically(r.Path(), r.Text())) {
      *error = r.key() + " " + r.folder() + ": cannot write " + r.Path() + ": " + ZrOpenFailureText(errno);
      return false;
    }
  }
  return true;
}
