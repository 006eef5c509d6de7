// The host's command line: `zr-ods-host run [--work DIR] [--lib PATH]
// SCENARIO.json`, the options before or after the scenario, and `help`
// (`--help`, `-h`) for the usage with each option's default and the exit
// statuses, and `version` (`--version`).
//
// ParseCommandLine reads the arguments only: it checks no path, and leaves
// the library empty when --lib is not given (the caller looks for it).
// Every refusal names the argument it is about and quotes it as given. An
// option joined to its value (`--work=DIR`), or given before `run`, is
// refused with what to type instead: the option and its value as two
// arguments, and `run` first.
#pragma once

#include <string>

// What the command line names: the scenario, the work folder and the system
// library, each with the words that name it in a refusal.
struct CommandLine {
  std::string scenario;
  std::string work = "./work";
  std::string workSource = "the work folder";
  std::string library;  // empty: not given
  std::string librarySource;
};

enum class CommandVerdict {
  kRun,      // `command` holds what to run
  kHelp,     // print HelpText() and end with status 0
  kVersion,  // print VersionText() and end with status 0
  kRefused,  // `error` says why; print it with UsageLine() and end with status 2
};

CommandVerdict ParseCommandLine(int argc, const char* const* argv, CommandLine* command, std::string* error);

// The one-line usage a refusal ends with.
const char* UsageLine();
// The whole usage: the command, each option with its default, where the
// system library is looked for, and the exit statuses.
const char* HelpText();
// "zr-ods-host" and the project's version, one line.
const char* VersionText();
