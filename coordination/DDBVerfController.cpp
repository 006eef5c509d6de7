// DDBVerfController: settings of a verification phase, its shared chunk cache
// and its pool of database session controllers.
#include <cstdlib>
#include <cstring>

#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "coordination/ZRJobReplController.h"
#include "platform/base/zrassert.h"
#include "platform/log/EvEvent.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {
const char kTag[] = "[DDBVerfController]";
const char* TF(bool b) { return b ? "true" : "false"; }
}  // namespace

// The cache and the pool stay null until InitDedupChunksCache makes them, so methods that can run
// earlier test for null. The event exists from the start because the pool is given it on
// Initialize.
DDBVerfController::DDBVerfController()
    : m_nJobFlags(0),
      m_RIZIStoreId(0),
      m_nSfileFragPercent(0),
      m_nIncrDV(0),
      m_nOCLFlags(0),
      m_nDataVerfRegFlags(0),
      m_bContinueDataVerOnChunkErr(0),
      m_nPhaseNum(0),
      m_nPhaseAttemptNum(0),
      m_pDedupChunksCache(nullptr),
      m_pDedupChunksCtlrPool(nullptr),
      m_pEvent(new EvEvent()) {}

// The base destructor joins workers too, but it runs after this body, when the pool and the cache
// are already gone. That is why the join is made here first.
DDBVerfController::~DDBVerfController() {
  // Workers use the pool and the cache: they go first.
  JoinAllWorkers();
  // Other holders of the shared cache may outlive this pool.
  if (m_pDedupChunksCache != nullptr) m_pDedupChunksCache->DetachPool(m_pDedupChunksCtlrPool);
  delete m_pDedupChunksCtlrPool;
  m_pDedupChunksCtlrPool = nullptr;
  CDedupChunksCache::DeleteInstance(m_pDedupChunksCache);
  m_pDedupChunksCache = nullptr;
  // Deleted after the pool, which was handed this event when it was initialized.
  delete m_pEvent;
}

// Reads the numbers after the first and the second colon. "77:3:2" gives (3, 2), since atoi stops
// at the next colon; "77:3" gives (3, 0); a token without a colon, or a null one, gives (0, 0).
std::pair<int, int> DDBVerfController::ParseJobTokenStatic(const char* jobToken) {
  zrassert(jobToken != NULL, __FILE__, __FUNCTION__, __LINE__);
  std::pair<int, int> out(0, 0);
  if (jobToken == nullptr) return out;
  const char* first = std::strchr(jobToken, ':');
  if (first == nullptr) return out;
  out.first = std::atoi(first + 1);
  const char* second = std::strchr(first + 1, ':');
  if (second != nullptr) out.second = std::atoi(second + 1);
  return out;
}

// "77:3:1" is true and "77:2:1" is false. A token without a phase parses as phase 0 and so is
// false as well.
bool DDBVerfController::IsPhaseRunByDDBStatic(const char* jobToken) {
  zrassert(jobToken != NULL, __FILE__, __FUNCTION__, __LINE__);
  if (jobToken == nullptr) return false;
  int phase = ParseJobTokenStatic(jobToken).first;
  return phase == 1 || phase == 3 || phase == 4;
}

// A null token leaves the phase and attempt as they were, whereas a token without colons sets both
// to 0.
void DDBVerfController::ParseJobToken(const char* jobToken) {
  m_Log.DebugTag(kTag, 5, m_JobId, "szJobToken [%s].", jobToken != nullptr ? jobToken : "NULL");
  if (jobToken == nullptr) return;
  std::pair<int, int> p = ParseJobTokenStatic(jobToken);
  m_nPhaseNum = p.first;
  m_nPhaseAttemptNum = p.second;
  m_Log.DebugTag(kTag, 5, m_JobId, "m_nPhaseNum [%d], m_nPhaseAttemptNum [%d].", m_nPhaseNum, m_nPhaseAttemptNum);
}

// A field changes just when getNumber reports a value, so what InitSpecific set before the call
// stands otherwise. A registry percentage therefore overrides the one from the job.
void DDBVerfController::LoadRegistryConfig() {
  unsigned int v32 = 0;
  if (ZRPlatformInfo::getNumber("RovarUreru", "AuxcopyDataVerfFlags", &v32)) m_nDataVerfRegFlags = (int32_t)v32;
  v32 = 0;
  if (ZRPlatformInfo::getNumber("RovarUreru", "AuxcopySfileFragPercent", &v32)) m_nSfileFragPercent = (int32_t)v32;
  unsigned long v64 = 0;
  if (ZRPlatformInfo::getNumber("RovarUreru", "AuxcopyVerifyAllChunks", &v64)) m_bContinueDataVerOnChunkErr = v64 != 0;
  m_Log.DebugTag(kTag, 5, m_JobId, "m_nDataVerfRegFlags [%X], m_nSfileFragPercent [%X], m_bContinueDataVerOnChunkErr [%s].",
                 (unsigned)m_nDataVerfRegFlags, (unsigned)m_nSfileFragPercent, TF(m_bContinueDataVerOnChunkErr != 0));
}

