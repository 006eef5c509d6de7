// Session controller: the object, its connection, the thread and its message
// loop, and how work results end or continue the thread.
#include "AuxCopy/DedupChnksCtlr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "AuxCopy/DedupChunksCache.h"
#include "platform/base/zrassert.h"
#include "platform/log/EvEvent.h"
#include "platform/time/ZrTime.h"

namespace {

// Runs one controller thread that shares its time between a message queue and chunk work on a
// shared cache. Callers initialize the object, then connect and start it; connecting after the
// start wakes the thread. Run serves queued messages before work, asks ShouldDoWork which work
// bits apply and passes them to DoWork. Controller 0 of a key collects, checks and sends, while
// other ids only run queued id queries. Results end in m_nCompletedCode, and StopInternal hands a
// failure or a quit to the cache, through which other controllers learn of it.
const char kDefaultError[] = "Dedup chunks controller encountered error.";

// Per key, the next id to hand out and the controllers that hold one. A key
// whose last controller is gone is dropped, so that a later run of the same
// job, phase and attempt in this process again has a controller 0 (the only
// one that collects chunks) instead of waiting for chunks for ever.
struct CtlrIdKey {
  // Grows as long as the entry lives, so an id is not reused among live controllers: with 0 and 1
  // handed out and 0 gone, the next one gets 2.
  int next = 0;
  int live = 0;
};

struct CtlrIds {
  ZrCriticalSection cs;
  std::unordered_map<std::string, CtlrIdKey> ids;
};

// The table is created on first use and never deleted, so a controller destroyed late in process
// exit can still lock it and release its id.
CtlrIds& TheCtlrIds() {
  static CtlrIds* ids = new CtlrIds();
  return *ids;
}

}  // namespace

void CDedupChunksCtlr::Log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogLine(m_pLog, level, format, ap);
  va_end(ap);
}

// A code of 0 changes the text and the sub code but keeps the completed code, so an earlier
// failure is not wiped. Text longer than the buffer is cut. No argument may point into
// m_szErrorStr, because vsnprintf is undefined for overlapping buffers.
void CDedupChunksCtlr::SetError(int code, int subCode, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(m_szErrorStr, sizeof(m_szErrorStr), format, ap);
  va_end(ap);
  m_nErrorSubCode = subCode;
  if (code != 0) m_nCompletedCode = code;
}

CDedupChunksCtlr::CDedupChunksCtlr() {
  // Several failure paths set only the completed code; this text is what they then pass to the
  // cache.
  snprintf(m_szErrorStr, sizeof(m_szErrorStr), "%s", kDefaultError);
  // Cleared until a fetch or a chunk's queries are waited for.
  m_evQueriesDone.reset();
  m_evQueryList.reset();
}

CDedupChunksCtlr::~CDedupChunksCtlr() {
  // The owner stops the thread first; a thread still running here is stopped
  // and joined rather than left running on a destroyed object.
  Stop();
  if (m_hEnum != nullptr) {
    m_sidb.GetDedupChunkRecsEnd(static_cast<SIDBHandle_t>(m_hEnum));
    m_hEnum = nullptr;
  }
  ReleaseCtlrId();
}

// An empty key means no id is held, so a second call does nothing. That lets both the destructor
// and GetNewCtlrId call it unconditionally.
void CDedupChunksCtlr::ReleaseCtlrId() {
  if (m_sCtlrIdKey.empty()) return;
  CtlrIds& ids = TheCtlrIds();
  ZrCriticalSectionLock l(&ids.cs);
  auto it = ids.ids.find(m_sCtlrIdKey);
  if (it != ids.ids.end() && --it->second.live <= 0) ids.ids.erase(it);
  m_sCtlrIdKey.clear();
}

int CDedupChunksCtlr::Initialize(EvEvent* log, uint64_t jobId, uint32_t storeId, CDedupChunksCache* cache,
                                 bool quickCheck, uint32_t orphanListingFlags) {
  m_pLog = log;
  m_ullJobId = jobId;
  m_uStoreId = storeId;
  m_pCache = cache;
  m_bQuickCheck = quickCheck;
  m_uOrphanListingFlags = orphanListingFlags;
  // Must come after the job id and the cache are set, since the id's key is built from both.
  m_nCtlrId = GetNewCtlrId();
  return 0;
}

