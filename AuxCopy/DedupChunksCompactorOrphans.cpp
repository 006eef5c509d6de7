// Orphan chunks (deleted or measured, with retries) and orphan blocks (pruned
// or measured after asking the deduplication database which ids it knows).
#include <strings.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "AuxCopy/DedupChunksCompactor.h"
#include "platform/fs/CFSInterface.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sis/CSFilePruner.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/time/ZrTime.h"

namespace {

// Removes or measures orphans at two scales: a whole chunk directory, or single objects inside a
// chunk that stays. PruneOrphanChunkWithRetry repeats the deletion or the measurement of a chunk
// until it succeeds or the attempts run out, and measuring also logs selected trailer lines.
// PruneOrphanBlocks walks the chunk's index, asks the controller which primary ids are orphans,
// and then prunes their objects or adds up their sizes. Both choose by m_iFlags, where
// kMeasureOnly overrides the delete flags, and measured sizes are left in members of the
// compactor.
const char* g_szKey[5] = {"RIZIEngineId", "ArchFileId", "OrvaneVersion", "JobId", "BackupTime"};
const size_t kPrimIdBatch = 1024;

// The two index fields kept per primary id while the controller is asked. ObjectNumber selects
// what to prune; Size serves the totals alone.
struct _SfileIdxEntryInfo {
  uint64_t ObjectNumber;
  uint64_t Size;
};

struct Victim {
  uint64_t PrimaryId;
  _SfileIdxEntryInfo Info;
};

// "AuxcopyPruneOrphanChunkRetryCount", read once per process.
std::atomic<int> s_iRetryCount{-1};

// Takes the first run of digits after the word, so "errno=13" gives 13. Text without the word, or
// without a digit after it, gives 0. The result goes into log lines and decides nothing.
int SysErr(const CKaError& e) {
  // The platform's file errors carry the errno in their text only.
  std::string t = FXErrorUtil::GetText(e);
  size_t p = t.find("errno");
  if (p == std::string::npos) return 0;
  p = t.find_first_of("0123456789", p);
  return p == std::string::npos ? 0 : atoi(t.c_str() + p);
}

double MB(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

}  // namespace

// Each failed attempt is followed by a pause, the last one too, and the result of the last attempt
// is returned. A repeated deletion lists the directory afresh, so it goes on with the files that
// are left.
int CDedupChunksCompactor::PruneOrphanChunkWithRetry(SCompactWorkItem& item) {
  if (s_iRetryCount.load() < 0) {
    unsigned long v = 0;
    if (ZRPlatformInfo::getNumber("RovarUreru", "AuxcopyPruneOrphanChunkRetryCount", &v) != 0) {
      s_iRetryCount = static_cast<int>(v);
      m_Log.debugLvl(1, "Prune Orphan chunk retry count is set to [%d]", static_cast<int>(v));
    } else {
      s_iRetryCount = 5;
    }
  }
  // Measuring never deletes, whatever the other flags say.
  const bool remove = (m_iFlags & kDeleteOrphanChunks) != 0 && (m_iFlags & kMeasureOnly) == 0;
  int rc = 0;
  for (int attempt = 0; attempt < s_iRetryCount.load(); ++attempt) {
    rc = remove ? PruneOrphanChunk(item) : CalcOrphanChunkSize(item);
    if (rc == 0) break;
    KASLEEP(1000);
  }
  return rc;
}

// Deletes the files, then the directory, then the trailer, and stops with -1 at the first error;
// what was deleted before stays deleted. A directory that does not exist is not an error.
// Subdirectories are listed but not entered.
int CDedupChunksCompactor::PruneOrphanChunk(SCompactWorkItem& item) {
  const char* tag = "PruneOrphanChunk";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  const unsigned long long chunk = item.ullChunkId;
  std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(item.FSInitParams));
  const std::string dir = GetChunkPath(item);
  bool exists = false;
  CKaError e = fs->PathExists(dir, &exists);
  if (e.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Error in determining the state of the path [%s], error [%s]", dir.c_str(),
                   e.AsString().c_str());
    return -1;
  }
  if (exists) {
    std::vector<std::string> files, subdirs;
    e = fs->ListDir(dir, &files, &subdirs);
    if (e.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Unable to get chunk directory [%s] contents., Error [%s]", dir.c_str(),
                     e.AsString().c_str());
      return -1;
    }
    for (const std::string& name : files) {
      const std::string full = fs->Join(dir, name);
      m_Log.DebugLvl(tag, 1, job, "Deleting file [%s]", full.c_str());
      e = fs->DeleteFile(full, 0);
      if (e.IsError()) {
        m_Log.DebugLvl(tag, 1, job, "Failed to delete file [%s]. Error [%s]", full.c_str(), e.AsString().c_str());
        return -1;
      }
      // Reached only after a successful deletion, so the deletion log does not name a file whose
      // removal failed.
      const bool dot = name.find('.') != std::string::npos;
      if (strncasecmp(name.c_str(), "SFILE_CONTAINER", 15) == 0) {
        if (dot) {
          LogDelete(&s_DbgPhysDel, __LINE__, "OD %u %u %llu SIDX", item.uMPId, item.uVolId, chunk);
        } else {
          // The number after the last underscore identifies the container: SFILE_CONTAINER_012 is
          // logged as 12. Where no digits follow it, as in plain SFILE_CONTAINER, n stays 0.
          unsigned n = 0;
          size_t us = name.rfind('_');
          if (us != std::string::npos) sscanf(name.c_str() + us + 1, "%u", &n);
          LogDelete(&s_DbgPhysDel, __LINE__, "OD %u %u %llu %u", item.uMPId, item.uVolId, chunk, n);
        }
      } else if (strncasecmp(name.c_str(), "CHUNK_META_DATA_", 16) == 0) {
        LogDelete(&s_DbgPhysDel, __LINE__, "OD %u %u %llu %s", item.uMPId, item.uVolId, chunk, dot ? "CIDX" : "CMTD");
      } else {
        LogDelete(&s_DbgPhysDel, __LINE__, "OD %u %u %llu %s", item.uMPId, item.uVolId, chunk, name.c_str());
      }
    }
    e = fs->RemoveDir(dir);
    if (e.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Failed to delete chunk directory [%s] contents., Error [%s]", dir.c_str(),
                     e.AsString().c_str());
      return -1;
    }
    LogDelete(&s_DbgPhysDel, __LINE__, "OD %u %u %llu", item.uMPId, item.uVolId, chunk);

    // The trailer lies in the volume directory beside the chunk directory, so the listing above
    // did not cover it. A chunk without one needs no further step.
    const std::string trailer = fs->Join(GetVolPath(item), SingleInstancer_FS::GetChunkMapTrailerName(chunk));
    bool trailerExists = false;
    e = fs->PathExists(trailer, &trailerExists);
    if (e.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Failed to check status of file [%s]. Error [%s]", trailer.c_str(),
                     e.AsString().c_str());
      return -1;
    }
    if (trailerExists) {
      e = fs->DeleteFile(trailer, 0);
      if (e.IsError()) {
        m_Log.DebugLvl(tag, 1, job, "Cannot delete the chunk map trailer [%s], error [%s]", trailer.c_str(),
                       e.AsString().c_str());
        return -1;
      }
      m_Log.DebugLvl(tag, 1, job, "Deleted [%s]", trailer.c_str());
      LogDelete(&s_DbgPhysDel, __LINE__, "OD %u %u %llu CTRL", item.uMPId, item.uVolId, chunk);
    }
  }
  m_Log.DebugLvl(tag, 1, job, "Deleted chunk dir [%s]", dir.c_str());
  return 0;
}

