// The coordinator's own bookkeeping: initialisation, stream dispatch, the
// controllers' stream messages, stream release, failed-stream reports, the
// idle step and the state print. Controller records and launch are in
// ZRJobReplCoordinatorAgents.cpp, stream reservation in
// ZRJobReplCoordinatorReservation.cpp.
#include "coordination/ZRJobReplCoordinator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "coordination/CoordinatorWire.h"
#include "coordination/MMConfigsParam.h"
#include "platform/base/zrassert.h"
#include "platform/jm/ZRArchCheckClient.h"
#include "platform/mm/ZRMMChunkHandler.h"
#include "platform/mm/ZRMMconfig.h"
#include "platform/network/CZrNetwork.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRReplJobCtrlWrapper.h"
#include "service/ZRStringUtils.h"

using namespace coordwire;

// Uses m_Log and m_llJobId, so it compiles inside the coordinator's methods but not in the free
// helper functions below.
#define CLOG(level, ...) m_Log.DebugTag(kTag, level, m_llJobId, __VA_ARGS__)

// StateName indexes this by the numeric state, so the strings must stay in the order of the state
// values. A further state needs both a string here and a wider bound there.
const char* const CoordinatorStatePrintList[4] = {
    "COORDINATOR_INVALID",
    "COORDINATOR_STARTING",
    "COORDINATOR_RUNNING",
    "COORDINATOR_STOPPING",
};

namespace {

// The media manager's stream records carry fixed-size names; one that fills its
// field has no terminator of its own.
void TerminateNames(AM_ChunkHandler_CopyStreamInfoMsg& stream) {
  // The last byte is overwritten whatever it holds, so a name that fills its field loses its final
  // character: "abcd" in four bytes becomes "abc". The host name used as controller key is read
  // after this cut.
  stream.m_szMAName[sizeof(stream.m_szMAName) - 1] = '\0';
  stream.m_szCopyName[sizeof(stream.m_szCopyName) - 1] = '\0';
}

const int DEDUPDBSYNC_VESK = ZR_JOBTYPE_DDBRECON;
// The two job manager statuses that go to streamComplete: 7 for a successful stream, 2 for every
// other final state.
const int kJMStatusSuccess = 7;
const int kJMStatusFailure = 2;
// The reason from freeStreams that puts an rcid on the retry list; a failure with another reason
// is not tried again.
const int kRetryableFreeReason = 2;
const int kOpTypeDataVerf = 31;
const int kOpTypeDDBRecon = 80;

// Shared by every coordinator of the process, whose jobs run on their own
// threads; it only paces log output.
std::atomic<time_t> g_tLastStatePrint{0};

// A state outside 0 to 3 gives "UNKNOWN" instead of an index beyond the list.
const char* StateName(int state) {
  return state >= 0 && state <= 3 ? CoordinatorStatePrintList[state] : "UNKNOWN";
}

}  // namespace

// Leaves the object without wrapper, server or chunk handler, which Initialize supplies. Some
// defaults matter before or after that: the reserve count of 5 serves the first dispatch, and the
// last completed reader stays -1 until a stream succeeds.
CZRJobReplicatorCoordinator::CZRJobReplicatorCoordinator()
    : m_pJobMgr(nullptr),
      m_pServer(nullptr),
      m_bQuitFlag(false),
      m_nState(COORDINATOR_INVALID),
      m_llJobId(0),
      m_zrmmChunkHandler(nullptr),
      m_bJobCompleted(false),
      m_ullCheckInterval(2),
      m_PhaseCompleteSatus(2),
      m_ullReserveStreams(5),
      m_nReservationResult(-1),
      m_nPendingStreams(0),
      m_nRunningControllers(0),
      m_bWaiting(false),
      m_tLastReservation(0),
      m_nFailedReservations(0),
      m_nAllocationFailures(0),
      m_nMoreDataAnswers(0),
      m_nChunkPopulateInterval(3600),
      m_tLastRetry(0),
      m_ullFreeRetryInterval(300),
      m_nLastCompletedReader(-1) {}

// Deletes the chunk handler, which Initialize allocated, but not the wrapper or the server, which
// were passed in. Clearing the maps neither releases streams nor stops controllers;
// WaitForCoordinatorQuit or StopCoordinator has to do the stopping beforehand.
CZRJobReplicatorCoordinator::~CZRJobReplicatorCoordinator() {
  CLOG(1, "~Coordinator");
  CLOG(1, "Coordinator is being deinitialized.");
  delete m_zrmmChunkHandler;
  m_zrmmChunkHandler = nullptr;
  m_StreamMap.clear();
  m_ControllerMap.clear();
}

