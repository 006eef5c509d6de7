// Before its job the host is never silent for long: its steps share one
// clock of when the host last said something, so that steps each quicker
// than the interval, one after another, still say how they stand in
// between. On a clock the test steps, a fifth of the interval each time it
// is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/folders/FolderOwners.h"
#include "host/folders/HeldWork.h"
#include "host/folders/MountPaths.h"
#include "host/folders/OutputRecord.h"
#include "host/folders/SetAside.h"
#include "host/folders/TreeRemoval.h"
#include "host/folders/WritePaths.h"
#include "host/folders/WorkId.h"
#include "host/plan/GenerationProgress.h"
#include "host/plan/HeldChunks.h"
#include "host/util/LastLine.h"
#include "tests/host/EarlierRun.h"

namespace {

namespace fs = std::filesystem;

// How much later each reading of a stepped clock is: a fifth of the
// interval between lines, so that a step of five readings is due a line.
constexpr double kStep = LastLine::kLineSeconds / 5;

using earlier_run::LinesOf;

// The chunks the destination copy 2 at the absolute `path` holds, read as a
// plan reads them for a stream from copy 1 into copy 2.
HeldChunks ReadDestinationChunks(const std::string& path, const PlanStop& stop = nullptr) {
  Scenario scenario;
  ScenarioStream stream;
  stream.source = 1;
  stream.destinations = {2};
  scenario.streams.push_back(stream);
  PlannedMountPath p;
  p.copyId = 2;
  p.path = path;
  p.absolute = true;
  return ReadHeldChunks(scenario, {p}, stop);
}

class SilenceTest : public earlier_run::ScratchTest {
 protected:
  void TearDown() override {
    LastLine::UseClock(nullptr);
    earlier_run::ScratchTest::TearDown();
  }
};

// What the next run's recovery of a stopped run's leftover did, and the
// lines it printed while it did it.
struct SteppedRecovery {
  bool recovered = false;
  std::string error;
  LeftoverRecovery recovery;
  std::vector<std::string> lines;
};

// Recovers what a stopped run left in `held`, on a clock a fifth of the
// interval later at each reading.
SteppedRecovery RecoverOnSteppedClock(const HeldWork& held) {
  SteppedRecovery r;
  double now = 0;
  LastLine::UseClock([&now] { return now += kStep; });
  testing::internal::CaptureStdout();
  bool workMade = false, idMade = false;
  r.recovered = SetAside::RecoverLeftover(held, &workMade, &idMade, &r.error, &r.recovery);
  r.lines = LinesOf(testing::internal::GetCapturedStdout());
  LastLine::UseClock(nullptr);
  return r;
}

// Each step reads the clock a few times (a removal its start, then once
// per entry listed and removed), fewer than the five readings of the
// interval: alone it says nothing; after another step, its line is due an
// interval after the host's last line, whichever step printed that. An announcement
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
    LastLine::UseClock([&now] { return now += kStep; });
    testing::internal::CaptureStdout();
    for (const Step& s : c.steps) s();
    const std::vector<std::string> lines = LinesOf(testing::internal::GetCapturedStdout());
    ASSERT_EQ(c.lines.size(), lines.size()) << c.name << ": " << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(0u, lines[i].find(c.lines[i])) << c.name << ": " << lines[i];
  }
}

