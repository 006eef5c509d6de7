#include "host/WriteStepAside.h"

#include <sys/stat.h>

#include <filesystem>

#include "host/KeptStore.h"
#include "host/WorkFolder.h"

namespace fs = std::filesystem;

namespace {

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

}  // namespace

bool SetAsideForWriteStep(const Scenario& scenario, const RunPlan& run, const std::string& workArgument,
                          SetAside* aside, std::string* error) {
  const std::string& work = run.work;
  const std::string workKey = workArgument + " " + work + ":";
  if (!aside->Names(work, false, workKey, error)) return false;
  if (Exists(work + "/logs") && !aside->Names(work + "/logs", true, workKey, error)) return false;
  const bool kept = run.store == StoreSource::kReuse;
  const fs::path realWork = ResolvedFolder(work);
  for (const PlannedMountPath& m : run.mountPaths) {
    if (FolderInside(ResolvedFolder(m.path), realWork)) continue;  // noted with the work folder
    if (Exists(m.path)) {
      if (!aside->HostNames(m.path, m.key, error)) return false;
      continue;
    }
    // The topmost folder the run makes for it, as the system finds it: a
    // ".." after a link leads where the link leads, not where the text does.
    const fs::path real = ResolvedFolder(m.path);
    fs::path top = real;
    while (top.has_relative_path() && !Exists(top.parent_path().string())) top = top.parent_path();
    if (!aside->Made(top.string(), real.string(), m.key, error)) return false;
  }
  if (!aside->Move(work + "/registry.ini", work, workKey, error)) return false;
  if (scenario.dedupStore.present) {
    for (const std::string& file : StoreDatabaseFiles(scenario, work))
      if (!(kept ? aside->Copy(file, "data.dedupStore", error) : aside->Move(file, work, "data.dedupStore", error)))
        return false;
    const std::string record = MountPathRecord(scenario, work);
    const PlannedMountPath* m = MountPathOf(run, record);
    if (!kept && m != nullptr && m->use == MountPathUse::kKeep &&
        !aside->Move(record, m->path, "data.dedupStore (" + m->key + ")", error))
      return false;
  }
  for (const std::string& path : run.replaced) {
    const PlannedMountPath* m = MountPathOf(run, path);
    if (!aside->Move(path, m ? m->path : work, m ? m->key : workKey, error)) return false;
  }
  return true;
}
