// What the host and the platform name the entries they write, by the kind of
// folder they write them in. A rollback removes an entry only when the run
// recorded it before making it, or when it is new since the run began and
// named as the run's writes are named in a folder of the run's: a file or
// folder of another name, even one made while the run ran or after it was
// killed, is never taken for the run's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The kinds of folder a run writes in, and the kind of a file it makes.
enum class OwnKind {
  kFile,    // a file of the host's (registry.ini, a store's database file)
  kPlain,   // a folder made on the way to a mount path: nothing of the run's is in it but that
  kMount,   // a copy's mount path: volume and chunk folders, the chunk's files, the store record, the marker,
            // the record of which work folder made what
  kVolume,  // a volume folder V_<n> of a mount path: its chunk folders and their files
  kChunk,   // a chunk folder CHUNK_<n>: the files the host writes in one (ChunkFileNamed)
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

// The files the host and the platform write in a chunk folder CHUNK_<id>. A
// source's chunk, and a copy's, holds its data file CHUNK_DATA; a copy's
// chunk holds it as CHUNK_DATA.part while its writer writes it. A store's
// holds its containers SFILE_CONTAINER_001 up to the number generated, its
// index SFILE_CONTAINER.idx and its metadata file CHUNK_META_DATA_<id>; a
// compaction adds its lock COMPACT.lock and writes each container or index
// it rewrites first under that name and ".compact2"; an index written in
// place keeps its redo log beside it (SFILE_CONTAINER.idx.change, written
// first as ".change.tmp") until the write is whole. Each may stand under
// the new name a whole-file write gives it first (FinalName). A name is
// parsed whole, so one that merely begins like these (a copy kept beside
// the original, SFILE_CONTAINER.idx.bak) is a person's.
struct ChunkWrites {
  static constexpr uint32_t kAnyCount = UINT32_MAX;
  bool data = false;        // CHUNK_DATA
  uint32_t containers = 0;  // a store's chunk: its containers, from 1; 0: no store's files at all
  // A store's chunk an earlier run may have made with more containers: the
  // containers its own index (SFILE_CONTAINER.idx) names are the host's too.
  bool indexed = false;
  bool part = false;  // CHUNK_DATA.part: a copy's chunk, written
  // Each also under the new name a whole-file write gives it first. Not in
  // a source's chunk folder once a killed run's recovery has run: only the
  // generation before the job writes there, and what a killed one left is
  // its recovery's to remove (by its process), so one still there is a
  // person's.
  bool newNames = true;
};

// True when `name` is one of `writes` in the chunk folder named `folder`.
bool ChunkFileNamed(const std::string& folder, const std::string& name, const ChunkWrites& writes);

// True when `rel`, a path below the folder `root` of `kind`, is named as what
// the run writes there (a file being written under a new name beside its
// final one included). A rollback does not know which chunk folder a source's
// or a store's, nor how many containers a store's holds: a name any of them
// takes, containers numbered as the platform numbers them, is the run's.
bool OwnNamed(OwnKind kind, const std::filesystem::path& root, const std::filesystem::path& rel);