// Adds up the files directly in the chunk directory; the trailer is not counted. The stat of the
// directory itself feeds just the log, yet its failure ends the attempt with -1.
int CDedupChunksCompactor::CalcOrphanChunkSize(SCompactWorkItem& item) {
  const char* tag = "CalcOrphChnk";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(item.FSInitParams));
  const std::string dir = GetChunkPath(item);
  std::vector<std::string> files, subdirs;
  CKaError e = fs->ListDir(dir, &files, &subdirs);
  if (e.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Unable to get chunk directory [%s] contents., SysErr=%d, Error [%s]", dir.c_str(),
                   SysErr(e), e.AsString().c_str());
    return -1;
  }
  struct stat st;
  e = fs->Stat(dir, &st);
  if (e.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Unable to get chunk dir stat [%s], SysErr=%d, Err [%s]", dir.c_str(), SysErr(e),
                   e.AsString().c_str());
    return -1;
  }
  m_Log.DebugLvl(tag, 1, job, "Orphan chnk [%u, %u, %llu], ctime=[%lld], mtime=[%lld]", item.uMPId, item.uVolId,
                 static_cast<unsigned long long>(item.ullChunkId), static_cast<long long>(st.st_ctime),
                 static_cast<long long>(st.st_mtime));
  uint64_t total = 0;
  for (const std::string& name : files) {
    const std::string full = fs->Join(dir, name);
    struct stat fst;
    CKaError fe = fs->Stat(full, &fst);
    if (fe.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Unable to get file size [%s], SysErr=%d, Err [%s]", full.c_str(), SysErr(fe),
                     fe.AsString().c_str());
      // A file whose size cannot be read is left out instead of failing the chunk: sizes 10,
      // unknown and 20 give 30, so the total can be lower than the real one.
      continue;
    }
    total += static_cast<uint64_t>(fst.st_size);
  }
  m_Log.DebugLvl(tag, 1, job, "Chnk [%u, %u, %llu], Orphan size [%.2f] MB", item.uMPId, item.uVolId,
                 static_cast<unsigned long long>(item.ullChunkId), MB(total));
  // Stored before the trailer is checked, so a trailer error returns -1 with the size already set.
  // A retry overwrites the value and does not add to it.
  m_CurrOrphanChunkDirSize = total;

  const std::string trailer = fs->Join(GetVolPath(item), SingleInstancer_FS::GetChunkMapTrailerName(item.ullChunkId));
  bool exists = false;
  e = fs->PathExists(trailer, &exists);
  if (e.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Failed to check status of file [%s]. Error [%s]", trailer.c_str(),
                   e.AsString().c_str());
    return -1;
  }
  if (exists) LogChunkTrailer(trailer, item);
  return 0;
}

