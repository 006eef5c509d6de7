// Before its job the host is never silent for long: its steps share one
// clock of when the host last said something, so that steps each quicker
// than the interval, one after another, still say how they stand in
// between. On a clock the test steps, a second each time it is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/folders/TreeRemoval.h"
#include "host/plan/GenerationProgress.h"
#include "host/util/LastLine.h"
#include "tests/host/EarlierRun.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SilenceTest : public earlier_run::ScratchTest {
 protected:
  void TearDown() override {
    LastLine::UseClock(nullptr);
    earlier_run::ScratchTest::TearDown();
  }
};

// Each step reads the clock a few times (a removal its start, then once
// per entry listed and removed), fewer than the five seconds of the
// interval: alone it says nothing; after another step, its line is due 5 s
// after the host's last line, whichever step printed that. An announcement
// (a line no pacer lets through) counts as the last line too; a step inside
// one that tells how far it got itself stays quiet.
TEST_F(SilenceTest, StepsInARowEachQuickerThanTheIntervalSayHowTheyStandInBetween) {
  int trees = 0;
  typedef std::function<void()> Step;
  const Step removal = [&] {  // its start, a listing and a removal reading per entry
    const std::string root = m_base + "/aside/" + std::to_string(++trees);
    fs::create_directories(root);
    std::ofstream(root + "/CHUNK_DATA") << "tags";
    RemovalProgress progress;
    progress.What("what was set aside");
    RemoveTrees({root}, &progress);
  };
  const Step generation = [] {
    GenerationProgress progress("Generating : ");
    for (size_t i = 1; i <= 3; ++i) progress.Made(i, 3, 100 * i);
  };
  // A removal within a step that tells how far it got itself (the plan's
  // check of each chunk folder it replaces): it says nothing.
  const Step quietRemoval = [&] {
    LastLine::Quiet quiet;
    removal();
  };
  const Step announcement = [] {
    std::printf("Planning   : an announcement\n");
    LastLine::Said();
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;  // how each line the steps print begins
  };
  const Case cases[] = {
      {"a removal alone", {removal}, {}},
      {"a generation alone", {generation}, {}},
      {"three steps",
       {removal, generation, removal},
       {"Generating : 1 of 3 chunks, ", "Removing   : what was set aside: 1 of 2 entries removed"}},
      {"an announcement between them",
       {removal, announcement, generation, removal},
       {"Planning   : an announcement", "Removing   : what was set aside: listing, "}},
      {"a quiet removal between them", {removal, quietRemoval, generation}, {"Generating : 1 of 3 chunks, "}},
  };
  for (const Case& c : cases) {
    double now = 0;
    LastLine::UseClock([&now] { return now += 1.0; });
    testing::internal::CaptureStdout();
    for (const Step& s : c.steps) s();
    const std::vector<std::string> lines = LinesOf(testing::internal::GetCapturedStdout());
    ASSERT_EQ(c.lines.size(), lines.size()) << c.name << ": " << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(0u, lines[i].find(c.lines[i])) << c.name << ": " << lines[i];
  }
}

}  // namespace
