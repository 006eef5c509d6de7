// Session controller: collecting the chunks to verify into the chunk cache and
// sending the results (good primaries, then integrity records) back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "AuxCopy/DedupChnksCtlr.h"
#include "AuxCopy/DedupChunksCache.h"
#include "platform/base/zrassert.h"
#include "platform/clients/ZRClient.h"
#include "platform/log/EvDebug.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sys/MDLock.h"
#include "platform/time/ZrTime.h"

namespace {

// CollectChunks pulls chunk records from the database one step per call: the call that gets an
// enumeration started keeps its handle in m_hEnum, later calls fetch a batch each, and the return
// code says whether to step again (2 or 3), stop (4) or give up (negative). Records with negative
// flags are split off, and their integrity records are loaded before they join the others in the
// cache. In the other direction SendChunksAndGoodPrimaries drains the cache and reports to the
// database. Both need a connected session first and share m_sidb, m_pCache and the process-wide
// settings below.
const char kSection[] = "RovarUreru";

// Settings read once per process.
struct CollectSettings {
  // One flag per setting: however many controllers run, the registry is read once, and a value
  // changed later has no effect on the running process.
  std::once_flag batchOnce, blockLevelOnce, timeoutOnce;
  uint32_t batchSize = 200;
  bool blockLevel = true;
  uint32_t sendTimeoutSecs = 5400;
};

// Never deleted, so a thread still running during static destruction finds its settings intact.
CollectSettings* g_settings = new CollectSettings();

// True for two equal leading separators: //host/share passes, while /mnt/a and a mixed pair of
// slash and backslash do not.
bool IsUNCPath(const std::string& p) { return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && p[1] == p[0]; }

}  // namespace

// Splits by the sign of m_nFlags and keeps the order on both sides: flags 4, -1, 0 leave 4 and 0
// in records and append -1 to pending, which is not cleared first.
void CDedupChunksCtlr::ExtractPendingChunks(std::vector<SDedupChunkRecordCore>& records,
                                            std::vector<SDedupChunkRecordCore>& pending) {
  std::vector<SDedupChunkRecordCore> kept;
  kept.reserve(records.size());
  for (const SDedupChunkRecordCore& r : records) {
    if (r.m_nFlags < 0) {
      pending.push_back(r);
    } else {
      kept.push_back(r);
    }
  }
  records.swap(kept);
}

