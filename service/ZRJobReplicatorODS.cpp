/*
 * Gives the host its single service object, sets that object up and answers its job submissions
 * and its order to stop. Initialize has to come first, because it fills the host table, the idle
 * semaphore name and the worker limit that SubmitJob reads. SubmitJob only accepts or refuses: it
 * decodes the text and tells the host, but makes no job handler. Each refusal checks whether the
 * process is idle, so that the host gets its signal. KillAllJobs signals quit, shuts the data
 * server down, waits until no handler is registered and joins the remaining threads.
 */
#include "service/ZRJobReplicatorODS.h"

#include <memory>

#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/XMLDecoder.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/remote/ZRBaseRemoteFile.h"
#include "platform/sys/CKaLibrary.h"
#include "platform/sys/VMArgsAdjust.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/time/ZrTime.h"

CZRJobReplicatorApp* gAppPtr = nullptr;
IOnDemandSvcApp* gpSvcApp = nullptr;

namespace {

const char* const kSourceFile = "ZRJobReplicatorODS";
const char* const kTag = "[REPL_APP]";
const char* const kTagAdm = "[REPL_APP_ADM]";

const uint64_t kProcessLogId = 86153737;
const unsigned long kKillAllJobsPollMs = 120000;

#define ZR_LOC() FXCodeLocation(kSourceFile, __PRETTY_FUNCTION__, __LINE__)

}  // namespace

extern "C" __attribute__((visibility("default"))) void* GetOnDemandSvcLibInstance() {
  // The host makes its first call before it starts any other thread of ours.
  if (gAppPtr == nullptr) gAppPtr = new CZRJobReplicatorApp();
  // The pointer travels as void*, which keeps no type. Converting to the interface first means
  // that a host casting back to IOnDemandSvcInterface* gets the right address even if that base is
  // not at the start of the object.
  return static_cast<IOnDemandSvcInterface*>(gAppPtr);
}

CZRJobReplicatorApp::CZRJobReplicatorApp() : m_uiThreadCount(0), m_uiMaxThreadCount(100) {}

CKaError CZRJobReplicatorApp::Initialize(int argc, char** argv, std::string& idleSemaphoreName, int& hostValue,
                                         IOnDemandSvcApp* hostTable) {
  gpSvcApp = hostTable;
  // Stored before any step that can fail, since CheckAndSignalJobCompletionEvent and the handlers'
  // exit callback both open the idle semaphore by this name.
  m_strIdleSemName = idleSemaphoreName;
  hostValue = 360;

  if (m_Log.initialize(2, kProcessLogId, 0, nullptr, "") == 0) {
    m_Log.DebugTag(kTag, 1, 0, "EvEvent::Initialize() Failed");
    return FXErrorUtil::ErrorInt(ZR_LOC(), 67002, "EvEvent initialize failure");
  }
  m_Log.setDefaultLogFileSize(10);
  m_Log.setDefaultMaxVersion(5);
  m_Log.refreshAllParams();

  VMArgsAdjust args(argc, argv, true);
  // Nothing has been started at this point, so this early return leaves no thread behind. The name
  // is needed later as well: job handlers are constructed with it, and a failed controller launch
  // is answered under it.
  if (args.isClientNameMissing() || args.getClientName() == nullptr) {
    m_Log.debugLvl(1, "client name arguments are missing");
    return FXErrorUtil::ErrorInt(ZR_LOC(), 44110, "client name arguments are missing.");
  }
  m_strLocalClientName = args.getClientName();
  // The platform's logs know the media server's own name, as its lookups do.
  EvDebug::setClientName(m_strLocalClientName);
  m_Log.debugLvl(1, "Local Client Name : [%s]", m_strLocalClientName.c_str());

  // The thread returns at once, but it still has to be joined, which KillAllJobs does as its last
  // step.
  if (m_AdminThread.create(&CZRJobReplicatorApp::AdminThreadStatic, this) == -1) {
    m_Log.DebugTag(kTag, 1, 0, "Cannot start admin thread for ODS.");
    return FXErrorUtil::ErrorInt(ZR_LOC(), 67002, "Cannot start admin thread.");
  }

  unsigned int maxThreads = 100;
  ZRPlatformInfo::getNumber("RovarUreru", "ZRJobReplicator_MAXTHREADCOUNT", &maxThreads);
  m_uiMaxThreadCount = maxThreads;
  m_Log.DebugTag(kTag, 1, 0, "Max Thread Count value set to :[%u]", m_uiMaxThreadCount);
  return CKaError::Success();
}