// Ids count up separately for each job, phase and attempt: job 1234 in phase 2, attempt 1 uses the
// key "1234_2_1", and its first controller gets 0. Without a cache, phase and attempt count as 0.
int CDedupChunksCtlr::GetNewCtlrId() {
  int phase = m_pCache != nullptr ? m_pCache->GetPhaseNum() : 0;
  int attempt = m_pCache != nullptr ? m_pCache->GetPhaseAttemptNum() : 0;
  char key[96];
  snprintf(key, sizeof(key), "%llu_%d_%d", (unsigned long long)m_ullJobId, phase, attempt);
  // Gives up an id from an earlier Initialize first, so that a sole holder of the same key gets 0
  // again and not 1. It stands before the lock below because it takes that lock itself.
  ReleaseCtlrId();
  CtlrIds& ids = TheCtlrIds();
  int id;
  {
    ZrCriticalSectionLock l(&ids.cs);
    CtlrIdKey& k = ids.ids[key];
    id = k.next++;
    ++k.live;
  }
  m_sCtlrIdKey = key;
  Log(0, "Returning CtlrId [%d] for m_ullJobId [%llu] GetPhaseNum() [%d] GetPhaseAttemptNum() [%d].", id,
      (unsigned long long)m_ullJobId, phase, attempt);
  return id;
}

int CDedupChunksCtlr::ConnectRizi(uint32_t groupMask, bool checkOfflineSplits, int /*unused*/) {
  m_uGroupMask = groupMask;
  int r = ConnectRiziInternal(groupMask, checkOfflineSplits);
  // A thread that is already idle would otherwise notice the connection only when its idle wait
  // runs out.
  if (r == 0 && m_bThreaded) Wakeup();
  return r;
}

// Connects the groups chosen by groupMask and sets m_bConnected only when all of them succeed. Any
// failure is also reported to the cache, so controllers sharing it do not go on waiting.
int CDedupChunksCtlr::ConnectRiziInternal(uint32_t groupMask, bool checkOfflineSplits) {
  int rc = 0;
  if (!m_bClientInitialized) {
    if (m_sidb.InitializeByEngineId(static_cast<int>(m_uStoreId)) != 0) {
      Log(0, "Failed to initialize RiziClientApi. Engine [%d]", (int)m_uStoreId);
      m_nCompletedCode = -1;
      rc = -1;
    } else {
      m_bClientInitialized = true;
    }
  }
  if (rc == 0) {
    CDBConfig config = m_sidb.GetConfig();
    if (checkOfflineSplits && config.GetOfflineSplitsCount() != 0) {
      Log(0, "Error: One or more splits are in offline state. DV cannot continue for EngId [%d]", (int)m_uStoreId);
      SetError(-1, 0, "One or more splits are in offline state. EngId [%u]", m_uStoreId);
      rc = -1;
    } else {
      m_sidb.SetResiliencyMode(false);
      m_sidb.SetJobId(m_ullJobId);
      // Bit i of the mask stands for group i: mask 5 with three groups connects 0 and 2. The limit
      // of 32 keeps the shift within the width of the mask.
      for (int i = 0; i < config.GetNumGroups() && i < 32; ++i) {
        if (!(groupMask & (1u << i))) continue;
        int r = m_sidb.ConnectGroup(i);
        if (r != 0) {
          Log(0, "Failed to connect to primary DV group, Err [%d], Grp [%d], GrpSumry [%d]", r, i, (int)groupMask);
          // Corruption gives -2 at once, while other connect errors give -1, which
          // GetCompletedCode turns into -2 only after the fourth attempt.
          m_nCompletedCode = (r == SIDBCode::kCorrupted || r == SIDBCode::kCorrupted2) ? -2 : -1;
          rc = -1;
          break;
        }
      }
    }
  }
  if (rc == 0) {
    m_bConnected = true;
    return 0;
  }
  if (m_pCache != nullptr) m_pCache->SetFailed(GetCompletedCode(), m_szErrorStr);
  return -1;
}

