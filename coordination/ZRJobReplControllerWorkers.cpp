// CZRJobReplicatorController: which worker serves a stream, and its start.
#include <new>

#include "coordination/ZRJobReplController.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "replicators/AuxCopyReplicator.h"
#include "replicators/AuxCopyReplicatorNAS.h"
#include "replicators/DDBReconReplicator.h"
#include "replicators/DDBVerfReplicator.h"
#include "replicators/DataVerificationReplicator.h"
#include "replicators/DataVerificationReplicatorNAS.h"
#include "replicators/OfflineSnapReplicator.h"
#include "replicators/SynthFullReplicator.h"
#include "service/ZRJobReplicatorODS.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {

const char kTag[] = "[Controller]";
using Assign = MediaManager::JobReplAssignStreamReq;
using Csi = MediaManager::JobReplCopyStreamInfo;
// The coordinator's kOpTypeDataVerf and kOpTypeDDBRecon hold the same 31 and 80; here the numbers
// go to NumberWorker, there to the job manager client.
const int kOpDataVerification = 31;
const int kOpDDBRecon = 80;

}  // namespace

// Returns a worker that is not started yet and belongs to the caller, or null. The kinds are
// tested in a fixed order: auxiliary copy, archive check, synthetic full, then the rest by job
// type, so a wrapper that answers yes to an early test does not reach the later ones.
ReplicatorBase* CZRJobReplicatorController::CreateWorker(MediaManager::JobReplAssignStreamReq* req) {
  if (req == nullptr || m_pJobCtrlWrapper == nullptr) return nullptr;
  CZRRepJobCtrlWrapper* w = m_pJobCtrlWrapper;
  const int readerId = static_cast<int>(req->getint64(Assign::kReaderId));
  TqMessageBase* src = req->getObjectAccessor(false, Assign::kSrcStream, Csi::kBase1, Csi::kBase2);
  TqMessageList* dests = req->getlistobject(Assign::kDestStreams, false);
  TqMessageBase* firstDest = (dests != nullptr && !dests->empty()) ? dests->at(0) : nullptr;
  // A request without a source stream yields pool 0 and type 0 instead of failing here.
  const uint64_t srcPoolId = src != nullptr ? static_cast<uint64_t>(src->getint64(Csi::kDrivePoolId)) : 0;
  const uint64_t srcType = src != nullptr ? static_cast<uint64_t>(src->getint64(Csi::kDrivePoolType)) : 0;
  // Without a destination the source type stands in, so the NAS test on either end below then
  // depends on the source alone.
  const uint64_t destType =
      firstDest != nullptr ? static_cast<uint64_t>(firstDest->getint64(Csi::kDrivePoolType)) : srcType;

  // Asks the plug-in whether this copy stream is one of its own.
  auto pluginWantsCopy = [&](bool* error) {
    *error = false;
    // The plug-in is not asked unless it is initialised, its entry point is set and there is a
    // destination to show it. The answer is then a plain no with error left false, and the caller
    // goes on to the built-in workers.
    if (g_iIsIBMiVTLInited != 1 || firstDest == nullptr || g_fIsIBMiVTLResources == nullptr) return false;
    bool resources = false, drivePool = false;
    CKaError err = CKaError::Success();
    g_fIsIBMiVTLResources(m_JobId, src, firstDest, resources, drivePool, err);
    if (err.IsError()) {
      m_Log.DebugTag(kTag, 1, m_JobId, "Failed to find out if IBMi VTL AuxCopy worker required: %s",
                     err.AsString().c_str());
      *error = true;
      // False is returned for both "no" and "could not tell"; callers have to look at error to
      // separate them.
      return false;
    }
    return resources || drivePool;
  };

  ReplicatorBase* worker = nullptr;
  bool error = false;
  if (w->IsAuxCopy()) {
    // The plug-in comes first, so a stream it claims is not tested for snapshot or NAS pools.
    if (pluginWantsCopy(&error)) {
      worker = g_fGetIBMVTLAuxCopyReplicator(this, w);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created IBMi VTL AuxCopy worker object for Reader_%d", readerId);
    } else if (error) {
      // With the plug-in's answer unknown no built-in worker is tried, because the stream might
      // need the plug-in's own.
      return nullptr;
    } else if (srcType == ZR_DRIVEPOOL_TYPE_OFFLINE_SNAPSHOT) {
      // Like the other nothrow allocations here, a failed one gives null, which passes through to
      // the return and makes StartWorker fail.
      worker = new (std::nothrow) OfflineSnapReplicator(this, w);
      w->setReplicatortype(1);
      m_Log.DebugTag(kTag, 1, m_JobId,
                     "Created Offline Snap-replication  worker object for Reader [%d] [DrivePoolId - %lu] "
                     "[DrivePooltype - %lu]",
                     readerId, static_cast<unsigned long>(srcPoolId), static_cast<unsigned long>(srcType));
    } else if (srcType == ZR_DRIVEPOOL_TYPE_NAS || destType == ZR_DRIVEPOOL_TYPE_NAS) {
      // One NAS end is enough: an ordinary source with a NAS destination also gets this worker.
      worker = new (std::nothrow) AuxCopyReplicatorNAS(this, w);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created NAS AuxCopy worker object for Reader_%d", readerId);
    } else {
      worker = new (std::nothrow) AuxCopyReplicator(this, w);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created AuxCopy worker object for Reader_%d", readerId);
    }
  } else if (w->IsArchiveCheck()) {
    bool vtl = false;
    // Verification asks a different plug-in question, by the source pool id alone and without
    // looking at destinations.
    if (g_iIsIBMiVTLInited == 1 && g_fIsIBMiVTLDrivePool != nullptr) {
      CKaError err = CKaError::Success();
      g_fIsIBMiVTLDrivePool(m_JobId, static_cast<int64_t>(srcPoolId), vtl, err);
      if (err.IsError()) {
        m_Log.DebugTag(kTag, 1, m_JobId, "Failed to find out if IBMi VTL AuxCopy worker required: %s",
                       err.AsString().c_str());
        return nullptr;
      }
    }
    // Null when this controller is not a DDBVerfController; the phase tests below then do not
    // apply.
    DDBVerfController* verf = dynamic_cast<DDBVerfController*>(this);
    if (vtl) {
      worker = g_fGetIBMVTLAuxCopyReplicator(this, w);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created IBM VTL DV worker object for Reader_%d", readerId);
    } else if (srcType == ZR_DRIVEPOOL_TYPE_NAS) {
      worker = new (std::nothrow) DataVerificationReplicatorNAS(this, w);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created NAS DV worker object for Reader_%d", readerId);
    } else if (w->IsDDBVerf() && (verf == nullptr || verf->GetPhaseNum() != 2)) {
      // In phase 1, for example, a deduplication verification gets this worker; in phase 2 it
      // falls to the branch below, whose worker is then given the shared chunk cache.
      worker = new (std::nothrow) DDBVerfReplicator(this, w);
      if (worker != nullptr) NumberWorker(worker, kOpDataVerification, true);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created DDB verf worker object for Reader_%d", readerId);
    } else {
      worker = new (std::nothrow) DataVerificationReplicator(this, w);
      if (worker != nullptr) NumberWorker(worker, kOpDataVerification, true);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created DV worker object for Reader_%d", readerId);
    }
    // Phase 2 of a deduplication-database verification checks each primary
    // against the phase's shared chunk cache; the controller keeps the cache
    // until its workers are joined.
    if (verf != nullptr && verf->GetPhaseNum() == 2 && worker != nullptr && !vtl)
      static_cast<DataVerificationReplicator*>(worker)->SetDedupChunksCache(verf->GetDedupChunksCache());
  } else if (w->getJobType() == ZR_JOBTYPE_SYNTHFULL) {
    worker = new (std::nothrow) CSynthFullReplicator(this, w);
    m_Log.DebugTag(kTag, 1, m_JobId, "Created SynthFull worker object for Reader_%d", readerId);
  } else if (w->getJobType() != ZR_JOBTYPE_MEDIAREFRESH) {
    // Reached for job types other than synthetic full and media refresh. Reconstruction has a
    // worker; for the rest worker stays null and the caller reports the failure.
    if (w->IsDDBRecon()) {
      worker = new (std::nothrow) DDBReconReplicator(this, w);
      if (worker != nullptr) NumberWorker(worker, kOpDDBRecon, false);
    } else {
      m_Log.DebugTag(kTag, 1, m_JobId, "Unknown JobType in CreateWorker");
    }
  } else {
    // Media refresh chooses as auxiliary copy does, but without the snapshot and NAS cases.
    if (pluginWantsCopy(&error)) {
      worker = g_fGetIBMVTLAuxCopyReplicator(this, w);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created IBMi VTL AuxCopy worker object for Reader_%d", readerId);
    } else if (error) {
      return nullptr;
    } else {
      worker = new (std::nothrow) AuxCopyReplicator(this, w);
      m_Log.DebugTag(kTag, 1, m_JobId, "Created AuxCopy worker object for Reader_%d", readerId);
    }
  }
  return worker;
}

// The request must not be null, since the reader id is taken from it before CreateWorker runs.
bool CZRJobReplicatorController::StartWorker(MediaManager::JobReplAssignStreamReq* req) {
  const int readerId = static_cast<int>(req->getint64(Assign::kReaderId));
  ReplicatorBase* worker = CreateWorker(req);
  if (worker == nullptr) {
    m_Log.DebugTag(kTag, 1, m_JobId, "Failed to create a worker for Reader_%d", readerId);
    return false;
  }
  if (!worker->Start(req)) {
    // The worker is not in m_Workers yet, so it has to be deleted here or it would leak.
    delete worker;
    m_Log.DebugTag(kTag, 1, m_JobId, "Failed to start a worker for Reader_%d", readerId);
    return false;
  }
  CZRJobReplicatorApp* app =
      static_cast<CZRJobReplicatorApp*>(static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance()));
  // Counted after a successful start, so failed attempts leave the thread count unchanged. Without
  // an application object the worker still counts as started.
  if (app != nullptr) app->IncrementThreadCount();
  m_Workers.push_front(worker);
  return true;
}
