/*
 * Wraps two job-manager clients, one for job requests and one for control, behind one re-entrant
 * lock. The setters come first, because init passes the job id, token, control flags and local
 * client name to the clients. After init, the stream, phase, state and pending-cause calls lock,
 * check that the job client exists, and forward to it; phaseComplete may first rewrite what it was
 * given. Failure reports fill two sets of message arguments, one in the job client and one in the
 * wrapper's own event. deinit deletes both clients under the same lock, and a null pointer then
 * makes later operations fail.
 */
#include "service/ZRReplJobCtrlWrapper.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/jm/ZRJobClient.h"
#include "platform/jm/ZRJobCtrlClient.h"
#include "platform/jm/ZRPI_OstrClient.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "service/ZRMMRecords.h"
#include "service/ZRJobReplJobHandler.h"

namespace {
const char kTag[] = "[JobCtrl]";
}  // namespace

// The control flags start at 1, which is what IsCoordinator tests, so a wrapper is a coordinator
// unless setNonCtrlMonitor changes them to 7 before init. Both client pointers start null, so
// operations called before init fail instead of touching an unset pointer.
CZRRepJobCtrlWrapper::CZRRepJobCtrlWrapper()
    : m_Log(),
      m_pJobCtrl(nullptr),
      m_pJobClient(nullptr),
      m_llJobId(0),
      m_nJobType(0),
      m_nArchGroupId(0),
      m_nCtrlFlags(1),
      m_bIsBlockLevel(false),
      m_uiReplicatorType(0),
      m_nRIZIStoreId(0),
      m_nJobFlags(0),
      m_nSFileFragPct(0),
      m_bIncrDV(false),
      m_nOCLFlags(0) {}

// Running deinit again after an explicit call works because deinit nulls both pointers after
// deleting.
CZRRepJobCtrlWrapper::~CZRRepJobCtrlWrapper() { deinit(); }

// Returns string literals, so the caller frees nothing. Codes without a case, ZR_JOBTYPE_SYNTHFULL
// (14) among them, give "Unknown".
const char* CZRRepJobCtrlWrapper::getJobTypeStr(int jobType) {
  switch (jobType) {
    case ZR_JOBTYPE_AUXCOPY:
      return "AUXCOPY2";
    case ZR_JOBTYPE_ARCHIVECHECK:
      return "ARCHIVECHECK2";
    case ZR_JOBTYPE_MEDIAREFRESH:
      return "MEDIAREFRESHING2";
    case ZR_JOBTYPE_DDBRECON:
      return "DDBRECON";
    default:
      return "Unknown";
  }
}

void CZRRepJobCtrlWrapper::setJobId(CKaString jobId) {
  // Parses leading decimal digits: "123" gives 123, text that doesn't start with a number gives 0,
  // and a value too large for the type is clamped to its limit. Log lines in the other setters
  // carry this number, so the id has to be set before them.
  m_llJobId = std::strtoll(jobId.c_str(), nullptr, 10);
  m_strJobId = jobId.c_str();
  m_Log.setJobId(m_llJobId);
}

void CZRRepJobCtrlWrapper::setJobToken(const char* token) {
  // A null token becomes an empty string, since assigning a null pointer to std::string is
  // undefined.
  m_strJobToken = token != nullptr ? token : "";
  m_Log.DebugTag(kTag, 1, m_llJobId, "Job Token:[%s]", m_strJobToken.c_str());
}

void CZRRepJobCtrlWrapper::setJobType(int jobType) {
  m_nJobType = jobType;
  if (jobType == ZR_JOBTYPE_DDBRECON) InitScalableDDBReconLogger(m_LogFileInstance, m_Log);
  m_Log.DebugTag(kTag, 1, m_llJobId, "Job Type:[%s]", getJobTypeStr(jobType));
}

void CZRRepJobCtrlWrapper::setSubClient(ZrEntities::SubClientEntity subClient) { m_SubClient = subClient; }

void CZRRepJobCtrlWrapper::setArchGroupName(CKaString name) {
  m_strArchGroupName = name.c_str();
  m_Log.DebugTag(kTag, 1, m_llJobId, "Storage Policy:[%s]", m_strArchGroupName.c_str());
}