// Fills the slots in the order the lines appear, not by key: a key found twice takes two slots,
// and unused slots are logged as empty text. Reading stops at the fifth match. The result is 0
// even when no line matched, as the trailer is just logged.
int CDedupChunksCompactor::LogChunkTrailer(const std::string& path, SCompactWorkItem& item) {
  // Only a regular file is read (a FIFO would block the pass in open()), and
  // only its first MiB: a trailer is a few lines, and one grown large (or a
  // run of bytes without a line break) is never loaded whole.
  std::string text;
  ZrReadRegularFile(path, &text, size_t(1) << 20);
  std::istringstream lines(text);
  std::string slots[5];
  int filled = 0;
  std::string line;
  while (filled < 5 && std::getline(lines, line)) {
    if (line.empty() || static_cast<unsigned char>(line[0]) >= 0x80 || line[0] == '\n') continue;
    for (const char* key : g_szKey) {
      // The key must stand at the very start of the line: "JobId: 7" is taken, the same text after
      // a leading blank is not.
      if (line.compare(0, strlen(key), key) == 0) {
        slots[filled++] = line;
        break;
      }
    }
  }
  if (filled > 0)
    m_Log.DebugLvl("LogChnkTrailer", 1, static_cast<int64_t>(m_ullJobId),
                   "Chnk [%u, %u, %llu] Trailer Values: %s, %s, %s, %s, %s", item.uMPId, item.uVolId,
                   static_cast<unsigned long long>(item.ullChunkId), slots[0].c_str(), slots[1].c_str(),
                   slots[2].c_str(), slots[3].c_str(), slots[4].c_str());
  return 0;
}

