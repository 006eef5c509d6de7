// The controller pool, and the on-demand record fetches it runs on its
// controllers with one database call per record however many ask for it.
#include "AuxCopy/DedupChunksCtlrPool.h"

#include <cstdarg>
#include <cstdio>

#include "AuxCopy/DedupChunksCache.h"
#include "platform/base/zrassert.h"
#include "platform/log/EvEvent.h"

namespace {
// Picks a controller for each record request under the pool lock, then runs the database call
// outside that lock. The requester told to fetch gets 1 with its record filled in, or a negative
// code; one that joined, or whose record turned up in the cache meanwhile, gets 0 and has to read
// the cache again. The key registered on the controller holds it until the count of requesters
// falls to zero. The fetching requester should therefore put its record in the cache before it
// releases, because its release is what wakes the others.
const unsigned long kWaitSliceMs = 120000;
}  // namespace

// ---------------------------------------------------------------------------
// Fetch registration and fetches of one controller.

bool CDedupChunksCtlr::IsControllerFree() { return m_ullRegChunkId == ~0ull && m_ullRegPrimaryId == ~0ull; }

// A primary registration also fills the chunk id, so the test for an unset primary id keeps the
// two kinds of request for one chunk apart.
bool CDedupChunksCtlr::IsSameChunkIntgyRecId(uint64_t chunkId, uint32_t sfileGroup) {
  return m_ullRegChunkId == chunkId && m_uRegGroup == sfileGroup && m_ullRegPrimaryId == ~0ull;
}

bool CDedupChunksCtlr::IsSamePrimaryRecId(uint64_t chunkId, uint64_t primaryId) {
  return m_ullRegChunkId == chunkId && m_ullRegPrimaryId == primaryId;
}

// Runs under the pool lock. The first requester sets the key and resets the event, so that a
// signal left from an earlier fetch does not let a joiner through at once; later ones are only
// counted, and must have the same key.
int CDedupChunksCtlr::RegisterChunkIntgyReq(uint64_t chunkId, uint32_t sfileGroup) {
  if (m_nRequesters == 0) {
    m_ullRegChunkId = chunkId;
    m_uRegGroup = sfileGroup;
    m_evFetchDone.reset();
    m_bFetchPending = true;
  }
  return ++m_nRequesters;
}

int CDedupChunksCtlr::RegisterPrimaryRecReq(uint64_t chunkId, uint64_t primaryId) {
  if (m_nRequesters == 0) {
    m_ullRegChunkId = chunkId;
    m_ullRegPrimaryId = primaryId;
    m_evFetchDone.reset();
    m_bFetchPending = true;
  }
  return ++m_nRequesters;
}

// The first release ends the fetch, since joiners are still blocked then. With three requesters
// the fetching one takes the count from 3 to 2 and sets the event, the joiners take it to 1 and 0,
// and the last clears the key. A request that joins in between finds the event already set and
// goes straight on to the cache.
int CDedupChunksCtlr::UnRegisterChunkIntgyReq() {
  if (--m_nRequesters == 0) {
    m_ullRegChunkId = ~0ull;
    m_uRegGroup = 0xFFFFFFFFu;
  }
  if (m_bFetchPending) {
    m_bFetchPending = false;
    m_evFetchDone.set();
  }
  return m_nRequesters;
}

// Same scheme as for an integrity record; the group is left alone because a primary registration
// does not set it.
int CDedupChunksCtlr::UnRegisterPrimaryRecReq() {
  if (--m_nRequesters == 0) {
    m_ullRegChunkId = ~0ull;
    m_ullRegPrimaryId = ~0ull;
  }
  if (m_bFetchPending) {
    m_bFetchPending = false;
    m_evFetchDone.set();
  }
  return m_nRequesters;
}

// Returns 1 with rec replaced, -2 when the database gave no record, -3 when its tables belong to
// another job and -4 for other errors. On failure rec keeps the caller's key.
int CDedupChunksCtlr::FetchChunkIntegrityRec(CChunkIntegrityRecordCore& rec) {
  std::vector<CChunkIntegrityRecordCore> list(1, rec);
  int r = m_sidb.GetChunkIntegrityRecs(m_uGroupMask, m_bQuickCheck ? 1 : 0, &list);
  if (r == 0 && list.empty()) {
    Log(0, "Failed to get chunk integrity rec.");
    return -2;
  }
  if (r == 0) {
    rec = list.front();
    return 1;
  }
  Log(0, "Rizi returned error. Failed to get chunk integrity rec. Ret [%d]", r);
  return r == SIDBCode::kTablesOfAnotherJob ? -3 : -4;
}