void CZRRepJobCtrlWrapper::setRIZIStoreId(int storeId) {
  m_nRIZIStoreId = storeId;
  // IsDDBVerf needs both the archive-check job type and a non-zero store id. The id is therefore
  // stored first, and setJobType must already have run, or the verification logger isn't set up.
  if (IsDDBVerf()) InitScalableDataVerfLogger(m_LogFileInstance, m_Log);
  m_Log.DebugTag(kTag, 1, m_llJobId, "RIZIStoreId:[%d]", storeId);
}

void CZRRepJobCtrlWrapper::setJobFlags(int flags) {
  m_nJobFlags = flags;
  m_Log.DebugTag(kTag, 1, m_llJobId, "JobFlags:[%d]", flags);
}

void CZRRepJobCtrlWrapper::setSFileFragPct(int pct) {
  m_nSFileFragPct = pct;
  m_Log.DebugTag(kTag, 1, m_llJobId, "SFileFragPct:[%d]", pct);
}

void CZRRepJobCtrlWrapper::setIncrDV(bool incr) {
  m_bIncrDV = incr;
  m_Log.DebugTag(kTag, 1, m_llJobId, "IncrDV:[%s]", incr ? "true" : "false");
}

void CZRRepJobCtrlWrapper::setOCLFlags(int flags) {
  m_nOCLFlags = flags;
  m_Log.DebugTag(kTag, 1, m_llJobId, "OCLFlags:[%d]", flags);
}

// Runs without the lock, which the overload takes itself. Each lookup failure returns before any
// client is created.
bool CZRRepJobCtrlWrapper::init() {
  ZRPI_OstrClient ostr(&m_Log);
  if (ostr.setFocus(ZRPI_Focus::getFocus()) == 0) return false;
  if (ostr.invalidZRPlatform() != 0) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Invalid platform type");
    return false;
  }
  std::string name = ostr.getOstrServerHostName();
  if (name.empty()) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Failed to get ostrserver name from the registry");
    return false;
  }
  return init(name.c_str());
}

bool CZRRepJobCtrlWrapper::init(const char* xsName) {
  if (xsName == nullptr || *xsName == '\0') {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Incorrect XSName passed in during init.");
    return false;
  }
  // The lock is held for the whole set-up, so other threads' locked calls wait until the clients
  // are initialised or the attempt has failed.
  ZrCriticalSectionLock lock(&m_cs);
  m_strXSName = xsName;
  m_Log.DebugTag(kTag, 2, m_llJobId, "Allocating memory for job manager object and controller...");
  // A second init must not leak the clients of the first.
  if (m_pJobClient == nullptr) m_pJobClient = new (std::nothrow) ZRJobClient();
  // With nothrow new, a failed allocation shows up as a null pointer here rather than as an
  // exception.
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Memory allocation failed for the backup job client object.");
    return false;
  }
  if (m_pJobCtrl == nullptr) m_pJobCtrl = new (std::nothrow) ZRJobCtrlClient(0);
  if (m_pJobCtrl == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Memory allocation failed for the backup job controller object.");
    return false;
  }
  m_Log.DebugTag(kTag, 1, m_llJobId, "Initializing job manager object...");
  // The job client is initialised before the controller because the controller's failure path
  // below reports through it.
  if (!m_pJobClient->initialize(xsName, m_llJobId, ZRS_PLATFORMTYPE, m_strJobToken.c_str())) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Failed to initialize job object. exiting. XSName [%s], JobId[%lld], JobToken [%s]",
                   xsName, static_cast<long long>(m_llJobId), m_strJobToken.c_str());
    return false;
  }
  m_Log.DebugTag(kTag, 1, m_llJobId, "Initializing job manager controller...");
  if (m_pJobCtrl->Init(m_llJobId, xsName, m_nCtrlFlags, ZRS_PLATFORMTYPE, true, false, m_strJobToken.c_str(),
                       m_strLocalClientName.c_str(), false) == 0) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Failed to initialize job controller. XSName[ %s], jobId [%lld], JobMgrToken [%s]",
                   xsName, static_cast<long long>(m_llJobId), m_strJobToken.c_str());
    // A coordinator reports the phase as failed (status 2, scope 1) and asks for a retry; other
    // roles just return false. phaseComplete takes the lock again on this thread, which works
    // because the lock is re-entrant.
    if (IsCoordinator()) phaseComplete(2, 1, true);
    return false;
  }
  return true;
}