// Works in phases: read the index, query the ids, select the victims, then measure or prune. The
// checks on the ids are finished before the first PruneEntry, so an error up to there has pruned
// nothing.
int CDedupChunksCompactor::PruneOrphanBlocks(CSFileIndexFile& idx, SCompactWorkItem& item) {
  const char* tag = "PruneOrphBlks";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  const unsigned long long chunk = item.ullChunkId;
  if (item.pDedupChunksCtlr == nullptr) {
    m_Log.DebugLvl(tag, 1, job, "No deduplication database controller for chunk [%llu].", chunk);
    return -1;
  }
  std::vector<uint64_t> batch;
  batch.reserve(kPrimIdBatch);
  // Leads from an orphan id back to its object. If an id occurs more than once in the index, its
  // last entry is the one kept.
  std::map<uint64_t, _SfileIdxEntryInfo> byId;
  uint64_t records = 0;
  int64_t pos = -1;
  SSfileContainerIndexEntry e;
  CKaError err = idx.GetFirstEntry(&pos, &e);
  // A position of -1 without an error is the normal end. The error is tested again after the loop
  // to tell a finished walk from a broken one.
  while (!err.IsError() && pos != -1) {
    ++records;
    batch.push_back(e.PrimaryId);
    byId[e.PrimaryId] = _SfileIdxEntryInfo{e.ObjectNumber, e.Size};
    if (batch.size() == kPrimIdBatch) {
      int rc = item.pDedupChunksCtlr->AppendToPrimIdsQueryList(item.ullChunkId, batch, false);
      if (rc != 0) {
        m_Log.DebugLvl(tag, 1, job, "Cannot query the primary ids for validity in chunk [%llu]. Error [%d]", chunk, rc);
        return -1;
      }
      batch.clear();
    }
    err = idx.GetNextEntry(&pos, &e);
  }
  if (err.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Error enumerating primary ids in chunk [%llu]. Error [%d]", chunk, err.Code());
    return -1;
  }
  // Called even with an empty batch, because this closing call alone passes true. An index of 2500
  // entries gives calls with 1024, 1024 and 452 ids; one of 2048 gives two full calls and an empty
  // one.
  int rc = item.pDedupChunksCtlr->AppendToPrimIdsQueryList(item.ullChunkId, batch, true);
  if (rc != 0) {
    m_Log.DebugLvl(tag, 1, job, "Cannot query the primary ids for validity. Err [%d]", rc);
    return -1;
  }
  std::list<uint64_t> orphans;
  // An empty index can have no orphans, so the controller is not asked and the empty victims check
  // below ends the run.
  if (records > 0 && !item.pDedupChunksCtlr->GetOrphanPrimaryIds(orphans)) {
    m_Log.DebugLvl(tag, 1, job, "Cannot get missing primary ids.");
    return -1;
  }

  // Each orphan id once, and only ids that this chunk's index carries: an id
  // the index does not hold must not select an object.
  std::vector<Victim> victims;
  std::set<uint64_t> seen;
  for (uint64_t id : orphans) {
    // Without this an id reported twice would have its object pruned twice and its size counted
    // twice.
    if (!seen.insert(id).second) continue;
    auto it = byId.find(id);
    if (it == byId.end()) {
      m_Log.DebugLvl(tag, 1, job, "Orphan primary id [%llu] is not in chunk [%llu]. Ignored.",
                     static_cast<unsigned long long>(id), chunk);
      continue;
    }
    // PruneEntry takes a 32-bit number. Cut down to that, 0x100000005 would become 5 and select a
    // different object, so such an entry stops the whole chunk while nothing has been pruned yet.
    if (it->second.ObjectNumber > 0xFFFFFFFFull) {
      m_Log.DebugLvl(tag, 1, job, "Cannot prune entry [%llu] for primary id [%llu]: object number beyond 32 bits.",
                     static_cast<unsigned long long>(it->second.ObjectNumber), static_cast<unsigned long long>(id));
      return -1;
    }
    victims.push_back(Victim{id, it->second});
  }
  if (victims.empty()) return 0;

  uint64_t sum = 0;
  // Pruning needs kPruneOrphanBlocks set and kMeasureOnly clear. Otherwise the sum goes to
  // m_CurrChunkOrphanBlksSize and no pruner is created.
  const bool prune = (m_iFlags & kPruneOrphanBlocks) != 0 && (m_iFlags & kMeasureOnly) == 0;
  if (!prune) {
    for (const Victim& v : victims) sum += static_cast<uint32_t>(v.Info.Size);
    m_CurrChunkOrphanBlksSize = sum;
    m_Log.DebugLvl(tag, 1, job, "Chnk [%u, %u, %llu], Orphan blks [%u], Size [%.2f] MB.", item.uMPId, item.uVolId,
                   chunk, static_cast<unsigned>(victims.size()), MB(sum));
    return 0;
  }

  m_Log.DebugLvl(tag, 1, job, "Pruning orphan primary ids for chunk [%u, %u, %llu].", item.uMPId, item.uVolId, chunk);
  std::unique_ptr<CSFilePruner> pruner(new CSFilePruner(item.FSInitParams, &m_Log, &s_DbgPhysDel, 0));
  // The pruner is given the index that was walked above. Its own error code is passed on, where
  // the other failures return -1.
  rc = pruner->OpenSfileIdx(item.uMPId, item.FSInitParams.m_host.m_strPath, item.uVolId, item.ullChunkId, &idx);
  if (rc != 0) {
    m_Log.DebugLvl(tag, 1, job, "Cannot open the pruner object for chunk [%llu]. iRet [%d]", chunk, rc);
    return rc;
  }
  for (const Victim& v : victims) {
    sum += static_cast<uint32_t>(v.Info.Size);
    // A failure returns before Finalize, so the entries handled up to then are not finalized.
    if (pruner->PruneEntry(static_cast<uint32_t>(v.Info.ObjectNumber), 0) != 0) {
      m_Log.DebugLvl(tag, 1, job, "Cannot prune entry [%u] for primary id [%llu]",
                     static_cast<uint32_t>(v.Info.ObjectNumber), static_cast<unsigned long long>(v.PrimaryId));
      return -1;
    }
  }
  bool changed = false;
  rc = pruner->Finalize(changed);
  if (rc != 0) {
    m_Log.DebugLvl(tag, 1, job, "Cannot finalize the pruned entries for chunk [%u, %u, %llu], Err [%d]", item.uMPId,
                   item.uVolId, chunk, rc);
    return -1;
  }
  m_Log.DebugLvl(tag, 1, job, "Chnk [%u, %u, %llu], Orphan blks [%u], Size [%.2f] MB.", item.uMPId, item.uVolId, chunk,
                 static_cast<unsigned>(victims.size()), MB(sum));
  return 0;
}