// Fails on a null argument or when the chunk handler cannot be allocated. The job id and logger
// come first because later messages use them, and the handler must exist before the first
// dispatch, which fetches through it. A failed dispatch does not fail the initialisation.
bool CZRJobReplicatorCoordinator::Initialize(CZRRepJobCtrlWrapper* wrapper, CZrNetworkServer* server) {
  if (wrapper == nullptr || server == nullptr) {
    CLOG(1, "NULL objects passed during function call.");
    return false;
  }
  m_pJobMgr = wrapper;
  m_llJobId = wrapper->getJobID();
  m_Log.setJobId(m_llJobId);
  if (wrapper->IsDDBRecon())
    InitScalableDDBReconLogger(m_LogFileInstance, m_Log);
  else if (wrapper->IsDDBVerf())
    InitScalableDataVerfLogger(m_LogFileInstance, m_Log);

  m_pServer = server;
  CLOG(1, "Initializing Coordinator: Local Client Name [%s]", wrapper->getLocalClientName().c_str());
  m_zrmmChunkHandler = new (std::nothrow) ZRMMChunkHandler(2, m_llJobId);
  if (m_zrmmChunkHandler == nullptr) {
    CLOG(1, "m_zrmmChunkHandler Memory Allocation for  Failed.");
    return false;
  }

  // The first dispatch compares with the default reserve count.
  DispatchStreams();

  unsigned long value = 0;
  // A reserve count of 0 is treated as not set and gives 20 for reconstruction or 5 otherwise.
  // With 0 kept, no fetch could fall short of the reserve.
  if (ZRPlatformInfo::getNumber("RovarUreru", "ZRJobReplicator_NUMRESERVESTREAMS", &value) != 0 && value != 0) {
    m_ullReserveStreams = value;
  } else {
    m_ullReserveStreams = wrapper->IsDDBRecon() ? 20 : 5;
  }
  value = 0;
  // Zero is accepted here, unlike above: RetryFailedFreeStreams then waits just until the clock
  // has moved on by a second.
  if (ZRPlatformInfo::getNumber("RovarUreru", "ZRJobReplicator_FREESTREAMSRETRYINTERVAL", &value) != 0) {
    m_ullFreeRetryInterval = value;
  } else {
    m_ullFreeRetryInterval = 300;
  }

  if (wrapper->IsAuxCopy()) {
    // The setting is named in minutes but has always been held and compared
    // as seconds, floored at three hours.
    MMConfigsParam param;
    ZRMMconfig config(2);
    if (config.getMMConfigsParam("MMS2_CONFIG_AUXCOPY_CHUNK_POPULATE_INTERVAL_MINS", param) == 0) {
      // A setting of 60 becomes 10800 and 14400 stays 14400. Zero or a negative value leaves the
      // constructor's 3600, while a failed lookup gives 10800.
      if (param.m_nValues[0] > 0) m_nChunkPopulateInterval = std::max(param.m_nValues[0], 10800);
    } else {
      m_nChunkPopulateInterval = 10800;
    }
  }
  CLOG(1, "Co-ordinator Initialization is successfull. Free Streams retry interval [%lu]",
       static_cast<unsigned long>(m_ullFreeRetryInterval));
  return true;
}

// Changes the state and nothing else; the next OnIdle moves it to running. Before this call OnIdle
// does nothing, as the invalid state falls into its default case.
bool CZRJobReplicatorCoordinator::Start() {
  m_nState = COORDINATOR_STARTING;
  CLOG(1, "Coordinator state is set to: COORDINATOR_STARTING");
  return true;
}

// Records the wish to stop. OnIdle acts on it in its next running step, so the controllers are not
// stopped inside this call.
void CZRJobReplicatorCoordinator::SetQuitFlag() { m_bQuitFlag = true; }

// Stops the controllers directly, without going through the state machine, and returns true
// whatever came of it.
bool CZRJobReplicatorCoordinator::WaitForCoordinatorQuit() {
  StopAllAgents();
  return true;
}

int CZRJobReplicatorCoordinator::GetJobPhaseStatus() { return m_PhaseCompleteSatus; }

bool CZRJobReplicatorCoordinator::IsJobCompleted() { return m_bJobCompleted; }

// For reconstruction jobs, as the assertion demands. It can find such a stream afterwards because
// OnStreamStatusReq erases successful streams from the map but leaves failed ones in it.
bool CZRJobReplicatorCoordinator::ShouldFailDedupDBSyncJob() {
  zrassert(m_pJobMgr->getJobType () == DEDUPDBSYNC_VESK, __FILE__, __func__, __LINE__);
  for (const auto& kv : m_StreamMap) {
    if (kv.second.iState == STREAM_FAILED_FAIL_THE_JOB) return true;
  }
  return false;
}

// Registers a controller by session and host together; ExpectsController wants both to match, so
// the right host on another session is refused. Both take m_muExpected, which lets them be called
// from different threads.
void CZRJobReplicatorCoordinator::ExpectController(int64_t session, const std::string& host) {
  std::lock_guard<std::mutex> lock(m_muExpected);
  m_Expected.insert({session, host});
}

bool CZRJobReplicatorCoordinator::ExpectsController(int64_t session, const std::string& remoteClientName) {
  std::lock_guard<std::mutex> lock(m_muExpected);
  return m_Expected.count({session, remoteClientName}) != 0;
}

// ---------------------------------------------------------------- dispatch

bool CZRJobReplicatorCoordinator::DispatchStreams() {
  // New streams must be in m_StreamMap before assignment walks it. When the fetch fails,
  // assignment is skipped too, and streams already waiting stay as they are until a later
  // dispatch.
  if (!GetAllocatedStreamInfo()) {
    CLOG(1, "GetAllocatedStreamInfo Failed");
    return false;
  }
  return AssignNewStreamsToAgents();
}

// Fetches the job's streams into a local list and merges the unknown ones into m_StreamMap by
// reader id. On a fetch failure the map and the check interval stay unchanged.
bool CZRJobReplicatorCoordinator::GetAllocatedStreamInfo() {
  std::list<CopyStreamPair> streams;
  if (m_zrmmChunkHandler == nullptr || m_zrmmChunkHandler->getAllocatedStreamsByJob(m_llJobId, streams) == -1) {
    CLOG(1, "getAllocatedStreamsByJob() Failed");
    return false;
  }
  uint64_t added = 0;
  for (const CopyStreamPair& in : streams) {
    // A known reader keeps its record and state. Overwriting it would put a running stream back to
    // STREAM_INFO_RECEIVED, and it would be sent to its controller a second time.
    if (m_StreamMap.count(in.iReaderId) != 0) {
      CLOG(1, "Duplicate Stream ReaderId [%d] received in GetAllocatedStreamInfo() response. Ignoring this entry",
           in.iReaderId);
      continue;
    }
    CopyStreamPair& s = m_StreamMap[in.iReaderId];
    s = in;
    // The names are read as plain texts from here on: keep each within its field.
    TerminateNames(s.srcStream);
    for (AM_ChunkHandler_CopyStreamInfoMsg& d : s.destStreams) TerminateNames(d);
    // Set after the whole record was copied, since the copy also brings the state from the answer.
    // AssignNewStreamsToAgents picks up new streams by this value.
    s.iState = STREAM_INFO_RECEIVED;
    ++added;
    const AM_ChunkHandler_CopyStreamInfoMsg& src = s.srcStream;
    CLOG(1, "==== Received Stream Info for ReaderId:[%d] Src MA:[%s] ====", s.iReaderId, src.m_szMAName);
    CLOG(1, " Storage Policy      [%s] ID [%d]", m_pJobMgr->getArchGroupName().c_str(), m_pJobMgr->getArchGroupId());
    CLOG(1, " Src Copy            [%s] ID [%lu] MediaGroup ID [%lu]", src.m_szCopyName,
         static_cast<unsigned long>(src.m_ullCopyId), static_cast<unsigned long>(src.m_ullMediaGroupId));
    CLOG(1, " Src Stream          [%lu]  Source RC ID [%lu] Src MA:[%s]",
         static_cast<unsigned long>(src.m_ullStreamNumber), static_cast<unsigned long>(src.m_ullRCId),
         src.m_szMAName);
    for (const AM_ChunkHandler_CopyStreamInfoMsg& d : s.destStreams) {
      CLOG(1, " Dest Copy          [%s] ID [%lu] MediaGroup ID [%lu]", d.m_szCopyName,
           static_cast<unsigned long>(d.m_ullCopyId), static_cast<unsigned long>(d.m_ullMediaGroupId));
      CLOG(1, " Dest Stream         [%lu]  Dest RC ID [%lu] Dest MA:[%s]",
           static_cast<unsigned long>(d.m_ullStreamNumber), static_cast<unsigned long>(d.m_ullRCId), d.m_szMAName);
    }
    CLOG(1, "%s", std::string(67, '=').c_str());
  }
  // Duplicates do not count as added. With a reserve of 5, three new streams set the interval to
  // 60 seconds, while five or more set it to 2 because further ones may follow soon.
  m_ullCheckInterval = added < m_ullReserveStreams ? 60 : 2;
  if (added < m_ullReserveStreams) {
    CLOG(1, "Check for additional streams after [%lu] seconds.", static_cast<unsigned long>(m_ullCheckInterval));
  }
  return true;
}

