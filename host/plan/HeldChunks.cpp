#include "host/plan/HeldChunks.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>

#include "host/simulation/ExistingData.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"

namespace fs = std::filesystem;

namespace {

// Counts the chunk folders under `mountPath` into `count` and raises `first`
// above every id a CHUNK_<m> entry there takes (a file of that name blocks
// the id as well). Links are never followed: a chunk folder that is a link
// is not one the platform made.
// False when `stop` ended the look.
bool ReadMountPath(const std::string& mountPath, int* count, uint64_t* first, const PlanStop& stop) {
  // A destination of tens of thousands of chunk folders takes seconds to
  // look through on a busy disk: told whenever a line is due.
  size_t looked = 0;
  std::error_code ec;
  for (fs::directory_iterator v(mountPath, ec); !ec && v != fs::directory_iterator(); v.increment(ec)) {
    uint64_t volume = 0;
    std::error_code typeError;
    if (!NumberedName(v->path().filename().string(), "V_", &volume) || !v->is_directory(typeError) ||
        v->is_symlink(typeError))
      continue;
    std::error_code listError;
    for (fs::directory_iterator c(v->path(), listError); !listError && c != fs::directory_iterator();
         c.increment(listError)) {
      if (PlanStopped(stop)) return false;
      if (LastLine::Due()) {
        std::printf("Planning   : looking through %s for the chunks it holds: %s so far\n",
                    OneLine(mountPath).c_str(), Count(static_cast<long long>(looked), "entry", "entries").c_str());
        LastLine::Said();
      }
      ++looked;
      uint64_t id = 0;
      if (!NumberedName(c->path().filename().string(), "CHUNK_", &id)) continue;
      struct stat st;
      // A chunk is a folder with its data; an empty folder only takes an id.
      if (::lstat(c->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          ::lstat((c->path() / "CHUNK_DATA").c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ++*count;
      if (id >= *first && id < std::numeric_limits<uint64_t>::max()) *first = id + 1;
    }
  }
  return true;
}

}  // namespace

HeldChunks ReadHeldChunks(const Scenario& scenario, const std::vector<PlannedMountPath>& paths,
                          const PlanStop& stop) {
  std::set<uint64_t> destinations;
  for (const ScenarioStream& st : scenario.streams) destinations.insert(st.destinations.begin(), st.destinations.end());
  HeldChunks held;
  for (const PlannedMountPath& p : paths) {
    if (destinations.count(p.copyId) == 0 || p.use == MountPathUse::kEmpty) continue;
    int& count = held.perCopy[p.copyId];
    if (!ReadMountPath(p.path, &count, &held.firstChunkId, stop)) break;
  }
  return held;
}