// A run stopped after it set many entries aside one by one (a store's chunk
// folders on a mount path outside the work folder: tens of thousands) leaves
// them for the next run to put back before anything else, which takes long
// on a busy disk: that run tells how far it got, counting what its
// Recovered line counts, never past it. A fifth of the interval each time
// the clock is read, so that every entry is as slow as a busy disk makes it.
TEST_F(SilenceTest, PuttingBackWhatAStoppedRunSetAsideSaysHowFarItGot) {
  const std::string work = m_base + "/work";
  const int kChunks = 40;
  std::vector<std::string> chunks;
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(work + "/mp/V_1/CHUNK_" + std::to_string(i));
    fs::create_directories(chunks.back());
    std::ofstream(chunks.back() + "/CHUNK_DATA") << "tags " << i;
  }
  // A person's file named as a chunk folder's would be while written whole,
  // which the host never does: it stays (and is not looked for 40 times).
  const std::string notes = work + "/mp/V_1/CHUNK_0.zr-new-1-1";
  std::ofstream(notes) << "a person's";
  const HeldWork held{work, fs::canonical(work), "w" + std::string(32, 'a'), ""};
  {
    SetAside stopped;
    std::string error;
    ASSERT_TRUE(stopped.Begin(held, false, false, &error)) << error;
    for (const std::string& chunk : chunks) ASSERT_TRUE(stopped.Move(chunk, work + "/mp", "data", &error)) << error;
  }  // neither committed nor rolled back, as a killed run leaves it
  const SteppedRecovery r = RecoverOnSteppedClock(held);
  ASSERT_TRUE(r.recovered) << r.error;
  const std::vector<std::string>& lines = r.lines;
  EXPECT_EQ(kChunks, r.recovery.putBack);
  const std::string head = "Undoing    : ";
  const std::string tail = " of 40 entries the stopped earlier run set aside put back";
  size_t last = 0;
  for (const std::string& line : lines) {
    if (line.rfind("Removing   : what was set aside in ", 0) == 0) continue;  // the journal, after them
    ASSERT_EQ(0u, line.find(head)) << line;
    ASSERT_EQ(line.size() - tail.size(), line.find(tail)) << line;
    const size_t done = std::stoul(line.substr(head.size()));
    EXPECT_GT(done, last) << line;
    EXPECT_LT(done, static_cast<size_t>(kChunks)) << line;
    last = done;
  }
  EXPECT_GT(last, 0u) << testing::PrintToString(lines);
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ("tags " + std::to_string(i), ReadText(chunks[i] + "/CHUNK_DATA"));
  EXPECT_EQ("a person's", ReadText(notes));
}

// A stopped run that noted the names of a folder it writes into (a mount
// path holding an earlier run's many chunk folders) leaves the next run to
// remove what is new there: that run walks past every entry noted, which
// stays, and says how it stands while it walks, also when it finds nothing
// to remove. A fifth of the interval each time the clock is read.
TEST_F(SilenceTest, RemovingWhatAStoppedRunMadeAmongManyKeptEntriesSaysHowItStands) {
  const std::string work = m_base + "/work";
  const std::string mp = work + "/mp";
  const int kChunks = 40;
  for (int i = 0; i < kChunks; ++i) {
    fs::create_directories(mp + "/V_1/CHUNK_" + std::to_string(i));
    std::ofstream(mp + "/V_1/CHUNK_" + std::to_string(i) + "/CHUNK_DATA") << "tags " << i;
  }
  const HeldWork held{work, fs::canonical(work), "w" + std::string(32, 'a'), ""};
  {
    SetAside stopped;
    std::string error;
    ASSERT_TRUE(stopped.Begin(held, false, false, &error)) << error;
    ASSERT_TRUE(stopped.Names(mp, OwnKind::kMount, false, "copies[0].mountPath", &error)) << error;
  }  // neither committed nor rolled back, as a killed run leaves it
  const SteppedRecovery r = RecoverOnSteppedClock(held);
  ASSERT_TRUE(r.recovered) << r.error;
  const std::vector<std::string>& lines = r.lines;
  const std::string head = "Removing   : what the stopped earlier run made in " + mp + ": listing, ";
  size_t told = 0;
  for (const std::string& line : lines) told += line.rfind(head, 0) == 0 ? 1 : 0;
  // 81 entries walked, one reading each: a line due about every fifth.
  EXPECT_GE(told, 5u) << testing::PrintToString(lines);
  for (int i = 0; i < kChunks; ++i)
    EXPECT_TRUE(fs::exists(mp + "/V_1/CHUNK_" + std::to_string(i) + "/CHUNK_DATA")) << i;
}

