// zr-ods-host: plays the media-server hosts, the job manager and the media
// manager for one job of a scenario file, and runs the job end to end on
// local disk through the system library.
//
//   zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]   (zr-ods-host --help)
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/folders/FolderOwners.h"
#include "host/folders/SetAside.h"
#include "host/folders/WorkFolder.h"
#include "host/folders/WorkHold.h"
#include "host/plan/CopyChunkLog.h"
#include "host/plan/CopyChunkRecord.h"
#include "host/plan/PartMadeChunks.h"
#include "host/plan/PhaseOneRecords.h"
#include "host/plan/RoomCheck.h"
#include "host/plan/RunPlan.h"
#include "host/plan/ServiceLibrary.h"
#include "host/plan/WriteStep.h"
#include "host/plan/WriteStepAside.h"
#include "host/run/Environment.h"
#include "host/run/IdleSignal.h"
#include "host/run/JobRun.h"
#include "host/run/Phases.h"
#include "host/run/Progress.h"
#include "host/run/StopSignals.h"
#include "host/scenario/CommandLine.h"
#include "host/scenario/Scenario.h"
#include "host/simulation/JobPlan.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/time/ZrTime.h"

namespace {

// The system library to load when --lib names none, and what named it.
std::string DefaultLibraryPath(const char* argv0, std::string* source) {
  if (const char* env = std::getenv("ZR_SYSTEM_LIBRARY")) {
    *source = "ZR_SYSTEM_LIBRARY";
    return env;
  }
  *source = "the system library beside zr-ods-host";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir;
  if (n > 0) {
    self[n] = '\0';
    dir = self;
  } else {
    dir = argv0;
  }
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "/libZRJobReplicatorODS.so";
}

// A refusal quotes what it was given, which may hold any character: it
// stays one line of the host's.
int Refused(const std::string& error) {
  std::fprintf(stderr, "zr-ods-host: %s\n", OneLine(error).c_str());
  return 2;
}

// A stop signal taken before the job started: the run changed nothing
// (`putBack`: it put back what it had changed), and ends with status 3.
int StoppedBeforeJob(int signal, bool putBack) {
  std::printf("Stopped    : by %s before the job started; %s\n", StopSignalName(signal).c_str(),
              putBack ? "the work folder and the folders the run writes are as they were before it"
                      : "nothing was written");
  return 3;
}

// A plan that did not end well: a stop taken during it ends the run as a
// stop before the job (the plan wrote nothing), else the plan refused it.
int PlanEnded(const std::string& error) {
  if (const int signal = StopSignal()) return StoppedBeforeJob(signal, false);
  return Refused(error);
}

// A job the service rejected: it never started, so the run put back what it
// had set aside (an earlier run's output stays), and ends with status 1.
int RejectedJob() {
  std::printf("Put back   : the job was rejected and never started; the work folder and the folders the run writes "
              "are as they were before it\n");
  return 1;
}

// One job of the scenario: its plan, reading only, then the steps that
// carry it out, from the work folder's preparation to the job's summary.
// Runs under the work folder's hold. What the steps change before the job is
// submitted is undone when one of them fails (SetAside.h). `made`, when
// given, is the scenario's plan, made already under this hold.
int RunOne(const Scenario& scenario, WorkHold* hold, const std::string& workArgument, const ServiceLibrary& library,
           RunPlan* made = nullptr) {
  const HeldWork& work = hold->work();
  std::string error;
  // The environment's scale wins, so that a caller can slow a run down.
  if (std::getenv("ZR_TIME_SCALE") == nullptr) ZrTime::SetScale(scenario.timeScale);

  RunPlan planned;
  if (made == nullptr && !MakeRunPlan(scenario, work, library, &planned, &error, StopSignal))
    return PlanEnded(error);
  RunPlan& run = made != nullptr ? *made : planned;
  // A stop is taken between the steps before the job, and within the long
  // ones (the plan's too): what the steps changed is put back as when one
  // fails.
  if (const int signal = StopSignal()) return StoppedBeforeJob(signal, false);
  // Made before anything is written: a platform that cannot make it refuses
  // the run, which then has nothing to put back.
  IdleSignal idle;
  if (!idle.Make(&error)) return Refused(error);
  SetAside aside;
  if (!aside.Begin(work, hold->MadeFolder(), hold->IdMadeUnused(), &error))
    return Refused(workArgument + " " + work.path + ": " + error);
  JobPlan plan;
  CopyChunkLog copyChunks;
  int signal = 0;
  const auto stopped = [&signal] { return (signal = StopSignal()) != 0; };
  // Setting aside many entries and generating much data take minutes: they
  // ask after each entry or chunk, so that a stop is taken at once there.
  if (stopped() || !SetAsideForWriteStep(scenario, run, workArgument, &aside, &error, stopped) || stopped() ||
      !PrepareWorkFolder(scenario, run, workArgument, &aside, &plan, &error) || stopped() ||
      !ScriptSimulators(scenario, run, &plan, &error, stopped) || !copyChunks.Start(run, &error)) {
    aside.Rollback();
    return signal != 0 ? StoppedBeforeJob(signal, true) : Refused(error);
  }
  // A reconstruction and a verification of the store's database read the
  // generated store, never sample data of their streams: no such line.
  const JobKind kind = KindOf(scenario);
  const bool streamData = kind != JobKind::kReconstruction && kind != JobKind::kStoreVerification;
  for (const PlannedStream& p : plan.streams)
    if (streamData)
      std::printf("Data       : stream %llu: %s, %lld bytes in copy %llu\n",
                  static_cast<unsigned long long>(p.stream.reader),
                  Count(static_cast<long long>(p.chunks.size()), "chunk").c_str(), static_cast<long long>(p.bytes),
                  static_cast<unsigned long long>(p.stream.source));
  LastLine::Said();
  // The last moment a stop finds the job not yet submitted; one after it
  // stops the job (RunJob).
  if (stopped()) {
    aside.Rollback();
    return StoppedBeforeJob(signal, true);
  }
  // The chunks the copies stored in a folder outside the work folder stay
  // there after the job, as this work folder's output, whatever the job's
  // end (each was added to the record as it was made; a record is written
  // whole now only when it misses one, a line that could not be added);
  // told, not a failure of the job, when they cannot be recorded.
  bool submitted = false;
  const auto recordCopies = [&run, &submitted, &copyChunks] {
    std::string why;
    copyChunks.Stop();
    if (submitted && !RecordCopyChunks(run, &why))
      std::fprintf(stderr, "zr-ods-host: %s; the chunk folders this run's copies wrote there are not recorded as "
                   "this work folder's\n", OneLine(why).c_str());
  };
  // A job that never started (`submitted` was not called: the service did
  // not start or rejected the job, or a stop came before the job started)
  // wrote nothing in place of what the run set aside: it is put back, and
  // the run's last line says so. Also when the process ends without the
  // service stopped (`abandoned`). `rc`: the run's exit status.
  const auto ended = [&aside, &recordCopies, &submitted](int rc) {
    aside.Rollback();
    recordCopies();
    if (submitted) return rc;
    if (rc == 1) return RejectedJob();
    if (rc == 3 && StopSignal() != 0) return StoppedBeforeJob(StopSignal(), true);
    return rc;
  };
  // What the job leaves names the work folder's id: it stays.
  const int rc = RunJob(
      scenario, plan, library, &idle,
      [&aside, hold, &submitted, &run] {
        hold->JobSubmitted();
        // Told as removed only once they are: else the commit names what
        // stays, and where.
        if (aside.Commit())
          for (const PartMadeChunks& made : run.partMade) std::printf("%s\n", PartMadeLine(made).c_str());
        LastLine::Said();
        submitted = true;
      },
      [&ended](int status) { ended(status); });
  return ended(rc);
}

// The whole command under the work folder's hold: what a killed run left is
// finished first, then the plan of the first run, then the run or its phases.
int RunHeld(const CommandLine& command, const Scenario& scenario, const ServiceLibrary& library, WorkHold* hold) {
  std::string error;
  // A work folder, or its id, that the killed run made, undone, is as this
  // run had made it.
  const auto recover = [&] {
    bool killedMadeWork = false, killedMadeId = false;
    LeftoverRecovery recovery;
    if (!SetAside::RecoverLeftover(hold->work(), &killedMadeWork, &killedMadeId, &error, &recovery)) return false;
    if (recovery.found) {
      std::printf("%s\n", RecoveryLine(recovery).c_str());
      LastLine::Said();
    }
    if (killedMadeWork) hold->TakeOverMade();
    if (killedMadeId) hold->TakeOverIdMade();
    return true;
  };
  if (!recover()) return Refused(command.workSource + ": " + error);
  if (const int signal = StopSignal()) return StoppedBeforeJob(signal, false);
  std::printf("Scenario   : %s\n", OneLine(command.scenario).c_str());
  if (!scenario.description.empty()) std::printf("             %s\n", OneLine(scenario.description).c_str());
  LastLine::Said();
  if (!CheckPhaseTwoHasPhaseOnesRecords(scenario, hold->work().path, &error)) return Refused(error);
  if (scenario.job.phases.empty()) return RunOne(scenario, hold, command.workSource, library);
  // The first phase's plan refuses the run before any phase starts; the
  // first phase then runs on it, so that what it works out (a kept store)
  // is worked out once.
  RunPlan first;
  if (!MakeRunPlan(PhaseScenario(scenario, 0), hold->work(), library, &first, &error, StopSignal))
    return PlanEnded(error);
  const int rc = RunPhases(scenario, [&](const Scenario& one, size_t index) {
    return RunOne(one, hold, command.workSource, library, index == 0 ? &first : nullptr);
  });
  // A phase killed left its idle signal, stale once the phase is gone.
  RemoveStaleIdleSignals();
  // A phase killed before its job left what it set aside.
  if (!recover()) return Refused(command.workSource + ": " + error);
  return rc;
}

int Run(const CommandLine& command) {
  if (std::string bad; !CheckEnvironment(&bad)) {
    std::fprintf(stderr, "zr-ods-host: %s\n", OneLine(bad).c_str());
    return 2;
  }
  Scenario scenario;
  std::string error;
  if (!Scenario::Load(command.scenario, &scenario, &error)) return Refused(error);
  // Everything the whole command needs is checked before the first phase
  // runs: the work folder, its room, the library, and the first run's plan
  // (which counts the room in full).
  if (!CheckWorkFolder(command.work, command.workSource, &error)) return Refused(error);
  if (!RoomBeforePlan(scenario, command.work, &error)) return Refused(error);
  ServiceLibrary library;
  if (!LoadServiceLibrary(command.library, command.librarySource, &library, &error)) return Refused(error);
  // One run per work folder, from before its plan to its end.
  WorkHold hold;
  if (!hold.Take(command.work, command.workSource, &error)) return Refused(error);
  const int rc = CheckWorkFolderOwner(hold.work(), command.workSource, &error) &&
                         hold.KeepId(command.workSource, &error)
                     ? RunHeld(command, scenario, library, &hold)
                     : Refused(error);
  // Without a job, the id and the work folder this command made go again.
  hold.LeaveAsFound();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A file grown past the file-size limit (ulimit -f) fails its write with
  // EFBIG, which the run tells as a write it could not make; by default the
  // signal would end the host there without a line.
  std::signal(SIGXFSZ, SIG_IGN);
  // Before anything starts a thread, so that every thread leaves the stop
  // signals to the one that takes them.
  TakeStopSignals();
  // Each line reaches a pipe (`| tee`, a log) as it is made, as at a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CommandLine command;
  std::string error;
  switch (ParseCommandLine(argc, argv, &command, &error)) {
    case CommandVerdict::kHelp:
      std::fputs(HelpText(), stdout);
      return 0;
    case CommandVerdict::kVersion:
      std::fputs(VersionText(), stdout);
      return 0;
    case CommandVerdict::kRefused:
      std::fprintf(stderr, "zr-ods-host: %s\n%s\n", OneLine(error).c_str(), UsageLine());
      return 2;
    case CommandVerdict::kRun:
      break;
  }
  if (command.librarySource.empty())
    command.library = DefaultLibraryPath(argv[0], &command.librarySource);
  return Run(command);
}
