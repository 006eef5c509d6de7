/*
 * Builds the names of deduplicated chunks' files and folders and moves compacted files into place.
 * Switching renames the suffixed new form over the original; after an interruption, recovery looks
 * at which of the two files exist and drops or promotes the new one. The chunk lock admits one
 * holder at a time. The methods are static and share no state, and the switch and recovery steps
 * stop at the first error and return it.
 */
#include "platform/sis/SingleInstancerFS.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "platform/fs/CFSInterface.h"
#include "platform/fs/CFileInterface.h"
#include "platform/fs/ZrDeferredClose.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/log/EvDebug.h"
#include "platform/time/ZrTime.h"

std::string SingleInstancer_FS::GetSFileContainerName(uint32_t sfileNo) {
  char name[64];
  // Three digits are a minimum: 7 gives SFILE_CONTAINER_007 and 1234 gives SFILE_CONTAINER_1234,
  // so names sort in number order only up to 999.
  snprintf(name, sizeof(name), "SFILE_CONTAINER_%03u", sfileNo);
  return name;
}

std::string SingleInstancer_FS::GetVolumeDirName(uint32_t volumeId) { return "V_" + std::to_string(volumeId); }

std::string SingleInstancer_FS::GetChunkDirName(uint64_t chunkId) { return "CHUNK_" + std::to_string(chunkId); }

std::string SingleInstancer_FS::GetChunkMapTrailerName(uint64_t chunkId) {
  return "CHUNK_MAP_TRAILER_" + std::to_string(chunkId);
}

// A failed stat also gives false, so false does not show that the file exists. Symbolic links are
// followed, so the count is the target's.
bool SingleInstancer_FS::IsSfileHardLink(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_nlink > 1;
}

CKaError SingleInstancer_FS::SwitchCompactableFile(const CFSInitParams& params, const std::string& path,
                                                   EvDebug* log) {
  std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
  // The old container stays open across the rename and the folder sync, so
  // that freeing its blocks happens when the background closer lets it go,
  // not in the rename, and is not part of the sync's journal commit.
  const int old = ZrOpenRegular(path, O_RDONLY | O_NOFOLLOW);
  CKaError err = fs->RenameFile(path + CompactSuffix(), path);
  // Syncing the folder makes the rename durable. If only this step fails, the error is returned
  // although the new file already stands at path.
  if (!err.IsError()) err = fs->SyncDir(CFSInterface::DirName(path));
  ZrDeferredClose::Close(old);
  if (!err.IsError() && log != nullptr) log->debugLvl(3, "Switched [%s] to its compacted form.", path.c_str());
  return err;
}

CKaError SingleInstancer_FS::RecoverCompactableFileByParams(const CFSInitParams& params, const std::string& path,
                                                            int /*kind*/, EvDebug* log, bool isSFile) {
  std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
  const std::string compact = path + CompactSuffix();
  bool compactExists = false, originalExists = false;
  CKaError err = fs->PathExists(compact, &compactExists);
  if (err.IsError()) return err;
  if (!compactExists) return CKaError::Success();
  err = fs->PathExists(path, &originalExists);
  if (err.IsError()) return err;
  // The new form may be incomplete here, so it is deleted, not renamed. Recovery must therefore
  // not run while a compaction of the same path is still writing that file.
  if (originalExists) {
    err = fs->DeleteFile(compact, 0);
    if (!err.IsError() && log != nullptr)
      log->debugLvl(1, "Rolled back partial compaction of %s [%s].", isSFile ? "SFILE" : "file", path.c_str());
  } else {
    err = fs->RenameFile(compact, path);
    if (!err.IsError() && log != nullptr)
      log->debugLvl(1, "Completed partial compaction of %s [%s].", isSFile ? "SFILE" : "file", path.c_str());
  }
  if (err.IsError()) return err;
  return fs->SyncDir(CFSInterface::DirName(path));
}

CKaError SingleInstancer_FS::LockChunkForCompaction(const CFSInitParams& params, const std::string& chunkPath,
                                                    CFileInterface** lockFile, EvDebug* /*log*/, bool wait) {
  *lockFile = nullptr;
  // The data-server file kind locks the whole file against every other open.
  std::unique_ptr<CFileInterface> file(new CDataServerFile(params));
  CKaError err = file->Open(chunkPath + "/COMPACT.lock", ZR_O_RDWR | ZR_O_CREAT, 0600, 0);
  if (err.IsError()) return err;
  for (;;) {
    err = file->Lock(false);
    // With wait set only success ends the loop; without it the first try decides.
    if (!err.IsError() || !wait) break;
    KASLEEP(100);
  }
  // On failure the unique_ptr destroys the file object and *lockFile stays null.
  if (err.IsError()) return err;
  *lockFile = file.release();
  return CKaError::Success();
}

CKaError CSingleInstancerPruner::PathExistsStatic(const CFSInitParams& params, const std::string& path, bool& exists,
                                                  EvDebug* /*log*/, void* /*counter*/) {
  std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
  return fs->PathExists(path, &exists);
}

void LogDelete(EvDebug* log, int /*line*/, const char* format, ...) {
  if (log == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Text beyond 1023 characters is cut off. The result is logged through %s, so a percent sign in
  // it is not read as a format.
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  log->debugLvl(0, "%s", text);
}