// Pointers obtained earlier from getJobClient or getJobCtrl dangle once this has run, so users of
// those raw pointers must have stopped by then.
void CZRRepJobCtrlWrapper::deinit() {
  ZrCriticalSectionLock lock(&m_cs);
  delete m_pJobClient;
  m_pJobClient = nullptr;
  if (m_pJobCtrl != nullptr) {
    // The controller is told that work has finished before it is deleted. The lock stays held
    // during this call, so other threads entering the wrapper wait for it and then find null
    // clients.
    m_pJobCtrl->finishedWorkWithoutExit(120000);
    delete m_pJobCtrl;
    m_pJobCtrl = nullptr;
  }
  // This static call and the disconnect below run even when no client was ever created.
  ZRJobClient::terminateAllSessions();
  m_Event.disconnect();
}

bool CZRRepJobCtrlWrapper::checkQuitFlag() {
  ZrCriticalSectionLock lock(&m_cs);
  // The null test comes first, so after deinit the answer is false, meaning "no quit requested",
  // and not an error.
  return m_pJobCtrl != nullptr && m_pJobCtrl->checkQuitFlag();
}

bool CZRRepJobCtrlWrapper::allocateAdditionalStreams(int count, bool flag, int& allocResult, int& failStatus) {
  // Asking for nothing counts as success and leaves both output values untouched.
  if (count < 1) return true;
  ZrCriticalSectionLock lock(&m_cs);
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  m_Log.DebugTag(kTag, 1, m_llJobId, "Asking for [%d] additional reservation resources.", count);
  if (m_pJobClient->veskCopyReserveStreams(count, flag)) {
    // Just one output is written per request: allocResult on success, failStatus on failure, and
    // neither when the client is null. The error is read under the same lock as the request, so
    // another thread's wrapper call can't replace it in between.
    allocResult = m_pJobClient->getLastError();
    m_Log.DebugTag(kTag, 1, m_llJobId, "return value from Allocate Request: [%d].. ", allocResult);
    return true;
  }
  failStatus = m_pJobClient->getLastError();
  m_Log.DebugTag(kTag, 1, m_llJobId,
                 "Failed to send additional reservation resource request to jobmanager, streamAllocationStatus [%d]",
                 failStatus);
  return false;
}

int CZRRepJobCtrlWrapper::checkStatusOfAdditionalResourceRequest(int& granted, long waitTime) {
  ZrCriticalSectionLock lock(&m_cs);
  // Set before the null check, so a caller that ignores the return code sees -1 rather than a
  // stale count when there is no client.
  granted = -1;
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return 1;
  }
  bool timedOut = false;
  // Zeroed so that the failure log prints an empty string if the client writes no text.
  char errorText[1024] = {0};
  if (!m_pJobClient->getStreamAllocationResponse(granted, timedOut, errorText, sizeof(errorText),
                                                 static_cast<int>(waitTime))) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "Failed to get response from jobmanager [%s].", errorText);
    return 1;
  }
  // A timeout returns 2, distinct from failure (1), so the caller can poll again for the same
  // request.
  if (timedOut) {
    m_Log.DebugTag(kTag, 2, m_llJobId, "Wait timeout for reservation response. will retry.");
    return 2;
  }
  return 0;
}

bool CZRRepJobCtrlWrapper::freeStreams(int rcId, ZRJobFreeResult& result) {
  // Cleared before the null check so the caller gets a defined result even without a client.
  result = 0;
  ZrCriticalSectionLock lock(&m_cs);
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  return m_pJobClient->freeStreams(rcId, result, false);
}

bool CZRRepJobCtrlWrapper::streamComplete(int rcId, ZRStreamStatus status) {
  ZrCriticalSectionLock lock(&m_cs);
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  return m_pJobClient->streamComplete(rcId, status, true);
}

