// The host's command line: the help it gives, a command or argument it does
// not know named, the options before or after the scenario, and a scenario
// path or text that names nothing it can read, each told plainly.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/EarlierRun.h"

namespace {

namespace fs = std::filesystem;
using earlier_run::RunHostArgs;

class CommandLineTest : public earlier_run::ScratchTest {
 protected:
  // Runs the host in the scratch folder's `cwd` with `args`, in which WORK,
  // LIB and SCENARIO stand for the work folder, the system library and the
  // scenario file.
  HostRun Run(const std::vector<std::string>& args) {
    std::vector<std::string> full;
    for (const std::string& a : args)
      full.push_back(a == "WORK"       ? m_base + "/work"
                     : a == "LIB"      ? std::string(ZR_SYSTEM_LIBRARY)
                     : a == "SCENARIO" ? Scenario()
                                       : a);
    return RunHostArgs(full, {}, m_base + "/cwd");
  }
  std::string Scenario() const { return std::string(ZR_SOURCE_DIR) + "/examples/mediarefresh.json"; }
};

// `help`, `--help` and `-h`, as the command or among run's arguments, print
// the usage with each option's default, where the library is looked for and
// every exit status, and end with status 0 having run nothing.
TEST_F(CommandLineTest, HelpTellsTheOptionsTheirDefaultsAndTheExitStatuses) {
  const std::vector<std::vector<std::string>> asked = {
      {"--help"}, {"-h"}, {"help"}, {"run", "SCENARIO", "--help"}, {"run", "-h", "--work", "WORK"}};
  const char* const want[] = {"usage: zr-ods-host run SCENARIO.json [--work DIR] [--lib PATH]",
                              "zr-ods-host help | --help | -h\n",
                              "zr-ods-host version | --version\n",
                              "--work DIR",
                              "(default: ./work)",
                              "--lib PATH",
                              "ZR_SYSTEM_LIBRARY",
                              "libZRJobReplicatorODS.so in the\n               folder of zr-ods-host",
                              "Exit status:",
                              "  0  the job's phase completed with success and the job left nothing",
                              "  1  the job ran and failed, or was rejected, or it left chunks failed\n"
                              "     or found bad (also by a store's phase, whose later phases still run)\n"
                              "     or work undone, whatever the job manager answered, or a stream never\n"
                              "     started, or the job manager ended the job with its work undone,\n"
                              "     or the platform could not make a write of the job, a chunk, the\n"
                              "     store's database or a log: a Not written line names it\n",
                              "  2  refused",
                              "  3  the job did not end within the scenario's timeoutSeconds"};
  for (const std::vector<std::string>& args : asked) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const HostRun r = Run(args);
    EXPECT_EQ(0, r.exitCode) << r.output;
    for (const char* w : want) EXPECT_NE(std::string::npos, r.output.find(w)) << w << "\n" << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Scenario   :")) << r.output;
    EXPECT_FALSE(fs::exists(m_base + "/work")) << r.output;
  }
}

// The help's causes of exit status 1 are the README's: each cause the
// README gives for status 1 is in the help, in the same words.
TEST_F(CommandLineTest, HelpGivesEveryCauseOfStatusOneTheReadmeGives) {
  // The words of `text`, one space between each, wherever its lines break.
  const auto oneSpaced = [](const std::string& text) {
    std::string out;
    bool space = false;
    for (char c : text) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        space = true;
        continue;
      }
      if (space && !out.empty()) out += ' ';
      space = false;
      out += c;
    }
    return out;
  };
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/README.md");
  const std::string readme =
      oneSpaced(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  const HostRun r = Run({"--help"});
  ASSERT_EQ(0, r.exitCode) << r.output;
  const size_t from = r.output.find("  1  "), to = r.output.find("  2  ");
  ASSERT_LT(from, to) << r.output;
  const std::string help = oneSpaced(r.output.substr(from, to - from));
  const char* const causes[] = {"the job ran and failed", "was rejected",
                                "left chunks failed or found bad (also by a store's phase, whose later phases still run) "
                                "or work undone, whatever the job manager answered",
                                "a stream never started",
                                "the job manager ended the job with its work undone",
                                "the platform could not make a write of the job, a chunk, the store's database or a "
                                "log: a Not written line names it"};
  for (const char* cause : causes) {
    EXPECT_NE(std::string::npos, readme.find(cause)) << cause;
    EXPECT_NE(std::string::npos, help.find(cause)) << cause << "\n" << r.output;
  }
}