// Returns 0 without applying the new arguments if a thread is already started. On success it
// returns only after the new thread has answered a resume message or closed its queue.
int CDedupChunksCtlr::Start(bool incrementalVerification, bool compaction, int phaseAttempt) {
  {
    // Under the lock Stop takes: a start either comes before a stop, which
    // then stops the thread, or after it and is refused; a thread started
    // behind a stop would only end with a stop that never comes.
    ZrCriticalSectionLock l(&m_csStart);
    if (m_bStopRequested) {
      Log(0, "Dedup chunk controller was stopped; not starting it. Id [%d]", m_nCtlrId);
      return -1;
    }
    if (m_bThreadStarted) return 0;
    int r = StartThreadLocked(incrementalVerification, compaction, phaseAttempt);
    if (r != 0) return r;
  }
  // Sent after the lock is released, because it waits without limit and a Stop from another thread
  // needs m_csStart meanwhile.
  Resume(-1);
  return 0;
}

// The caller holds m_csStart. The options and flags are set before the thread is created, because
// Run reads them from its first steps.
int CDedupChunksCtlr::StartThreadLocked(bool incrementalVerification, bool compaction, int phaseAttempt) {
  m_bThreaded = true;
  m_bIncrementalVerf = incrementalVerification;
  m_bCompaction = compaction;
  m_nPhaseAttempt = phaseAttempt;
  m_bQuit = false;
  {
    ZrCriticalSectionLock l(&m_csQueryList);
    m_bQueriesStopped = false;
  }
  {
    ZrCriticalSectionLock l(&m_csMessages);
    // Reopens a queue that an earlier run closed on its way out; otherwise the resume from Start
    // would be answered with -1.
    m_bQueueClosed = false;
  }
  // Set before the thread runs: a thread that ends at once is still joined.
  m_bThreadStarted = true;
  if (m_thread.create(&CDedupChunksCtlr::DedupChunksCtlrStatic, this) != 0) {
    m_bThreadStarted = false;
    Log(0, "Cannot start the dedup chunk collector thread.");
    return -1;
  }
  return 0;
}

void* CDedupChunksCtlr::DedupChunksCtlrStatic(void* arg) {
  static_cast<CDedupChunksCtlr*>(arg)->Run();
  return nullptr;
}

// The closed check and the push share one lock with CloseMessageQueue. A message is therefore
// either queued in time to be served or swept, or refused here with -1, and a waiting sender gets
// an answer in each case.
void CDedupChunksCtlr::SubmitMessage(const std::shared_ptr<Message>& msg, MessageLocation where) {
  {
    ZrCriticalSectionLock l(&m_csMessages);
    if (!m_bQueueClosed) {
      if (where == kQueueFront) {
        m_lMessages.push_front(msg);
      } else {
        m_lMessages.push_back(msg);
      }
      m_semMessages.release();
      return;
    }
  }
  // The thread has ended: nobody will serve the message.
  msg->response = -1;
  if (msg->replyEvent != nullptr) msg->replyEvent->set();
}

// Takes the leftovers under the lock and answers them outside it. Their semaphore counts remain,
// which is why Run must tolerate a wakeup with an empty list.
void CDedupChunksCtlr::CloseMessageQueue() {
  std::list<std::shared_ptr<Message>> left;
  {
    ZrCriticalSectionLock l(&m_csMessages);
    m_bQueueClosed = true;
    left.swap(m_lMessages);
  }
  for (const auto& msg : left) {
    msg->response = -1;
    if (msg->replyEvent != nullptr) msg->replyEvent->set();
  }
}

void CDedupChunksCtlr::JoinThread() {
  // Held during the whole join: a second caller waits until the thread has ended, then finds the
  // flag cleared and does not join twice.
  ZrCriticalSectionLock l(&m_csCompletion);
  if (m_bThreadStarted) {
    m_thread.join();
    m_bThreadStarted = false;
  }
}

// Refuses later starts for good, then overtakes queued messages by going to the front. Work
// already under way is finished first, since the thread looks at the queue only between work
// passes.
int CDedupChunksCtlr::Stop() {
  {
    ZrCriticalSectionLock l(&m_csStart);
    m_bStopRequested = true;
    if (!m_bThreadStarted) return 0;
  }
  Log(0, "Signaling dedup chunk controller thread to stop. Id [%d]", m_nCtlrId);
  auto msg = std::make_shared<Message>();
  msg->type = kMsgStop;
  SubmitMessage(msg, kQueueFront);
  Log(0, "Waiting for dedup chunk controller thread to exit.");
  JoinThread();
  Log(0, "Wait completed. Ctlr thread stopped. Id [%d]", m_nCtlrId);
  return 0;
}