int CDedupChunksCtlr::CollectChunks() {
  std::call_once(g_settings->batchOnce, [this] {
    unsigned int v = 0;
    if (ZRPlatformInfo::getNumber(kSection, "DataVerfGetDedupChunksBatchSize", &v)) {
      g_settings->batchSize = v;
      Log(0, "Get dedup chunks batch size is set to %u.", v);
    }
  });
  zrassert(m_bConnected, __FILE__, __func__, __LINE__);
  bool wait = false;
  int r;
  std::vector<SDedupChunkRecordCore> records;
  SIDBHandle_t handle = static_cast<SIDBHandle_t>(m_hEnum);
  if (!m_bEnumStarted) {
    if (handle != nullptr) {
      // A start that did not count as started is not left open behind the next.
      m_sidb.GetDedupChunkRecsEnd(handle);
      handle = nullptr;
      m_hEnum = nullptr;
    }
    // The bits add up: a quick, incremental check gives 6 | 0x10 | 0x20 = 0x36. Orphan listing bit
    // 0x100 asks for the same 0x20 as an incremental run, so having both changes nothing further.
    uint32_t flags = 6;
    if (m_bQuickCheck) flags |= 0x10;
    if (m_bIncrementalVerf) flags |= 0x20;
    if (m_uOrphanListingFlags & 0x100) flags |= 0x20;
    if (m_bCompaction) flags |= 0x1000;
    r = m_sidb.GetDedupChunkRecsStart(&handle, m_uGroupMask, static_cast<uint32_t>(m_nPhaseAttempt), flags, wait);
    // Stored before the result is looked at, so that a start that failed or is not ready yet
    // leaves its handle for the next call to close.
    m_hEnum = handle;
    // A compaction run takes a plain 0 as started too; for other runs 0 means that the start has
    // to be asked for again.
    if (r == SIDBCode::kRecordsFollow || (r == 0 && m_bCompaction)) {
      m_bEnumStarted = true;
      // Needs m_hEnum, stored above. The result is ignored: collection goes on even if the mount
      // path information could not be sent.
      SendMountPathInfoToRIZI();
      uint32_t version = 0;
      // From here r is the result of the version query: 0 leads on to the still empty record list
      // and a return of 2 or 3, an error to the switch at the end.
      r = m_sidb.GetMinSIDBDVVersion(version, 6, 4);
      std::call_once(g_settings->blockLevelOnce, [this] {
        unsigned long v = 0;
        if (ZRPlatformInfo::getNumber(kSection, "DataVerfEnableBlockLevelVerification", &v)) {
          g_settings->blockLevel = v != 0;
        }
        Log(0, "BlockLevelVerification %s", g_settings->blockLevel ? "Enabled" : "Disabled");
      });
      // If the version could not be read, support is reported as off even when the setting is on.
      m_pCache->SetMarkPrimaryGoodSupportStatus(r == 0 && g_settings->blockLevel && version >= 6);
      KASLEEP(5000);
    } else if (r == 0) {
      // Not started yet: the next step asks again.
      return wait ? 3 : 2;
    }
  } else {
    uint32_t flags = 8 | (m_bCompaction ? 0x1000 : 0);
    r = m_sidb.GetDedupChunkRecs(handle, m_uGroupMask, g_settings->batchSize, static_cast<uint32_t>(m_nPhaseAttempt),
                                 &records, wait, flags, 6, 4);
  }
  if (r == 0 || r == SIDBCode::kRecordsFollow) {
    std::vector<SDedupChunkRecordCore> pending;
    ExtractPendingChunks(records, pending);
    if (!records.empty()) {
      int a = m_pCache->AddDedupChunkRecords(records);
      if (a != 0) {
        Log(0, "Failed to add dedup chunks in dedup chunk cache. Ret [%d], StoreId [%u]", a, m_uStoreId);
        return -1;
      }
    }
    if (!pending.empty()) {
      // Runs before the chunks are added, so that whoever takes a pending chunk from the cache can
      // find its integrity record there. A failure is only logged, and the chunks are added all
      // the same.
      CollectHealthRecordsOfPendingChunks(pending);
      int a = m_pCache->AddDedupChunkRecords(pending);
      if (a != 0) {
        Log(0, "Failed to add pending dedup chunks in dedup chunk cache. Ret [%d], StoreId [%u]", a, m_uStoreId);
        return -1;
      }
    }
    return wait ? 3 : 2;
  }
  if (r == SIDBCode::kEnumerationEnded) {
    // Asked while the handle is still open, since it is given back just below.
    int maCount = m_sidb.GetDataVerfMACount(handle);
    Log(0, "Finished getting [%llu] dedup chunks from StoreId [%u]. MACount [%d]",
        (unsigned long long)m_pCache->GetRecvdChunksCount(), m_uStoreId, maCount);
    m_pCache->SetAllDedupChunksRecvd(maCount);
    m_sidb.GetDedupChunkRecsEnd(handle);
    m_hEnum = nullptr;
    return 4;
  }
  // Failures become negative codes that the caller can tell from progress, such as -5 for a local
  // and -4 for a remote connection. The enumeration handle is not closed on these paths.
  switch (r) {
    case SIDBCode::kConnectLocal:
      SetError(0, r, "Failed to connect to RIZI. Err [%d]", r);
      Log(0, "%s", m_szErrorStr);
      return -5;
    case SIDBCode::kConnectRemote:
      SetError(0, r, "Failed to connect to RIZI (remote ZRD). Err [%d]", r);
      Log(0, "%s", m_szErrorStr);
      return -4;
    case SIDBCode::kCorrupted:
    case SIDBCode::kCorrupted2:
      SetError(0, r, "Failed to get dedup chunks from RIZI. RIZI is in corrupted state. Err [%d]", r);
      return -2;
    case SIDBCode::kNoValidationRecordForAnHour:
      SetError(0, r, "RIZI did not receive any chunk validation record for more than an hour. Err [%d]", r);
      return -1;
    case SIDBCode::kUnexpectedJobResume:
      SetError(0, 0, "Failed to get dedup chunks from RIZI. Unexpected job resume. Err [%d]", r);
      Log(0, "%s", m_szErrorStr);
      return -7;
    case SIDBCode::kRemoteCollectorFailed:
      SetError(0, 0, "RIZI remote chunks collector encountered error.");
      Log(0, "%s", m_szErrorStr);
      return -6;
    case SIDBCode::kNewChecksumNotSupported:
      SetError(0, r, "ERROR: New CRC not supported by old RIZI. Please apply updates on DDB MA. Err [%d]", r);
      return -8;
    default:
      SetError(0, (r == -1 || r == SIDBCode::kFailureNoText) ? 0 : r, "Failed to get dedup chunks from RIZI.");
      Log(0, "Failed to get dedup chunks. Got [%llu] dedup chunks from StoreId [%u] till now. Ret [%d]",
          (unsigned long long)m_pCache->GetRecvdChunksCount(), m_uStoreId, r);
      // A positive database code must not get out, because 2, 3 and 4 mean progress: -9 is
      // returned as it is, while 57 becomes -1.
      return r < 0 ? r : -1;
  }
}

