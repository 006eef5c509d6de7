// The platform's pruner of container blocks: frees blocks of a chunk whose
// primary ids the deduplication database no longer knows.
//
// It works through the chunk's open container index: PruneEntry finds the
// record with the given object number and clears its in-use flag (0x1), so the
// block becomes free space that compaction later removes, and writes one
// physical-delete line "OP <mp> <vol> <chunk> <object>". A record already free
// is left as it is. Finalize makes the index changes durable. Header-only: it
// runs inside the caller's library on the caller's index object.
#pragma once

#include <cstdint>
#include <string>

#include "MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/log/EvDebug.h"
#include "platform/sis/SingleInstancerFS.h"
#include "service/ZRSharedRecords.h"

class CSFilePruner {
 public:
  CSFilePruner(const CFSInitParams& params, EvDebug* log, EvDebug* physDel, int /*flags*/)
      : m_params(params), m_pLog(log), m_pPhysDel(physDel), m_pIdx(nullptr), m_uMPId(0), m_uVolId(0),
        m_ullChunkId(0), m_bChanged(false) {}

  int OpenSfileIdx(uint32_t mpId, const std::string& /*mountPath*/, uint32_t volId, uint64_t chunkId,
                   CSFileIndexFile* idx) {
    if (idx == nullptr) return -1;
    m_uMPId = mpId;
    m_uVolId = volId;
    m_ullChunkId = chunkId;
    m_pIdx = idx;
    return 0;
  }

  int PruneEntry(uint32_t objectNumber, uint64_t /*reserved*/) {
    if (m_pIdx == nullptr) return -1;
    int64_t lo = 0, hi = static_cast<int64_t>(m_pIdx->EntryCount()) - 1;
    SSfileContainerIndexEntry e;
    while (lo <= hi) {
      int64_t mid = lo + (hi - lo) / 2;
      if (m_pIdx->GetEntry(mid, &e).IsError()) return -1;
      if (e.ObjectNumber == objectNumber) {
        if ((e.Flags & 0x1) == 0) return 0;
        e.Flags &= ~0x1u;
        if (m_pIdx->UpdateEntry(mid, &e).IsError()) return -1;
        m_bChanged = true;
        LogDelete(m_pPhysDel, __LINE__, "OP %u %u %llu %u", m_uMPId, m_uVolId,
                  static_cast<unsigned long long>(m_ullChunkId), objectNumber);
        return 0;
      }
      if (e.ObjectNumber < objectNumber) lo = mid + 1;
      else hi = mid - 1;
    }
    if (m_pLog != nullptr) m_pLog->debugLvl(1, "Object [%u] not found in the index.", objectNumber);
    return -1;
  }

  int Finalize(bool& changed) {
    changed = m_bChanged;
    if (m_pIdx == nullptr) return -1;
    return m_pIdx->Flush().IsError() ? -1 : 0;
  }

 private:
  CFSInitParams m_params;
  EvDebug* m_pLog;
  EvDebug* m_pPhysDel;
  CSFileIndexFile* m_pIdx;
  uint32_t m_uMPId;
  uint32_t m_uVolId;
  uint64_t m_ullChunkId;
  bool m_bChanged;
};