// Carries no request of its own: it ends the semaphore wait so that Run evaluates ShouldDoWork
// again.
int CDedupChunksCtlr::Wakeup() {
  if (!m_bThreadStarted) return 0;
  Log(2, "Signaling dedup chunk controller thread to wakeup.");
  auto msg = std::make_shared<Message>();
  msg->type = kMsgWakeup;
  SubmitMessage(msg, kQueueFront);
  Log(2, "Wakeup completed.");
  return 0;
}

// Asks nothing of the thread, so it returns only once the thread ends by finished work, by a
// failure or by a stop from elsewhere.
int CDedupChunksCtlr::WaitForCompletion() {
  if (m_bThreadStarted) {
    Log(0, "Waiting for dedup chunk controller thread to finish.");
    JoinThread();
  }
  Log(0, "Wait completed. Id [%d]", m_nCtlrId);
  return 0;
}

int CDedupChunksCtlr::WaitForReply(Message* msg, int timeoutMs) {
  if (timeoutMs < 0) {
    // Without limit: the thread answers every message, also when it ends.
    while (!msg->replyEvent->wait(120000)) {
    }
    return 0;
  }
  // Returns 1 on timeout. The message stays queued then and still takes effect when the thread
  // reaches it.
  return msg->replyEvent->wait(static_cast<unsigned long>(timeoutMs)) ? 0 : 1;
}

// A timeout of 0 posts the message and returns at once, a negative one waits without limit, and a
// positive one returns 1 if no answer came in time. Without a thread it returns 0.
int CDedupChunksCtlr::Resume(int timeoutMs) {
  Log(0, "Signaling dedup chunk controller thread to resume.");
  if (!m_bThreadStarted) return 0;
  auto msg = std::make_shared<Message>();
  msg->type = kMsgResume;
  if (timeoutMs != 0) msg->replyEvent = new ZrEvent(true);
  SubmitMessage(msg, kQueueBack);
  if (timeoutMs == 0) return 0;
  Log(0, "Waiting for a response.");
  if (WaitForReply(msg.get(), timeoutMs) != 0) {
    Log(0, "Unable to resume within specified time. Timeout [%d] MS", timeoutMs);
    return 1;
  }
  Log(0, "Resumed dedup chunk ctlr Id [%d]. Rsp [%d]", m_nCtlrId, msg->response);
  return msg->response;
}

// The thread serves this through StopInternal, which also disconnects and sets the quit flag or
// failure in the cache. Resume clears only m_bSuspended, so work needs a new ConnectRizi as well.
int CDedupChunksCtlr::Suspend(int timeoutMs) {
  if (m_bSuspended) {
    Log(0, "Already suspended.");
    return 0;
  }
  Log(0, "Signaling dedup chunk controller thread to suspend.");
  auto msg = std::make_shared<Message>();
  msg->type = kMsgSuspend;
  if (timeoutMs != 0) msg->replyEvent = new ZrEvent(true);
  SubmitMessage(msg, kQueueBack);
  if (timeoutMs == 0) return 0;
  Log(0, "Waiting for a response...");
  if (WaitForReply(msg.get(), timeoutMs) != 0) {
    Log(0, "Unable to suspend within specified time. Timeout [%d] MS", timeoutMs);
    return 1;
  }
  Log(0, "Suspended dedup chunk controller thread. Rsp [%d]", msg->response);
  return msg->response;
}

// Initializes the client itself if needed, so it can be called without a prior ConnectRizi, which
// then reuses that client.
int CDedupChunksCtlr::StopRizi() {
  if (!m_bClientInitialized) {
    if (m_sidb.InitializeByEngineId(static_cast<int>(m_uStoreId)) != 0) {
      Log(0, "Failed to initialize RiziClientApi. Engine [%d]", (int)m_uStoreId);
      return -1;
    }
    m_bClientInitialized = true;
  }
  if (m_sidb.Stop(0, 3600) != 0) {
    Log(0, "Failed to stop engine [%d]", (int)m_uStoreId);
    return -1;
  }
  return 0;
}

