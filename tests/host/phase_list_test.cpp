// The phases of job.phases are checked whole before anything is written:
// each must be one the job's flags let run, the list in the order the job
// manager runs a job's phases (rising, each once, phase 4 right after phase
// 3), and a phase 2 must find what phase 1 leaves in the store's database. A
// list that breaks any is refused, exit 2, naming the phase (and the flag
// it needs), with no work folder made; one that keeps them runs every phase
// it names. A job of one phase (its token's) is held to the same rules.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostProcess.h"
#include "tests/host/ScratchFolder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct PhaseListCase {
  const char* name;
  const char* example;          // the scenario edited: an example's file name
  const char* phases;           // job.phases, as JSON ("": none, the token's phase alone)
  int flags;                    // job.flags
  const char* said;             // a part of the refusal, or of the run's "Phases" line
  int exitCode = 2;             // 2: refused in the plan; else the run's
  const char* token = nullptr;  // job.token, or null for the example's
};

void PrintTo(const PhaseListCase& c, std::ostream* os) { *os << c.name; }

using PhaseLists = ScratchFolderTest<PhaseListCase>;

json Example(const char* name) {
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/examples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

TEST_P(PhaseLists, RunOnlyWhenTheFlagsReachEveryPhaseInTheJobManagersOrder) {
  const PhaseListCase& c = GetParam();
  json doc = Example(c.example);
  if (*c.phases == '\0')
    doc["job"].erase("phases");
  else
    doc["job"]["phases"] = json::parse(c.phases);
  doc["job"]["flags"] = c.flags;
  if (c.token != nullptr) doc["job"]["token"] = c.token;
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
    {"AllFourWithFlag0x20", "ddbverf-all-phases.json", "[1, 2, 3, 4]", 0x20,
     "job.phases[2] 3 cannot run: phase 3 runs only with job flag 0x8, and job.flags is 0x20 (the phases before it "
     "would run, and the job fail there)"},
    {"OneAndFourWithFlag0x20", "ddbverf-all-phases.json", "[1, 4]", 0x20,
     "job.phases[1] 4 cannot run: phase 4 runs only with job flag 0x8, and job.flags is 0x20"},
    {"OneAndThreeWithFlag0x4", "ddbverf-all-phases.json", "[1, 3]", 0x4,
     "job.phases[1] 3 cannot run: phase 3 runs only with job flag 0x8, and job.flags is 0x4"},
    {"ThreeAloneWithoutFlags", "ddbverf-all-phases.json", "[3]", 0,
     "job.phases[0] 3 cannot run: phase 3 runs only with job flag 0x8, and job.flags is 0x0\n"},
    // Without any of 0x40, 0x20, 0x8 and 0x4 phase 1 ends the job.
    {"OneAndThreeWithoutFlags", "ddbverf-all-phases.json", "[1, 3]", 0,
     "job.phases[1] 3 would never run: with job.flags 0x0 phase 1 reports the job complete, and the job ends "
     "there; to go on to phase 3, add job flag 0x8 to job.flags (it runs phases 3 and 4)"},
    {"OneAndTwoWithoutFlags", "ddbverf-phase2.json", "[1, 2]", 0,
     "job.phases[1] 2 would never run: with job.flags 0x0 phase 1 reports the job complete, and the job ends "
     "there; to go on to phase 2, add job flag 0x20 to job.flags (0x40, 0x8 and 0x4 also keep the job on after "
     "phase 1)"},
    // A job of phase 3 or 4 alone without job flag 0x8, as a list naming it.
    {"ThreeByItsTokenWithoutFlags", "ddbverf-phase3.json", "", 0,
     "job.token \"2003:3:0\" names phase 3, which cannot run: phase 3 runs only with job flag 0x8, and job.flags is "
     "0x0\n"},
    {"FourByItsTokenWithFlag0x2", "ddbverf-phase4.json", "", 0x2,
     "job.token \"2004:4:0\" names phase 4, which cannot run: phase 4 runs only with job flag 0x8, and job.flags is "
     "0x2\n"},
    // Job flag 0x8 runs phase 3 before phase 4, and phase 3 decides whether
    // phase 4 has chunks to compact.
    {"OneAndFourWithFlag0x8", "ddbverf-all-phases.json", "[1, 4]", 0x8,
     "job.phases[1] 4 would never run after phase 1: job flag 0x8 runs phase 3 before phase 4, and phase 3 decides "
     "whether the store has chunks to compact; name phase 3 before phase 4 in job.phases"},
    {"OneTwoAndFourWithFlags0x28", "ddbverf-all-phases.json", "[1, 2, 4]", 0x28,
     "job.phases[2] 4 would never run after phase 2"},
    {"TwoAndFourWithFlags0x28", "ddbverf-all-phases.json", "[2, 4]", 0x28,
     "job.phases[1] 4 would never run after phase 2"},
    // Job flag 0x20 runs phase 2 after phase 1, before phases 3 and 4.
    {"OneAndThreeWithFlags0x28", "ddbverf-all-phases.json", "[1, 3]", 0x28,
     "job.phases[1] 3 would not run right after phase 1: with job flag 0x20 in job.flags 0x28 the job manager runs "
     "phase 2 after phase 1; name phase 2 between them, or take job flag 0x20 out of job.flags\n"},
    {"OneThreeAndFourWithFlags0x28", "ddbverf-all-phases.json", "[1, 3, 4]", 0x28,
     "job.phases[1] 3 would not run right after phase 1: with job flag 0x20 in job.flags 0x28"},
    {"OneAndFourWithFlags0x28", "ddbverf-all-phases.json", "[1, 4]", 0x28,
     "job.phases[1] 4 would not run right after phase 1: with job flag 0x20 in job.flags 0x28"},
    // Phase 2 judges blocks by what phase 1 recorded: over a store generated
    // afresh no phase 1 has run, and every chunk would be bad.
    {"TwoFirst", "ddbverf-phase2.json", "[2]", 0x20,
     "job.phases[0] 2 cannot run first: phase 2 judges every block by the records phase 1 leaves in the store's "
     "database, and this run generates store 31 afresh (data.dedupStore.keep is not set), so no phase 1 has "
     "verified it: it would find every chunk bad. Run phase 1 first in the same command (job.phases [1, 2], with "
     "job flag 0x20 in job.flags), or keep the store (data.dedupStore.keep true), run phase 1 over it, then phase "
     "2\n"},
    {"TwoThreeAndFourFirst", "ddbverf-all-phases.json", "[2, 3, 4]", 0x28,
     "job.phases[0] 2 cannot run first: phase 2 judges every block by the records phase 1 leaves"},
    {"TwoByItsToken", "ddbverf-phase2.json", "", 0x20,
     "job.token \"2002:2:1\" names phase 2, which cannot run on its own: phase 2 judges every block by the records "
     "phase 1 leaves", 2, "2002:2:1"},
    // Out of the job manager's order, or a phase twice.
    {"TwoBeforeOne", "ddbverf-phase2.json", "[2, 1]", 0x20,
     "job.phases[1] 1 comes after phase 2: the job manager runs a job's phases in rising order (1, 2, 3, 4), each "
     "once"},
    {"FourBeforeThree", "ddbverf-all-phases.json", "[1, 2, 4, 3]", 0x28,
     "job.phases[3] 3 comes after phase 4"},
    {"OneTwice", "ddbverf-all-phases.json", "[1, 1]", 0, "job.phases[1] 1 names phase 1 again"},
    {"TwoTwice", "ddbverf-phase2.json", "[1, 2, 2]", 0x20, "job.phases[2] 2 names phase 2 again"},
    {"ThreeTwice", "ddbverf-all-phases.json", "[1, 3, 3, 4]", 0x8,
     "job.phases[2] 3 names phase 3 again"},
    // Lists the flags reach, in order, run every phase they name.
    // Each phase that finds chunks bad leaves them bad: the job goes on, and
    // the run fails once its phases have run.
    {"OneAndTwoWithFlag0x4", "ddbverf-phase2.json", "[1, 2]", 0x4,
     "Phases     : 1 failed (2 of 8 chunks found bad (2 7), though the phase reported success), 2 failed (2 of 8 chunks found bad (2 7), though the phase reported success)\n", 1},
    {"OneThreeAndFourWithFlag0x8", "ddbverf-all-phases.json", "[1, 3, 4]", 0x8,
     "Phases     : 1 failed (1 of 8 chunks found bad (3), though the phase reported success), 3 succeeded, 4 succeeded\n", 1},
    {"AllFourWithFlags0x28", "ddbverf-all-phases.json", "[1, 2, 3, 4]", 0x28,
     "Phases     : 1 failed (1 of 8 chunks found bad (3), though the phase reported success), 2 failed (1 of 8 chunks found bad (3), though the phase reported success), 3 succeeded, 4 succeeded\n", 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, PhaseLists, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PhaseListCase>& info) { return std::string(info.param.name); });

// A phase 2 of its own over a kept store runs once a phase 1 has verified
// that store, and is refused before, while the database holds no phase 1
// record (a phase 3 generated the store); the refusal changes nothing, and
// the phase 1 after it verifies the store as it was generated.
using PhaseTwoOverAKeptStore = ScratchFolderOf<>;

TEST_F(PhaseTwoOverAKeptStore, RunsOnlyOnceAPhaseOneHasVerifiedTheStore) {
  json doc = Example("ddbverf-phase2.json");
  doc["data"]["dedupStore"]["keep"] = true;
  doc["job"]["flags"] = 0x28;
  const std::string work = m_base + "/work";
  const HostRun orphans = RunPhases(doc, "[3]", work);
  ASSERT_EQ(0, orphans.exitCode) << orphans.output;
  const HostRun early = RunPhases(doc, "[2]", work);
  EXPECT_EQ(2, early.exitCode) << early.output;
  EXPECT_NE(std::string::npos,
            early.output.find("job.phases[0] 2 cannot run first: phase 2 judges every block by the records phase 1 "
                              "leaves in the store's database, and the work folder keeps store 31, but no phase 1 "
                              "has verified it (its database " +
                              work + "/sidb/store_31.db holds no phase 1 record): it would find every chunk bad. "
                                     "Run phase 1 over the kept store first, in the same command (job.phases [1, 2], "
                                     "with job flag 0x20 in job.flags) or before phase 2\n"))
      << early.output;
  EXPECT_EQ(std::string::npos, early.output.find("=== Phase")) << early.output;
  // The store's damage is found bad by each phase: the run exits 1.
  const HostRun verified = RunPhases(doc, "[1]", work);
  ASSERT_EQ(1, verified.exitCode) << verified.output;
  EXPECT_NE(std::string::npos, verified.output.find("Store      : 31 kept as an earlier run left it"))
      << verified.output;
  const HostRun checked = RunPhases(doc, "[2]", work);
  EXPECT_EQ(1, checked.exitCode) << checked.output;
  for (const char* line : {"Verified   : stream 1: 4 of 4 chunks checked, 1 found bad",
                           "Verified   : stream 2: 4 of 4 chunks checked, 1 found bad",
                           "Phases     : 2 failed (2 of 8 chunks found bad (2 7), though the phase reported success)"})
    EXPECT_NE(std::string::npos, checked.output.find(line)) << line << "\n" << checked.output;
}

// The job manager that answers "job completed" while phase 3's streams are
// out ends the job there: phase 4 does not run on what phase 3 may not have
// finished, and the Phases line says why. Its work stays undone: the run
// exits 1. (Whether phase 3's streams found the orphans before they stopped
// is the streams' race: either way.)
using PhasesEndedEarly = ScratchFolderOf<>;

TEST_F(PhasesEndedEarly, NoLaterPhaseRunsOnceTheJobManagerEndedTheJob) {
  json doc = Example("ddbverf-all-phases.json");
  doc["job"]["phases"] = json::parse("[3, 4]");
  doc["jobManager"]["answerWhileRunning"] = 4;
  const std::string scenario = m_base + "/scenario.json";
  std::ofstream(scenario) << doc.dump(2);
  const HostRun r = RunHost(scenario, m_base + "/work");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("; not run: 4 (the job manager ended the job while phase 3's streams were out: it answered "
                          "4, job completed with success)\n"))
      << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("=== Phase 4")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

// A phase 1 cut short leaves records of the chunks it came to, or a content
// pass without the checksum pass after it: no phase 1 over the store has
// ended, and a phase 2 over it is refused as over a store none verified.
// Here the data mover cannot reach the mount path at its third look at a
// chunk's blocks, which fails both streams of phase 1; the phase 1 after it
// ends, and phase 2 runs.
TEST_F(PhaseTwoOverAKeptStore, IsRefusedAfterAPhaseOneThatDidNotEnd) {
  json doc = Example("ddbverf-phase2.json");
  doc["data"]["dedupStore"]["keep"] = true;
  const std::string work = m_base + "/work";
  const auto run = [&](const char* phases, bool fault) {
    doc["job"]["phases"] = json::parse(phases);
    if (fault)
      doc["faults"] = json::parse(R"([{"area": "datamover", "op": "ReadPrimaryIds", "call": 3, "errorCode": -1}])");
    else
      doc.erase("faults");
    const std::string scenario = m_base + "/scenario.json";
    std::ofstream(scenario) << doc.dump(2);
    return RunHost(scenario, work);
  };
  const HostRun cut = run("[1]", true);
  ASSERT_EQ(1, cut.exitCode) << cut.output;
  ASSERT_NE(std::string::npos, cut.output.find("Phases     : 1 failed\n")) << cut.output;
  const HostRun early = run("[2]", false);
  EXPECT_EQ(2, early.exitCode) << early.output;
  EXPECT_NE(std::string::npos,
            early.output.find("job.phases[0] 2 cannot run first: phase 2 judges every block by the records phase 1 "
                              "leaves in the store's database, and the work folder keeps store 31, but its database " +
                              work + "/sidb/store_31.db holds phase 1 records without the mark of a phase 1 that "
                                     "ended with every stream done: either its phase 1 was cut short (it leaves "
                                     "records of some chunks only), or it was verified by a host that kept no such "
                                     "mark: it would find every chunk it holds no record of bad. Run phase 1 over "
                                     "the store again, in the same command (job.phases [1, 2], with job flag 0x20 in "
                                     "job.flags) or before phase 2\n"))
      << early.output;
  EXPECT_EQ(std::string::npos, early.output.find("=== Phase")) << early.output;
  const HostRun verified = run("[1]", false);
  ASSERT_EQ(1, verified.exitCode) << verified.output;
  const HostRun checked = run("[2]", false);
  EXPECT_EQ(1, checked.exitCode) << checked.output;
  EXPECT_NE(std::string::npos,
            checked.output.find("Phases     : 2 failed (2 of 8 chunks found bad (2 7), though the phase reported success)\n"))
      << checked.output;
}

}  // namespace