// The plan reads the record of which work folder made what on an absolute
// mount path, and looks whether each entry it names still stands: a store
// of 100,000 chunk folders takes seconds on a busy disk, which the plan
// tells as it goes; read after the job (tell false) it says nothing. A
// fifth of the interval each time the clock is read, so that every look is
// slow.
TEST_F(SilenceTest, ReadingARecordOfManyEntriesSaysHowFarItGot) {
  const std::string mp = m_base + "/mp";
  const std::string id = "w" + std::string(32, 'a');
  const int kEntries = 30;
  std::string text =
      "Made by runs of zr-ods-host: each entry below is the output of the work folder named above it.\n"
      "work " + id + " " + m_base + "/work\n";
  for (int i = 1; i <= kEntries; ++i) {
    const std::string entry = "V_1/CHUNK_" + std::to_string(i);
    text += entry + "\n";
    fs::create_directories(mp + "/" + entry);
  }
  std::ofstream(mp + "/.zr-ods-host-output") << text;
  fs::create_directories(m_base + "/work");
  const HeldWork held{m_base + "/work", fs::canonical(m_base + "/work"), id, ""};
  for (const bool tell : {true, false}) {
    double now = 0;
    LastLine::UseClock([&now] { return now += kStep; });
    testing::internal::CaptureStdout();
    OutputRecord record;
    std::string error;
    const bool loaded = record.Load(mp, held, "copies[0].mountPath", &error, tell);
    const std::vector<std::string> lines = LinesOf(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(loaded) << error;
    EXPECT_TRUE(record.Own("V_1/CHUNK_" + std::to_string(kEntries)));
    if (!tell) {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
      continue;
    }
    const std::string head = "Planning   : " + mp + ": ";
    const std::string tail = " of the 30 entries its record names looked at";
    size_t last = 0;
    for (const std::string& line : lines) {
      ASSERT_EQ(0u, line.find(head)) << line;
      ASSERT_EQ(line.size() - tail.size(), line.find(tail)) << line;
      const size_t looked = std::stoul(line.substr(head.size()));
      EXPECT_GT(looked, last) << line;
      EXPECT_LT(looked, static_cast<size_t>(kEntries)) << line;
      last = looked;
    }
    EXPECT_GT(last, 0u) << testing::PrintToString(lines);
  }
}

// The plan's look below a mount path for other work folders: a volume
// folder of 100,000 chunk folders is listed, then each chunk folder looked
// into (one look at the disk each, as long again as the listing on a busy
// disk), and both say how far they got. A mount path inside the run's own
// work folder is not looked through again: the work folder's own check
// looked through all below it. A fifth of the interval each time the clock
// is read.
TEST_F(SilenceTest, LookingBelowAMountPathForWorkFoldersSaysHowFarItGot) {
  const std::string work = m_base + "/work";
  const int kChunks = 40;
  const std::string id = "w" + std::string(32, 'a');
  fs::create_directories(work);
  std::ofstream(work + "/" + kWorkIdFile) << id << "\n";
  const HeldWork held{work, fs::canonical(work), id, ""};
  struct Case {
    const char* name;
    std::string mountPath;
    bool looked;  // told as looked into, chunk folder by chunk folder
  };
  const Case cases[] = {
      {"outside the work folder", m_base + "/mp", true},
      {"inside the work folder", work + "/mp", false},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < kChunks; ++i) fs::create_directories(c.mountPath + "/V_1/CHUNK_" + std::to_string(i));
    double now = 0;
    LastLine::UseClock([&now] { return now += kStep; });
    testing::internal::CaptureStdout();
    std::string error;
    const bool allowed = CheckMountPathOwner(c.mountPath, held, "copies[0].mountPath", c.mountPath, &error);
    const std::vector<std::string> lines = LinesOf(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(allowed) << c.name << ": " << error;
    if (!c.looked) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << testing::PrintToString(lines);
      continue;
    }
    const std::string real = fs::canonical(c.mountPath).string();
    const std::string head = "Planning   : looking through " + real + " for other work folders: ";
    const std::string tail = " of the 40 chunk folders in " + real + "/V_1 looked into";
    size_t last = 0, into = 0;
    for (const std::string& line : lines) {
      ASSERT_EQ(0u, line.find(head)) << c.name << ": " << line;
      if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
      const size_t done = std::stoul(line.substr(head.size()));
      EXPECT_GT(done, last) << c.name << ": " << line;
      EXPECT_LT(done, static_cast<size_t>(kChunks)) << c.name << ": " << line;
      last = done;
      ++into;
    }
    EXPECT_GT(into, 1u) << c.name << ": " << testing::PrintToString(lines);
    // Still found in the last chunk folder it looks into.
    const std::string other = "/V_1/CHUNK_" + std::to_string(kChunks - 1);
    std::ofstream(c.mountPath + other + "/" + kWorkIdFile) << "w" << std::string(32, 'b') << "\n";
    LastLine::UseClock(nullptr);
    EXPECT_EQ(real + other, WorkFolderBelow(c.mountPath, held)) << c.name;
  }
}