CKaError CZRJobReplicatorApp::SubmitJob(std::string& jobXml, TqSession::OnDemandServiceStatusType& status,
                                        TqSession::OnDemandServiceMode /*mode*/) {
  // A refusal for empty text or a full process returns Success and is visible only in status (1).
  // Status 2, for text that cannot be used, comes together with an error. Status 0 means accepted.
  if (jobXml.empty()) {
    status = static_cast<TqSession::OnDemandServiceStatusType>(1);
    m_Log.DebugTag(kTag, 1, 0, "Empty jobXml string received in SubmitJob. Rejecting the new job request.");
    CheckAndSignalJobCompletionEvent();
    return CKaError::Success();
  }
  uint32_t threads = GetThreadCount();
  // The count covers workers started since the process began, not those running now. With a limit
  // of 100, a submission at count 99 is accepted; at 100 this one and all later ones are refused,
  // even when every worker has finished.
  if (threads >= m_uiMaxThreadCount) {
    status = static_cast<TqSession::OnDemandServiceStatusType>(1);
    m_Log.DebugTag(kTag, 1, 0,
                   "Max number of Threads are already being handled by this ODS instance. Rejecting the new job. "
                   "ThreadCount [%u]",
                   threads);
    CheckAndSignalJobCompletionEvent();
    return CKaError::Success();
  }

  status = static_cast<TqSession::OnDemandServiceStatusType>(0);
  // The decoded message is owned here and freed on return. Only its tag and job id are read; the
  // handler is built later from a separate launch request that arrives on a session.
  std::unique_ptr<TqMessageBase> message(XMLDecoder::unSerialize(jobXml, nullptr));
  if (!message) {
    // Text that is no message at all is treated like an unexpected message.
    m_Log.DebugTag(kTag, 1, 0, "Unexpected message with TagID [%ld] TagName [%s] received in SubmitJob.", 0L,
                   "<undecodable>");
    status = static_cast<TqSession::OnDemandServiceStatusType>(2);
    CheckAndSignalJobCompletionEvent();
    return FXErrorUtil::ErrorInt(ZR_LOC(), 67004, "Unhandled message Tag ID [%ld] received in SubmitJob.", 0L);
  }

  const long tag = static_cast<long>(message->getTagID());
  if (tag == static_cast<long>(JobManager::VeskReplicatorODSParam::kTagId)) {
    long long jobId = static_cast<long long>(message->getint64(JobManager::VeskReplicatorODSParam::kJobId));
    m_Log.DebugTag(kTag, 1, jobId, "Accepting new JobID [%lld] in this instance of ODS.", jobId);
    // The host's table and its entries may be null, so both are checked before the call.
    if (gpSvcApp != nullptr && gpSvcApp->pfnJobAccepted != nullptr) gpSvcApp->pfnJobAccepted();
    return CKaError::Success();
  }

  m_Log.DebugTag(kTag, 1, 0, "Unexpected message with TagID [%ld] TagName [%s] received in SubmitJob.", tag,
                 message->getTagName().c_str());
  status = static_cast<TqSession::OnDemandServiceStatusType>(2);
  CheckAndSignalJobCompletionEvent();
  return FXErrorUtil::ErrorInt(ZR_LOC(), 67004, "Unhandled message Tag ID [%ld] received in SubmitJob.", tag);
}

void CZRJobReplicatorApp::IncrementThreadCount() {
  ZrCriticalSectionLock lock(&m_csThreadCount);
  ++m_uiThreadCount;
}

uint32_t CZRJobReplicatorApp::GetThreadCount() {
  ZrCriticalSectionLock lock(&m_csThreadCount);
  return m_uiThreadCount;
}

size_t CZRJobReplicatorApp::CoordinatorMapSize() {
  ZrCriticalSectionLock lock(&m_csCoordinatorMap);
  return m_CoordinatorMap.size();
}