// The list is both question and answer: it goes in with one key per pending chunk, for all groups,
// and what the database leaves in it goes to the cache.
int CDedupChunksCtlr::CollectHealthRecordsOfPendingChunks(const std::vector<SDedupChunkRecordCore>& pending) {
  std::vector<CChunkIntegrityRecordCore> list;
  for (const SDedupChunkRecordCore& p : pending) {
    CChunkIntegrityRecordCore k;
    k.m_ullChunkId = p.m_ullChunkId;
    k.m_uSFileGroup = CChunkIntegrityRecordCore::kAllGroups;
    list.push_back(k);
  }
  // The low bit follows the quick check, as in FetchChunkIntegrityRec, which passes 1 or 0 for a
  // single record where this list passes 3 or 2.
  int r = m_sidb.GetChunkIntegrityRecs(m_uGroupMask, m_bQuickCheck ? 3 : 2, &list);
  if (r == 0) {
    m_pCache->AddPendingVerficationChunkIntegrityRecords(list);
  } else {
    Log(0, "Rizi returned error. Failed to get chunk integrity rec. of pending verf. chunks Ret [%d]", r);
  }
  return r;
}

int CDedupChunksCtlr::SendMountPathInfoToRIZI() {
  static const char kLockName[] = "ZRMAMntPathRegLock";
  std::vector<DVMountPathInfo> list;
  {
    MDLock lock(kLockName);
    if (!lock.set(300000)) {
      // Saved first, since the calls that follow may change errno.
      int err = errno;
      Log(0, "%s: Failed to set Named lock (%s) . Err [%d] %s", __PRETTY_FUNCTION__, kLockName, err, strerror(err));
      return -1;
    }
    for (int i : ZRPlatformInfo::getSubsections(kSection)) {
      std::string section = std::string(kSection) + "/" + std::to_string(i);
      unsigned long id = 0, type = 0, devType = 0, access = 0, attrs = 0;
      std::string path;
      // The chain stops at the first value that cannot be read, and the section is then skipped
      // whole rather than sent with zeros in it.
      bool all = ZRPlatformInfo::getNumber(section.c_str(), "Id", &id) &&
                 ZRPlatformInfo::getNumber(section.c_str(), "MPType", &type) &&
                 ZRPlatformInfo::getString(section.c_str(), "Path", &path) &&
                 ZRPlatformInfo::getNumber(section.c_str(), "DeviceType", &devType) &&
                 ZRPlatformInfo::getNumber(section.c_str(), "DeviceAccessType", &access) &&
                 ZRPlatformInfo::getNumber(section.c_str(), "Attributes", &attrs);
      if (!all) continue;
      DVMountPathInfo mp;
      mp.m_uMountPathId = static_cast<uint32_t>(id);
      mp.m_uMountPathType = static_cast<uint32_t>(type);
      mp.m_uDeviceType = static_cast<uint32_t>(devType);
      mp.m_uDeviceAccessType = static_cast<uint32_t>(access);
      mp.m_uAttributes = static_cast<uint32_t>(attrs);
      // Local takes both tests: access 0x40 with /mnt/a gives 1, because 0x40 & 0xB0 is 0; access
      // 0x10, or the path //host/share, gives 0.
      mp.m_uIsLocal = ((access & 0xB0) == 0 && !IsUNCPath(path)) ? 1 : 0;
      list.push_back(mp);
    }
    lock.unset();  // never held while the database is called
  }
  uint64_t clientId = 0;
  ZRClient client(EvDebug::getClientName(), 1, 0, 0);
  // A client whose id cannot be found is sent as 0, and the list is sent even when it is empty.
  if (client.getClientId(clientId, nullptr) != 0) clientId = 0;
  return m_sidb.SendDataMoverInfo(static_cast<SIDBHandle_t>(m_hEnum), m_uGroupMask, static_cast<int32_t>(clientId),
                                  list);
}

