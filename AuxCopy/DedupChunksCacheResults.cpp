// Chunk cache: the two result lists, their hand-over to the controller, the
// reported counts, the pass switch and the controller's end tests.
#include "AuxCopy/DedupChunksCache.h"

#include "AuxCopy/DedupChnksCtlr.h"

namespace {

// The records that report a whole chunk (counted as one reported chunk once sent).
bool ReportsChunk(const SChunkIntegrityRecord& rec) {
  return (rec.m_uFlags & (ChunkIntegrityFlags::kChunkClosing | ChunkIntegrityFlags::kChecksumPass |
                          ChunkIntegrityFlags::kPending)) != 0;
}

}  // namespace

int CDedupChunksCache::AddChunkIntegrityRecord(const SChunkIntegrityRecord& rec) {
  static const char kFn[] = "AddChunkIntegrityRec";
  // A compaction result is no report of a chunk: the compaction pass gives
  // each chunk back itself.
  bool settled = m_bForCompaction || !ReportsChunk(rec);
  for (;;) {
    size_t size;
    {
      ZrCriticalSectionLock l(&m_csSend);
      if (m_bQuit) return 0;
      if (m_bResultsClosed) {
        // The controller has already sent its last results: nobody would
        // send this one.
        Log(0, "%s: Results already sent; chunk [%llu] cannot be added", kFn, (unsigned long long)rec.m_ullChunkId);
        return -1;
      }
      if (m_vSend.size() < kSendListMax) {
        if (!settled) {
          // Out of the reader's hand before it can be sent and counted, so
          // that the count that reaches the end never meets it still held.
          // (Work lock inside the send lock: no path takes them the other way.)
          ZrCriticalSectionLock lw(&m_csWork);
          SettleLocked(rec.m_ullChunkId);
          settled = true;
        }
        m_vSend.push_back(rec);
        Log(4, "%s: Added chunk to send list [%llu]", kFn, (unsigned long long)rec.m_ullChunkId);
        if (m_vSend.size() >= kSendWakeAt) WakeDefaultCtlr();
        return 0;
      }
      m_bSendWaiting = true;
      m_evSendList.reset();
      size = m_vSend.size();
    }
    if (!m_evSendList.wait(120000)) {
      Log(0, "WARNING - Waiting for send queue to get emptied. Curr Size [%d]", (int)size);
    }
  }
}

int CDedupChunksCache::AddGoodPrimaryRecords(const uint64_t& chunkId, const std::vector<uint64_t>& ids) {
  size_t next = 0;
  for (;;) {
    size_t size;
    {
      ZrCriticalSectionLock l(&m_csSend);
      for (; next < ids.size(); ++next) {
        if (m_bQuit) return 0;
        if (m_vGood.size() >= kGoodListMax) {
          m_bPrimaryWaiting = true;
          m_evPrimaryList.reset();
          break;
        }
        m_vGood.emplace_back(chunkId, ids[next]);
      }
      if (m_vGood.size() >= kGoodWakeAt) WakeDefaultCtlr();
      if (next == ids.size()) return 0;
      size = m_vGood.size();
    }
    if (!m_evPrimaryList.wait(120000)) {
      Log(0, "WARNING - Waiting for send primary queue to get emptied. Curr Size [%d]", (int)size);
    }
  }
}

bool CDedupChunksCache::ExtractChunkIntegrityRecords(std::vector<SChunkIntegrityRecord>& out, int& chunkCount) {
  ZrCriticalSectionLock l(&m_csSend);
  if (m_vSend.empty()) return false;
  size_t n = std::min(m_vSend.size(), kSendSlice);
  for (size_t i = 0; i < n; ++i) {
    const SChunkIntegrityRecord& r = m_vSend[i];
    out.push_back(r);
    if (r.m_uFlags & (ChunkIntegrityFlags::kChunkClosing | ChunkIntegrityFlags::kChecksumPass |
                      ChunkIntegrityFlags::kPending)) {
      ++chunkCount;
    }
    if (r.m_uFlags & ChunkIntegrityFlags::kChecksumMismatch) ++m_ullFoundBad;
  }
  m_vSend.erase(m_vSend.begin(), m_vSend.begin() + n);
  if (m_bSendWaiting) {
    m_evSendList.set();
    m_bSendWaiting = false;
  }
  return true;
}

bool CDedupChunksCache::ExtractGoodPrimaryIds(std::vector<PrimaryId>& out) {
  ZrCriticalSectionLock l(&m_csSend);
  if (m_vGood.empty()) return false;
  size_t n = std::min(m_vGood.size(), kGoodListMax);
  out.reserve(out.size() + n);
  out.insert(out.end(), m_vGood.begin(), m_vGood.begin() + n);
  m_vGood.erase(m_vGood.begin(), m_vGood.begin() + n);
  if (m_bPrimaryWaiting) {
    m_evPrimaryList.set();
    m_bPrimaryWaiting = false;
  }
  return true;
}

void CDedupChunksCache::LogCrcTotals(const char* format) {
  Log(0, format, (unsigned long long)m_ullRecvd.load(), (unsigned long long)m_ullReported.load(),
      (unsigned long long)m_ullDbBad.load(), (unsigned long long)m_ullFoundBad.load());
}