int CDedupChunksCtlr::GetChunkIntegrityRecFromRizi(CChunkIntegrityRecordCore& rec, bool fetch, int timeoutMs) {
  if (!m_bThreaded) {
    if (!fetch) {
      // A joiner makes no database call, so it is counted as an overlapped hit and waits for the
      // fetching requester's release.
      if (m_pCache != nullptr) m_pCache->IncrMRUOverlappedHits();
      while (!m_evFetchDone.wait(kWaitSliceMs)) Log(0, "WARNING - Waiting for ctlr to fetch integrity rec. from RIZI");
      return 0;
    }
    // A fetch of the same record that ended between the caller's look at the
    // cache and this registration has put the record there already: the
    // caller reads it again instead of asking the database twice.
    CChunkIntegrityRecordCore cached = rec;
    // Read into a copy, so that a miss cannot disturb the key in rec that the fetch needs.
    if (m_pCache != nullptr && m_pCache->ChunkIntegrityCacheRead(cached, false)) return 0;
    return FetchChunkIntegrityRec(rec);
  }
  zrassert(false, __FILE__, __func__, __LINE__);
  if (m_bSuspended) return -2;
  auto msg = std::make_shared<GetChunkIntegrityRecMessage>();
  msg->type = kMsgGetChunkIntegrityRec;
  msg->rec = &rec;
  if (timeoutMs != 0) msg->replyEvent = new ZrEvent(true);
  SubmitMessage(msg, kQueueBack);
  if (timeoutMs == 0) return 1;
  if (WaitForReply(msg.get(), timeoutMs) != 0) {
    Log(0, "Timeout while waiting for chunk integrity response. iTimeoutMS [%d]", timeoutMs);
    return -4;
  }
  if (msg->response != 0) {
    Log(0, "Unable to get chunk integrity record for chunkId [%llu], iRet [%u]", (unsigned long long)rec.m_ullChunkId,
        (unsigned)msg->response);
    return -4;
  }
  return 1;
}

// Turns the fetch result into the reply that the sender tests: 1 becomes 0, anything else becomes
// -1, and the sender's record is written only on success.
void CDedupChunksCtlr::OnGetChunkIntegrityRec(GetChunkIntegrityRecMessage* msg) {
  CChunkIntegrityRecordCore rec = *msg->rec;
  int r = FetchChunkIntegrityRec(rec);
  if (r == 1) {
    *msg->rec = rec;
    msg->response = 0;
  } else {
    Log(0, "Failed to get chunk integrity rec. Ret [%d]", r);
    msg->response = -1;
  }
}

// Same results as for an integrity record, with -5 added for a database version below 6, which is
// not asked at all.
int CDedupChunksCtlr::GetPrimaryRecFromRizi(CPrimaryRecord& rec, bool fetch, int /*unused*/) {
  if (m_bThreaded) {
    zrassert(false, __FILE__, __func__, __LINE__);
    return -2;
  }
  if (!fetch) {
    if (m_pCache != nullptr) m_pCache->IncrPrimaryRecOverlappedHits();
    while (!m_evFetchDone.wait(kWaitSliceMs)) Log(0, "WARNING - Waiting for ctlr to fetch primary rec. from RIZI");
    return 0;
  }
  // As for an integrity record: a fetch that ended just before this
  // registration has put the record in the cache already.
  CPrimaryRecord cached = rec;
  if (m_pCache != nullptr && m_pCache->PrimaryRecCacheRead(cached, false)) return 0;
  // Asked once per controller. A failed version query leaves the flag unset, so the next fetch
  // tries again instead of taking the database as unsupported.
  if (!m_bPrimarySupportTested) {
    uint32_t version = 0;
    if (m_sidb.GetMinSIDBDVVersion(version, 6, 4) != 0) return -4;
    m_bPrimarySupportTested = true;
    m_bPrimarySupported = version >= 6;
  }
  if (!m_bPrimarySupported) return -5;
  int r = m_sidb.QueryPrimaryRecord(rec, 0);
  if (r == 0) return 1;
  Log(0, "Rizi returned error. Failed to get primary rec. Ret [%d]", r);
  return r == SIDBCode::kTablesOfAnotherJob ? -3 : -4;
}

// ---------------------------------------------------------------------------
// The pool.

CDedupChunksCtlrPool::CDedupChunksCtlrPool() {}

CDedupChunksCtlrPool::~CDedupChunksCtlrPool() {
  // Every thread is stopped and joined before any controller is deleted.
  Stop();
  // Has to follow Stop: waiting first would block on threads that nobody has told to end.
  WaitForCompletion();
  for (CDedupChunksCtlr* c : Snapshot()) delete c;
}

void CDedupChunksCtlrPool::Log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogLine(m_pLog, level, format, ap);
  va_end(ap);
}