// Gives a client for reconstruction and archive check jobs, and null for other jobs or when
// allocation or init fails. The caller owns the result and must accept null as "send no begin
// message".
ZRArchCheckClient* CZRJobReplicatorCoordinator::GetNewJMClient() {
  int opType = 0;
  if (m_pJobMgr->IsDDBRecon())
    opType = kOpTypeDDBRecon;
  else if (m_pJobMgr->IsArchiveCheck())
    opType = kOpTypeDataVerf;
  else
    return nullptr;
  ZRArchCheckClient* client = new (std::nothrow) ZRArchCheckClient();
  if (client == nullptr) return nullptr;
  // A client whose init failed is of no use for sending, so it is deleted here and the caller sees
  // null.
  if (!client->init(opType, m_pJobMgr->getXSName().c_str(), m_llJobId, m_pJobMgr->getJobToken().c_str())) {
    CLOG(1, "Unable to initialize JM client. Cannot send stream begin update.");
    delete client;
    return nullptr;
  }
  return client;
}

// Moves each stream one step, depending on its own state and that of the controller on its source
// host. A new stream starts a missing or failed controller, or is sent to a running one. If the
// controller is in some other state, the stream is left untouched and waits for a later call.
bool CZRJobReplicatorCoordinator::AssignNewStreamsToAgents() {
  std::unique_ptr<ZRArchCheckClient> begin(GetNewJMClient());
  for (auto& kv : m_StreamMap) {
    CopyStreamPair& s = kv.second;
    const std::string host = s.srcStream.m_szMAName;
    // Controllers are keyed by the source media agent's name, so streams that read on the same
    // host share one.
    auto rec = m_ControllerMap.find(host);
    if (s.iState == STREAM_INFO_RECEIVED && rec == m_ControllerMap.end()) {
      // Set before the launch, so whatever AddNewAgent or OnControllerStartFailed does finds the
      // stream already waiting for its controller.
      s.iState = AGENT_FOR_STREAM_STARTING;
      if (!AddNewAgent(host)) {
        CLOG(1, "Cannot add new agent [%s].", host.c_str());
        OnControllerStartFailed(host);
      }
      continue;
    }
    // A stream past STREAM_INFO_RECEIVED with no controller record has nobody to be sent to and
    // does not start a new controller here.
    if (rec == m_ControllerMap.end()) continue;
    const int agentState = rec->second.iState;
    if (s.iState == STREAM_INFO_RECEIVED &&
        (agentState == REPL_AGENT_START_FAILED || agentState == REPL_AGENT_STOPPED ||
         agentState == REPL_AGENT_INIT_FAILED)) {
      CLOG(1, "Agent [%s] is in failed to start state/stopped state, state [%d]. Retrying.", host.c_str(), agentState);
      // A controller that failed or stopped is launched again as soon as a new stream needs it, by
      // the same steps as a first launch.
      s.iState = AGENT_FOR_STREAM_STARTING;
      if (!AddNewAgent(host)) {
        CLOG(1, "Can't restart Agent [%s].", host.c_str());
        OnControllerStartFailed(host);
      }
      continue;
    }
    if ((s.iState == STREAM_INFO_RECEIVED || s.iState == AGENT_FOR_STREAM_STARTED) &&
        agentState == REPL_AGENT_RUNNING) {
      // Streams in AGENT_FOR_STREAM_STARTING are not sent, even to a running controller; their
      // state has to become AGENT_FOR_STREAM_STARTED first.
      if (SendAStreamToAgent(s)) {
        s.iState = STREAM_SENT_TO_AGENT;
        if (begin) {
          // Collected after a successful send, so the job manager is not told of a begin for a
          // stream that never left.
          begin->addBeginStreamNumber(static_cast<int>(s.srcStream.m_ullStreamNumber),
                                      static_cast<int>(s.srcStream.m_ullRCId), 1, 0);
        }
      } else {
        // A failed send is final for the stream: its resources are released and the media manager
        // is told, with no second attempt.
        FailStream(s, kErrStreamNotSent, "Failed to send stream info to agent.");
      }
    }
  }
  // One message covers all streams sent in this pass. If it fails the streams stay assigned, and
  // the result is still true.
  if (begin && !begin->sendStreamMessage()) CLOG(1, "Unable to send stream begin to JM.");
  return true;
}