// Turns any failure into -2 once the attempt number, from the cache or from Start, exceeds 4: -1
// stays -1 in attempt 4 and becomes -2 in attempt 5. Codes of 0 and above pass unchanged.
int CDedupChunksCtlr::GetCompletedCode() const {
  int code = m_nCompletedCode;
  if (code < 0 && m_pCache != nullptr && m_pCache->GetPhaseAttemptNum() > 4) return -2;
  if (code < 0 && m_nPhaseAttempt > 4) return -2;
  return code;
}

const char* CDedupChunksCtlr::GetErrorStr(int* subCode) const {
  if (subCode != nullptr) *subCode = m_nErrorSubCode;
  return m_szErrorStr;
}

// Shared by stop and suspend; only quit ends the loop. Run signals the reply afterwards, so a
// waiting caller continues only when the disconnect is done.
void CDedupChunksCtlr::OnStop(Message* msg, bool quit) {
  if (quit) {
    Log(0, "Quit event triggered.");
    m_bQuit = true;
  }
  StopInternal(false);
  msg->response = 0;
}

int CDedupChunksCtlr::Run() {
  Log(0, "Dedup Chunks Controller thread alive. CtlrId [%d]", m_nCtlrId);
  bool ok = true;
  if (m_pCache != nullptr && m_pCache->GetPhaseNum() == 3) {
    int r = InitOrphanListing();
    if (r != 0) {
      Log(0, "Cannot initialize chunk collection. CtrlId [%d]. iRet [%d]", m_nCtlrId, r);
      SetError(-1, 0, "Cannot initialize orphan chunk listing. Err [%d]", r);
      StopInternal(false);
      // Skips the loop but not the code after it, so a Start waiting for its resume message is
      // still answered.
      ok = false;
    }
  }
  while (ok && !m_bQuit) {
    // Another controller or a record fetch failed the phase: this controller
    // ends with that failure instead of waiting for work that cannot come.
    if (m_nCtlrId == 0 && m_pCache != nullptr && m_pCache->GetCompletedCode() < 0 && m_nCompletedCode == 0) {
      const char* text = m_pCache->GetErrorStr();
      SetError(m_pCache->GetCompletedCode(), 0, "%s", text != nullptr ? text : kDefaultError);
      StopInternal(false);
      break;
    }
    int work = 0;
    bool pending = ShouldDoWork(work);
    // With work pending the wait is 0 and only polls, so messages go first yet work is not
    // delayed. Without work the thread sleeps here until a message or the idle limit.
    if (m_semMessages.wait(pending ? 0 : m_ulIdleWaitMs)) {
      std::shared_ptr<Message> msg;
      {
        ZrCriticalSectionLock l(&m_csMessages);
        if (!m_lMessages.empty()) {
          msg = m_lMessages.front();
          m_lMessages.pop_front();
        }
      }
      if (!msg) continue;
      switch (msg->type) {
        case kMsgStop:
          OnStop(msg.get(), true);
          break;
        case kMsgSuspend:
          OnStop(msg.get(), false);
          break;
        case kMsgResume:
          m_bSuspended = false;
          msg->response = 0;
          break;
        case kMsgWakeup:
          msg->response = 0;
          break;
        case kMsgGetChunkIntegrityRec:
          OnGetChunkIntegrityRec(static_cast<GetChunkIntegrityRecMessage*>(msg.get()));
          break;
        default:
          Log(0, "Unknown msg [%d].", msg->type);
          msg->response = -1;
          break;
      }
      // Set only after the response is stored, since the waiting caller reads it as soon as it
      // wakes.
      if (msg->replyEvent != nullptr) msg->replyEvent->set();
      continue;
    }
    if (work == 0) {
      if (m_pCache != nullptr) m_pCache->LogStats(false);
      continue;
    }
    if (!DoWork(work)) break;
  }
  Log(0, "Dedup chunks controller msg processor loop exited. Code [%d], Quit [%d]", (int)m_nCompletedCode,
      (int)m_bQuit.load());
  CloseMessageQueue();
  return 0;
}