// Settings are layered, later sources winning: fixed defaults, the job's wrapper, the job token,
// then the registry. The cache and the pool come last because they are built from the results.
bool DDBVerfController::InitSpecific(CZRRepJobCtrlWrapper* wrapper, const char* jobToken) {
  // Stands when there is no wrapper and the registry holds no percentage.
  m_nSfileFragPercent = 20;
  m_nOCLFlags = 0;
  if (wrapper != nullptr) {
    m_RIZIStoreId = static_cast<uint32_t>(wrapper->getRIZIStoreId());
    m_nJobFlags = wrapper->getJobFlags();
    m_nSfileFragPercent = wrapper->getSFileFragPct();
    m_nIncrDV = wrapper->getIncrDV() ? 1 : 0;
    m_nOCLFlags = wrapper->getOCLFlags();
  }
  ParseJobToken(jobToken);
  m_nDataVerfRegFlags = 0;
  m_bContinueDataVerOnChunkErr = 0;
  LoadRegistryConfig();
  m_Log.DebugTag(kTag, 1, m_JobId,
                 "RIZIStoreId [%d], Job flags [%X], IncrVerf [%d], Phase [%d:%d], Verify all chunks [%d], DV Reg. flgs "
                 "[%X], Sfile Frag threshold %u%%, Orphan chnk listing flgs [%X]",
                 (int)m_RIZIStoreId, (unsigned)m_nJobFlags, m_nIncrDV, m_nPhaseNum, m_nPhaseAttemptNum,
                 m_bContinueDataVerOnChunkErr, (unsigned)m_nDataVerfRegFlags, (unsigned)m_nSfileFragPercent,
                 (unsigned)m_nOCLFlags);
  m_Log.DebugTag(kTag, 1, m_JobId,
                 "IsQuickCheck() [%s], IsForCompaction() [%s], IsForOrphanChunkCollection() [%s], IsIncrDV() [%s], "
                 "ShouldStartCollector() [%s]",
                 TF(IsQuickCheck()), TF(IsForCompaction()), TF(IsForOrphanChunkCollection()), TF(IsIncrDV()),
                 TF(ShouldStartCollector()));
  int ret = InitDedupChunksCache();
  if (ret != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Error: Failed to initialize dedup chunks. iRet [%d].", ret);
    return false;
  }
  return true;
}

// Returns 0 or the code of the first step that fails. Whatever was created by then stays in the
// members, and the destructor releases it.
int DDBVerfController::InitDedupChunksCache() {
  m_pDedupChunksCache = CDedupChunksCache::GetInstance(static_cast<uint64_t>(m_JobId), m_nPhaseNum, m_nPhaseAttemptNum);
  if (m_pDedupChunksCache == nullptr) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Error: Failed to initialize dedup chunks cache. iRet [%d].", -1);
    return -1;
  }
  // The pool and the cache refer to each other: the pool is initialized with the cache, and the
  // cache's InitializeEx then takes the pool. The pool must therefore be ready first.
  m_pDedupChunksCtlrPool = new CDedupChunksCtlrPool();
  int ret = m_pDedupChunksCtlrPool->Initialize(m_pEvent, static_cast<uint64_t>(m_JobId), m_RIZIStoreId,
                                               m_pDedupChunksCache, IsQuickCheck(), static_cast<uint32_t>(m_nOCLFlags));
  if (ret != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Error: Failed to initialize dedup chunks collector pool. iRet [%d].", ret);
    return ret;
  }
  ret = m_pDedupChunksCache->InitializeEx(&m_Log, m_RIZIStoreId, m_nSfileFragPercent, m_pDedupChunksCtlrPool,
                                          IsForCompaction());
  if (ret != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Error: Failed to initialize dedup chunks cache. iRet [%d].", ret);
    return ret;
  }
  zrassert(m_RIZIStoreId > 0, __FILE__, __FUNCTION__, __LINE__);
  zrassert(m_JobId > 0, __FILE__, __FUNCTION__, __LINE__);
  CDedupChunksCtlr* ctlr = m_pDedupChunksCtlrPool->GetDefaultCtlr();
  // A missing default controller counts as a failed connect. The return below then also keeps the
  // collector's Start from being called through a null pointer.
  ret = ctlr != nullptr ? ctlr->ConnectRizi(1, false, -1) : -1;
  if (ret != 0) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Error: Failed to connect to DDB [%d]. iRet [%d].", (int)m_RIZIStoreId, ret);
    return ret;
  }
  if (ShouldStartCollector()) {
    ret = ctlr->Start(IsIncrDV(), IsForCompaction(), m_nPhaseAttemptNum);
    if (ret != 0) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Error: Failed to start dedup chunks collector. iRet [%d].", ret);
      return ret;
    }
  }
  return 0;
}

// Either pointer can be null, because a quit may arrive before InitSpecific has run or after it
// has failed.
void DDBVerfController::SetQuitFlagSpecific() {
  // The cache first: a reader whose controller the pool's stop ends in the
  // middle of a chunk then finds the cache quitting, and its abandoned chunk
  // does not fail the phase.
  if (m_pDedupChunksCache != nullptr) m_pDedupChunksCache->SetQuitFlag();
  if (m_pDedupChunksCtlrPool != nullptr) m_pDedupChunksCtlrPool->Stop();
}

// Passes a quit on to the cache from a worker's side. The job's own flag is asked as well as the
// controller's, because the controller copies the job's quit into its flag only when CheckQuitFlag
// runs. A worker that ends for another reason leaves the cache alone.
void DDBVerfController::OnWorkerQuit() {
  if (m_pDedupChunksCache == nullptr || m_pDedupChunksCache->IsQuitting()) return;
  const bool jobQuits = m_bQuitFlag.load() || (m_pJobCtrlWrapper != nullptr && m_pJobCtrlWrapper->checkQuitFlag());
  if (!jobQuits) return;
  m_Log.DebugTag(kTag, 1, m_JobId, "A stream saw the job's quit first. Quitting the dedup chunks cache.");
  m_pDedupChunksCache->SetQuitFlag();
}

// WaitForAllWorkers calls this just when its passes are used up and workers are still left; if the
// list empties in time, it returns before reaching this step.
void DDBVerfController::WaitForAllWorkersSpecific() {
  if (m_pDedupChunksCtlrPool != nullptr) m_pDedupChunksCtlrPool->WaitForCompletion();
}