namespace {

// Copies one stream record into its message form. The names are measured with strnlen, so even a
// name without terminator is not read beyond its field.
void FillCopyStreamInfo(const AM_ChunkHandler_CopyStreamInfoMsg& in, MediaManager::JobReplCopyStreamInfo& out) {
  using Csi = MediaManager::JobReplCopyStreamInfo;
  out.setint64(Csi::kLeading, in.m_uField0);
  out.setstring(Csi::kMAName, std::string(in.m_szMAName, strnlen(in.m_szMAName, sizeof(in.m_szMAName))));
  out.setint64(Csi::kCopyId, static_cast<int64_t>(in.m_ullCopyId));
  out.setint64(Csi::kStreamNumber, static_cast<int64_t>(in.m_ullStreamNumber));
  out.setint64(Csi::kMediaGroupId, static_cast<int64_t>(in.m_ullMediaGroupId));
  out.setint64(Csi::kAfterStream, static_cast<int64_t>(in.m_ullField1048));
  out.setint64(Csi::kDrivePoolId, static_cast<int64_t>(in.m_ullDrivePoolId));
  out.setint64(Csi::kDrivePoolType, static_cast<int64_t>(in.m_ullDrivePoolType));
  out.setint64(Csi::kAfterType, static_cast<int64_t>(in.m_ullField1080));
  out.setint64(Csi::kRCId, static_cast<int64_t>(in.m_ullRCId));
  out.setint64(Csi::kAfterRC, static_cast<int64_t>(in.m_ullField1096));
  out.setstring(Csi::kCopyName, std::string(in.m_szCopyName, strnlen(in.m_szCopyName, sizeof(in.m_szCopyName))));
}

}  // namespace

// Builds the request from reader id, source and destinations and sends it to the source host. It
// leaves the stream's state alone; the caller sets STREAM_SENT_TO_AGENT or fails the stream
// according to the result.
bool CZRJobReplicatorCoordinator::SendAStreamToAgent(CopyStreamPair& stream) {
  using Assign = MediaManager::JobReplAssignStreamReq;
  const std::string host = stream.srcStream.m_szMAName;
  MediaManager::JobReplAssignStreamReq req(10, 46);
  req.setint64(Assign::kReaderId, stream.iReaderId);
  MediaManager::JobReplCopyStreamInfo src(10, 90);
  FillCopyStreamInfo(stream.srcStream, src);
  req.setObjectAccessor(src, Assign::kSrcStream);
  req.getlistobject(Assign::kDestStreams, true);
  for (const AM_ChunkHandler_CopyStreamInfoMsg& d : stream.destStreams) {
    MediaManager::JobReplCopyStreamInfo dest(10, 90);
    FillCopyStreamInfo(d, dest);
    req.appendlistobject(dest, Assign::kDestStreams);
  }
  if (!SendMsgToAgent(host, &req)) {
    CLOG(1, "Failed to send Stream to Agent [%s]", host.c_str());
    return false;
  }
  // The caller has already found a record for this host, so the lookup does not add an empty one.
  // Streams that could not be sent are not counted.
  ReplControllerInfo& info = m_ControllerMap[host];
  ++info.iStreamsSent;
  CLOG(1, "Number of streams allocated for the agent [ %s ] are [%d]", host.c_str(), info.iStreamsSent);
  return true;
}

// ---------------------------------------------------------------- release

bool CZRJobReplicatorCoordinator::FreeRc(uint64_t rc, uint64_t copyId, const char* what) {
  // Returns true if the rcid was freed. After a failure with reason 2 it is queued for
  // RetryFailedFreeStreams; with another reason it is dropped. The caller must not free it again
  // itself in either case.
  ZRJobFreeResult reason = 0;
  if (m_pJobMgr->freeStreams(static_cast<int>(rc), reason)) {
    CLOG(1, "Freed rcid [%lu] for CopyId:[%lu]", static_cast<unsigned long>(rc), static_cast<unsigned long>(copyId));
    return true;
  }
  if (reason == kRetryableFreeReason) {
    m_RetryList.push_back(rc);
    // One timestamp serves the whole list, so a new failure puts off the older entries too. With
    // an interval of 300, failures at 1000 and 1200 are both retried after 1500, not after 1300.
    m_tLastRetry = ZrTime::Now();
  }
  CLOG(1, "Cannot release stream using rcid [%lu]%s", static_cast<unsigned long>(rc), what);
  return false;
}

// Reports completion for the stream's destinations and frees their rcids, then the source's. False
// means that some rcid could not be freed; steps skipped because of the quit flag do not count as
// failures.
bool CZRJobReplicatorCoordinator::ReleaseStream(CopyStreamPair& stream, CopyStreamState finalState) {
  // Judges by the state the stream still has, so callers must set the new iState after this call.
  // Set earlier, it would make the function return here with nothing freed. The test also keeps an
  // ended stream from being freed twice.
  if (!stream.IsStreamPending()) return true;
  bool ok = true;
  const int jmStatus = finalState == STREAM_COMPLETED_SUCCESS ? kJMStatusSuccess : kJMStatusFailure;
  for (const AM_ChunkHandler_CopyStreamInfoMsg& d : stream.destStreams) {
    const uint64_t rc = d.m_ullRCId;
    // Zero marks a destination that OnFreeCopyStreamReq has already freed. An rcid in the given-up
    // set was completed there, but its freeing failed and is now up to the retry list.
    if (rc == 0 || m_GivenUpRcIds.count(rc) != 0) continue;
    // Asked again for each destination because the flag may be set while the loop runs.
    if (m_pJobMgr->checkQuitFlag()) {
      CLOG(1, "FreeStreams() is skipped for rcId [%lu] as JM quit flag is set.", static_cast<unsigned long>(rc));
      continue;
    }
    // The status goes out before the rcid is freed. If that fails it is just logged, and the
    // freeing is still tried.
    if (!m_pJobMgr->streamComplete(static_cast<int>(rc), jmStatus)) {
      CLOG(1, "Cannot set stream status using rcid [%lu]", static_cast<unsigned long>(rc));
    }
    // The map still holds this stream, as it is erased after the release, so a size of 1 means the
    // last one. Its destinations are kept although their status was sent; the source below is
    // freed all the same.
    if (m_pJobMgr->getJobType() == ZR_JOBTYPE_SYNTHFULL && m_bJobCompleted && m_StreamMap.size() == 1) {
      CLOG(1, "Not releasing rcid [%lu] as this is last stream.", static_cast<unsigned long>(rc));
      continue;
    }
    if (!FreeRc(rc, d.m_ullCopyId, "")) ok = false;
  }
  const uint64_t src = stream.srcStream.m_ullRCId;
  if (src != 0 && !m_pJobMgr->checkQuitFlag()) {
    // The source gets a status in archive check jobs alone, whereas destinations get one in every
    // kind of job.
    if (m_pJobMgr->IsArchiveCheck() && !m_pJobMgr->streamComplete(static_cast<int>(src), jmStatus)) {
      CLOG(1, "Cannot set stream status using rcid [%lu]", static_cast<unsigned long>(src));
    }
    if (!FreeRc(src, stream.srcStream.m_ullCopyId, "")) ok = false;
  }
  return ok;
}