bool CZRRepJobCtrlWrapper::phaseComplete(ZRJobStatus status, ZRJobStatusFor scope, bool retry) {
  ZrCriticalSectionLock lock(&m_cs);
  if (m_nJobType == ZR_JOBTYPE_SYNTHFULL) {
    // Synthetic full jobs report by phase whatever scope the caller passed, which also makes them
    // subject to the status rewrite below.
    scope = 1;
    m_Log.DebugTag(kTag, 1, m_llJobId, "Overwriting ZRJobStatusFor value to PHASE for multi stream synth full job");
  }
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  m_Log.DebugTag(kTag, 1, m_llJobId,
                 "Calling Phase complete with zrJobStatusForPhaseOrEntireJob [%d], JobStatus [%d], retryPhase [%s]",
                 scope, status, retry ? "true" : "false");
  // Failure (2) and partial success (3) at phase scope are the cases in which the caller's retry
  // flag reaches the job manager.
  if (scope == 1 && (status == 3 || status == 2)) {
    if (m_nJobType == ZR_JOBTYPE_SYNTHFULL && status == 3) {
      unsigned long ignore = 0;
      // A setting that can't be read counts as 0, that is, errors are not ignored. Example: a
      // synthetic full ending with status 3 and no setting is sent as 2; with the setting at 1 it
      // stays 3.
      if (ZRPlatformInfo::getNumber("RovarUreru", "nIGNOREERRORSINSYNTHFULL", &ignore) == 0) ignore = 0;
      if (ignore == 0) {
        m_Log.DebugTag(kTag, 1, m_llJobId,
                       "Overwriting phase status to FAIL for synth full as option to ignore errors is not set.");
        status = 2;
      } else {
        m_Log.DebugTag(kTag, 1, m_llJobId,
                       "Detected nIGNOREERRORSINSYNTHFULL under RovarUreru, ignoring any errors in Synthetic Full");
      }
    }
    bool ok = m_pJobClient->sendCompleteToJM(status, 1, m_nJobType, 0, retry, 0, 0, nullptr);
    // Status can only be 2 or 3 here, so testing for 2 is enough to name it.
    m_Log.DebugTag(kTag, 1, m_llJobId, "Phase completed with status [%s]. Phase will be retried by JobManager.",
                   status == 2 ? "FAIL" : "PARTIALSUCCESS");
    return ok;
  }
  // Other combinations send retry as false, whatever the caller asked for.
  return m_pJobClient->sendCompleteToJM(status, scope, m_nJobType, 0, false, 0, 0, nullptr);
}

bool CZRRepJobCtrlWrapper::setJobStatus(ZRJobState state) {
  ZrCriticalSectionLock lock(&m_cs);
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  // The return value true means that a client existed and was given the state; the outcome of the
  // call isn't checked.
  m_pJobClient->setJobState(state, nullptr, false);
  return true;
}

bool CZRRepJobCtrlWrapper::setPendingCause(int code, unsigned long rcId) {
  ZrCriticalSectionLock lock(&m_cs);
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  return m_pJobClient->setPendingCause(code, nullptr, false, 300, static_cast<int>(rcId), 0, 0, true, 0, 0, 0, 0);
}

namespace {
// Texts filled by the media manager may use their whole array; never read past it.
template <size_t N>
std::string Bounded(const char (&text)[N]) {
  // N is deduced from the array, so a real array must be passed, not a pointer. A 4-byte array
  // holding "abcd" with no terminator yields exactly 4 characters.
  return std::string(text, strnlen(text, N));
}

// The arguments of a copy report's pending cause and event, in their order.
void AddReportArguments(EvEvent& event, uint64_t chunkId, uint64_t secondChunkId,
                        const AM_ChunkHandler_CopyStreamReport110Msg& report, const std::string& text) {
  // Arguments are positional, so their number and order must fit the code chosen in
  // setPendingCauseAndEvent: 9 for tape with a second chunk, 8 for tape with one chunk, 7
  // otherwise. Outside tape, the second chunk id and the third event text are dropped.
  const bool tape = report.m_nMediaType == 10001;
  event << chunkId;
  if (tape && secondChunkId != 0) event << secondChunkId;
  event << Bounded(report.m_szEventText1).c_str();
  event << Bounded(report.m_szEventText2).c_str();
  if (tape) event << Bounded(report.m_szEventText3).c_str();
  event << Bounded(report.m_szEventText4).c_str();
  event << Bounded(report.m_szCopyName).c_str();
  event << Bounded(report.m_szMAName).c_str();
  event << text.c_str();
}

// Adds 5 arguments with no chunk ids, the layout that goes with code 0xD0000E2. It is called once
// for the job client and once for the event, so both carry the same values.
void AddOfflineReplicationArguments(EvEvent& event, const AM_ChunkHandler_CopyStreamReport110Msg& report,
                                    const char* text) {
  event << Bounded(report.m_szEventText3).c_str();
  event << Bounded(report.m_szEventText4).c_str();
  event << Bounded(report.m_szCopyName).c_str();
  event << Bounded(report.m_szMAName).c_str();
  event << (text != nullptr ? text : "");
}
}  // namespace

