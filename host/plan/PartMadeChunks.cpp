#include "host/plan/PartMadeChunks.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "host/simulation/DamageScope.h"
#include "host/simulation/ExistingData.h"
#include "host/util/Words.h"
#include "platform/storage/ZRChunkStore.h"

namespace fs = std::filesystem;

namespace {

bool IsFolder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a copy's writer leaves in a chunk folder before it closes the chunk.
const ChunkWrites kWritten{false, 0, false, true};

}  // namespace

std::vector<std::string> ListPartMadeChunks(const std::string& mountPath, const OutputRecord* record, bool emptied,
                                            std::string* other, const std::function<bool(size_t looked)>& looked) {
  std::vector<std::string> found;
  size_t seen = 0;
  std::error_code ec;
  for (fs::directory_iterator v(mountPath, ec); !ec && v != fs::directory_iterator(); v.increment(ec)) {
    uint64_t id = 0;
    if (!NumberedName(v->path().filename().string(), "V_", &id) || !IsFolder(v->path())) continue;
    std::error_code listError;
    for (fs::directory_iterator c(v->path(), listError); !listError && c != fs::directory_iterator();
         c.increment(listError)) {
      if (looked && !looked(seen)) return found;
      ++seen;
      if (!NumberedName(c->path().filename().string(), "CHUNK_", &id) || !IsFolder(c->path())) continue;
      if (record != nullptr && !record->Own(RecordEntryOf(c->path().string()))) continue;
      // Whatever stands at CHUNK_DATA, the chunk was closed (or is a
      // person's to mend): only a folder without one is part-made.
      struct stat st;
      if (::lstat((c->path() / "CHUNK_DATA").c_str(), &st) == 0 || errno != ENOENT) continue;
      const bool part = ::lstat((c->path() / ZRChunkStore::kPartDataName).c_str(), &st) == 0;
      if (record == nullptr) {
        // No record tells whose the folder is: a writer's part file is all
        // that tells the stopped run's chunk.
        if (!part || !S_ISREG(st.st_mode)) continue;
        // Emptied whole with everything else in it.
        if (emptied) {
          found.push_back(c->path().string());
          continue;
        }
      } else {
        // Neither a part file nor empty: not what a writer leaves (a store's
        // chunk, say), left as it is.
        std::error_code emptyError;
        if (!part && !fs::is_empty(c->path(), emptyError)) continue;
      }
      const std::string person = EntryNotTheHosts(c->path().string(), kWritten);
      if (!person.empty()) {
        *other = (c->path() / person).string();
        return found;
      }
      found.push_back(c->path().string());
    }
  }
  return found;
}

std::string PartMadeLine(const PartMadeChunks& made) {
  return "Removed    : " + Count(static_cast<long long>(made.folders.size()), "chunk") +
         " the earlier run left part-made in " + OneLine(made.mountPath);
}
