// The coordinator's additional stream reservation: on every running idle step
// it asks the job manager for more streams, polls for the answer, dispatches
// what was allocated, keeps the job state at waiting or running, and reads
// from the answers whether the phase has ended and with which result. For a
// deduplication-database verification job it also decides, once every stream
// has exited, whether the phase is complete.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "coordination/CoordinatorWire.h"
#include "coordination/MMConfigsParam.h"
#include "coordination/ZRJobReplController.h"
#include "coordination/ZRJobReplCoordinator.h"
#include "platform/base/zrassert.h"
#include "platform/mm/ZRMMconfig.h"
#include "platform/time/ZrTime.h"
#include "service/ZRReplJobCtrlWrapper.h"

using namespace coordwire;

// Names m_Log and m_llJobId directly, so it can be used only where those members are in scope,
// that is, inside the coordinator's own non-static methods.
#define CLOG(level, ...) m_Log.DebugTag(kTag, level, m_llJobId, __VA_ARGS__)

namespace {

const int kJobStateRunning = 1;
const int kJobStateWaiting = 3;

// Process-wide, read and written by the coordinators of concurrent jobs: -1.0
// until the setting was read with a value below 101.
std::atomic<float> g_fDataGainTolerance{-1.0f};

// The phase of a verification job: the number after the token's first ':',
// 0 when there is none.
int PhaseOfToken(const std::string& token) {
  // For a token such as "812:4:1" strtol starts after the first colon and stops at the next one,
  // which gives 4. A token with nothing numeric after the colon gives 0, the same as a token
  // without a colon.
  const size_t colon = token.find(':');
  if (colon == std::string::npos) return 0;
  return static_cast<int>(std::strtol(token.c_str() + colon + 1, nullptr, 10));
}

// Phases whose streams the verification workers run.
bool IsPhaseRunByDDB(int phase) { return phase == 1 || phase == 3 || phase == 4; }

}  // namespace