void CZRJobReplicatorCoordinator::RetryFailedFreeStreams() {
  if (m_RetryList.empty()) return;
  // Strictly more than the interval has to pass: with 300 and a last attempt at 1000, nothing
  // happens at 1300 and the list is tried at 1301.
  if (!(ZrTime::Now() - m_tLastRetry > static_cast<time_t>(m_ullFreeRetryInterval))) return;
  for (auto it = m_RetryList.begin(); it != m_RetryList.end();) {
    // On quit the remaining rcids stay in the list, untried.
    if (m_pJobMgr->checkQuitFlag()) break;
    // Taken at each attempt, so the next wait runs from the last rcid tried and not from the start
    // of the pass.
    m_tLastRetry = ZrTime::Now();
    ZRJobFreeResult reason = 0;
    const uint64_t rc = *it;
    if (m_pJobMgr->freeStreams(static_cast<int>(rc), reason)) {
      CLOG(1, "Freed stream using rcid [%lu] during retry", static_cast<unsigned long>(rc));
      it = m_RetryList.erase(it);
      continue;
    }
    CLOG(1, "Cannot release stream using rcid [%lu] during retry", static_cast<unsigned long>(rc));
    // The same rule as in FreeRc: reason 2 keeps the rcid for the next pass, another reason takes
    // it off the list for good.
    if (reason == kRetryableFreeReason)
      ++it;
    else
      it = m_RetryList.erase(it);
  }
}

void CZRJobReplicatorCoordinator::FailStream(CopyStreamPair& stream, int code, const char* text) {
  // Has to come before the state change, because ReleaseStream does nothing for a stream that is
  // no longer pending.
  ReleaseStream(stream, STREAM_COMPLETED_FAILURE);
  stream.iState = STREAM_COMPLETED_FAILURE;
  ReportStatus(stream, code, text);
}

// ---------------------------------------------------------------- media-manager reports

namespace {

// Frees what the chunk handler allocated for an answer.
void FreeResponse(AM_ChunkHandler_ReportStatus110Resp& response) {
  // The inner report arrays go first, as the entries hold the pointers to them. Pointer and count
  // are then cleared, which makes a second call harmless.
  if (response.m_pEntries != nullptr) {
    for (uint32_t i = 0; i < response.m_uNumEntries; ++i) delete[] response.m_pEntries[i].m_pCopyReports;
    delete[] response.m_pEntries;
  }
  response.m_pEntries = nullptr;
  response.m_uNumEntries = 0;
}

// Fills one failure report from a stream record. The error class is fixed at 3, while the caller's
// code goes into the media manager error field and its text into the error string.
void FillFailedCopy(const AM_ChunkHandler_CopyStreamInfoMsg& s, int code, const char* text,
                    AM_ChunkHandler_CopyStreamReport110Msg& r) {
  r.m_ullCopyId = s.m_ullCopyId;
  r.m_ullStreamId = s.m_ullStreamNumber;
  r.m_ullError = 3;
  r.m_ullMMErrorCode = static_cast<uint64_t>(code);
  // The size is that of the destination in bytes; a longer text is cut to fit and still
  // terminated.
  StringCbCopyA(r.m_szErrorString, sizeof(r.m_szErrorString), text);
  r.m_nMediaType = static_cast<int32_t>(s.m_ullDrivePoolType);
  std::string ma(s.m_szMAName, strnlen(s.m_szMAName, sizeof(s.m_szMAName)));
  StringCbCopyA(r.m_szMAName, sizeof(r.m_szMAName), ma.c_str());
}

}  // namespace