// Fills work with the steps possible now and returns whether there are any. An urgent send is
// returned alone, so that collecting does not hold it up; the remaining steps are found in the
// next pass.
bool CDedupChunksCtlr::ShouldDoWork(int& work) {
  work = 0;
  if (!m_bConnected || m_pCache == nullptr) return false;
  if (m_nCtlrId != 0) {
    ZrCriticalSectionLock l(&m_csQueryList);
    if (!m_vQueryList.empty()) {
      work |= kQueryIds;
      return true;
    }
    return false;
  }
  bool urgent = false;
  if (m_pCache->GetPhaseNum() == 3) {
    if (m_pCache->CanSendDedupChunks(urgent)) {
      work |= kSend;
      if (urgent) return true;
    }
    // Phase 3 has no CRC step, so it is complete once the health of all chunks is sent. Other
    // phases end on the CRC status instead.
    if (m_pCache->SentAllChunksHealth()) work |= kAllDone;
    return work != 0;
  }
  if (m_pCache->CanSendDedupChunks(urgent)) {
    work |= kSend;
    if (urgent) return true;
  }
  bool unused = false;
  if (m_pCache->CanGetDedupChunks(unused)) work |= kCollect;
  if (m_pCache->SentAllChunksHealth() && m_pCache->CanGetDedupChunksForCrcCheck()) work |= kCrcReval;
  if (m_pCache->SentAllChunksCRCStatus()) work |= kAllDone;
  return work != 0;
}

// Runs the chosen steps in a fixed order and returns false when the thread is to end. Each failing
// step sets the completed code before StopInternal, which decides by that code what to tell the
// cache.
bool CDedupChunksCtlr::DoWork(int work) {
  if (work & (kCollect | kCrcReval)) {
    // Collecting wins if both bits are set, and the CRC check waits for a later pass. With
    // kCollect, kCrcReval and kSend set, this pass collects and then sends.
    int r = (work & kCollect) ? CollectChunks() : ValidateDedupChunksCRC();
    switch (r) {
      case 2:
      case 4:
        break;
      case 3:
        // Pauses before the next try so the loop does not spin. Messages, a stop included, wait
        // this long too, because the same thread serves them.
        KASLEEP(2000);
        break;
      case -8:
      case -7:
      case -6:
      case -5:
      case -3:
      case -2:
        // These results give -2 in any attempt, unlike the -1 below, which depends on the attempt
        // number.
        m_nCompletedCode = -2;
        StopInternal(false);
        return false;
      default:
        if (r < 0) {
          // -4, -1 and any other negative result fail the stream: retrying
          // a failing call at once would only spin.
          m_nCompletedCode = -1;
          StopInternal(false);
          return false;
        }
        zrassert(0, __FILE__, __func__, __LINE__);
        break;
    }
  }
  if (work & kSend) {
    if (SendChunksAndGoodPrimaries() != 0) {
      m_nCompletedCode = -1;
      StopInternal(false);
      return false;
    }
  }
  if (work & kQueryIds) {
    if (QueryPrimaryIds() != 0) {
      m_nCompletedCode = -1;
      StopInternal(false);
      return false;
    }
  }
  // Checked last, so a send chosen in the same pass is carried out before the connection is
  // closed.
  if (work & kAllDone) {
    Log(0, "Dedup Chunks Controller thread exiting. CtlrId [%d]", m_nCtlrId);
    StopInternal(true);
    return false;
  }
  return true;
}

// Clears m_bConnected first, so a repeated call does not end the enumeration or disconnect again.
// With allDone the cache is told neither of a failure nor of a quit.
int CDedupChunksCtlr::StopInternal(bool allDone) {
  if (m_bConnected) {
    m_bConnected = false;
    if (!allDone && m_pCache != nullptr) {
      if (m_nCompletedCode < 0) {
        m_pCache->SetFailed(GetCompletedCode(), m_szErrorStr);
      } else {
        m_pCache->SetQuitFlag();
      }
    }
    // The enumeration is ended through m_sidb and so has to go before the disconnect. Clearing the
    // handle keeps the destructor from ending it a second time.
    if (m_hEnum != nullptr) {
      m_sidb.GetDedupChunkRecsEnd(static_cast<SIDBHandle_t>(m_hEnum));
      m_hEnum = nullptr;
    }
    m_sidb.Disconnect();
  } else if (!allDone && m_nCompletedCode < 0 && m_pCache != nullptr) {
    // Reached when the failure came before a connection or after it was closed, so that the cache
    // still hears of it.
    m_pCache->SetFailed(GetCompletedCode(), m_szErrorStr);
  }
  m_bSuspended = true;
  SignalQueriesDone();
  return 0;
}
