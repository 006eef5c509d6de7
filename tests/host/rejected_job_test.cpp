// A job the service rejects never starts and writes nothing: the run puts
// back the earlier output it had set aside to replace, as a run stopped
// before its job does, says so, and ends with status 1. Whatever kind of
// folder that output lies in, the work folder and the folders the run writes
// stay byte for byte, and the next run in the work folder runs.
#include <fstream>
#include <functional>

#include "tests/host/StartedHost.h"

namespace earlier_run {
namespace {

std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

class RejectedJobTest : public ScratchTest {
 protected:
  HostRun Run(const nlohmann::json& doc, const std::string& work) {
    const std::string path = m_base + "/" + std::to_string(++m_scenarios) + ".json";
    std::ofstream(path) << doc.dump(2);
    return Host({"run", path, "--work", work, "--lib", kLib});
  }

  int m_scenarios = 0;
};

// A service whose thread budget is spent rejects every job it is given.
nlohmann::json Rejected(const nlohmann::json& doc) {
  return Edited(doc, {{"/registry/ZRJobReplicator_MAXTHREADCOUNT", "0"}});
}

nlohmann::json Aux(const std::string& source, const std::string& destination) {
  std::vector<Edit> edits = {{"/data/generate/chunksPerStream", "2"}};
  if (!source.empty()) edits.push_back({"/copies/0/mountPath", Quoted(source)});
  if (!destination.empty()) edits.push_back({"/copies/1/mountPath", Quoted(destination)});
  return Edited(Example("auxcopy.json"), edits);
}

nlohmann::json Store(const std::string& folder, bool keep) {
  return Edited(Example("kept-store-1-reconstruction.json"),
                {{"/copies/0/mountPath", Quoted(folder)}, {"/data/dedupStore/keep", keep ? "true" : "false"}});
}

TEST_F(RejectedJobTest, ARejectedJobPutsBackTheEarlierOutputAndTheNextRunRuns) {
  struct Case {
    const char* name;
    // The scenario of a case's runs, given the case's folder `c` (its work
    // folder is c/w; an absolute folder lies beside it).
    std::function<nlohmann::json(const std::string& c)> scenario;
    std::function<void(const std::string& c)> plant = nullptr;  // after the earlier run
    const char* next = "";  // a line the next run prints, up to the case's folder it names
  };
  const Case cases[] = {
      {"relative mount paths", [](const std::string&) { return Aux("", ""); }},
      {"an absolute source and destination", [](const std::string& c) { return Aux(c + "/S", c + "/D"); }},
      {"a part-made chunk in an absolute destination", [](const std::string& c) { return Aux("", c + "/D"); },
       [](const std::string& c) {
         // As a copy stopped while it wrote the chunk leaves it.
         fs::create_directories(c + "/D/V_10002/CHUNK_990000");
         std::ofstream(c + "/D/V_10002/CHUNK_990000/CHUNK_DATA.part") << "the tags written so far";
         std::ofstream(c + "/D/.zr-ods-host-output", std::ios::app) << "V_10002/CHUNK_990000\n";
       },
       "Removed    : 1 chunk the earlier run left part-made in "},
      {"a store on an absolute mount path", [](const std::string& c) { return Store(c + "/S", false); }},
      {"a kept store", [](const std::string&) { return Store("mp-dedup", true); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = m_base + "/" + std::to_string(++n);
    const std::string work = folder + "/w";
    fs::create_directories(folder);
    const nlohmann::json doc = c.scenario(folder);
    const HostRun earlier = Run(doc, work);
    ASSERT_EQ(0, earlier.exitCode) << earlier.output;
    if (c.plant) c.plant(folder);
    const auto before = ListTree(folder);

    const HostRun r = Run(Rejected(doc), work);
    EXPECT_EQ(1, r.exitCode) << r.output;
    const size_t rejected = r.output.find(" rejected (status 1)\n");
    EXPECT_NE(std::string::npos, rejected) << r.output;
    const size_t result = r.output.find("Result     : job rejected\n", rejected);
    EXPECT_NE(std::string::npos, result) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("Put back   : the job was rejected and never started; the work folder and the folders "
                            "the run writes are as they were before it\n",
                            result))
        << r.output;
    EXPECT_EQ("", Changes(before, ListTree(folder))) << r.output;

    const HostRun next = Run(doc, work);
    EXPECT_EQ(0, next.exitCode) << next.output;
    EXPECT_EQ(std::string::npos, next.output.find("Recovered  :")) << next.output;
    if (*c.next != '\0') {
      EXPECT_NE(std::string::npos, next.output.find(c.next + folder)) << next.output;
    }
  }
}

}  // namespace
}  // namespace earlier_run