int CDedupChunksCtlr::SendChunksAndGoodPrimaries() {
  zrassert(m_bConnected, __FILE__, __func__, __LINE__);
  std::call_once(g_settings->timeoutOnce, [this] {
    unsigned int v = 0;
    if (ZRPlatformInfo::getNumber(kSection, "DataVerfSndChnkRecsTimeoutInSecs", &v)) g_settings->sendTimeoutSecs = v;
    Log(0, "Send ChunkIntgy recs timeout is set to %u secs.", g_settings->sendTimeoutSecs);
  });
  // The records are taken first: a reader queues a chunk's good ids before
  // its record, and the good-id list holds at most one slice, so the slice
  // taken next holds the ids of every record taken here. Good ids are sent
  // first, and also on their own: a reader may queue more than the list holds
  // before it adds its range record.
  std::vector<SChunkIntegrityRecord> list;
  int completed = 0;
  bool haveRecords = m_pCache->ExtractChunkIntegrityRecords(list, completed);
  int r = SendGoodPrimaries();
  // Stops before the integrity records, so that the database does not get a record whose good ids
  // failed to arrive.
  if (r != 0) return r;
  if (!haveRecords) return 0;
  char ids[256] = {0};
  size_t used = 0;
  for (size_t i = 0; i < list.size() && i < 5; ++i) {
    // snprintf returns the length it needed, so n at or above the space left means that the id was
    // cut, and it is dropped whole. Five ids of 20 digits and a blank take 105 bytes, within the
    // 256.
    int n = snprintf(ids + used, sizeof(ids) - used, "%llu ", (unsigned long long)list[i].m_ullChunkId);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(ids) - used) {
      ids[used] = '\0';
      break;
    }
    used += n;
  }
  // The test of used keeps an empty list from reading ids[-1].
  if (used > 0 && ids[used - 1] == ' ') ids[used - 1] = '\0';
  Log(0, "Sndng [%lu] chnks info to Rizi. Ids [%s]. Sent [%llu/%llu]", (unsigned long)list.size(), ids,
      (unsigned long long)m_pCache->GetSentChunksCount(), (unsigned long long)m_pCache->GetRecvdChunksCount());
  r = m_sidb.SendChunkIntegrityRecs(m_uGroupMask, &list, g_settings->sendTimeoutSecs);
  if (r == 0) {
    m_pCache->UpdateSentChunksCount(completed, static_cast<int>(list.size()));
    return 0;
  }
  SetError(0, 0, "Failed to send [%lld] ChunkIntgy recs to RIZI. StoreId [%u], Err [%d]", (long long)list.size(),
           m_uStoreId, r);
  Log(0, "%s", m_szErrorStr);
  m_pCache->UpdateSentChunksCount(-1, 0);
  return -1;
}

// Returns 0 also when there are no ids to send. The cache's count of marked entries rises only
// after the database has accepted the update.
int CDedupChunksCtlr::SendGoodPrimaries() {
  std::vector<PrimaryId> list;
  if (!m_pCache->ExtractGoodPrimaryIds(list)) return 0;
  Log(0, "Sndng [%lu] good primary info to Rizi.", (unsigned long)list.size());
  int r = m_sidb.UpdatePrimaryRecords(list, kSIDBUpdateMarkGood, 0);
  if (r == 0) {
    m_pCache->IncrPrimaryEntriesMarkedGoodCount(static_cast<int>(list.size()));
    return 0;
  }
  SetError(0, 0, "Failed to send [%lld] Good Primary recs to RIZI. StoreId [%u], Err [%d]", (long long)list.size(),
           m_uStoreId, r);
  Log(0, "%s", m_szErrorStr);
  return -1;
}