// One step of the reservation. False means that the phase ends here: it failed, ran out of
// retries, or is a verification phase that has just been judged. Answers 4, 5, 6 and 9 end the job
// differently: they set m_bJobCompleted and still return true, so a caller has to look at both the
// flag and the return value.
bool CZRJobReplicatorCoordinator::CheckAdditionalStreams() {
  const bool idle = m_nPendingStreams == 0;
  const bool synthFull = m_pJobMgr->getJobType() == ZR_JOBTYPE_SYNTHFULL;
  const time_t now = ZrTime::Now();

  // The idle test has to come first, because IsDDBVerfComplete asserts that no stream is still in
  // progress. This branch also runs before m_nReservationResult is looked at, so an outstanding
  // request does not delay the verdict.
  if (idle && m_pJobMgr->IsDDBVerf() && IsPhaseRunByDDB(PhaseOfToken(m_pJobMgr->getJobToken()))) {
    std::pair<bool, int> done = IsDDBVerfComplete();
    m_bJobCompleted = done.first;
    m_PhaseCompleteSatus = done.second;
    CLOG(1,
         "All streams have exited in a DDB verification job. Considering current phase comlete. m_bJobCompleted [%s], "
         "m_PhaseCompleteSatus [%d].",
         m_bJobCompleted ? "true" : "false", m_PhaseCompleteSatus);
    return false;
  }
  // Answer 2 set a 900 second pause on the assumption that running streams carry on the work. Once
  // none is left, waiting would only stall the job, so the next request becomes due at once.
  if (idle && m_nReservationResult == 2) m_ullCheckInterval = 0;

  // Result 0 means that a request was submitted and its answer is still out. This block always
  // returns, so no second request is made until the answer resets the result to -1.
  if (m_nReservationResult == 0) {
    int allocated = 0;
    // m_bWaiting remembers that the waiting state was already set, so repeated polls of the same
    // request do not set it again.
    if (!synthFull && !m_bWaiting && idle) {
      CLOG(1, "Reservation Status: Setting the JobState to Waiting");
      m_pJobMgr->setJobStatus(kJobStateWaiting);
      m_bWaiting = true;
    }
    switch (m_pJobMgr->checkStatusOfAdditionalResourceRequest(allocated, 0)) {
      case 0:
        CLOG(1, "Reservation Status: Reservation response successful. AllocatedStreams:[%d].. Dispatching New Streams..",
             allocated);
        if (!synthFull && idle) {
          CLOG(1, "Reservation Status: Setting the JobState to Running");
          m_pJobMgr->setJobStatus(kJobStateRunning);
          m_bWaiting = false;
        }
        // An answer may be successful and still allocate nothing. It is used up either way, and
        // the next request follows once the check interval has passed.
        if (allocated > 0) DispatchStreams();
        m_nReservationResult = -1;
        break;
      case 1:
        // The interval counts from m_tLastReservation, which was set at submission and is not
        // renewed here. A failure that arrives 400 seconds after the request is therefore followed
        // by a new request on the next step.
        m_ullCheckInterval = 300;
        CLOG(1, "Reservation Status: Reservation response failed. Resubmitting reservation request in [%lu] seconds.",
             static_cast<unsigned long>(m_ullCheckInterval));
        m_nReservationResult = -1;
        break;
      case 2:
        // Only an idle coordinator gives up on a missing answer. While streams run, the request
        // may stay open past the limit, since the job still makes progress.
        if (idle && now - m_tLastReservation > static_cast<time_t>(m_nChunkPopulateInterval)) {
          m_pJobMgr->setPendingCause(kCauseNoReservationAnswer, 0);
          CLOG(1, "Reservation Status: No reservation response from JM in [%d] seconds. Failing the phase.",
               m_nChunkPopulateInterval);
          return false;
        }
        break;
      default:
        break;
    }
    return true;
  }

  // Both times are whole seconds and the comparison is strict: with a last request at 1000 and an
  // interval of 300, the first step that asks again is at 1301.
  if (!(now - m_tLastReservation > static_cast<time_t>(m_ullCheckInterval))) return true;

  int failStatus = -1;
  if (!m_pJobMgr->allocateAdditionalStreams(static_cast<int>(m_ullReserveStreams), idle, m_nReservationResult,
                                            failStatus)) {
    if (failStatus == 2) {
      m_pJobMgr->setPendingCause(kCauseTokenMismatch, 0);
      CLOG(1, "Reservation Status: Job Token mismatch returned by JM. Failing the phase.");
      return false;
    }
    m_ullCheckInterval = 300;
    CLOG(1,
         "Reservation Status: Cannot allocate additional streams..check for additional streams after [%lu] seconds, "
         "pending streams [%d]",
         static_cast<unsigned long>(m_ullCheckInterval), m_nPendingStreams);
    // The counter grows only on idle steps, and any call that goes through sets it back to 0. The
    // twelfth idle failure without such a call in between ends the phase.
    if (idle && ++m_nAllocationFailures > 11) {
      CLOG(1, "Reservation Status: Cannot allocate additional streams for [%d] times. Failing the phase.",
           m_nAllocationFailures);
      return false;
    }
    m_tLastReservation = ZrTime::Now();
    return true;
  }

  // The call above left its answer in m_nReservationResult. An answer of 0 stays there and sends
  // the following steps into the polling block.
  const int result = m_nReservationResult;
  switch (result) {
    case 0:
      if (!synthFull && idle) m_bWaiting = true;
      CLOG(1, "Reservation Status: Reservation call successfully submitted, pending streams [%d]", m_nPendingStreams);
      break;
    case 2:
      m_ullCheckInterval = 900;
      CLOG(1,
           "Reservation Status: No new readers can be allocated, check for additional streams after [%lu] seconds, "
           "pending streams [%d]",
           static_cast<unsigned long>(m_ullCheckInterval), m_nPendingStreams);
      break;
    case 7:
      m_ullCheckInterval = 300;
      // The twelfth idle answer of 7 in a row ends the phase. Any other answer clears the count
      // below, but a call that fails outright returns earlier and leaves it as it is.
      if (idle && ++m_nFailedReservations > 11) {
        CLOG(1, "Reservation Status: Reservation attempt failed [%d] times. Failing the phase.", m_nFailedReservations);
        return false;
      }
      CLOG(1,
           "Reservation Status: Reservation request failed, check for additional streams after [%lu] seconds. "
           "Reservation Failed [%d] times, pending streams [%d]",
           static_cast<unsigned long>(m_ullCheckInterval), m_nFailedReservations, m_nPendingStreams);
      break;
    case 11:
    case 12:
      // Without streams nobody is left to copy the remaining data, so the phase ends now, as
      // partial success for 11 and as failure for 12. With streams running, both answers only
      // postpone the next request.
      if (idle) {
        if (result == 11) {
          m_PhaseCompleteSatus = 3;
          CLOG(1,
               "Reservation Status: There is more data to copy, COMPLETING THE PHASE WITH PARTIALSUCCESS as active "
               "stream count is zero");
        } else {
          m_PhaseCompleteSatus = 2;
          CLOG(1,
               "Reservation Status: There is more data to copy, COMPLETING THE PHASE WITH FAILED as active stream "
               "count is zero");
        }
        return false;
      }
      m_ullCheckInterval = 900;
      CLOG(1,
           "Reservation Status: There is more data to copy, ret [%d], check for additional streams after [%lu] "
           "seconds, pending streams [%d]",
           result, static_cast<unsigned long>(m_ullCheckInterval), m_nPendingStreams);
      break;
    case 3:
      // Counted on busy steps too, unlike the other two counters. After four such answers while
      // streams ran, a fifth one that finds the coordinator idle ends the phase immediately.
      ++m_nMoreDataAnswers;
      if (idle && m_nMoreDataAnswers > 4) {
        m_PhaseCompleteSatus = 2;
        CLOG(1,
             "Reservation Status: There is more data to copy, COMPLETING THE PHASE WITH FAILED as active stream count "
             "is zero and retry limit [5] has reached");
        return false;
      }
      m_ullCheckInterval = 300;
      CLOG(1,
           "Reservation Status: There is more data to copy, ret [%d], check for additional streams after [%lu] "
           "seconds, pending streams [%d]",
           result, static_cast<unsigned long>(m_ullCheckInterval), m_nPendingStreams);
      break;
    case 4:
      m_bJobCompleted = true;
      m_PhaseCompleteSatus = 1;
      CLOG(1, "Reservation Status: JOB COMPLETED WITH SUCCESS");
      break;
    case 6:
      m_bJobCompleted = true;
      m_PhaseCompleteSatus = 3;
      CLOG(1, "Reservation Status: JOB COMPLETED WITH PARTIAL SUCCESS");
      break;
    case 5:
      m_bJobCompleted = true;
      m_PhaseCompleteSatus = 2;
      CLOG(1, "Reservation Status: JOB COMPLETED WITH FAILURE");
      break;
    case 9:
      m_bJobCompleted = true;
      m_PhaseCompleteSatus = 14;
      CLOG(1, "Reservation Status: JOB COMPLETED WITH WARNINGS");
      break;
    default:
      m_ullCheckInterval = 300;
      CLOG(1,
           "Reservation Status: Unknown Retrun Value from allocateAdditionalStreams():[%d]..check for additional "
           "streams after [%lu] seconds, pending streams [%d]",
           result, static_cast<unsigned long>(m_ullCheckInterval), m_nPendingStreams);
      break;
  }
  if (result != 7) m_nFailedReservations = 0;
  if (result != 3) m_nMoreDataAnswers = 0;
  m_nAllocationFailures = 0;
  m_tLastReservation = ZrTime::Now();
  return true;
}

