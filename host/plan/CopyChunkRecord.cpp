#include "host/plan/CopyChunkRecord.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs/ZrRegularFile.h"
#include "platform/storage/ZRChunkStore.h"

bool RecordCopyChunks(const RunPlan& run, std::string* error) {
  const std::vector<ZRChunkStore::MadeFolder> made = ZRChunkStore::Instance().MadeFolders();
  bool recorded = true;
  for (const OutputRecord& planned : run.outputRecords) {
    if (!planned.Copies()) continue;
    const PlannedMountPath* mp = nullptr;
    for (const PlannedMountPath& m : run.mountPaths)
      if (m.key == planned.key()) mp = &m;
    if (mp == nullptr) continue;
    // Read again: the write step wrote it since the plan read it.
    OutputRecord record;
    std::string why;
    if (!record.Load(planned.folder(), run.work, planned.key(), &why)) {
      *error = why;
      recorded = false;
      continue;
    }
    bool any = false;
    for (const ZRChunkStore::MadeFolder& f : made) {
      if (f.copyId != mp->copyId) continue;
      const std::string folder = ZRChunkStore::ChunkFolder(planned.folder(), f.volumeId, f.chunkId);
      const std::string entry = RecordEntryOf(folder);
      struct stat st;
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Added as it was made: the record needs no new text for it (a full
      // file system leaves no room for one).
      if (record.Own(entry)) continue;
      record.Claim(entry);
      any = true;
    }
    if (!any) continue;
    if (!record.Allows(&why)) {
      *error = why;
      recorded = false;
    } else if (!ZrWriteRegularFileAtomically(record.Path(), record.Text())) {
      *error = planned.key() + " " + planned.folder() + ": cannot write " + record.Path() + ": " +
               ZrOpenFailureText(errno);
      recorded = false;
    }
  }
  return recorded;
}
