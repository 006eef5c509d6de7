// Bringing a chunk's index up to date after its containers were compacted:
// in-place marks (the default) or a rewritten index switched in under the
// chunk lock.
#include <memory>
#include <mutex>

#include "AuxCopy/DedupChunksCompactor.h"
#include "platform/base/zrassert.h"
#include "platform/fs/CFSInterface.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sis/SingleInstancerFS.h"

namespace {

// "DataVerfCompactSfileIdx", read once per process.
uint32_t CompactSfileIdxSetting(EvDebug& log, int64_t job) {
  // The value is fixed by the first call in the process, so a later change to the setting has no
  // effect until a restart. CompactSFileIdx and UpdateIndexAfterCompaction both read it here and
  // so agree on the mode.
  static std::once_flag once;
  static uint32_t uCompactSfileIdx = 0;
  std::call_once(once, [&] {
    unsigned long v = 0;
    // A return of 0 from getNumber is treated as no setting, which leaves v at 0 and selects
    // marking in place.
    if (ZRPlatformInfo::getNumber("RovarUreru", "DataVerfCompactSfileIdx", &v) == 0) v = 0;
    uCompactSfileIdx = static_cast<uint32_t>(v);
    log.DebugLvl("CompactSFileIdx", 1, job, "Sfile Idx compaction is [%s]", v != 0 ? "Enabled" : "Disabled");
  });
  return uCompactSfileIdx;
}

// The cursor rule shared by both modes: one step of the list per entry.
bool CompactedAway(const SSfileContainerIndexEntry& e, const std::list<uint32_t>& list,
                   std::list<uint32_t>::const_iterator& cursor) {
  // Both the list and the entries have to come in ascending container order. With list {3, 7} and
  // entries 3, 3, 5, 7, the cursor stays on 3 for the first two, moves to 7 at entry 5 (no match),
  // then matches entry 7. The step comes before the flag test so that entries with 0x1 set also
  // move the cursor.
  if (cursor != list.end() && e.SFileNumber > *cursor) ++cursor;
  if (e.Flags & 0x1) return false;
  if (cursor == list.end()) return false;
  return e.SFileNumber == *cursor;
}

}  // namespace

// Walks the whole index and ORs 0x20 into the entries of compacted containers and 0x10 into the
// entry at position 0. Entries that already carry their bits are not written, so a repeat after an
// interrupted run only adds what is missing. Nothing is flushed here; UpdateIndexAfterCompaction
// does that. A failure returns -1 and leaves the marks made so far.
int CDedupChunksCompactor::MarkSfileIdxCompacted(SCompactWorkItem& item, const std::list<uint32_t>& compacted) {
  const char* tag = "MrkSfileIdxCompacted";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  if (compacted.empty()) return 0;
  CSFileIndexFile& idx = *item.pSFileIdx;
  auto cursor = compacted.cbegin();
  int64_t pos = -1;
  SSfileContainerIndexEntry e;
  CKaError err = idx.GetFirstEntry(&pos, &e);
  while (!err.IsError() && pos != -1) {
    // Both bits are gathered first so that an entry needs one write at most: flags 0 at position 0
    // in a compacted container become 0x30 in a single update.
    uint32_t add = 0;
    if (pos == 0 && (e.Flags & 0x10) == 0) add |= 0x10;
    // CompactedAway has to stay on the left of the && because it also moves the cursor. With the
    // flag test first, entries already marked would be skipped and the cursor could fall behind.
    if (CompactedAway(e, compacted, cursor) && (e.Flags & 0x20) == 0) add |= 0x20;
    if (add != 0) {
      e.Flags |= add;
      CKaError ue = idx.UpdateEntry(pos, &e);
      if (ue.IsError()) {
        m_Log.DebugLvl(tag, 1, job, "Failed to update Sfile.idx [%s] Pos [%llu]. Err [%s].", idx.GetFileName(),
                       static_cast<unsigned long long>(pos), ue.AsString().c_str());
        return -1;
      }
    }
    err = idx.GetNextEntry(&pos, &e);
  }
  // The loop ends both on an error and at the end of the index (pos of -1); only the error makes
  // the result a failure.
  if (err.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Failed to walk to thru Sfile.idx [%s] Pos [%llu]. Err [%s].", idx.GetFileName(),
                   static_cast<unsigned long long>(pos), err.AsString().c_str());
    return -1;
  }
  return 0;
}