// Reports the whole stream as failed, in one entry with a report for each copy. It uses the chunk
// handler and the wrapper without testing them, so Initialize must have succeeded first.
bool CZRJobReplicatorCoordinator::ReportStatus(const CopyStreamPair& stream, int code, const char* text) {
  // One more than the destinations, for the source. With two destinations there are three reports:
  // the source in slot 0 and the destinations in slots 1 and 2.
  const uint32_t copies = static_cast<uint32_t>(stream.destStreams.size()) + 1;
  std::unique_ptr<AM_ChunkHandler_ChunkReportStatus[]> entry(new (std::nothrow) AM_ChunkHandler_ChunkReportStatus[1]);
  if (!entry) {
    CLOG(1, "Failed to allocate memory for statusrequest for chunkarray during ReportStatus");
    return false;
  }
  std::unique_ptr<AM_ChunkHandler_CopyStreamReport110Msg[]> reports(
      new (std::nothrow) AM_ChunkHandler_CopyStreamReport110Msg[copies]);
  if (!reports) {
    CLOG(1, "Failed to allocate memory for StatusResponse StreamArray");
    return false;
  }
  FillFailedCopy(stream.srcStream, code, text, reports[0]);
  uint32_t i = 1;
  for (const AM_ChunkHandler_CopyStreamInfoMsg& d : stream.destStreams) FillFailedCopy(d, code, text, reports[i++]);
  for (i = 0; i < copies; ++i) {
    const AM_ChunkHandler_CopyStreamReport110Msg& r = reports[i];
    CLOG(1, "ReportStatus for Copy/Stream:[%lu]/[%lu] Error:[%lu], MMErrorCode: [%lu] ErrorString: [%s]",
         static_cast<unsigned long>(r.m_ullCopyId), static_cast<unsigned long>(r.m_ullStreamId),
         static_cast<unsigned long>(r.m_ullError), static_cast<unsigned long>(r.m_ullMMErrorCode), r.m_szErrorString);
  }
  entry[0].m_ullType = AM_ChunkHandler_ChunkReportStatus::kTypeFailure;
  entry[0].m_uNumCopyReports = copies;
  // The entry and the request borrow these buffers; the two unique_ptrs own them and must outlive
  // the reportStatus call.
  entry[0].m_pCopyReports = reports.get();

  AM_ChunkHandler_ReportStatus110Req req;
  req.m_ullJobId = static_cast<uint64_t>(m_llJobId);
  req.m_ullJobType = static_cast<uint64_t>(m_pJobMgr->getJobType());
  req.m_ullReaderId = static_cast<uint64_t>(static_cast<int64_t>(stream.iReaderId));
  req.m_uSeconds = 0;
  req.m_uNumEntries = 1;
  req.m_pEntries = entry.get();
  req.m_ullFlags = 1;
  AM_ChunkHandler_ReportStatus110Resp resp;
  const int rc = m_zrmmChunkHandler->reportStatus(req, resp);
  // The answer is released before the result is examined, so both outcomes free it.
  FreeResponse(resp);
  if (rc == -1) {
    CLOG(1, "ReportStatus Failed");
    return false;
  }
  CLOG(1, "ReportStatus is successful ");
  return true;
}

// Sends an entry that the caller has filled in. The request just points to it, so the caller keeps
// ownership of the entry and its reports.
bool CZRJobReplicatorCoordinator::ReportStatus(AM_ChunkHandler_ChunkReportStatus& status) {
  if (m_zrmmChunkHandler == nullptr || m_pJobMgr == nullptr) return false;
  AM_ChunkHandler_ReportStatus110Req req;
  req.m_ullJobId = static_cast<uint64_t>(m_llJobId);
  req.m_ullJobType = static_cast<uint64_t>(m_pJobMgr->getJobType());
  // The entry names no stream, so the first one in the map lends its reader id. With the map empty
  // the last completed reader is used, or -1 if none has succeeded, which in the unsigned field
  // becomes 18446744073709551615.
  const int reader = m_StreamMap.empty() ? m_nLastCompletedReader : m_StreamMap.begin()->first;
  req.m_ullReaderId = static_cast<uint64_t>(static_cast<int64_t>(reader));
  req.m_uNumEntries = 1;
  req.m_pEntries = &status;
  AM_ChunkHandler_ReportStatus110Resp resp;
  const int rc = m_zrmmChunkHandler->reportStatus(req, resp);
  FreeResponse(resp);
  if (rc == -1) {
    CLOG(1, "ReportStatus Failed. iRet [%d]. ChunkStatus.type [%d]", rc, static_cast<int>(status.m_ullType));
  } else {
    CLOG(1, "ReportStatus is successful. ChunkStatus.type [%d].", static_cast<int>(status.m_ullType));
  }
  return rc == 0;
}

// ---------------------------------------------------------------- messages

void CZRJobReplicatorCoordinator::OnMsgReceived(JobReplMsg* envelope) {
  // Takes over a non-null envelope and frees it on each way out. Handlers must neither free nor
  // keep it, and host refers to a string inside it, so it must not be used after the free.
  if (envelope == nullptr) return;
  TqMessageBase* msg = envelope->m_pMsg;
  const std::string& host = envelope->m_strRemoteClientName;
  // An envelope without a message stands for a lost controller when it carries a host name. The
  // controller is stopped if it has a record; without a name there is nobody to stop.
  if (msg == nullptr) {
    if (!host.empty()) {
      CLOG(1, "Controller on host [%s] abruptly exited/crashed..", host.c_str());
      if (m_ControllerMap.count(host) != 0) StopController(host, envelope->m_hSession);
    } else {
      CLOG(1, "Message buffer received from agent [%s] is not valid.", host.c_str());
    }
    FreeJobReplMsg(envelope);
    return;
  }
  const long tag = msg->getTagID();
  if (tag == MediaManager::JobReplAgentStartedResp::kTagId) {
    OnMsgJobReplAgentStartedResp(host, envelope);
  } else if (tag == MediaManager::JobReplStreamStatusReq::kTagId) {
    OnStreamStatusReq(envelope);
  } else if (tag == MediaManager::JobReplAssignStreamResp::kTagId) {
    OnAssignStreamResp(envelope);
  } else if (tag == MediaManager::JobReplFreeCopyStreamReq::kTagId) {
    OnFreeCopyStreamReq(envelope);
  } else if (tag == MediaManager::JobReplAgentShutdownReq::kTagId) {
    // The request is logged and changes no state, neither the controller's nor that of its
    // streams.
    CLOG(1, "Received JobReplAgentShutdownReq from Agent:%s", host.c_str());
    if (m_ControllerMap.count(host) == 0) CLOG(1, "Agent [%s] is not recognized", host.c_str());
  } else if (tag == kTagDisconnect) {
    DisconnectController(host, envelope->m_hSession);
  } else if (tag == kTagAbort) {
    AbortController(host, envelope->m_hSession);
  } else {
    CLOG(1, "Unknown Msg Received from Agent:%s", host.c_str());
  }
  FreeJobReplMsg(envelope);
}