// The plan's looks through every entry below a mount path: for what the
// host did not make there, before it empties a folder of earlier runs, and
// for the chunks a destination it writes beside holds. A store of 100,000
// chunk folders takes seconds for each on a busy disk; each says how far it
// got, and finds what it finds without them. A fifth of the interval
// each time the clock is read.
TEST_F(SilenceTest, LookingThroughEveryEntryOfAMountPathSaysHowFarItGot) {
  const int kChunks = 40;
  struct Case {
    const char* name;
    std::string folder;
    std::string volume;  // the chunks' volume folder below it
    std::function<std::string()> look;
    std::string found;  // what the look returns, as text
    std::string head;   // how each line begins, up to the count
  };
  const std::string emptied = m_base + "/work/mp";
  const std::string destination = m_base + "/dest";
  const Case cases[] = {
      {"what the host did not make", emptied, "V_1", [&] { return FirstEntryNotTheHosts(emptied); },
       "",
       "Planning   : looking through " + emptied + " for files zr-ods-host did not make: "},
      {"the chunks a destination holds", destination, "V_10002",
       [&] {
         const HeldChunks held = ReadDestinationChunks(destination);
         return std::to_string(held.perCopy.at(2)) + " from " + std::to_string(held.firstChunkId);
       },
       "40 from 900040", "Planning   : looking through " + destination + " for the chunks it holds: "},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < kChunks; ++i) {
      const std::string chunk = c.folder + "/" + c.volume + "/CHUNK_" + std::to_string(900000 + i);
      fs::create_directories(chunk);
      std::ofstream(chunk + "/CHUNK_DATA") << "tags " << i;
    }
    double now = 0;
    LastLine::UseClock([&now] { return now += kStep; });
    testing::internal::CaptureStdout();
    const std::string found = c.look();
    const std::vector<std::string> lines = LinesOf(testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.found, found) << c.name;
    const std::string tail = " entries so far";
    size_t last = 0;
    for (const std::string& line : lines) {
      ASSERT_EQ(0u, line.find(c.head)) << c.name << ": " << line;
      ASSERT_EQ(line.size() - tail.size(), line.rfind(tail)) << c.name << ": " << line;
      const size_t looked = std::stoul(line.substr(c.head.size()));
      EXPECT_GT(looked, last) << c.name << ": " << line;
      last = looked;
    }
    // One line about every fifth entry: told all the way through.
    EXPECT_GT(lines.size(), 3u) << c.name << ": " << testing::PrintToString(lines);
  }
}

// A stop taken while the plan looks through a folder of many chunk folders
// ends the look at the entry it is at, not once it has looked at them all:
// each look asks at every entry, and asks no more once told to stop.
TEST_F(SilenceTest, APlansLookThroughAFolderEndsAtTheEntryAStopFindsItAt) {
  const int kChunks = 40;
  const int kAsked = 10;  // the stop is taken when it is asked the 10th time
  const std::string folder = m_base + "/dest";
  typedef std::function<bool()> Stop;
  struct Case {
    const char* name;
    const char* file;  // what each chunk folder holds
    std::function<void(const Stop& stop)> look;
  };
  const Case cases[] = {
      {"the chunks a destination holds", "CHUNK_DATA",
       [&](const Stop& stop) { ReadDestinationChunks(folder, stop); }},
      {"what the host did not make", "CHUNK_DATA", [&](const Stop& stop) { FirstEntryNotTheHosts(folder, stop); }},
      {"whether the run can empty it", "CHUNK_DATA",
       [&](const Stop& stop) {
         std::string why;
         CanEmpty(folder, &why, stop);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    for (int i = 0; i < kChunks; ++i) {
      const std::string chunk = folder + "/V_10002/CHUNK_" + std::to_string(900000 + i);
      fs::create_directories(chunk);
      std::ofstream(chunk + "/" + c.file) << "tags " << i;
    }
    int asked = 0;
    double now = 0;
    LastLine::UseClock([&now] { return now += kStep; });
    testing::internal::CaptureStdout();
    c.look([&asked] { return ++asked >= kAsked; });
    testing::internal::GetCapturedStdout();
    LastLine::UseClock(nullptr);
    EXPECT_EQ(kAsked, asked);
    // Unstopped, the same look asks at every chunk folder.
    int unstopped = 0;
    c.look([&unstopped] { return ++unstopped < 0; });
    EXPECT_GE(unstopped, kChunks);
  }
}

}  // namespace