// `version` and `--version`, as the help names them, print the program's
// name and the version the build declares (project() in CMakeLists.txt),
// and run nothing.
TEST_F(CommandLineTest, VersionIsTheOneTheBuildDeclares) {
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/CMakeLists.txt");
  const std::string cmake((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::smatch::size_type kVersion = 1;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(ZRJobReplicatorODS VERSION ([0-9.]+))")));
  for (const char* asked : {"--version", "version"}) {
    SCOPED_TRACE(asked);
    const HostRun r = Run({asked});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("zr-ods-host " + m[kVersion].str() + "\n", r.output);
    EXPECT_FALSE(fs::exists(m_base + "/work")) << r.output;
  }
}

// What the host cannot take is named, followed by the usage, with status 2
// and nothing made.
TEST_F(CommandLineTest, ACommandOrArgumentItCannotTakeIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"misspelt command", {"rnu", "SCENARIO", "--work", "WORK"},
       {"zr-ods-host: unknown command rnu (the commands are run, help and version)"}},
      {"no command", {}, {"zr-ods-host: no command given"}},
      {"no scenario", {"run", "--work", "WORK", "--lib", "LIB"}, {"zr-ods-host: run needs a scenario file"}},
      {"empty scenario path", {"run", "", "--work", "WORK"}, {"zr-ods-host: the scenario path is empty: it names no file"}},
      {"empty scenario path after the options", {"run", "--work", "WORK", ""}, {"zr-ods-host: the scenario path is empty: it names no file"}},
      {"a second scenario", {"run", "SCENARIO", "WORK"}, {"unknown argument " + m_base + "/work: a run takes one scenario, and it is " + Scenario()}},
      // What to type instead: the option and its value apart, `run` first.
      {"an option joined to its value", {"run", "SCENARIO", "--work=w"},
       {"zr-ods-host: unknown argument --work=w: the option and its value are two arguments: --work w"}},
      {"a path with a space joined to its option", {"run", "--lib=my lib.so", "SCENARIO"},
       {"unknown argument --lib=my lib.so: the option and its value are two arguments: --lib 'my lib.so'"}},
      {"options before the command", {"--work", "w", "run", "SCENARIO"},
       {"zr-ods-host: the command run comes before its options: zr-ods-host run --work w " + Scenario()}},
      {"a joined option and no command", {"--lib=l.so", "s.json"},
       {"the command run comes before its options: zr-ods-host run --lib l.so s.json"}},
      {"a work folder named run before the command", {"--work", "run", "run", "s.json"},
       {"the command run comes before its options: zr-ods-host run --work run s.json"}},
      // What is missing is named by its place in the usage.
      {"an option and no scenario", {"--work", "w"},
       {"the command run comes before its options: zr-ods-host run --work w SCENARIO.json"}},
      {"an option without its value", {"--work"},
       {"the command run comes before its options: zr-ods-host run --work DIR SCENARIO.json"}},
      // version takes no word after it.
      {"a word after version", {"version", "x"}, {"zr-ods-host: unknown argument x: version takes no argument"}},
      {"a scenario after --version", {"--version", "SCENARIO"},
       {"zr-ods-host: unknown argument " + Scenario() + ": --version takes no argument"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun r = Run(c.args);
    EXPECT_EQ(2, r.exitCode) << r.output;
    for (const std::string& n : c.named) EXPECT_NE(std::string::npos, r.output.find(n + "\n")) << n << "\n" << r.output;
    EXPECT_NE(std::string::npos, r.output.find("usage: zr-ods-host run")) << r.output;
    EXPECT_FALSE(fs::exists(m_base + "/work")) << r.output;
    EXPECT_TRUE(fs::is_empty(m_base + "/cwd")) << r.output;
  }
}

// The command a refusal of options before `run` gives is the one the user
// meant: typed as given, it runs.
TEST_F(CommandLineTest, TheCommandGivenForOptionsBeforeRunRuns) {
  const HostRun refused = Run({"--work", "WORK", "--lib=LIB", "run", "SCENARIO"});
  ASSERT_EQ(2, refused.exitCode) << refused.output;
  // --lib=LIB is not replaced: the refusal says it as given.
  const std::string lead = "before its options: zr-ods-host ";
  const size_t at = refused.output.find(lead);
  ASSERT_NE(std::string::npos, at) << refused.output;
  const std::string typed = refused.output.substr(at + lead.size(), refused.output.find('\n', at) - at - lead.size());
  EXPECT_EQ("run --work " + m_base + "/work --lib LIB " + Scenario(), typed);
  std::vector<std::string> args;
  for (size_t from = 0; from <= typed.size();) {
    const size_t space = std::min(typed.find(' ', from), typed.size());
    args.push_back(typed.substr(from, space - from));
    from = space + 1;
  }
  const HostRun r = Run(args);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Scenario   : " + Scenario() + "\n")) << r.output;
}

// The options may come before the scenario, as most programs take them.
TEST_F(CommandLineTest, OptionsBeforeTheScenarioRunIt) {
  const HostRun r = Run({"run", "--work", "WORK", "--lib", "LIB", "SCENARIO"});
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Scenario   : " + Scenario() + "\n")) << r.output;
  EXPECT_TRUE(fs::exists(m_base + "/work/registry.ini")) << r.output;
}

// A scenario that is not one JSON document is refused naming the file, and
// the line and column of the last character the parser read, in the host's
// words rather than with the parser's own tag for its exception.
TEST_F(CommandLineTest, AScenarioThatIsNotJsonIsNamedWithItsLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    std::string where;
    std::string why = "";  // what follows "syntax error", when it matters
  };
  // One scenario that runs, with what follows it.
  std::ifstream in(Scenario());
  const std::string runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string after = ", line " + std::to_string(std::count(runs.begin(), runs.end(), '\n') + 1) + ", column ";
  const Case cases[] = {
      {"a word where a value goes", "{\n  \"description\": \"x\",\n  \"copies\": [ oops ]\n}\n", ", line 3, column 15: "},
      {"a missing comma", "{\n  \"timeScale\": 1\n  \"copies\": []\n}\n", ", line 3, column 10: "},
      {"cut short", "{\n  \"copies\": [\n", ", line 3, column 1: "},
      // A scenario is one document: a NUL byte after it, which the parser
      // takes for the end of its input, as any other byte but white space.
      {"a NUL byte and more after the document", runs + std::string(1, '\0') + "{\"timeScale\": 5}\n", after + "1: ",
       " while parsing value - unexpected NUL byte (U+0000); expected end of input"},
      {"a NUL byte after the document", runs + "  " + std::string(1, '\0'), after + "3: "},
      {"a second document", runs + "{}\n", after + "1: ",
       " while parsing value - unexpected '{'; expected end of input"},
      {"a NUL byte before the document", std::string("\n\0", 2) + runs, ", line 2, column 1: ",
       " while parsing value - unexpected NUL byte (U+0000)"},
      // What the parser last read is quoted with a byte that is not UTF-8
      // shown by its value, and a control character by its name, never raw.
      {"a byte that is not UTF-8 in a text", "{\n  \"description\": \"caf\xE9\"\n}\n", ", line 2, column 23: ",
       " while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"caf\\xE9\"'"},
      {"a byte that is not UTF-8 where a value goes", "{\"timeScale\": \xFF}", ", line 1, column 15: ",
       " while parsing value - invalid literal; last read: '\"timeScale\": \\xFF'"},
      {"a character cut short", "{\"description\": \"ab\xE2\x82", ", line 1, column 22: ",
       " while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"ab\\xE2\\x82'"},
      {"a control character in a text", "{\"description\": \"a\x01" "b\"}", ", line 1, column 19: ",
       " while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last "
       "read: '\"a<U+0001>'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_base + "/broken.json";
    std::ofstream(path, std::ios::trunc) << c.text;
    const HostRun r = Run({"run", path, "--work", "WORK", "--lib", "LIB"});
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("zr-ods-host: " + path + c.where + "syntax error" + c.why)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("json.exception")) << r.output;
    // The scenario's path and every row's quote are ASCII once shown.
    EXPECT_TRUE(std::none_of(r.output.begin(), r.output.end(),
                             [](unsigned char b) { return (b < 0x20 && b != '\n') || b >= 0x80; }))
        << r.output;
    EXPECT_FALSE(fs::exists(m_base + "/work")) << r.output;
  }
}

// A number too large for any value is named by its key and its place, as
// a syntax error is, not by the parser's own tag.
TEST_F(CommandLineTest, ANumberTooLargeIsNamedByItsKeyAndPlace) {
  struct Case {
    const char* text;
    const char* named;
  };
  const Case cases[] = {
      {"{\n  \"timeScale\": 1,\n  \"timeoutSeconds\": 1e400\n}\n",
       ", line 3, column 25: timeoutSeconds is 1e400, a number too large"},
      {"{\"streams\": [{\"reader\": 1}, {\"reader\": -2E+999999}]}",
       ", line 1, column 49: streams[1].reader is -2E+999999, a number too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = m_base + "/broken.json";
    std::ofstream(path, std::ios::trunc) << c.text;
    const HostRun r = Run({"run", path, "--work", "WORK", "--lib", "LIB"});
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("zr-ods-host: " + path + c.named)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("json.exception")) << r.output;
    EXPECT_FALSE(fs::exists(m_base + "/work")) << r.output;
  }
}

}  // namespace
