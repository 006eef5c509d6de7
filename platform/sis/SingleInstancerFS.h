// The platform's naming and file steps for deduplicated chunks.
//
// Names: a container file is "SFILE_CONTAINER_%03u" in its chunk directory; a
// volume directory "V_%u", a chunk directory "CHUNK_%llu", and a chunk's map
// trailer "CHUNK_MAP_TRAILER_%llu" in its volume directory.
//
// Compaction writes a container's (or index's) new form beside it, under the
// path followed by ".compact2". SwitchCompactableFile renames that file over
// the original and syncs the folder, so a crash leaves either the old or the
// new file whole. RecoverCompactableFileByParams finishes or undoes an
// interrupted switch: with the original present a leftover ".compact2" is
// removed (the original was never replaced); with the original missing the
// ".compact2" takes its place. LockChunkForCompaction takes an exclusive lock
// file in the chunk directory ("COMPACT.lock"), held while the returned file
// object is open; it excludes other holders in this process and in others.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/CKaError.h"
#include "service/ZRSharedRecords.h"

class CFileInterface;
class EvDebug;

class SingleInstancer_FS {
 public:
  static std::string GetSFileContainerName(uint32_t sfileNo);
  static std::string GetVolumeDirName(uint32_t volumeId);
  static std::string GetChunkDirName(uint64_t chunkId);
  static std::string GetChunkMapTrailerName(uint64_t chunkId);
  static const char* CompactSuffix() { return ".compact2"; }

  // True when the file has more than one name.
  static bool IsSfileHardLink(const std::string& path);

  static CKaError SwitchCompactableFile(const CFSInitParams& params, const std::string& path, EvDebug* log);
  // `kind` 0 is a container or index file; `isSFile` only changes the log text.
  static CKaError RecoverCompactableFileByParams(const CFSInitParams& params, const std::string& path, int kind,
                                                 EvDebug* log, bool isSFile);

  // Locks the chunk directory `chunkPath`; on success *lockFile is the open
  // lock file object (owned by the caller; closing or deleting it unlocks).
  // `wait` false: one try; a lock held elsewhere fails with Win32 13.
  static CKaError LockChunkForCompaction(const CFSInitParams& params, const std::string& chunkPath,
                                         CFileInterface** lockFile, EvDebug* log, bool wait);
};

// Path tests of the pruner family.
class CSingleInstancerPruner {
 public:
  static CKaError PathExistsStatic(const CFSInitParams& params, const std::string& path, bool& exists, EvDebug* log,
                                   void* counter);
};

// Writes one line to the physical-delete log `log`; `line` marks the calling
// site and is not written.
void LogDelete(EvDebug* log, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