// Tells how many milliseconds may pass before the next idle step is useful, between 10 and 5000.
// It mirrors the timing rules of CheckAdditionalStreams, so a change to the intervals there has to
// be matched here.
unsigned long CZRJobReplicatorCoordinator::IdleStepDueMs() const {
  const int64_t kLongestMs = 5000;
  const int64_t kShortestMs = 10;
  const int64_t kAnswerPollMs = 100;
  // While streams run, their messages bring the steps that matter.
  if (m_nState != COORDINATOR_RUNNING || m_bJobCompleted || CountPendingStreams() != 0) return kLongestMs;
  if (m_nReservationResult == 0) {
    // An answer is awaited: asked for often just after the request, less and
    // less often the longer it takes (a job may wait hours for resources),
    // never less often than the handler's own pace.
    const int64_t awaitedMs = ZrTime::NowMs() - (static_cast<int64_t>(m_tLastReservation) + 1) * 1000;
    // The wait grows with the age of the request: 100 ms during the first second, 2000 ms when the
    // request second began 3 seconds ago, and 5000 ms from 6 seconds on.
    return static_cast<unsigned long>(std::max(kAnswerPollMs, std::min(kLongestMs, awaitedMs)));
  }
  // Idle with answer 2: the check interval becomes 0 at the next step.
  const int64_t interval = m_nReservationResult == 2 ? 0 : static_cast<int64_t>(m_ullCheckInterval);
  // The extra second matches the strict comparison in CheckAdditionalStreams: a last request at
  // 1000 with interval 300 is due at 1301000 ms. Without it the step would come up to a second
  // early and do nothing. A due time already past gives the 10 ms minimum.
  const int64_t dueMs = (static_cast<int64_t>(m_tLastReservation) + interval + 1) * 1000;
  return static_cast<unsigned long>(std::max(kShortestMs, std::min(kLongestMs, dueMs - ZrTime::NowMs())));
}

