// The phases of job.phases are checked whole before anything is written:
// each must be one the job's flags let run, the list in the order the job
// manager runs a job's phases (rising, each once). A list that breaks either
// is refused, exit 2, naming the phase (and the flag it needs), with no work
// folder made; one that keeps both runs every phase it names.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostProcess.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct PhaseListCase {
  const char* name;
  const char* example;  // the scenario edited: an example's file name
  const char* phases;   // job.phases, as JSON
  int flags;            // job.flags
  int exitCode;         // 2: refused in the plan; else the run's
  const char* said;     // a part of the refusal, or of the run's "Phases" line
};

void PrintTo(const PhaseListCase& c, std::ostream* os) { *os << c.name; }

class PhaseLists : public ::testing::TestWithParam<PhaseListCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-host-phases-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_base = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }
  std::string m_base;
};

TEST_P(PhaseLists, RunOnlyWhenTheFlagsReachEveryPhaseInTheJobManagersOrder) {
  const PhaseListCase& c = GetParam();
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/examples/" + c.example);
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str());
  doc["job"]["phases"] = json::parse(c.phases);
  doc["job"]["flags"] = c.flags;
  const std::string scenario = m_base + "/scenario.json";
  std::ofstream(scenario) << doc.dump(2);
  const std::string work = m_base + "/work";

  const HostRun r = RunHost(scenario, work);
  EXPECT_EQ(c.exitCode, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(c.said)) << c.said << "\n" << r.output;
  if (c.exitCode == 2) {
    EXPECT_EQ(std::string::npos, r.output.find("=== Phase")) << r.output;
    EXPECT_FALSE(fs::exists(work)) << "the work folder was made\n" << r.output;
  }
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

const PhaseListCase kCases[] = {
    // Phases 3 and 4 run only with job flag 0x8: without it the phases before
    // them would run and write, and the job fail at them.
    {"AllFourWithFlag0x20", "ddbverf-all-phases.json", "[1, 2, 3, 4]", 0x20, 2,
     "job.phases[2] 3 cannot run: phase 3 runs only with job flag 0x8, and job.flags is 0x20 (the phases before it "
     "would run, and the job fail there)"},
    {"OneAndFourWithFlag0x20", "ddbverf-all-phases.json", "[1, 4]", 0x20, 2,
     "job.phases[1] 4 cannot run: phase 4 runs only with job flag 0x8, and job.flags is 0x20"},
    {"OneAndThreeWithFlag0x4", "ddbverf-all-phases.json", "[1, 3]", 0x4, 2,
     "job.phases[1] 3 cannot run: phase 3 runs only with job flag 0x8, and job.flags is 0x4"},
    {"ThreeAloneWithoutFlags", "ddbverf-all-phases.json", "[3]", 0, 2,
     "job.phases[0] 3 cannot run: phase 3 runs only with job flag 0x8, and job.flags is 0x0\n"},
    // Without any of 0x40, 0x20, 0x8 and 0x4 phase 1 ends the job.
    {"OneAndThreeWithoutFlags", "ddbverf-all-phases.json", "[1, 3]", 0, 2,
     "job.phases[1] 3 would never run: with job.flags 0x0 phase 1 reports the job complete"},
    // Out of the job manager's order, or a phase twice.
    {"TwoBeforeOne", "ddbverf-phase2.json", "[2, 1]", 0x20, 2,
     "job.phases[1] 1 comes after phase 2: the job manager runs a job's phases in rising order (1, 2, 3, 4), each "
     "once"},
    {"FourBeforeThree", "ddbverf-all-phases.json", "[1, 2, 4, 3]", 0x28, 2, "job.phases[3] 3 comes after phase 4"},
    {"OneTwice", "ddbverf-all-phases.json", "[1, 1]", 0, 2, "job.phases[1] 1 names phase 1 again"},
    {"TwoTwice", "ddbverf-phase2.json", "[1, 2, 2]", 0x20, 2, "job.phases[2] 2 names phase 2 again"},
    {"ThreeTwice", "ddbverf-all-phases.json", "[1, 3, 3, 4]", 0x8, 2, "job.phases[2] 3 names phase 3 again"},
    // Lists the flags reach, in order, run every phase they name.
    // Each phase that finds chunks bad leaves them bad: the job goes on, and
    // the run fails once its phases have run.
    {"OneAndTwoWithFlag0x4", "ddbverf-phase2.json", "[1, 2]", 0x4, 1,
     "Phases     : 1 succeeded (left: 2 of 8 chunks found bad (2 7)), 2 succeeded (left: 2 of 8 chunks found bad (2 7))\n"},
    {"OneThreeAndFourWithFlag0x8", "ddbverf-all-phases.json", "[1, 3, 4]", 0x8, 1,
     "Phases     : 1 succeeded (left: 1 of 8 chunks found bad (3)), 3 succeeded, 4 succeeded\n"},
    {"AllFourWithFlags0x28", "ddbverf-all-phases.json", "[1, 2, 3, 4]", 0x28, 1,
     "Phases     : 1 succeeded (left: 1 of 8 chunks found bad (3)), 2 succeeded (left: 1 of 8 chunks found bad (3)), 3 succeeded, 4 succeeded\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PhaseLists, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PhaseListCase>& info) { return std::string(info.param.name); });

}  // namespace