// Returns whether the pending cause was accepted. The critical event is raised even when it was
// not, so the failure is still reported.
bool CZRRepJobCtrlWrapper::setPendingCauseAndEvent(uint64_t chunkId, uint64_t secondChunkId,
                                                   AM_ChunkHandler_CopyStreamReport110Msg& report, bool hardFailure) {
  ZrCriticalSectionLock lock(&m_cs);
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  std::string text = Bounded(report.m_szJobStr) + ". " + Bounded(report.m_szErrorString);
  // Drops one closing full stop: "Copy failed" and "Disk full." become "Copy failed. Disk full".
  // With an empty error text the string ends in a space and is left alone.
  if (!text.empty() && text.back() == '.') text.pop_back();
  // This branch must come before any argument is added, because the offline path adds its own set
  // and leftovers would shift the positions. It ignores hardFailure and the chunk ids.
  if (m_uiReplicatorType.load() == 1) return setPendingCauseAndEventOfflineReplication(report, text.c_str());

  const bool tape = report.m_nMediaType == 10001;
  // The job client's arguments travel with the pending cause; the wrapper's
  // event is filled after that call and raised last.
  AddReportArguments(*m_pJobClient, chunkId, secondChunkId, report, text);

  // Codes with and without a second chunk differ because their argument lists differ by one. For
  // example, a hard tape failure with second chunk 0 uses 0xD0000B6 with 8 arguments, and with a
  // second chunk 0xD0000C9 with 9.
  int code;
  if (tape) {
    if (!hardFailure)
      code = secondChunkId == 0 ? 0xD00008A : 0xD0000CA;
    else
      code = secondChunkId == 0 ? 0xD0000B6 : 0xD0000C9;
  } else {
    code = hardFailure ? 0xD0000B7 : 0xD00008B;
  }
  // The report's 64-bit reservation and copy ids are narrowed to int for this call, so values
  // beyond the int range don't survive.
  bool ok = m_pJobClient->setPendingCause(code, nullptr, false, 300, static_cast<int>(report.m_ullRcId),
                                          static_cast<int>(report.m_ullCopyId), 0, true, 0, 0, 0, 0);
  AddReportArguments(m_Event, chunkId, secondChunkId, report, text);
  m_Event.CriticalEvent(code, m_llJobId, 0x100);
  return ok;
}

// Takes the lock and checks the client itself because it is public and can be called directly.
// When reached through setPendingCauseAndEvent, the lock is simply entered a second time.
bool CZRRepJobCtrlWrapper::setPendingCauseAndEventOfflineReplication(AM_ChunkHandler_CopyStreamReport110Msg& report,
                                                                     const char* text) {
  ZrCriticalSectionLock lock(&m_cs);
  if (m_pJobClient == nullptr) {
    m_Log.DebugTag(kTag, 1, m_llJobId, "m_pJobClient is NULL");
    return false;
  }
  AddOfflineReplicationArguments(*m_pJobClient, report, text);
  AddOfflineReplicationArguments(m_Event, report, text);
  const int code = 0xD0000E2;
  bool ok = m_pJobClient->setPendingCause(code, nullptr, false, 300, static_cast<int>(report.m_ullRcId),
                                          static_cast<int>(report.m_ullCopyId), 0, true, 0, 0, 0, 0);
  // Raised after its arguments are in place, with the same code as the pending cause so that both
  // name the same message.
  m_Event.CriticalEvent(code, m_llJobId, 0x100);
  return ok;
}