int CDedupChunksCache::UpdateSentChunksCount(int chunks, int records) {
  ZrCriticalSectionLock l(&m_csWork);
  if (chunks == -1) {
    if (m_nPass == 1) {
      Log(0, "Total chnks recvd [%llu], verified chnks sent [%llu], chnk recs sent [%llu], primary entries marked good [%llu]",
          (unsigned long long)m_ullRecvd.load(), (unsigned long long)m_ullReported.load(),
          (unsigned long long)m_ullRecordsSent.load(), (unsigned long long)m_ullMarkedGood.load());
    } else {
      LogCrcTotals(
          "Total chnks recvd for CRC revalidation [%llu], Status sent for chnk(s) [%llu], Bad chnks - from Rizi [%llu], "
          "found by Auxcpy [%llu]");
    }
    return 0;
  }
  m_ullReported += chunks;
  m_ullRecordsSent += records;
  if (m_nPhaseNum != 3 && AllReportedLocked()) {
    if (m_nPass == 1 && (m_uStatus & kAllRecvd)) {
      Log(0, "Total chnks recvd [%llu], verified chnks sent [%llu], verified chnk recs sent [%llu]",
          (unsigned long long)m_ullRecvd.load(), (unsigned long long)m_ullReported.load(),
          (unsigned long long)m_ullRecordsSent.load());
      SwitchPassLocked();
    } else if (m_nPass == 2 && (m_uStatus & kAllRecvdForCrc) && !(m_uStatus & kAllCrcReported)) {
      m_uStatus |= kAllCrcReported;
      LogCrcTotals(
          "Total chnks recvd for CRC revalidation [%llu], Status sent for chnks [%llu], Bad chnks - from Rizi [%llu], "
          "found by Auxcpy [%llu]");
    }
  }
  return 0;
}

void CDedupChunksCache::IncrPrimaryEntriesMarkedGoodCount(int n) {
  ZrCriticalSectionLock l(&m_csCounters);
  m_ullMarkedGood += n;
}

bool CDedupChunksCache::CanSendDedupChunks(bool& urgent) {
  ZrCriticalSectionLock l(&m_csSend);
  if (m_vSend.size() >= kUrgentSendList || m_vGood.size() >= kGoodListMax) {
    urgent = true;
    return true;
  }
  return !m_vSend.empty() || !m_vGood.empty();
}

void CDedupChunksCache::CloseResults() {
  ZrCriticalSectionLock l(&m_csSend);
  m_bResultsClosed = true;
  // A producer waiting for room would otherwise wait for ever.
  m_evSendList.set();
  m_evPrimaryList.set();
}

bool CDedupChunksCache::RegisterProducer() {
  ZrCriticalSectionLock l(&m_csSend);
  if (m_bResultsClosed) return false;
  ++m_nProducers;
  return true;
}

void CDedupChunksCache::UnregisterProducer() {
  {
    ZrCriticalSectionLock l(&m_csSend);
    if (m_nProducers > 0) --m_nProducers;
  }
  WakeDefaultCtlr();
}

void CDedupChunksCache::SetOrphanCollectionComplete() {
  m_uStatus.fetch_or(kOrphanCollectionComplete);
  WakeDefaultCtlr();
}

bool CDedupChunksCache::SentAllChunksHealth() {
  if (m_nPhaseNum == 3) {
    // Every orphan pass walks the whole store: the first to finish does not
    // end the phase while another still produces records.
    if (!(m_uStatus & kOrphanCollectionComplete)) return false;
    {
      ZrCriticalSectionLock l(&m_csSend);
      if (!m_vSend.empty() || m_nProducers != 0) return false;
      m_bResultsClosed = true;
      m_evSendList.set();
    }
    return true;
  }
  if ((m_uStatus & (kAllRecvd | kAllReported)) != (kAllRecvd | kAllReported)) return false;
  return GetReaderCount() == 0;
}

bool CDedupChunksCache::SentAllChunksCRCStatus() {
  if (!m_bForCompaction) {
    if ((m_uStatus & (kAllRecvdForCrc | kAllCrcReported)) != (kAllRecvdForCrc | kAllCrcReported)) return false;
    CloseResults();
    return true;
  }
  if (m_uStatus & kAllCrcReported) {
    CloseResults();
    return true;
  }
  // A compaction result is written only for chunks that were compacted, so
  // counts cannot tell the end: it comes once the database has handed out
  // every chunk, every reader has left and their last results were sent.
  if (!(m_uStatus & kAllRecvd) || !m_evReadersDone.wait(0)) return false;
  {
    ZrCriticalSectionLock lw(&m_csWork);
    if (!m_mInHand.empty()) return false;
  }
  {
    ZrCriticalSectionLock l(&m_csSend);
    if (!m_vSend.empty() || !m_vGood.empty()) return false;
    m_bResultsClosed = true;
    m_evSendList.set();
    m_evPrimaryList.set();
  }
  m_uStatus |= kAllCrcReported;
  Log(0, "Total chnks recvd for compaction [%llu], results sent [%llu]", (unsigned long long)m_ullRecvdVerfPass.load(),
      (unsigned long long)m_ullRecordsSent.load());
  return true;
}

bool CDedupChunksCache::CanDoCRCRevalidation() {
  while (!m_evReadersDone.wait(120000)) {
    Log(0, "Waiting for all readers to finish data verf. RdrCount [%d]", GetReaderCount());
  }
  ZrCriticalSectionLock l(&m_csCounters);
  // Every checksum reader is admitted; the count is kept for the statistics.
  ++m_nCrcReaders;
  return true;
}

void CDedupChunksCache::DisableCRCCheck() {
  ZrCriticalSectionLock l(&m_csCounters);
  m_bCrcCheckDisabled = true;
}
