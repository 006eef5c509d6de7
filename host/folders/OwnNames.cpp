/*
 * Judges from the text of a name or relative path whether an entry is one the host or the platform
 * writes. OwnNamed takes a path below a folder of a known kind, checks each folder level for its
 * numbered form and hands the last part to the matcher for chunk, log, lock or store files;
 * ChunkFileNamed can also be asked directly with a narrower ChunkWrites. The set-aside rollback
 * removes what OwnNamed accepts, so loosening a matcher widens what gets deleted. The kind words
 * are what its journal stores.
 */
#include "host/folders/OwnNames.h"

#include <cstring>
#include <vector>

#include "platform/sis/SingleInstancerFS.h"
#include "platform/storage/ZRChunkStore.h"

namespace fs = std::filesystem;

namespace {

struct KindWord {
  OwnKind kind;
  const char* word;
};
// These words are persisted: the recovery refuses a journal whose kind word is not in this table,
// so renaming one strands journals already on disk, and a new kind needs its row here.
const KindWord kWords[] = {{OwnKind::kFile, "file"},     {OwnKind::kPlain, "plain"}, {OwnKind::kMount, "mount"},
                           {OwnKind::kVolume, "volume"}, {OwnKind::kChunk, "chunk"}, {OwnKind::kLogs, "logs"},
                           {OwnKind::kLocks, "locks"},   {OwnKind::kSidb, "sidb"}};

// Checks the half-open range [from, to). An empty range is false, which is why a bare "CHUNK_" or
// "V_" does not count as numbered.
bool Digits(const std::string& text, size_t from, size_t to) {
  if (from >= to || to > text.size()) return false;
  for (size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool StartsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

bool Numbered(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return StartsWith(name, prefix) && Digits(name, n, name.size());
}

// The number of a container name as the platform writes it
// (SingleInstancer_FS::GetSFileContainerName): from 1, at least three digits.
bool ContainerNumber(const std::string& name, uint32_t* number) {
  static const char kPrefix[] = "SFILE_CONTAINER_";
  const size_t n = sizeof(kPrefix) - 1;
  // Ten digits are enough for UINT32_MAX (4294967295), and the limit keeps std::stoull from
  // throwing on a longer run of digits.
  if (!Numbered(name, kPrefix) || name.size() - n > 10) return false;
  const unsigned long long value = std::stoull(name.substr(n));
  if (value == 0 || value > UINT32_MAX) return false;
  *number = static_cast<uint32_t>(value);
  // Formatting the number again rejects other spellings of it: SFILE_CONTAINER_1 parses as 1 but
  // the platform writes SFILE_CONTAINER_001. `*number` is already set by then, so it counts only
  // on true.
  return name == SingleInstancer_FS::GetSFileContainerName(*number);
}

// A store's own file in the chunk folder `folder`, as generated or
// reconstructed: a container up to `containers`, the index, the metadata file.
bool StoreChunkFile(const std::string& folder, const std::string& name, uint32_t containers) {
  uint32_t number = 0;
  if (ContainerNumber(name, &number)) return number <= containers;
  // The metadata file must carry its own folder's id: CHUNK_12 accepts CHUNK_META_DATA_12 and not
  // CHUNK_META_DATA_13.
  return name == "SFILE_CONTAINER.idx" ||
         (Numbered(folder, "CHUNK_") && name == "CHUNK_META_DATA_" + folder.substr(6));
}

// What a rollback takes for the run's in a chunk folder (OwnNamed).
const ChunkWrites kAnyChunkFile{true, ChunkWrites::kAnyCount, false, true};

bool LogFile(const std::string& name) {
  if (EndsWith(name, ".log")) return name.size() > 4;
  // Accepts "run.log.3"; "run.log." fails on the empty digit range, and ".log.3" for want of a
  // name before it.
  const size_t at = name.rfind(".log.");
  return at != std::string::npos && at > 0 && Digits(name, at + 5, name.size());
}

bool LockFile(const std::string& name) {
  if (EndsWith(name, ".lock")) return name.size() > 5;
  // The first character after "norrit_" that is not lowercase hex must be the dot of ".lck"; a
  // length above 11 demands at least one hex digit.
  return StartsWith(name, "norrit_") && EndsWith(name, ".lck") &&
         name.find_first_not_of("0123456789abcdef", 7) == name.size() - 4 && name.size() > 11;
}

bool StoreFile(const std::string& name) {
  if (!StartsWith(name, "store_")) return false;
  const size_t dot = name.find('.');
  if (dot == std::string::npos || !Digits(name, 6, dot)) return false;
  const std::string suffix = name.substr(dot);
  return suffix == ".db" || suffix == ".db-wal" || suffix == ".db-shm" || suffix == ".db-journal" ||
         suffix == ".generated";
}

}  // namespace

std::string FinalName(const std::string& name) {
  const size_t at = name.rfind(".zr-new-");
  if (at == std::string::npos) return name;
  // For "a.db.zr-new-4321-7" the digits 4321 and 7 are checked on either side of this dash, giving
  // "a.db"; a malformed tail leaves the name whole.
  const size_t dash = name.find('-', at + 8);
  if (dash == std::string::npos || !Digits(name, at + 8, dash) || !Digits(name, dash + 1, name.size())) return name;
  return name.substr(0, at);
}

const char* OwnKindWord(OwnKind kind) {
  for (const KindWord& k : kWords)
    if (k.kind == kind) return k.word;
  return "";
}

bool OwnKindOf(const std::string& word, OwnKind* kind) {
  for (const KindWord& k : kWords)
    if (word == k.word) {
      *kind = k.kind;
      return true;
    }
  return false;
}

OwnKind FolderKindByName(const std::string& name) {
  if (Numbered(name, "CHUNK_")) return OwnKind::kChunk;
  if (Numbered(name, "V_")) return OwnKind::kVolume;
  return OwnKind::kMount;
}

bool ChunkFileNamed(const std::string& folder, const std::string& name, const ChunkWrites& writes) {
  const std::string whole = writes.newNames ? FinalName(name) : name;
  if (writes.data && whole == "CHUNK_DATA") return true;
  if (writes.part && whole == ZRChunkStore::kPartDataName) return true;
  if (writes.containers == 0) return false;
  if (whole == "COMPACT.lock") return true;
  // The redo log of an index opened for writing in change-file mode (an
  // unaligned one, as a compaction rewrites it), and the name it is written
  // under first: a run stopped mid-flush leaves it for the next open to
  // replay.
  if (whole == "SFILE_CONTAINER.idx.change" || whole == "SFILE_CONTAINER.idx.change.tmp") return true;
  const std::string suffix = SingleInstancer_FS::CompactSuffix();
  const bool compacted = EndsWith(whole, suffix.c_str());
  const std::string base = compacted ? whole.substr(0, whole.size() - suffix.size()) : whole;
  uint32_t number = 0;
  // Only containers and the index have a compacted form; without this check a metadata file's name
  // with the suffix would pass below.
  if (compacted && !ContainerNumber(base, &number) && base != "SFILE_CONTAINER.idx") return false;
  return StoreChunkFile(folder, base, writes.containers);
}

bool OwnNamed(OwnKind kind, const fs::path& root, const fs::path& rel) {
  std::vector<std::string> parts;
  for (const fs::path& part : rel) parts.push_back(part.string());
  if (parts.empty()) return false;
  const std::string last = FinalName(parts.back());
  switch (kind) {
    case OwnKind::kFile:
    case OwnKind::kPlain:
      return false;
    case OwnKind::kChunk:
      // The folder's id comes from the last component of `root`, so a trailing slash would leave
      // it empty and the metadata file unmatched. The raw name is passed because ChunkFileNamed
      // strips the new-name ending itself.
      return parts.size() == 1 && ChunkFileNamed(root.filename().string(), parts.back(), kAnyChunkFile);
    case OwnKind::kVolume:
      return parts.size() <= 2 && Numbered(parts[0], "CHUNK_") &&
             (parts.size() < 2 || ChunkFileNamed(parts[0], parts.back(), kAnyChunkFile));
    case OwnKind::kMount:
      if (parts.size() == 1 && (last == ".zr-ods-store" || last == ".zr-ods-host" || last == ".zr-ods-host-output"))
        return true;
      // Each level present must fit: V_1, V_1/CHUNK_20 and V_1/CHUNK_20/CHUNK_DATA pass, while
      // V_1/notes and anything deeper than three levels do not.
      return parts.size() <= 3 && Numbered(parts[0], "V_") && (parts.size() < 2 || Numbered(parts[1], "CHUNK_")) &&
             (parts.size() < 3 || ChunkFileNamed(parts[1], parts.back(), kAnyChunkFile));
    case OwnKind::kLogs:
      return parts.size() == 1 && LogFile(last);
    case OwnKind::kLocks:
      return parts.size() == 1 && LockFile(last);
    case OwnKind::kSidb:
      return parts.size() == 1 && StoreFile(last);
  }
  return false;
}
