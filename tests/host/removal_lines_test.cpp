// What a run removes before its job is never removed in silence: a rerun
// over a store says it removes what the store's folder held before it, and
// a run after one killed while generating its store says it
// removes what the stopped run made, where and how many entries, before
// the lines that follow. The plan's look at where a store's many chunks go
// is said before it starts too.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/host/EarlierRun.h"
#include "tests/host/StartedHost.h"

namespace {

namespace fs = std::filesystem;
using earlier_run::Edited;
using earlier_run::Example;

// examples/ddbverf-phase3.json without its damage, with a store of 2
// volumes of `chunks` chunk folders of 2 containers of 2 blocks (and an
// index file): 4 entries to a chunk folder.
nlohmann::json Store(int chunks) {
  return Edited(Example("ddbverf-phase3.json"), {{"/data/dedupStore/chunksPerVolume", std::to_string(chunks)},
                                                 {"/data/dedupStore/containersPerChunk", "2"},
                                                 {"/data/dedupStore/blocksPerContainer", "2"},
                                                 {"/data/dedupStore/damage", ""}});
}

// The count of entries in the line of `output` that says `head` and then
// "N entries", or -1 when there is no such line.
long EntriesSaid(const std::string& output, const std::string& head) {
  const std::regex line("(^|\n)" + std::regex_replace(head, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "([0-9]+) entries\n");
  std::smatch m;
  return std::regex_search(output, m, line) ? std::stol(m[2]) : -1;
}

class RemovalLinesTest : public earlier_run::ScratchTest {
 protected:
  std::string Scenario(const nlohmann::json& doc) {
    const std::string path = m_base + "/store.json";
    std::ofstream(path) << doc.dump(2);
    return path;
  }
};

// The second run sets the first's store aside and removes it once its job
// is submitted: it says so, with the count of what it removes, before the
// job's lines; the first run, which replaced nothing, says nothing of it.
TEST_F(RemovalLinesTest, ARerunOverAStoreSaysItRemovesWhatTheStoresFolderHeldBeforeIt) {
  const std::string scenario = Scenario(Store(150));
  const std::string work = m_base + "/work";
  const HostRun first = RunHost(scenario, work, 120);
  ASSERT_EQ(0, first.exitCode) << first.output;
  EXPECT_EQ(std::string::npos, first.output.find("Removing   :")) << first.output;
  // Every entry of the store's folder, and the folder.
  const long held = static_cast<long>(earlier_run::ListTree(work + "/mp-dedup").size()) + 1;
  ASSERT_GE(held, 1203);  // 2 volume folders of 150 chunk folders of 3 files
  const HostRun second = RunHost(scenario, work, 120);
  ASSERT_EQ(0, second.exitCode) << second.output;
  const std::string head = "Removing   : what " + fs::canonical(work).string() + "/mp-dedup held before this run: ";
  EXPECT_EQ(held, EntriesSaid(second.output, head)) << second.output;
  EXPECT_LT(second.output.find(head), second.output.find("Progress   :")) << second.output;
  EXPECT_FALSE(fs::exists(work + "/.zr-ods-host-aside")) << second.output;
}

// A run killed (SIGKILL, as a second Ctrl-C ends it too) once its store's
// folder holds 1200 entries, long before its 8,000 are made; the next run
// undoes it, saying what it removes and where before it runs.
TEST_F(RemovalLinesTest, ARunAfterOneStoppedInGenerationSaysItRemovesWhatTheStoppedRunMade) {
  const std::string scenario = Scenario(Store(1000));
  const std::string work = m_base + "/work";
  earlier_run::Started stopped =
      earlier_run::StartHost({"run", scenario, "--work", work, "--lib", earlier_run::kLib});
  ASSERT_TRUE(stopped.WaitFor("Generating : store 31 on copy 1")) << stopped.output;
  const auto entries = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(work + "/mp-dedup", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  // Bounded generously on the real clock: a loaded machine generates slowly.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (entries() < 1200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(stopped.pid, SIGKILL);
  ASSERT_EQ(128 + SIGKILL, stopped.Finish()) << stopped.output;
  const size_t made = entries();
  ASSERT_GE(made, 1200u);
  ASSERT_EQ(std::string::npos, stopped.output.find("Store      :")) << "generated whole before the stop";

  // The stopped run is undone before the next run's plan, whatever that
  // run's scenario: a small store keeps the test light on a loaded machine.
  const HostRun next = RunHost(Scenario(Store(5)), work, 240);
  ASSERT_EQ(0, next.exitCode) << next.output;
  const std::string head =
      "Removing   : what the stopped earlier run made in " + fs::canonical(work).string() + "/mp-dedup: ";
  // What the run made below its folder, each entry counted.
  EXPECT_EQ(static_cast<long>(made), EntriesSaid(next.output, head)) << next.output;
  EXPECT_LT(next.output.find(head), next.output.find("Recovered  : an earlier run here was stopped before its job"))
      << next.output;
  EXPECT_LT(next.output.find(head), next.output.find("Scenario   :")) << next.output;
}

// The plan of a first run looks at where each chunk of the store it
// generates goes, a few looks at the disk each: with many chunks it says so
// before it starts, as the generation that follows does.
TEST_F(RemovalLinesTest, AFirstRunOverManyChunksSaysItChecksWhereTheyGoBeforeItGenerates) {
  const std::string scenario = Scenario(Store(600));
  const std::string work = m_base + "/work";
  const HostRun first = RunHost(scenario, work, 240);
  ASSERT_EQ(0, first.exitCode) << first.output;
  const std::string line = "Planning   : store 31: checking where its 1200 chunks go on " + work + "/mp-dedup\n";
  const size_t at = first.output.find(line);
  ASSERT_NE(std::string::npos, at) << first.output;
  EXPECT_LT(at, first.output.find("Generating : store 31 on copy 1")) << first.output;
}

}  // namespace