// The gate for messages about a stream: controller, reader id and ownership must all be known and
// agree, otherwise the result is null and the caller drops the message. The pointer leads into
// m_StreamMap and is good until that entry is erased.
CopyStreamPair* CZRJobReplicatorCoordinator::StreamFromOwner(int readerId, JobReplMsg* envelope) {
  const std::string& host = envelope->m_strRemoteClientName;
  auto rec = m_ControllerMap.find(host);
  if (rec == m_ControllerMap.end()) {
    CLOG(1, "Agent [%s] is not recognized", host.c_str());
    return nullptr;
  }
  auto it = m_StreamMap.find(readerId);
  if (it == m_StreamMap.end()) {
    CLOG(1, "Stream ReaderId [%d] from Agent [%s] is not recognized", readerId, host.c_str());
    return nullptr;
  }
  // Only the controller the stream was given to, on the session opened to it,
  // may speak for the stream.
  const std::string owner = it->second.srcStream.m_szMAName;
  // The host name alone is not enough. After a restart on a new session, a late message from the
  // previous session carries the right name but is still ignored.
  if (owner != host || rec->second.llSessionHandle != envelope->m_hSession) {
    CLOG(1, "Stream ReaderId [%d] belongs to Agent [%s]; message from Agent [%s] on session [%lld] is ignored.",
         readerId, owner.c_str(), host.c_str(), static_cast<long long>(envelope->m_hSession));
    return nullptr;
  }
  return &it->second;
}

bool CZRJobReplicatorCoordinator::HasEnded(const CopyStreamPair& stream, const std::string& host, int status) {
  // Catches a repeated final status: after a 5, a second 5 finds the stream ended and is ignored.
  // After a success the entry is gone, so StreamFromOwner already rejects the message.
  if (stream.IsStreamPending()) return false;
  // A final state is final: its resources were released with it.
  CLOG(1, "Stream ReaderId [%d] from Agent [%s] has already ended in [%s]. Status [%d] is ignored.", stream.iReaderId,
       host.c_str(), CopyStreamStateName(stream.iState), status);
  return true;
}

// Handles a controller's answer to SendAStreamToAgent: 1 means it took the stream, 2 that it
// failed. Another value is logged and leaves the stream as it was.
void CZRJobReplicatorCoordinator::OnAssignStreamResp(JobReplMsg* envelope) {
  using AssignResp = MediaManager::JobReplAssignStreamResp;
  const std::string& host = envelope->m_strRemoteClientName;
  CLOG(1, "Received JobReplAssignStreamResp from Agent:%s", host.c_str());
  const int reader = static_cast<int>(envelope->m_pMsg->getint64(AssignResp::kReaderId));
  const int status = static_cast<int>(envelope->m_pMsg->getint64(AssignResp::kStatus));
  CopyStreamPair* s = StreamFromOwner(reader, envelope);
  if (s == nullptr || HasEnded(*s, host, status)) return;
  if (status == 1) {
    CLOG(1, "Stream ReaderId [%d] from Agent [%s] Status : [STREAM_RECEIVED_BY_AGENT]", reader, host.c_str());
    s->iState = STREAM_RECEIVED_BY_AGENT;
  } else if (status == 2) {
    CLOG(1, "Stream ReaderId [%d] from Agent [%s] Status : [STREAM_FAILED]", reader, host.c_str());
    // Released first, while the stream still counts as pending. Unlike FailStream, this path sends
    // no report to the media manager.
    ReleaseStream(*s, STREAM_COMPLETED_FAILURE);
    s->iState = STREAM_COMPLETED_FAILURE;
  } else {
    CLOG(1, "Stream ReaderId [%d] from Agent [%s] status : [%d] is invalid", reader, host.c_str(), status);
  }
}

void CZRJobReplicatorCoordinator::OnStreamStatusReq(JobReplMsg* envelope) {
  using Status = MediaManager::JobReplStreamStatusReq;
  const std::string& host = envelope->m_strRemoteClientName;
  CLOG(1, "Received JobReplStreamStatusReq from Agent:%s", host.c_str());
  const int reader = static_cast<int>(envelope->m_pMsg->getint64(Status::kReaderId));
  const int status = static_cast<int>(envelope->m_pMsg->getint64(Status::kStatus));
  CopyStreamPair* s = StreamFromOwner(reader, envelope);
  if (s == nullptr || HasEnded(*s, host, status)) return;
  CopyStreamState next;
  // Turns the controller's number into the next state: 3 in progress, 4 success, 5 failure, 6
  // failure of the whole job. An unknown number returns before anything is changed, so next is set
  // whenever the code below runs.
  switch (status) {
    case 6:
      CLOG(1, "Stream ReaderId [%d] from Agent [%s] Status : [STREAM_FAILED_FAIL_THE_JOB]. Setting quit flag.", reader,
           host.c_str());
      // Ends the job, not just the stream: OnIdle sees the flag in its next running step and stops
      // the coordinator.
      m_bQuitFlag = true;
      next = STREAM_FAILED_FAIL_THE_JOB;
      break;
    case 5:
      CLOG(1, "Stream ReaderId [%d] from Agent [%s] Status : [STREAM_FAILED]", reader, host.c_str());
      next = STREAM_COMPLETED_FAILURE;
      break;
    case 3:
      next = STREAM_IN_PROGRESS;
      break;
    case 4:
      CLOG(1, "Stream ReaderId [%d] from Agent [%s] Status : [STREAM_COMPLETED_SUCCESS]", reader, host.c_str());
      next = STREAM_COMPLETED_SUCCESS;
      break;
    default:
      CLOG(1, "Stream ReaderId [%d] from Agent [%s] Status : [%d] is invalid", reader, host.c_str(), status);
      return;
  }
  // The free function tests the new state, while ReleaseStream tests the one still stored in the
  // stream. That is why the assignment comes after it.
  if (!::IsStreamPending(next)) ReleaseStream(*s, next);
  s->iState = next;
  if (next == STREAM_COMPLETED_SUCCESS) {
    // This invalidates s, so nothing may use it from here on. The reader id is a local copy and is
    // remembered for reports sent once the map is empty.
    m_StreamMap.erase(reader);
    m_nLastCompletedReader = reader;
  }
}

