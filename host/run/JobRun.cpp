#include "host/run/JobRun.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "DataPipe/Shared/ZROnDemandSvcInterface.h"
#include "host/run/DDBVerfSummary.h"
#include "host/run/FaultsFired.h"
#include "host/run/Findings.h"
#include "host/run/IdleSignal.h"
#include "host/run/Phases.h"
#include "host/run/Progress.h"
#include "host/run/WriteFailures.h"
#include "host/run/ProgressPacer.h"
#include "host/run/ServiceReceiver.h"
#include "host/run/ServiceStart.h"
#include "host/run/ServiceStop.h"
#include "host/run/StopSignals.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/simulation/ReconSetup.h"
#include "host/simulation/StoreChunkLists.h"
#include "host/simulation/Verification.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/jm/JMSimulator.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/ZrEntitiesMsgs.h"
#include "platform/network/CZrNetwork.h"
#include "platform/snap/ZRSnapClientAPI.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/time/ZrTime.h"

namespace {

const char kJobManagerHost[] = "jobmanager";
using Param = JobManager::VeskReplicatorODSParam;
using Launch = JobManager::VeskReplicatorLaunchCoordinatorReq;

int g_acceptedJobs = 0;
int OnJobAccepted() { return ++g_acceptedJobs; }

typedef std::chrono::steady_clock Clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string JobParametersXml(const Scenario& scenario) {
  JobManager::VeskReplicatorODSParam param;
  param.setint64(Param::kJobId, scenario.job.id);
  param.setstring(Param::kJobToken, scenario.job.token);
  param.setint64(Param::kJobType, scenario.job.type);
  std::string xml;
  param.serialize(xml, false);
  return xml;
}

// What the job manager sends the media server that is to coordinate the job.
bool SendLaunchRequest(const Scenario& scenario) {
  CZrNetworkServer& server = CZrNetworkServer::Instance();
  CZrNetworkServer::Receiver quiet;  // nothing is expected back; deliveries are freed
  server.SetHostReceiver(kJobManagerHost, quiet);
  const ZrnHandle_t jm = server.CreateSessionPair(kJobManagerHost, scenario.mediaServers.front()).first;
  JobManager::VeskReplicatorLaunchCoordinatorReq req;
  req.setint64(Launch::kJobId, scenario.job.id);
  req.setstring(Launch::kJobToken, scenario.job.token);
  req.setint64(Launch::kJobType, scenario.job.type);
  req.setstring(Launch::kClientName, scenario.mediaServers.front());
  req.setint64(Launch::kCoordinator, 1);
  req.setint64(Launch::kArchGroupId, static_cast<int64_t>(scenario.job.storagePolicyId));
  req.setstring(Launch::kArchGroupName, scenario.job.storagePolicyName);
  req.setint64(Launch::kStoreId, scenario.job.storeId);
  if (scenario.job.flags != 0) req.setint64(Launch::kJobFlags, scenario.job.flags);
  if (scenario.IsSynthFull()) {
    // The backup's subclient, which the index is browsed for.
    typedef ZrEntities::SubClientEntity S;
    S sub;
    sub.setint64(S::kSubClientId, 11);
    sub.setint64(S::kBackupSetId, 12);
    sub.setint64(S::kInstanceId, 13);
    sub.setint64(S::kClientId, 14);
    sub.setint64(S::kOstrCellId, 1);
    req.setObjectAccessor(sub, Launch::kSubClient);
  }
  CZrNetwork* net = nullptr;
  if (server.AcquireSession(jm, &net).IsError()) return false;
  bool flag = false;
  CKaError err = net->SendXMLMessage(&req, 0, -1, flag);
  server.ReleaseSession(jm);
  return !err.IsError() && !flag;
}

// Every media server's sessions go to the one service object.
void ServeSessions(IOnDemandSvcInterface* service) {
  CZrNetworkServer::Instance().SetReceiver(ServiceReceiver(service));
}

// Whether the job, its streams released, left nothing as the job manager
// sees it.
bool LeftNothing(const Scenario& scenario, const JobOutcome& outcome) {
  // A job without destinations (a verification) has its streams' own states
  // to go by: a stream that ended failed left data unchecked. A data
  // verification that found a chunk bad did not find its copy sound, even
  // when every stream read on past the damage. (A store verification's phases
  // are judged by their streams: phase 2 names the chunks phase 1 found bad.)
  const bool foundBad = !IsDDBVerfScenario(scenario) && outcome.AnyChunkBad();
  const bool done = outcome.EveryDestinationCompleted() && !outcome.AnyChunkFailed() && !outcome.AnyChunkListFailed() &&
                    !outcome.AnyStreamFailed() && !foundBad;
  return done;
}

// The job manager's reservation answer for the job's state as the host sees it.
int ReservationAnswer(const Scenario& scenario, const JobOutcome& outcome) {
  if (!outcome.AllStreamsReleased()) return scenario.jobManager.answerWhileRunning;
  return LeftNothing(scenario, outcome) ? scenario.jobManager.answerWhenDone : scenario.jobManager.answerWhenDataLeft;
}

// Waits for the idle signal, answering as the job manager and printing
// progress through `pacer`; false when the time-out passed first, or a stop
// signal came (`stopSignal`).
// `lastAnswer` is the job manager's last reservation answer (-1: none yet),
// `lastOnceReleased` whether it was given once every stream was released:
// a job that waits, waits on that answer.
bool WaitForJob(const Scenario& scenario, const JobPlan& plan, ZrNamedSemaphore& idle, Clock::time_point start,
                ProgressPacer* pacer, int* stopSignal, const std::atomic<int>& lastAnswer,
                const std::atomic<bool>& lastOnceReleased) {
  const uint64_t pollMs = static_cast<uint64_t>(200 * ZrTime::Scale());
  for (;;) {
    if (idle.wait(pollMs)) return true;
    if ((*stopSignal = StopSignal()) != 0) return false;
    JobOutcome outcome = ReadOutcome(scenario, plan);
    JMSimulator::Instance().SetLastError(ReservationAnswer(scenario, outcome));
    const double seconds = Since(start);
    const int answer = lastAnswer;
    const std::string line = answer < 0 ? ProgressLine(outcome, seconds, scenario.jobManager.answerWhileRunning)
                                        : ProgressLine(outcome, seconds, answer, lastOnceReleased);
    if (pacer->Due(line, seconds)) std::printf("%s\n", line.c_str());
    if (seconds > scenario.timeoutSeconds) return false;
  }
}

// What the Result line says of what a job failed: for a reconstruction the
// chunks it reported failed and the records it lost; for a copy, a
// synthetic full and an offline-snapshot copy the chunks reported failed (at
// the source or a destination); for every job of streams but a store's
// phases 1, 3 and 4, the streams whose chunk list failed with the chunks
// they left unread. Empty when the job reported none. A reconstruction's
// `loss` is read where the job stood when it ended or was stopped: a chunk
// its stream gave up once asked to quit did not fail by then.
std::string FailedChunksText(const JobOutcome& outcome, const ReconLoss& loss) {
  if (outcome.kind == JobKind::kReconstruction) {
    if (loss.failedChunks.empty()) return "";
    return Count(static_cast<long long>(loss.failedChunks.size()), "chunk") + " failed (" + IdList(loss.failedChunks) +
           "), " + std::to_string(loss.notRebuilt) + " of the store's " + Count(static_cast<long long>(loss.records), "record") +
           " not rebuilt";
  }
  if (outcome.kind == JobKind::kStoreVerification) return "";
  std::string text;
  // A verification's chunks are found bad, not failed (FoundBadText).
  if (outcome.kind != JobKind::kVerification) {
    const std::vector<uint64_t> failed = FailedChunkIds(outcome);
    if (!failed.empty()) text = Count(static_cast<long long>(failed.size()), "chunk") + " failed (" + IdList(failed) + ")";
    // A copy's streams stop sending where a chunk failed: the chunks behind
    // it are left uncopied, named per destination as the summary's "not
    // copied" line names them (those left unread are named with their list).
    // A chunk before the failed one is not behind it: one the failed
    // destination chunk held is named apart (the summary says why).
    if (!failed.empty() && outcome.kind == JobKind::kCopy) {
      std::set<uint64_t> named(failed.begin(), failed.end());
      for (const StreamOutcome& s : outcome.streams) named.insert(s.chunksUnread.begin(), s.chunksUnread.end());
      std::map<uint64_t, std::vector<uint64_t>> behind, before;
      for (const StreamOutcome& s : outcome.streams)
        for (const auto& d : s.chunksNotCopied) {
          auto after = s.notCopiedAfterFailure.find(d.first);
          for (uint64_t id : d.second) {
            if (named.count(id) != 0) continue;
            const bool isBehind = after != s.notCopiedAfterFailure.end() && after->second.count(id) != 0;
            (isBehind ? behind : before)[d.first].push_back(id);
          }
        }
      for (auto* part : {&before, &behind}) {
        // Destinations left the same chunks are named together.
        std::map<std::vector<uint64_t>, std::vector<uint64_t>> copiesOf;
        for (auto& d : *part) {
          std::sort(d.second.begin(), d.second.end());
          d.second.erase(std::unique(d.second.begin(), d.second.end()), d.second.end());
          copiesOf[d.second].push_back(d.first);
        }
        const std::string where = part == &behind ? std::string(" behind ") + (failed.size() == 1 ? "it" : "them")
                                                  : std::string();
        for (const auto& c : copiesOf) {
          std::string copies = c.second.size() == 1 ? "copy " : "copies ";
          for (size_t i = 0; i < c.second.size(); ++i)
            copies += (i == 0 ? "" : i + 1 == c.second.size() ? " and " : ", ") + std::to_string(c.second[i]);
          text += ", " + Count(static_cast<long long>(c.first.size()), "chunk") + " not copied to " + copies + where +
                  " (" + IdList(c.first) + ")";
        }
      }
    }
  }
  for (const StreamOutcome& s : outcome.streams) {
    if (!s.listFailed) continue;
    if (!text.empty()) text += "; ";
    text += "the media manager's chunk list failed for stream " + std::to_string(s.reader) + ", " +
            Count(static_cast<long long>(s.chunksUnread.size()), "chunk") + " left unread";
    if (!s.chunksUnread.empty()) text += " (" + IdList(s.chunksUnread) + ")";
  }
  return text;
}

// The chunks a verification found bad ("3 of 15 chunks found bad (10003
// 20004 30005)"); empty when none: a data verification's of a copy, a
// store's phase 2 (the chunks phase 1 recorded bad, read through the chunk
// cache) and phase 1 (by the records its job wrote). A chunk found bad is
// left bad, whatever the job manager answers.
std::string FoundBadText(const Scenario& scenario, const JobOutcome& outcome) {
  std::vector<uint64_t> bad;
  long long total = outcome.ChunksTotal();
  if (outcome.kind == JobKind::kVerification) {
    bad = ChunksFoundBad();
  } else if (outcome.kind == JobKind::kStoreVerification) {
    size_t chunks = 0;
    bad = ChunksFoundBadInPhaseOne(scenario, &chunks);
    total = static_cast<long long>(chunks);
  }
  if (bad.empty()) return "";
  return std::to_string(bad.size()) + " of " + Count(total, "chunk") + " found bad (" + IdList(bad) + ")";
}

// The streams that ended failed, other than those whose chunk list failed
// ("stream 2 ended STREAM_FAILED_FAIL_THE_JOB"). A store's phase 1, 3 or 4
// names every such stream: its phase status names none. Other jobs name what
// a failed stream left (chunks failed at the source or a destination, found
// bad), so a stream is named here when it left none of that: a stream whose
// chunk statuses the media manager did not take failed all the same. Their
// streams that a job manager's job-completed answer stopped (`endedEarly`)
// are told by that answer; a reconstruction's failed chunks
// (`chunksNamed`), which the host knows by the store, not by stream, tell
// why its streams failed.
std::string FailedStreamsText(const JobOutcome& outcome, bool endedEarly, bool chunksNamed) {
  std::string text;
  for (const StreamOutcome& s : outcome.streams) {
    if (!s.EndedFailed() || s.listFailed) continue;
    if (outcome.kind != JobKind::kStoreVerification) {
      if (endedEarly || (outcome.kind == JobKind::kReconstruction && chunksNamed)) continue;
      bool named = !s.chunksFailedAtSource.empty() || s.chunksBad != 0;
      for (const auto& d : s.chunksFailed) named = named || !d.second.empty();
      if (named) continue;
    }
    text += (text.empty() ? "" : ", ") + std::string("stream ") + std::to_string(s.reader) + " ended " +
            StreamStateText(s.finalState);
  }
  return text;
}

// What a reservation answer tells the coordinator, for the Result line.
std::string AnswerText(int answer) {
  switch (answer) {
    case 0: return "0, request submitted, answer pending";
    case 1: return "1, reservation response failed";
    case 2: return "2, no new readers can be allocated";
    case 3: return "3, more data to copy: the phase fails at the fifth";
    case 4: return "4, job completed with success";
    case 5: return "5, job completed with failure";
    case 6: return "6, job completed with partial success";
    case 7: return "7, reservation request failed: the phase fails at the twelfth";
    case 9: return "9, job completed with warnings";
    case 11: return "11, more data to copy: partial success";
    case 12: return "12, more data to copy: the phase fails";
    default: return std::to_string(answer);
  }
}

// What a job left undone by its streams: source chunks a destination does
// not hold whole ("5 of 12 chunks not copied to copy 2"), chunks a
// verification did not check, chunks a store's phase 1 did not revalidate,
// orphan chunk folders its phase 3 did not find, chunks its phase 4 did not
// compact, records a reconstruction did not rebuild, objects a synthetic full did not
// restore, or primary snapshot jobs an offline-snapshot copy did not
// replicate. Empty when it did all of it. `loss` as for FailedChunksText.
std::string WorkLeftText(const Scenario& scenario, const JobPlan& plan, const JobOutcome& outcome,
                         const ReconLoss& loss) {
  std::string text;
  if (outcome.kind == JobKind::kStoreVerification) {
    size_t total = 0;
    const size_t left = ChunksNotRevalidated(scenario, &total);
    if (left != 0)
      text = std::to_string(left) + " of " + Count(static_cast<long long>(total), "chunk") + " not revalidated";
    const size_t orphans = OrphansNotFound(scenario, plan.work, &total);
    if (orphans != 0)
      text = std::to_string(orphans) + " of " + Count(static_cast<long long>(total), "orphan chunk folder") +
             " not found";
    const size_t uncompacted = ChunksNotCompacted(scenario, &total);
    if (uncompacted != 0)
      text = std::to_string(uncompacted) + " of " + Count(static_cast<long long>(total), "compactable chunk") +
             " not compacted";
  } else if (outcome.kind == JobKind::kReconstruction) {
    if (loss.notRebuilt != 0)
      text = std::to_string(loss.notRebuilt) + " of the store's " +
             Count(static_cast<long long>(loss.records), "record") + " not rebuilt";
  } else if (outcome.kind == JobKind::kCopy) {
    for (const auto& d : outcome.sourceChunksWhole) {
      if (d.second.whole >= d.second.total) continue;
      if (!text.empty()) text += ", ";
      text += std::to_string(d.second.total - d.second.whole) + " of " + Count(d.second.total, "chunk") +
              " not copied to copy " + std::to_string(d.first);
    }
  } else if (outcome.kind == JobKind::kVerification && outcome.ChunksUnchecked() != 0) {
    text = std::to_string(outcome.ChunksUnchecked()) + " of " + Count(outcome.ChunksTotal(), "chunk") + " not checked";
  } else if (outcome.kind == JobKind::kOfflineSnapshot) {
    const SnapshotJobs jobs = CountSnapshotJobs(scenario, plan);
    if (jobs.replicated.size() < jobs.all.size())
      text = std::to_string(jobs.all.size() - jobs.replicated.size()) + " of " +
             Count(static_cast<long long>(jobs.all.size()), "primary snapshot job") + " not replicated";
  } else if (outcome.kind == JobKind::kSynthFull) {
    size_t listed = 0;
    const size_t restored = outcome.ObjectsRestored(&listed);
    if (restored < listed)
      text = std::to_string(listed - restored) + " of " + Count(static_cast<long long>(listed), "object") +
             " not restored";
  }
  return text;
}

}  // namespace