// Has to come before StartNewCtlr, both to take index 0 and because the values stored here are
// what later controllers are initialized with.
int CDedupChunksCtlrPool::Initialize(EvEvent* log, uint64_t jobId, uint32_t storeId, CDedupChunksCache* cache,
                                     bool quickCheck, uint32_t orphanListingFlags) {
  CDedupChunksCtlr* c = new CDedupChunksCtlr();
  {
    ZrCriticalSectionLock l(&m_csPool);
    m_pLog = log;
    m_ullJobId = jobId;
    m_uStoreId = storeId;
    m_pCache = cache;
    m_bQuickCheck = quickCheck;
    m_uOrphanListingFlags = orphanListingFlags;
    m_vCtlrs.push_back(c);
  }
  return c->Initialize(log, jobId, storeId, cache, quickCheck, orphanListingFlags);
}

std::vector<CDedupChunksCtlr*> CDedupChunksCtlrPool::Snapshot() {
  ZrCriticalSectionLock l(&m_csPool);
  return m_vCtlrs;
}

CDedupChunksCtlr* CDedupChunksCtlrPool::GetDefaultCtlr() { return (*this)[0]; }

// Returns null for an index out of range, so GetDefaultCtlr gives null until Initialize has added
// a controller.
CDedupChunksCtlr* CDedupChunksCtlrPool::operator[](int index) {
  ZrCriticalSectionLock l(&m_csPool);
  if (index < 0 || static_cast<size_t>(index) >= m_vCtlrs.size()) return nullptr;
  return m_vCtlrs[index];
}

size_t CDedupChunksCtlrPool::Count() {
  ZrCriticalSectionLock l(&m_csPool);
  return m_vCtlrs.size();
}

// Returns the new index, or -1 on failure. A controller that fails to connect or start still keeps
// its place in the vector, so the indexes of the others do not move. ChooseFetchCtlr calls this
// with the pool lock held, which relies on the lock being re-entrant.
int CDedupChunksCtlrPool::StartNewCtlr(int groupMask, bool checkOfflineSplits, bool startThread) {
  CDedupChunksCtlr* c;
  int index;
  {
    ZrCriticalSectionLock l(&m_csPool);
    // A stopped pool starts no thread: Stop has walked its controllers
    // already and would not stop this one.
    if (startThread && m_bStopped) {
      Log(0, "The controller pool was stopped; not starting a new controller.");
      return -1;
    }
    Log(0, "Starting a new controller. Current controller count = [%lu]", (unsigned long)m_vCtlrs.size());
    c = new CDedupChunksCtlr();
    m_vCtlrs.push_back(c);
    // Taken under the lock, since another thread may append as soon as it is released.
    index = static_cast<int>(m_vCtlrs.size()) - 1;
    c->Initialize(m_pLog, m_ullJobId, m_uStoreId, m_pCache, m_bQuickCheck, m_uOrphanListingFlags);
  }
  if (c->ConnectRizi(static_cast<uint32_t>(groupMask), checkOfflineSplits, -1) != 0) return -1;
  if (startThread && c->Start(false, false, 0) != 0) return -1;
  return index;
}

int CDedupChunksCtlrPool::Stop() {
  {
    ZrCriticalSectionLock l(&m_csPool);
    // Set before the snapshot: a threaded controller is then either in the snapshot and stopped
    // below, or refused by StartNewCtlr.
    m_bStopped = true;
  }
  int sum = 0;
  for (CDedupChunksCtlr* c : Snapshot()) sum += c->Stop();
  return sum;
}

// Waits for every controller even after a failure and returns the first nonzero result: 0, -3, -1
// gives -3.
int CDedupChunksCtlrPool::WaitForCompletion() {
  int first = 0;
  for (CDedupChunksCtlr* c : Snapshot()) {
    int r = c->WaitForCompletion();
    if (first == 0) first = r;
  }
  return first;
}