// In rewrite mode, copies the entries that stay into a new index, flushes and closes it, closes
// the old one and switches the new file in. Once past the empty-list check, the item's index is
// closed on return whatever the result, so a caller that still needs it must reopen it.
int CDedupChunksCompactor::CompactSFileIdx(SCompactWorkItem& item, const std::list<uint32_t>& compacted) {
  const char* tag = "CompactSFileIdx";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  uint32_t setting = CompactSfileIdxSetting(m_Log, job);
  // Sizes of index versions 0 and 1 count 16 bytes more than the block; a new
  // index is always a later version, so marking in place keeps their meaning.
  if (setting == 0 || item.pSFileIdx->GetVersion() < 2) return MarkSfileIdxCompacted(item, compacted);

  CSFileIndexFile newIdx(&m_Log, &item.FSInitParams);
  // Declared at function scope so that the lock, once taken below, is held until after the switch
  // and released on every return.
  SCmpctChnkLockCtx lock(item.FSInitParams,
                         GetChunkPath(item.FSInitParams.m_host.m_strPath.c_str(), item.uVolId, item.ullChunkId),
                         &m_Log);
  if (compacted.empty()) return 0;

  int result = 0;
  bool ready = false;
  bool created = false;  // the new index exists, written by this rewrite
  const std::string newPath = GetSFileIdxPath(item, SingleInstancer_FS::CompactSuffix());
  // Runs once; each break leads to the shared closing and cleanup below, with result telling why.
  do {
    if (item.FSInitParams.m_nFSType == CFSInitParams::kFSTypeCloud) {
      m_Log.DebugLvl(tag, 1, job, "SFILE.idx rewrite is not supported on cloud mount paths.");
      result = 101;
      break;
    }
    CKaError le = SingleInstancer_FS::LockChunkForCompaction(item.FSInitParams, lock.strLockPath, &lock.pLockFile,
                                                             &m_Log, false);
    if (le.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Unable to lock path [%s] for recovery. Error [%s],", lock.strLockPath.c_str(),
                     le.AsString().c_str());
      // Traced through: both indexes are closed, nothing is deleted because created is still
      // false, and 996 is returned. UpdateIndexAfterCompaction then reopens the old index, marks
      // it and still reports 996.
      result = 996;
      break;
    }
    CKaError ce = newIdx.Create(newPath);
    if (ce.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Failed to create compact SFILE.idx at [%s]. Error [%s].", newPath.c_str(),
                     ce.AsString().c_str());
      result = -1;
      break;
    }
    // Set only after Create succeeds, so the cleanup does not delete a file that this call did not
    // create.
    created = true;
    std::set<uint32_t> seen;
    auto cursor = compacted.cbegin();
    bool first = true;
    int64_t pos = -1;
    SSfileContainerIndexEntry e;
    CKaError err = item.pSFileIdx->GetFirstEntry(&pos, &e);
    while (!err.IsError() && pos != -1) {
      seen.insert(e.SFileNumber);
      if (CompactedAway(e, compacted, cursor)) {
        DumpSFileIdxEntry(e, pos, "SFILE.idx: Compactable entry");
      } else {
        // The 0x10 bit goes to the first entry kept, not to old position 0. With entries of
        // containers 3, 3, 5 and list {3}, the entry of 5 opens the new index and gets it.
        if (first) e.Flags |= 0x10;
        first = false;
        DumpSFileIdxEntry(e, pos, "SFILE.idx: Not a compactable entry");
        CKaError ae = newIdx.AddEntry(&e);
        if (ae.IsError()) {
          m_Log.DebugLvl(tag, 1, job, "Failed to add entry [%llu] to compact SFILE.idx. Error [%s].",
                         static_cast<unsigned long long>(e.ObjectNumber), ae.AsString().c_str());
          result = -1;
          break;
        }
      }
      err = item.pSFileIdx->GetNextEntry(&pos, &e);
    }
    // A failed AddEntry only breaks out of the inner loop and leaves err without an error, so
    // result must be tested here or the incomplete index would go on to be flushed and switched
    // in.
    if (result != 0) break;
    if (err.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Failed to walk to thru SFILE.idx. Error [%s].", err.AsString().c_str());
      result = -1;
      break;
    }
    CKaError fe = newIdx.Flush();
    if (fe.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Failed to flush compact SFILE.idx. Line [%d], Error [%s].", __LINE__,
                     fe.AsString().c_str());
      result = -1;
      break;
    }
    zrassert_InTeRnAl(newIdx.EntryCount() >= 1, "CmpctSFileIdx.EntryCount() >= 1", __FILE__, __func__, __LINE__);
    // A listed container without entries is only logged; the rewrite still goes ahead.
    for (uint32_t n : compacted)
      if (seen.count(n) == 0)
        m_Log.DebugLvl(tag, 1, job, "Strange. Compacted SFILE [%u] not found in SFILE.idx.", n);
    ready = true;
  } while (false);

  CKaError c1 = newIdx.Close();
  if (c1.IsError())
    m_Log.DebugLvl(tag, 1, job, "Failed to close compact SFILE.idx. Error [%s].", c1.AsString().c_str());
  CKaError c2 = item.pSFileIdx->Close();
  if (c2.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Failed to close SFILE.idx on chunk [%llu]. Error [%s].",
                   static_cast<unsigned long long>(item.ullChunkId), c2.AsString().c_str());
    // The old index may not have reached the disk whole; do not replace it.
    ready = false;
    // An earlier code, such as 996 or 101, is kept in preference to the close error.
    if (result == 0) result = -1;
  }
  // The new index must have closed without error before it may replace the old one.
  if (ready && c1.IsError()) {
    ready = false;
    result = -1;
  }
  if (!ready) {
    // The old index stays; the part-written new one would only take room
    // until the chunk's next rewrite.
    std::unique_ptr<CFSInterface> fs(created ? CFSInterface::GetFSInterfaceInstance(item.FSInitParams) : nullptr);
    CKaError de = fs ? fs->DeleteFile(newPath, 0) : CKaError::Success();
    if (de.IsError())
      m_Log.DebugLvl(tag, 1, job, "Unable to remove part-written SFILE.idx [%s]. Error [%s].", newPath.c_str(),
                     de.AsString().c_str());
    // Never 0 here, since each path that leaves ready false also sets result; the caller relies on
    // that to start its fallback marking.
    return result;
  }
  const std::string path = GetSFileIdxPath(item, nullptr);
  CKaError se = SingleInstancer_FS::SwitchCompactableFile(item.FSInitParams, path, &m_Log);
  if (se.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Failed to switch compactable file [%s]. Error [%s].", path.c_str(),
                   se.AsString().c_str());
    return -1;
  }
  m_Log.DebugLvl(tag, 3, job, "Compacted SFILE.idx [%s].", path.c_str());
  return 0;
}

