// What the host and the platform name the entries they write, by the kind of
// folder they write them in. A rollback removes an entry only when the run
// recorded it before making it, or when it is new since the run began and
// named as the run's writes are named in a folder of the run's: a file or
// folder of another name, even one made while the run ran or after it was
// killed, is never taken for the run's own.
#pragma once

#include <filesystem>
#include <string>

// The kinds of folder a run writes in, and the kind of a file it makes.
enum class OwnKind {
  kFile,    // a file of the host's (registry.ini, a store's database file)
  kPlain,   // a folder made on the way to a mount path: nothing of the run's is in it but that
  kMount,   // a copy's mount path: volume and chunk folders, the chunk's files, the store record, the marker,
            // the record of which work folder made what
  kVolume,  // a volume folder V_<n> of a mount path: its chunk folders and their files
  kChunk,   // a chunk folder CHUNK_<n>: the chunk's CHUNK_* and SFILE_* files, a compaction's COMPACT.lock
  kLogs,    // the work folder's log folder: log files (NAME.log, NAME.log.<n>)
  kLocks,   // the work folder's lock folder: lock files (NAME.lock, norrit_<hex>.lck)
  kSidb,    // the work folder's database folder: store_<n>.db and its side files, store_<n>.generated
};

// The journal's word for a kind, and back (false for a word it does not know).
const char* OwnKindWord(OwnKind kind);
bool OwnKindOf(const std::string& word, OwnKind* kind);

// The kind of a folder the run set aside whole and wrote afresh, by its name:
// a chunk folder, a volume folder, else a mount path.
OwnKind FolderKindByName(const std::string& name);

// The name a file is written under first by a whole-file write stands for
// (`name` without its ".zr-new-<pid>-<serial>"), or `name` itself.
std::string FinalName(const std::string& name);

// True when `rel`, a path below a folder of `kind`, is named as what the run
// writes there (a file being written under a new name beside its final one
// included).
bool OwnNamed(OwnKind kind, const std::filesystem::path& rel);