// fetch is only ever set to true here, so the caller passes it in as false.
int CDedupChunksCtlrPool::ChooseFetchCtlr(const std::function<bool(CDedupChunksCtlr*)>& same,
                                          const std::function<void(CDedupChunksCtlr*)>& add, bool& fetch) {
  ZrCriticalSectionLock l(&m_csPool);
  // All controllers are searched for the key before a free one is taken; stopping at the first
  // free one could start a second fetch of a record already on its way.
  for (size_t i = 0; i < m_vCtlrs.size(); ++i) {
    if (same(m_vCtlrs[i])) {
      add(m_vCtlrs[i]);  // joins the fetch in flight
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < m_vCtlrs.size(); ++i) {
    if (m_vCtlrs[i]->IsControllerFree()) {
      add(m_vCtlrs[i]);
      fetch = true;
      return static_cast<int>(i);
    }
  }
  // The limit counts the whole pool, not just fetch controllers: with the default and two threaded
  // ones present, two more can be made.
  if (m_vCtlrs.size() < kMaxFetchCtlrs) {
    int id = StartNewCtlr(1, false, false);
    if (id < 0) {
      // The controller stays in the pool; the registration lets the
      // caller's release find it like after any other failed fetch.
      add(m_vCtlrs.back());
      return -4;
    }
    add(m_vCtlrs[id]);
    fetch = true;
    return id;
  }
  // Reset under the same lock that ReleaseFetchCtlr holds when it sets the event. Done outside it,
  // a release between the search and the reset would be wiped out, and the requester would sleep
  // on although a controller is free.
  m_evCtlrFree.reset();
  return -1;
}

int CDedupChunksCtlrPool::GetCtlrIdToFetchIntgyRec(uint64_t chunkId, uint32_t sfileGroup, bool& fetch) {
  return ChooseFetchCtlr([&](CDedupChunksCtlr* c) { return c->IsSameChunkIntgyRecId(chunkId, sfileGroup); },
                         [&](CDedupChunksCtlr* c) { c->RegisterChunkIntgyReq(chunkId, sfileGroup); }, fetch);
}

int CDedupChunksCtlrPool::GetCtlrIdToFetchPrimaryRec(uint64_t chunkId, uint64_t primaryId, bool& fetch) {
  return ChooseFetchCtlr([&](CDedupChunksCtlr* c) { return c->IsSamePrimaryRecId(chunkId, primaryId); },
                         [&](CDedupChunksCtlr* c) { c->RegisterPrimaryRecReq(chunkId, primaryId); }, fetch);
}

int CDedupChunksCtlrPool::GetChunkIntegrityRecFromRizi(CChunkIntegrityRecordCore& rec) {
  // Being woken does not reserve a controller: another requester may have taken it, so the choice
  // is made again from the start with fetch cleared.
  for (;;) {
    bool fetch = false;
    int id = GetCtlrIdToFetchIntgyRec(rec.m_ullChunkId, rec.m_uSFileGroup, fetch);
    // The key was registered even in this case, so the caller still has to release it.
    if (id == -4) return -4;
    if (id >= 0) return (*this)[id]->GetChunkIntegrityRecFromRizi(rec, fetch, -1);
    while (!m_evCtlrFree.wait(kWaitSliceMs)) Log(0, "WARNING - Waiting for free controller");
  }
}

int CDedupChunksCtlrPool::GetPrimaryRecFromRizi(CPrimaryRecord& rec) {
  for (;;) {
    bool fetch = false;
    int id = GetCtlrIdToFetchPrimaryRec(rec.m_ullChunkId, rec.m_ullPrimaryId, fetch);
    if (id == -4) return -4;
    // The index stays valid after the pool lock is dropped because controllers are not removed
    // while the pool lives, and the registration keeps this one from being given to another key.
    if (id >= 0) return (*this)[id]->GetPrimaryRecFromRizi(rec, fetch, -1);
    while (!m_evCtlrFree.wait(kWaitSliceMs)) Log(0, "WARNING - Waiting for free controller");
  }
}

// Finds the controller by key, not by index, so the ids have to be exactly those of the request. A
// release without a matching registration ends in the assertion.
void CDedupChunksCtlrPool::ReleaseFetchCtlr(const std::function<bool(CDedupChunksCtlr*)>& same,
                                            const std::function<int(CDedupChunksCtlr*)>& remove) {
  ZrCriticalSectionLock l(&m_csPool);
  for (CDedupChunksCtlr* c : m_vCtlrs) {
    if (same(c)) {
      // Requesters waiting for a controller are woken only when the last user of this one has
      // gone; until then it still belongs to its key.
      if (remove(c) == 0) m_evCtlrFree.set();
      return;
    }
  }
  bool bFound = false;
  zrassert(bFound, __FILE__, __func__, __LINE__);
}

void CDedupChunksCtlrPool::ReleaseChunkIntegrityFetchController(uint64_t chunkId, uint32_t sfileGroup) {
  ReleaseFetchCtlr([&](CDedupChunksCtlr* c) { return c->IsSameChunkIntgyRecId(chunkId, sfileGroup); },
                   [](CDedupChunksCtlr* c) { return c->UnRegisterChunkIntgyReq(); });
}

void CDedupChunksCtlrPool::ReleasePrimaryRecordFetchController(uint64_t chunkId, uint64_t primaryId) {
  ReleaseFetchCtlr([&](CDedupChunksCtlr* c) { return c->IsSamePrimaryRecId(chunkId, primaryId); },
                   [](CDedupChunksCtlr* c) { return c->UnRegisterPrimaryRecReq(); });
}