// The chunk step's index update: the chosen mode, then whatever it takes for
// the marks to be durable. A rewrite that fails before its switch leaves the
// old index without marks, so the containers already switched are marked in
// it instead; the failure is still reported.
int CDedupChunksCompactor::UpdateIndexAfterCompaction(SCompactWorkItem& item, const std::list<uint32_t>& compacted) {
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  // Worked out before the call because CompactSFileIdx may close the index, and its return code
  // does not tell which mode ran. The condition must stay the same as the one there.
  const bool rewrite = CompactSfileIdxSetting(m_Log, job) != 0 && item.pSFileIdx->GetVersion() >= 2;
  int rc = CompactSFileIdx(item, compacted);
  if (!rewrite) {
    if (rc != 0) return rc;
    // The marks were only passed to UpdateEntry, so success may not be reported until this flush
    // has gone through.
    CKaError fe = item.pSFileIdx->Flush();
    if (fe.IsError()) {
      m_Log.DebugLvl("CompactSFileIdx", 1, job, "Failed to flush SFILE.idx [%s]. Err [%s].",
                     item.pSFileIdx->GetFileName(), fe.AsString().c_str());
      return -1;
    }
    return 0;
  }
  // After a successful rewrite the new index was already flushed and closed before its switch, so
  // nothing is left to write.
  if (rc == 0) return 0;
  const std::string path = GetSFileIdxPath(item, nullptr);
  CKaError oe = item.pSFileIdx->Open(path, 2);
  if (oe.IsError()) {
    m_Log.DebugLvl("CompactSFileIdx", 1, job, "Unable to reopen SFILE.idx [%s] to mark it. Err [%s].", path.c_str(),
                   oe.AsString().c_str());
    return rc;
  }
  // Whether or not the marking works, the rewrite's own code is returned.
  if (MarkSfileIdxCompacted(item, compacted) == 0) {
    CKaError fe = item.pSFileIdx->Flush();
    if (fe.IsError())
      m_Log.DebugLvl("CompactSFileIdx", 1, job, "Failed to flush SFILE.idx [%s]. Err [%s].", path.c_str(),
                     fe.AsString().c_str());
  }
  return rc;
}