size_t CZRJobReplicatorApp::SessionMapSize() {
  ZrCriticalSectionLock lock(&m_csSessionToJobMap);
  return m_SessionToJobMap.size();
}

void CZRJobReplicatorApp::CheckAndSignalJobCompletionEvent() {
  // Both locks stay held from the check to the release of the semaphore, so no handler can be
  // registered in between. HasJobHandlers takes the same two locks again on this thread, so they
  // must be recursive.
  ZrCriticalSectionLock sessionLock(&m_csSessionToJobMap);
  ZrCriticalSectionLock coordinatorLock(&m_csCoordinatorMap);
  if (HasJobHandlers()) return;
  m_Log.DebugTag(kTagAdm, 1, 0,
                 "Total active job count is zero. Signalling job completion event for this ODS process.");
  try {
    ZrNamedSemaphore semaphore(m_strIdleSemName, 0, nullptr, false);
    semaphore.release(1);
    semaphore.close();
  } catch (const ZrException& e) {
    // The host may have gone without its semaphore; nothing else is owed to it.
    m_Log.DebugTag(kTagAdm, 1, 0, "Error while releasing semaphore(%s):(%s) ", m_strIdleSemName.c_str(),
                   e.getMessage());
  }
}

void* CZRJobReplicatorApp::AdminThreadStatic(void* /*service*/) {
  // Finished job handlers remove themselves and the idle signal is raised where
  // the last one goes, so there is nothing left for a periodic thread to do.
  return nullptr;
}

// Quit is signalled under the session-map lock, but the waiting is done without it, because an
// ending handler needs that lock to unlink itself. The wait looks again every 120000 ms, so a job
// that ends early in one sleep is noticed only at the next look.
CKaError CZRJobReplicatorApp::KillAllJobs() {
  size_t sessions = 0;
  {
    ZrCriticalSectionLock lock(&m_csSessionToJobMap);
    SignalQuitAllLocked();
    sessions = m_SessionToJobMap.size();
  }
  ShutdownDataServer(m_Log);
  m_Log.DebugTag(kTag, 1, 0, "Quit signal set. Waiting for %lu session threads to exit.",
                 static_cast<unsigned long>(sessions));
  // Every job handler is waited for, not only those bound to sessions: the
  // host destroys this object once we return.
  while (HasJobHandlers()) KASLEEP(kKillAllJobsPollMs);
  // The host may unload the library once we return: no job thread may still
  // be on its way out through the library's code.
  JoinEndedThreads();
  m_AdminThread.join();
  return CKaError::Success();
}

void CZRJobReplicatorApp::JoinEndedThreads() {
  // The list is emptied by a swap under the mutex and joined after the mutex is left, so a handler
  // that is just ending can still add its thread. Each thread lands in exactly one caller's local
  // list and is joined once.
  std::vector<std::unique_ptr<ZrThread>> ended;
  {
    std::lock_guard<std::mutex> lock(m_muEndedThreads);
    ended.swap(m_EndedThreads);
  }
  for (std::unique_ptr<ZrThread>& thread : ended) thread->join();
}

void CZRJobReplicatorApp::CleanUp() { ZRBaseRemoteFile::Destroy(); }

void ShutdownDataServer(EvDebug& log) {
  CKaLibrary library(true);
  const std::string name = CKaLibrary::DataServerLibraryName();
  CKaError error = library.Load(name, false);
  if (error.IsError()) {
    log.DebugLvl("KillAllJobs", 5, 0, "Unable to load [%s]. Error [%s]", name.c_str(), error.AsString().c_str());
    return;
  }
  typedef void (*ShutdownFn)();
  ShutdownFn shutdown = reinterpret_cast<ShutdownFn>(library.GetProcAddress("DataServerShutDown", &error));
  if (shutdown == nullptr) {
    log.DebugLvl("KillAllJobs", 5, 0, "Unable to find entry point inside lib [%s]. Error [%s]", name.c_str(),
                 error.AsString().c_str());
    return;
  }
  // The function pointer is good only while the library stays loaded, so the call is made while
  // the local library object is still in scope.
  log.DebugTag(kTag, 1, 0, "Quit recvd, waiting for Dataserver threads to exit.");
  shutdown();
}