// Returns whether the phase is complete, and its status. Completion comes from the phase, the job
// flags and sometimes the count of compactable chunks. The status comes from the streams' end
// states, except in phase 4, where the chunk counts grade it.
std::pair<bool, int> CZRJobReplicatorCoordinator::IsDDBVerfComplete() {
  const int flags = m_pJobMgr->getJobFlags();
  const int phase = PhaseOfToken(m_pJobMgr->getJobToken());
  uint64_t compactable = 0, compacted = 0, dataGain = 0;
  bool completed = false;
  bool byCompactable = false;
  switch (phase) {
    case 1:
      // The order of the tests decides when several flags are set: 0x48 is not complete because
      // 0x40 wins, 0x28 goes by the compactable count because 0x8 wins over 0x20, and 0x10 alone
      // is complete.
      if (flags & 0x40)
        completed = false;
      else if (flags & 0x8)
        byCompactable = true;
      else if (flags & (0x20 | 0x4))
        completed = false;
      else
        completed = true;
      break;
    case 3:
      byCompactable = true;
      break;
    case 2:
    case 4:
      completed = true;
      break;
    default:
      return std::make_pair(false, 2);
  }
  // Phase 4 is complete whatever the counts say, but needs them for its status. If they cannot be
  // read, it too is reported as not complete with status 2.
  if (byCompactable || phase == 4) {
    if (DDBVerfController::HasCompactableChunksStatic(m_pJobMgr->getRIZIStoreId(), compactable, compacted, dataGain,
                                                      m_Log) != 0) {
      CLOG(1, "Error: Unable to find if DDB has compactable chunks. Running defrag phase.");
      return std::make_pair(false, 2);
    }
    CLOG(1,
         "Compactable chunk count [%llu]. Compacted chunk count [%llu]. Data gain chunk count [%llu]. nPhaseNum [%d]. "
         "nJobFlags [%X].  ",
         static_cast<unsigned long long>(compactable), static_cast<unsigned long long>(compacted),
         static_cast<unsigned long long>(dataGain), phase, static_cast<unsigned>(flags));
    if (byCompactable) completed = compactable == 0;
  }

  int status = 1;
  // One failed stream makes the status 2 but leaves the completion verdict alone, so a phase can
  // be complete and failed at once.
  if (phase != 4) {
    for (const auto& StreamPair : m_StreamMap) {
      zrassert(StreamPair.second.iState != STREAM_IN_PROGRESS, __FILE__, __func__, __LINE__);
      if (StreamPair.second.iState == STREAM_FAILED_FAIL_THE_JOB ||
          StreamPair.second.iState == STREAM_COMPLETED_FAILURE)
        status = 2;
    }
    return std::make_pair(completed, status);
  }
  float factor = g_fDataGainTolerance.load();
  // Comparing a float for equality works here because -1.0 is stored exactly. Two jobs may both
  // find it and read the setting, which costs only a second read.
  if (factor == -1.0f) {
    MMConfigsParam param;
    ZRMMconfig config(2);
    if (config.getMMConfigsParam("MMS2_CONFIG_DEFRAG_DATA_GAIN_TOLERANCE_CHUNK_COUNT_PERCENT", param) == 0) {
      if (param.m_nValues[0] < 101) g_fDataGainTolerance.store(static_cast<float>(param.m_nValues[0]) / 100.0f);
      factor = g_fDataGainTolerance.load();
      CLOG(1, "Job option: Defrag data gain tolerance factor [%0.2f]", static_cast<double>(factor));
    } else {
      CLOG(1, "Failed to get MMS2_CONFIG_DEFRAG_DATA_GAIN_TOLERANCE_CHUNK_COUNT_PERCENT.");
      // Applies to this call alone: the shared value stays at -1.0, so the next phase 4 check
      // tries to read the setting again.
      factor = 0.0f;
    }
  }
  // With 100 compactable chunks, 85 compacted is under 90 percent and gives status 3. Below 10
  // compactable chunks that test is skipped, as a single chunk would weigh too much. The data gain
  // is tested last: with a factor of 0.05 and 200 compactable chunks, a gain of 11 gives status 3
  // and 9 gives 1.
  if (compacted == 0) {
    status = 2;
  } else if (compacted < compactable && static_cast<double>(compacted) < 0.9 * static_cast<double>(compactable) &&
             compactable >= 10) {
    status = 3;
  } else if (static_cast<float>(dataGain) > factor * static_cast<float>(compactable)) {
    status = 3;
  } else {
    status = 1;
  }
  return std::make_pair(completed, status);
}