// Gives back one destination of a stream before the stream itself ends. The source is not touched,
// and the later ReleaseStream skips what was handled here.
void CZRJobReplicatorCoordinator::OnFreeCopyStreamReq(JobReplMsg* envelope) {
  using Free = MediaManager::JobReplFreeCopyStreamReq;
  const std::string& host = envelope->m_strRemoteClientName;
  CLOG(1, "Received JobReplFreeCopyStreamReq from Agent:%s", host.c_str());
  TqMessageBase* m = envelope->m_pMsg;
  const int reader = static_cast<int>(m->getint64(Free::kReaderId));
  const uint64_t copyId = static_cast<uint64_t>(m->getint64(Free::kCopyId));
  const uint64_t streamNo = static_cast<uint64_t>(m->getint64(Free::kStreamNumber));
  const uint64_t rc = static_cast<uint64_t>(m->getint64(Free::kRCId));
  CopyStreamPair* s = StreamFromOwner(reader, envelope);
  if (s == nullptr) return;
  for (AM_ChunkHandler_CopyStreamInfoMsg& d : s->destStreams) {
    // All three values must match, so a controller can give back just what its own stream was
    // assigned. A repeated request for a freed rcid matches nothing, as the record then holds 0.
    if (d.m_ullCopyId != copyId || d.m_ullStreamNumber != streamNo || d.m_ullRCId != rc) continue;
    if (rc == 0) {
      CLOG(1, "rcid [%lu] for CopyId:[%lu] is invalid. Can't Free", static_cast<unsigned long>(rc),
           static_cast<unsigned long>(copyId));
      return;
    }
    if (m_GivenUpRcIds.count(rc) != 0) {
      // Completed and freed (or queued for a retry) by an earlier request.
      CLOG(1, "rcid [%lu] for CopyId:[%lu] was already given up.", static_cast<unsigned long>(rc),
           static_cast<unsigned long>(copyId));
      return;
    }
    if (!m_pJobMgr->streamComplete(static_cast<int>(rc), kJMStatusFailure)) {
      CLOG(1, "Cannot set stream status using rcid [%lu]", static_cast<unsigned long>(rc));
    }
    if (FreeRc(rc, copyId, "")) {
      // Zero tells ReleaseStream that there is nothing left to free for this destination.
      d.m_ullRCId = 0;
    } else {
      // Completed already; a retry (reason 2) or nobody frees it from now on,
      // never the stream's final release.
      m_GivenUpRcIds.insert(rc);
    }
    return;
  }
}

// ---------------------------------------------------------------- idle step

int CZRJobReplicatorCoordinator::CountPendingStreams() const {
  // Counted afresh from the map at each call, so no state change has to keep a counter up to date.
  int n = 0;
  for (const auto& kv : m_StreamMap) {
    if (kv.second.IsStreamPending()) ++n;
  }
  return n;
}

// Advances the coordinator by one step per call. Streams are looked after in the running state; in
// the stopping state just the periodic print remains.
void CZRJobReplicatorCoordinator::OnIdle() {
  switch (m_nState) {
    case COORDINATOR_STARTING:
      CLOG(1, "Coordinator state is set to:COORDINATOR_RUNNING");
      // This call does no more than change the state; stream work begins with the next one.
      m_nState = COORDINATOR_RUNNING;
      break;
    case COORDINATOR_RUNNING: {
      m_nPendingStreams = CountPendingStreams();
      // Both quit flags are tested before the retries and the search for more streams, so neither
      // is begun once a stop is wanted.
      if (m_bQuitFlag) {
        CLOG(1, "ZRRemoteAgentServer Quit Flag is set");
        StopCoordinator();
        return;
      }
      if (m_pJobMgr != nullptr && m_pJobMgr->checkQuitFlag()) {
        CLOG(1, "Job Manager Quit Flag is set");
        StopCoordinator();
        return;
      }
      RetryFailedFreeStreams();
      PrintCoordinatorState(false);
      // CheckAdditionalStreams runs in each running step that gets this far, and the completion
      // flag is read after it. Either a false answer or a completed job stops the coordinator.
      if (!CheckAdditionalStreams() || m_bJobCompleted) StopCoordinator();
      break;
    }
    case COORDINATOR_STOPPING:
      PrintCoordinatorState(false);
      break;
    default:
      break;
  }
}

void CZRJobReplicatorCoordinator::StopCoordinator() {
  CLOG(1, "Stopping controllers");
  StopAllAgents();
  // From here OnIdle no longer enters its running case, so it does not stop the controllers again.
  m_nState = COORDINATOR_STOPPING;
  PrintCoordinatorState(true);
  CLOG(1, "Coordinator is stopping");
}

void CZRJobReplicatorCoordinator::PrintCoordinatorState(bool force) {
  unsigned long interval = 1800;
  // The setting is read at each call, so a change takes effect without a restart. The default is
  // assigned again on failure in case the call altered the variable.
  if (ZRPlatformInfo::getNumber("RovarUreru", "ZRJobReplicator_LOGTIMEINTERVAL", &interval) == 0) interval = 1800;
  const time_t now = ZrTime::Now();
  // The time is shared by the process, so a print by one coordinator also holds back the periodic
  // print of the others. With 1800 and a print at 1000, the next unforced one comes at 2801 or
  // later; a forced print ignores the wait.
  if (!force && !(now - g_tLastStatePrint.load() > static_cast<time_t>(interval))) return;
  // Recounted because a forced print may follow state changes made since OnIdle last counted.
  m_nPendingStreams = CountPendingStreams();
  CLOG(1, "==================== Coordinator Current State =======================");
  CLOG(1, "\tCoordinator State : (%s)\t", StateName(m_nState));
  CLOG(1, "\tStream List:(ReaderId,State,Agent) ");
  int i = 0;
  for (const auto& kv : m_StreamMap) {
    CLOG(1, "\t\tStream Info[%d]: (%d,%s,%s)", ++i, kv.first, CopyStreamStateName(kv.second.iState),
         kv.second.srcStream.m_szMAName);
  }
  CLOG(1, "\tAgent List:(Agent,State)");
  i = 0;
  for (const auto& kv : m_ControllerMap) {
    CLOG(1, "\t\tAgent Info[%d]: (%s,%s)", ++i, kv.first.c_str(), ControllerStateName(kv.second.iState));
  }
  CLOG(1, "\tCo-ordinator is Waiting for [%d] Readers to be processed", m_nPendingStreams);
  // Forced prints set the time too, so they restart the wait for periodic ones.
  g_tLastStatePrint = now;
  CLOG(1, "%s", std::string(73, '=').c_str());
}