int RunJob(const Scenario& scenario, const JobPlan& plan, const ServiceLibrary& library, IdleSignal* idle,
           const std::function<void()>& submitted, const std::function<void(int)>& abandoned) {
  MarkBeforeJob(scenario, plan.work);
  IOnDemandSvcInterface* service = static_cast<IOnDemandSvcInterface*>(library.entry());

  std::string idleName = idle->name();
  IOnDemandSvcApp table = {};
  table.pfnRegisterSession = &CZrNetworkServer::RegisterSessionEntry;
  table.pfnJobAccepted = &OnJobAccepted;
  std::vector<std::string> args = {"zr-ods-host", "-cn", scenario.mediaServers.front()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int hostValue = 0;

  // A thread of the library still runs (KillAllJobs did not return within its
  // bound): the service is neither cleaned up nor destroyed, the library stays
  // loaded, and the process ends without running any static destructor (the
  // library's included). What the run set aside is put back when the job
  // never started (the service did not start or rejected it); the holds are
  // locks that end with the process. An empty `result`: the last line is the caller's (a
  // stop before the job).
  auto abandon = [&](int code, const std::string& why, const std::string& result) {
    std::printf("Stopping   : %s; %s ends without unloading the library\n", why.c_str(), StoppingRun().c_str());
    if (!result.empty()) std::printf("Result     : %s\n", result.c_str());
    std::fflush(stdout);
    abandoned(code);
    idle->Remove();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  };
  bool stopped = false;  // KillAllJobs has returned
  // `tell`: the Result line is the caller's to print (a stop before the job).
  auto finish = [&](int code, std::string result, bool tell = true) {
    std::fflush(stdout);
    int bound = 0;
    // Only the service's own shutdown is left: a line says so while it lasts.
    const auto report = [](const StopWait& w) {
      std::printf("Stopping   : the service has not stopped after %d s; %s waits at most %d s more\n", w.waited,
                  StoppingRun().c_str(), w.mostLeft);
      std::fflush(stdout);
    };
    if (!stopped && StopServiceWithinBound(service, nullptr, &bound, report) == ServiceStop::kThreadsRunning)
      abandon(code, "the service did not stop within " + std::to_string(bound) + " s", tell ? result : "");
    JMSimulator::Instance().SetLastErrorSource(nullptr);
    service->CleanUp();
    // No session may deliver to the service once it is gone: a message still in
    // flight after KillAllJobs would otherwise call into a deleted object.
    CZrNetworkServer::Instance().Reset();
    delete service;
    idle->Remove();
    // A write that failed once the summary was out (the log's last lines,
    // as the service stopped) was not made all the same.
    if (code == 0 && tell && !NotWrittenText().empty()) {
      for (const std::string& line : WriteFailureLines(scenario)) std::printf("%s\n", line.c_str());
      code = 1;
      result = "job failed: " + NotWrittenText();
    }
    if (tell) std::printf("Result     : %s\n", result.c_str());
    return code;
  };

  // A stop taken while the service starts waits for the start within a
  // bound, saying what it waits for; the job is then not submitted.
  CKaError rc;
  const auto starting = [](const StopWait& w) {
    if (w.waited == 0)
      std::printf("Stopping   : waiting for the service's start to end before the library is unloaded, at most %d s\n",
                  w.mostLeft);
    else
      std::printf("Stopping   : the service is still starting after %d s; %s waits at most %d s more\n", w.waited,
                  StoppingRun().c_str(), w.mostLeft);
    std::fflush(stdout);
  };
  if (StartServiceWithinBound(
          [&] { return service->Initialize(static_cast<int>(args.size()), argv.data(), idleName, hostValue, &table); },
          &rc, starting) == ServiceStart::kStillStarting)
    abandon(3, "the service did not start within " + std::to_string(kThreadsEndSeconds) + " s", "");
  if (rc.IsError()) {
    std::printf("Initialize : failed %s\n", rc.AsString().c_str());
    return finish(2, "the service did not start");
  }
  // The service hands the host a number at initialisation; no host behaviour
  // depends on it, so it is shown only as what the service returned.
  std::printf("Initialize : ok, client %s (the service returned the value %d to the host, which does not use it)\n",
              scenario.mediaServers.front().c_str(), hostValue);
  LastLine::Said();  // what the commit removes after SubmitJob is told 5 s after it at the latest
  ServeSessions(service);

  // A signal taken from here on is told after the SubmitJob line, as it
  // stops the job submitted (or, taken before the look below, no job).
  HoldStopLines();
  // A stop taken while the service started: the job is not submitted, so the
  // caller puts back what the run set aside, as at a stop before the job
  // (submitting it would remove what the run replaced for a job that stops).
  if (const int signal = StopSignal()) {
    ReleaseStopLines();
    return finish(3, "job not submitted: the host was stopped by " + StopSignalName(signal), false);
  }

  std::string xml = JobParametersXml(scenario);
  TqSession::OnDemandServiceStatusType status = static_cast<TqSession::OnDemandServiceStatusType>(0);
  rc = service->SubmitJob(xml, status, static_cast<TqSession::OnDemandServiceMode>(0));
  const int statusValue = static_cast<int>(status);
  const bool accepted = !rc.IsError() && statusValue == 0 && g_acceptedJobs == 1;
  std::printf("SubmitJob  : job %lld type %lld %s (status %d%s%s)\n", static_cast<long long>(scenario.job.id),
              static_cast<long long>(scenario.job.type), accepted ? "accepted" : "rejected", statusValue,
              rc.IsError() ? ", " : "", rc.IsError() ? rc.AsString().c_str() : "");
  ReleaseStopLines();
  // A job the service rejected, or one a stop was taken for while it was
  // submitted, never starts: nothing of it ran, so `submitted` is not called
  // and the caller puts back what the run set aside, rather than removing
  // the earlier output for a job that wrote nothing.
  if (!accepted) return finish(1, "job rejected");
  // The service is told to quit the job and, with no thread of it running,
  // stops at once; waiting for the job's threads would wait for threads
  // never made.
  if (const int signal = StopSignal()) {
    JMSimulator::Instance().SetQuitFlag(scenario.job.id, true);
    std::printf("Wait       : stopped by %s before the job started; asking the job to quit\n",
                StopSignalName(signal).c_str());
    return finish(3, "job not started: the host was stopped by " + StopSignalName(signal));
  }
  // Told before what `submitted` removes, as it happens after the job was
  // submitted: a run stopped while it removes has said so in that order.
  submitted();
  // A stop taken while `submitted` removed what the run replaced (which can
  // take minutes) finds the job not yet launched: it is not launched. What
  // was removed stays removed; the lines before this one said so.
  if (const int signal = StopSignal()) {
    JMSimulator::Instance().SetQuitFlag(scenario.job.id, true);
    std::printf("Wait       : stopped by %s before the job started; asking the job to quit\n",
                StopSignalName(signal).c_str());
    return finish(3, "job not started: the host was stopped by " + StopSignalName(signal));
  }

  // The job manager answers a reservation from the job's state at that
  // moment, not from the last progress poll, so a finished job is told so at
  // its first check.
  // A job-completed answer (4, 5, 6, 9) is the job manager's own word, which
  // the coordinator then echoes in the phase's completion.
  // A scripted job manager may say so while streams are still out: the job
  // then ends with its work undone, which the Result line must not call a
  // success.
  std::atomic<bool> answeredComplete{false};
  std::atomic<bool> answeredCompleteWhileOut{false};
  std::atomic<int> answerWhileOut{-1};  // the job-completed answer given while streams were out
  // The answer given last once every stream was released (-1: none), the
  // one the phase status followed, and whether the job had left data then.
  std::atomic<int> answerOnceReleased{-1};
  std::atomic<bool> dataLeftOnceReleased{false};
  // The answer given last (-1: none), and whether once every stream was
  // released: what a job that waits waits on.
  std::atomic<int> lastAnswer{-1};
  std::atomic<bool> lastOnceReleased{false};
  JMSimulator::Instance().SetLastErrorSource([&scenario, &plan, &answeredComplete, &answeredCompleteWhileOut,
                                              &answerWhileOut, &answerOnceReleased, &dataLeftOnceReleased,
                                              &lastAnswer, &lastOnceReleased] {
    const JobOutcome now = ReadOutcome(scenario, plan);
    const int answer = ReservationAnswer(scenario, now);
    lastOnceReleased = now.AllStreamsReleased();
    lastAnswer = answer;
    if (now.AllStreamsReleased()) {
      answerOnceReleased = answer;
      dataLeftOnceReleased = !LeftNothing(scenario, now);
    }
    if (answer == 4 || answer == 5 || answer == 6 || answer == 9) {
      answeredComplete = true;
      if (!now.AllStreamsReleased() && !answeredCompleteWhileOut) {
        answerWhileOut = answer;
        answeredCompleteWhileOut = true;
      }
    }
    return answer;
  });
  const Clock::time_point start = Clock::now();
  if (!SendLaunchRequest(scenario)) return finish(2, "the launch request could not be sent");
  std::printf("Launch     : coordinator on %s, %s\n", scenario.mediaServers.front().c_str(),
              Count(static_cast<long long>(scenario.streams.size()), "stream").c_str());
  std::fflush(stdout);

  ProgressPacer pacer;
  int stopSignal = 0;
  const bool ended =
      WaitForJob(scenario, plan, idle->semaphore(), start, &pacer, &stopSignal, lastAnswer, lastOnceReleased);
  if (ended) StopSignalsJobEnded();
  // The streams' last messages may still be on their way when the idle
  // signal comes: the job is read once they were delivered. The last
  // progress line and the summary are read at one moment: a job that did not
  // end goes on while the host reads it.
  CZrNetworkServer::Instance().WaitIdle(5000);
  const double seconds = Since(start);
  JobOutcome outcome = ReadOutcome(scenario, plan);
  outcome.timedOut = !ended;
  outcome.stopped = stopSignal != 0;
  ReadChunksOnDisk(scenario, plan, &outcome);
  // What a reconstruction lost is read here, before a job that did not end is
  // asked to quit: the chunks its streams then give up (and the records of
  // them) are not rebuilt, but they did not fail by the time-out or the stop.
  const ReconLoss loss = outcome.kind == JobKind::kReconstruction ? ReadReconLoss(scenario) : ReconLoss();
  // The last progress line shows where the job ended, also for a job quicker
  // than one poll or one that moved on after the last poll.
  const int waitedOn = lastAnswer;
  const std::string last = ended            ? ProgressLine(outcome, seconds)
                           : waitedOn < 0 ? ProgressLine(outcome, seconds, scenario.jobManager.answerWhileRunning)
                                          : ProgressLine(outcome, seconds, waitedOn, lastOnceReleased);
  if (pacer.DueAtEnd(last)) std::printf("%s\n", last.c_str());
  // The summary, too, tells the job as it stood before it was asked to quit.
  const std::vector<std::string> summary = SummaryLines(scenario, outcome, seconds);
  if (stopSignal != 0) {
    std::printf("Wait       : stopped by %s after %.0f s; asking the job to quit; the lines up to \"Stopping\" "
                "tell it as it stood then\n",
                StopSignalName(stopSignal).c_str(), seconds);
    JMSimulator::Instance().SetQuitFlag(scenario.job.id, true);
  } else if (!ended) {
    std::printf("Wait       : the job did not end within %d s (timeoutSeconds); asking it to quit; the lines up to "
                "\"Stopping\" tell it as it stood then\n",
                scenario.timeoutSeconds);
    JMSimulator::Instance().SetQuitFlag(scenario.job.id, true);
  }
  for (const std::string& line : summary) std::printf("%s\n", line.c_str());
  if (IsDDBVerfScenario(scenario)) {
    std::printf("Phase %d    : deduplication-database verification\n", TokenPhase(scenario.job.token));
    // Phase 2 checks the store's chunks as a data verification checks a copy's.
    if (ReadsStoreChunks(scenario))
      for (const std::string& line : VerificationSummary(plan, outcome)) std::printf("%s\n", line.c_str());
    for (const std::string& line : DDBVerfSummaryLines(scenario, plan.work, outcome))
      std::printf("%s\n", line.c_str());
    // The phase found on its own that the job needs no later phase: the job
    // manager ends the job.
    if (ended && outcome.phaseCalls == 1 && outcome.phaseResult == 1 && outcome.phaseScope == 2 &&
        !answeredComplete) {
      const std::string why = JobCompleteWhy(scenario, plan.work);
      std::printf("Job        : complete after this phase, as the phase reported%s%s\n", why.empty() ? "" : ": ",
                  why.c_str());
      ReportJobComplete(why);
    }
  } else if (scenario.IsVerification()) {
    for (const std::string& line : VerificationSummary(plan, outcome)) std::printf("%s\n", line.c_str());
  }
  // A line per archive file tells a synthetic full's end; one that did not
  // end goes on restoring, and its streams' lines and the disk's tell where
  // it stood.
  if (scenario.IsSynthFull() && ended)
    for (const std::string& line : SynthFullSummary(plan)) std::printf("%s\n", line.c_str());
  if (scenario.IsOfflineSnapshot())
    for (const std::string& line : SnapshotSummary(scenario, plan, outcome)) std::printf("%s\n", line.c_str());
  for (const std::string& line : WriteFailureLines(scenario)) std::printf("%s\n", line.c_str());
  for (const std::string& line : UnfiredFaultLines(scenario)) std::printf("%s\n", line.c_str());
  // What the job found: streams that never started, chunks failed or found
  // bad, chunk lists failed, streams ended failed. A job that did not end
  // names it beside that.
  std::string found = outcome.StreamsWithoutState().empty() ? std::string() : StreamListFailureText(outcome);
  const std::string failedChunks = FailedChunksText(outcome, loss);
  for (const std::string& part : {failedChunks, FoundBadText(scenario, outcome),
                                  FailedStreamsText(outcome, answeredCompleteWhileOut, !failedChunks.empty())})
    if (!part.empty()) found += (found.empty() ? "" : "; ") + part;
  if (!ended) {
    const std::string notEnded = "job did not end" + (found.empty() ? std::string() : "; by then " + found);
    // The summary is out before the service is stopped: stopping waits until
    // every thread of the job has ended, and a job that did not end in time
    // may take long to notice the quit flag.
    int look = 0;
    const int most = StopBoundSeconds(&look);
    const int usual = ServiceLookSeconds();
    std::printf("Stopping   : waiting for the job's threads to end before the library is unloaded, usually about "
                "%d s (the service looks for that every %d s), at most %d s (%d s for them to end, then up to %d s "
                "for the service to see it)\n",
                usual, usual, most, kThreadsEndSeconds, look);
    std::fflush(stdout);
    int bound = 0;
    // What the host knows of the job's threads are its streams: those whose
    // controller has not reported them ended are still at work.
    const auto report = [&scenario, &plan, look](const StopWait& w) {
      if (w.threadsEnded) {
        std::printf("Stopping   : the job's threads ended; after %d s %s waits for the service to see it, at "
                    "most %d s more\n",
                    w.waited, StoppingRun().c_str(), w.mostLeft);
      } else {
        const JobOutcome now = ReadOutcome(scenario, plan);
        int running = 0;
        for (const StreamOutcome& s : now.streams) running += s.Ended() ? 0 : 1;
        std::printf("Stopping   : the job's threads still run after %d s (%d of %s not ended); %s gives "
                    "them at most %d s more, then up to %d s for the service to see it\n",
                    w.waited, running, Count(static_cast<long long>(now.streams.size()), "stream").c_str(),
                    StoppingRun().c_str(), w.mostLeft, look);
      }
      std::fflush(stdout);
    };
    if (StopServiceWithinBound(service, &idle->semaphore(), &bound, report) == ServiceStop::kThreadsRunning)
      abandon(3, "the job's threads did not end within " + std::to_string(bound) + " s", notEnded);
    stopped = true;
    // The summary told the disk as of the time-out; the job wrote on until
    // its threads ended, and a chunk it had not finished kept its part name.
    for (const std::string& line : StoppedDiskLines(scenario, plan)) std::printf("%s\n", line.c_str());
    return finish(3, notEnded);
  }
  // The exit status is the worst of what the job left (failed, found bad,
  // not done) and the phase status it sent: the job manager's answer, which
  // the phase status follows, is told beside what the job left, never in its
  // place. A job that reported chunks failed did not do all its work, also
  // when the phase status says success (a reconstruction goes on past a chunk
  // it cannot read); a stream the media manager's failed answer kept from
  // starting did none of its work.
  const bool success = outcome.phaseCalls == 1 && outcome.phaseResult == 1;
  // A phase 1 whose every stream ended done left each chunk its verdict: a
  // later run's phase 2 may judge by them.
  bool everyStreamDone = !outcome.streams.empty();
  for (const StreamOutcome& s : outcome.streams) everyStreamDone = everyStreamDone && s.Ended() && !s.EndedFailed();
  std::string markError;
  if (success && everyStreamDone && !answeredCompleteWhileOut && !RecordPhaseOneEnded(scenario, &markError))
    std::printf("%s\n", markError.c_str());
  std::string left = found;
  // What the streams left undone is counted for every job the job manager
  // judges by its answers; a store's own jobs and a reconstruction tell it
  // in their own lines, and it is named here when the job manager cut them
  // short or a stream of theirs failed. A copy's failed chunks already name
  // why chunks are missing.
  const JobKind kind = outcome.kind;
  const bool countsUndone = kind == JobKind::kCopy || kind == JobKind::kVerification || kind == JobKind::kSynthFull ||
                            kind == JobKind::kOfflineSnapshot ||
                            (kind == JobKind::kStoreVerification && outcome.AnyStreamFailed());
  const std::string undone =
      answeredCompleteWhileOut || countsUndone ? WorkLeftText(scenario, plan, outcome, loss) : std::string();
  // The job manager's answer that ended the job is named, as the answer a
  // phase status followed is.
  const std::string endedEarly = "the job manager ended the job while streams were out (it answered " +
                                 AnswerText(answerWhileOut) + ")";
  // A reconstruction's failed chunks already count the records it did not
  // rebuild.
  if (answeredCompleteWhileOut && (!undone.empty() || !left.empty()))
    left += std::string(left.empty() ? "" : "; ") + endedEarly +
            (!undone.empty() && left.find(undone) == std::string::npos ? ", " + undone : std::string());
  else if (!undone.empty() && (left.empty() || kind != JobKind::kCopy))
    left += (left.empty() ? "" : ", ") + undone;
  // A write the platform could not make (a chunk, the store's database, the
  // log) is work the job did not do, whatever its phase status says.
  const std::string notWritten = NotWrittenText();
  if (!notWritten.empty()) left += (left.empty() ? "" : "; ") + notWritten;
  const int answer = answeredCompleteWhileOut ? static_cast<int>(answerWhileOut) : static_cast<int>(answerOnceReleased);
  // The job manager ended the job: no later phase of it runs.
  if (answeredCompleteWhileOut) ReportJobEndedEarly("it answered " + AnswerText(answerWhileOut));
  if (!left.empty()) {
    // The job manager saw data left and called the job a success all the
    // same: its word is told beside what was left.
    std::string beside;
    if (success && !answeredCompleteWhileOut && answer == 4 && dataLeftOnceReleased)
      beside = " (the job manager answered " + AnswerText(answer) + ", and the phase reported success)";
    // The phase status the job manager got was success: a store's later
    // phases run all the same, and the run's exit status tells what this
    // one left.
    if (success && !answeredCompleteWhileOut) ReportPhaseLeft(left);
    return finish(1, "job failed: " + left + beside);
  }
  if (success) return finish(0, "job succeeded");
  std::string why;
  if (outcome.phaseCalls == 1)
    why = std::string(": the phase reported ") + PhaseResultText(outcome.phaseResult) + " (phase status " +
          std::to_string(outcome.phaseResult) + ")" +
          (answer >= 0 ? ", as the job manager answered " + AnswerText(answer) : std::string()) +
          (answeredCompleteWhileOut ? " while streams were out" : "");
  return finish(1, "job failed" + why);
}
