/*
 * Turns the argument vector into a verdict and, for a run, into the scenario, work folder and
 * library to use. ParseCommandLine settles help and version from the first word, refuses any other
 * word that is not run, then walks the rest once from left to right. A refusal returns at once
 * with its reason in `error`, so `command` may be partly filled and describes a run only with
 * kRun. The helpers in the unnamed namespace serve the refusals: they spot an option joined to its
 * value and rebuild the line in the form the parser takes, quoted for a shell.
 */
#include "host/scenario/CommandLine.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

bool IsHelp(const std::string& a) { return a == "help" || a == "--help" || a == "-h"; }

bool IsOption(const std::string& a) { return a == "--work" || a == "--lib"; }

// "--work=DIR" or "--lib=PATH": the option's name, empty for anything else.
std::string JoinedOption(const std::string& a) {
  // The first '=' splits the word, so --lib=/a=b gives --lib, and --work= counts as joined with an
  // empty value.
  const size_t eq = a.find('=');
  return eq != std::string::npos && IsOption(a.substr(0, eq)) ? a.substr(0, eq) : std::string();
}

// `a` as a shell takes it back as one word: quoted when it holds anything
// but the characters of plain names and paths.
std::string ShellWord(const std::string& a) {
  // An empty word is not plain: it comes out as '' instead of vanishing from the line.
  bool plain = !a.empty();
  // The loop variable is unsigned because isalnum is undefined for the negative values a signed
  // char gives for bytes above 127.
  for (unsigned char c : a)
    plain = plain && (std::isalnum(c) || std::strchr("_./,:=+@%-", c) != nullptr);
  if (plain) return a;
  std::string out = "'";
  // A shell has no escape inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The option and its value as two words, the form the parser takes.
std::string ApartForm(const std::string& joined) {
  // `joined` must hold an '='; the callers make sure by testing JoinedOption first. --work=my dir
  // becomes --work 'my dir'.
  const size_t eq = joined.find('=');
  return joined.substr(0, eq) + " " + ShellWord(joined.substr(eq + 1));
}

// The command line `args` (the arguments after the program's name, begun
// with an option) with `run` put first and each option apart from its value:
// what the user meant to type.
std::string RunFirst(const std::vector<std::string>& args) {
  std::string out = "zr-ods-host run";
  // Only the first run is dropped, as the line already begins with it; a later one is kept as a
  // scenario name. So --work /d run a.json becomes zr-ods-host run --work /d a.json.
  bool verbSeen = false;
  bool scenario = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsOption(a)) {
      // Its value is never taken for the command, even when it is "run".
      out += " " + a;
      // Taking the value here moves the loop past it. An option that ends the line has no value to
      // take and gets the placeholder DIR or PATH.
      out += i + 1 < args.size() ? " " + ShellWord(args[++i]) : a == "--work" ? " DIR" : " PATH";
    } else if (!JoinedOption(a).empty()) {
      out += " " + ApartForm(a);
    } else if (a == "run" && !verbSeen) {
      verbSeen = true;
    } else {
      out += " " + ShellWord(a);
      scenario = true;
    }
  }
  return scenario ? out : out + " SCENARIO.json";
}

}  // namespace

const char* UsageLine() {
  return "usage: zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]   (zr-ods-host --help tells more)";
}

const char* HelpText() {
  return "usage: zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]\n"
         "       zr-ods-host help | --help | -h\n"
         "       zr-ods-host version | --version\n"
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
         "  -h, --help   this text (also the command help)\n"
         "  --version    the program's name and version (also the command version)\n"
         "\n"
         "Exit status:\n"
         "  0  the job's phase completed with success and the job left nothing\n"
         "  1  the job ran and failed, or was rejected, or it left chunks failed\n"
         "     or found bad (also by a store's phase, whose later phases still run)\n"
         "     or work undone, whatever the job manager answered, or a stream never\n"
         "     started, or the job manager ended the job with its work undone,\n"
         "     or the platform could not make a write of the job, a chunk, the\n"
         "     store's database or a log: a Not written line names it\n"
         "  2  refused: a bad command line, scenario, setting of the environment or\n"
         "     work folder, or a library that cannot be used\n"
         "  3  the job did not end within the scenario's timeoutSeconds, or the\n"
         "     host was stopped (SIGINT, SIGTERM, SIGHUP) before it ended\n";
}

const char* VersionText() { return "zr-ods-host " ZR_VERSION "\n"; }

// Fields whose option is not given are left as they are, so `command` must come in holding its
// defaults.
CommandVerdict ParseCommandLine(int argc, const char* const* argv, CommandLine* command, std::string* error) {
  if (argc < 2) {
    *error = "no command given";
    return CommandVerdict::kRefused;
  }
  const std::string verb = argv[1];
  if (IsHelp(verb)) return CommandVerdict::kHelp;
  if (verb == "version" || verb == "--version") {
    // A word after it is a mistake (a run meant, or an option misspelt),
    // not something to pass over.
    if (argc > 2) {
      *error = "unknown argument " + std::string(argv[2]) + ": " + verb + " takes no argument";
      return CommandVerdict::kRefused;
    }
    return CommandVerdict::kVersion;
  }
  // Tested before the unknown command below, so that a forgotten run is answered with the
  // corrected line.
  if (IsOption(verb) || !JoinedOption(verb).empty()) {
    *error = "the command run comes before its options: " + RunFirst(std::vector<std::string>(argv + 1, argv + argc));
    return CommandVerdict::kRefused;
  }
  if (verb != "run") {
    *error = "unknown command " + verb + " (the commands are run, help and version)";
    return CommandVerdict::kRefused;
  }
  bool scenarioGiven = false, workGiven = false, libGiven = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Help wins only when the walk reaches it: a mistake further left is refused first, and in
    // --work --help the word is the folder's name.
    if (a == "--help" || a == "-h") return CommandVerdict::kHelp;
    const bool work = a == "--work";
    if (work || a == "--lib") {
      bool& given = work ? workGiven : libGiven;
      // The repeat is tested first, so run --work a --work is refused as given twice, not as
      // lacking a value.
      if (given || i + 1 >= argc) {
        *error = a + (given ? " is given twice" : " needs a value");
        return CommandVerdict::kRefused;
      }
      // The value is taken as it stands, even when it begins with a dash. The option's name
      // replaces the default source words, so that a later refusal can name what was typed.
      given = true;
      (work ? command->work : command->library) = argv[++i];
      (work ? command->workSource : command->librarySource) = a;
      continue;
    }
    // Must come before the dash test, which would also catch --work=DIR but could not say what to
    // type instead.
    if (!JoinedOption(a).empty()) {
      *error = "unknown argument " + a + ": the option and its value are two arguments: " + ApartForm(a);
      return CommandVerdict::kRefused;
    }
    // A lone dash is refused too; a scenario whose name begins with one can be given as ./-a.json.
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
