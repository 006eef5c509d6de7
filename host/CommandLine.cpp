/*
 * Turns the program's arguments into a command to run, a request for help or a refusal with its
 * reason, and holds the usage and help texts. The first argument has to be the verb; after it,
 * options and the one scenario path are taken in any order in a single pass. Nothing is printed
 * and no path is checked on disk here, so both are left to the caller.
 */
#include "host/CommandLine.h"

namespace {

bool IsHelp(const std::string& a) { return a == "help" || a == "--help" || a == "-h"; }

}  // namespace

const char* UsageLine() {
  return "usage: zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]   (zr-ods-host --help tells more)";
}

const char* HelpText() {
  return "usage: zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]\n"
         "       zr-ods-host help | --help | -h\n"
         "\n"
         "Runs one job of the scenario end to end on local disk through the system\n"
         "library, printing its progress and then its summary. The options may come\n"
         "before or after the scenario, each at most once.\n"
         "\n"
         "  --work DIR   the work folder: registry.ini, logs/, sidb/ and the mount paths\n"
         "               the scenario gives relative to it (default: ./work)\n"
         "  --lib PATH   the system library to load (default: the file ZR_SYSTEM_LIBRARY\n"
         "               names when it is set, else libZRJobReplicatorODS.so in the\n"
         "               folder of zr-ods-host)\n"
         "  -h, --help   this text\n"
         "\n"
         "Exit status:\n"
         "  0  the job's phase completed with success\n"
         "  1  the job ran and failed, or was rejected\n"
         "  2  refused: a bad command line, scenario, setting of the environment or\n"
         "     work folder, or a library that cannot be used\n"
         "  3  the job did not end within the scenario's timeoutSeconds\n";
}

// Fields of the command are filled as the arguments are read, so they are complete only when kRun
// is returned. The error text is set on kRefused alone.
CommandVerdict ParseCommandLine(int argc, const char* const* argv, CommandLine* command, std::string* error) {
  if (argc < 2) {
    *error = "no command given";
    return CommandVerdict::kRefused;
  }
  const std::string verb = argv[1];
  if (IsHelp(verb)) return CommandVerdict::kHelp;
  if (verb != "run") {
    *error = "unknown command " + verb + " (the command is run)";
    return CommandVerdict::kRefused;
  }
  bool scenarioGiven = false, workGiven = false, libGiven = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Help wins over anything after it, but a bad argument before it has already been refused. The
    // bare word help counts only as the verb: after run it is taken as a scenario path.
    if (a == "--help" || a == "-h") return CommandVerdict::kHelp;
    const bool work = a == "--work";
    if (work || a == "--lib") {
      bool& given = work ? workGiven : libGiven;
      if (given || i + 1 >= argc) {
        *error = a + (given ? " is given twice" : " needs a value");
        return CommandVerdict::kRefused;
      }
      // The value is taken as it stands, even if it begins with a dash: "--work --lib" makes
      // "--lib" the work folder. Advancing i here keeps the value from being read as the next
      // argument.
      given = true;
      (work ? command->work : command->library) = argv[++i];
      (work ? command->workSource : command->librarySource) = a;
      continue;
    }
    // A scenario whose name begins with a dash has to be given with a folder, such as ./-a.json.
    // The empty check leaves an empty argument to the tests below.
    if (!a.empty() && a[0] == '-') {
      *error = "unknown argument " + a;
      return CommandVerdict::kRefused;
    }
    if (scenarioGiven) {
      *error = "unknown argument " + a + ": a run takes one scenario, and it is " + command->scenario;
      return CommandVerdict::kRefused;
    }
    if (a.empty()) {
      *error = "the scenario path is empty: it names no file";
      return CommandVerdict::kRefused;
    }
    command->scenario = a;
    scenarioGiven = true;
  }
  if (!scenarioGiven) {
    *error = "run needs a scenario file";
    return CommandVerdict::kRefused;
  }
  return CommandVerdict::kRun;
}
