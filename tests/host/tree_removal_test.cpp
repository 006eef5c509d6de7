// Removing what a run set aside, entry by entry, on a clock the test steps:
// a removal of many entries says what it removes before it starts, and how
// far it got once the interval passed, however slow it is; it removes the
// tree whole and never follows a link out of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/folders/TreeRemoval.h"
#include "host/util/LastLine.h"
#include "tests/host/EarlierRun.h"
#include "tests/host/LoopDisks.h"

namespace {

namespace fs = std::filesystem;

// How much later each reading of a stepped clock is: a fifth of the
// interval between lines, so that a step of five readings is due a line.
constexpr double kStep = LastLine::kLineSeconds / 5;

using earlier_run::LinesOf;

// A store-like tree: `volumes` volume folders of `chunks` chunk folders, each
// with two files; 1 + volumes * (1 + chunks * 3) entries with the root.
void MakeStore(const std::string& root, int volumes, int chunks) {
  for (int v = 1; v <= volumes; ++v)
    for (int c = 0; c < chunks; ++c) {
      const std::string chunk = root + "/V_" + std::to_string(v) + "/CHUNK_" + std::to_string(v * 1000 + c);
      fs::create_directories(chunk);
      std::ofstream(chunk + "/CHUNK_META_DATA") << "m";
      std::ofstream(chunk + "/SFILE_CONTAINER_001") << "c";
    }
}

// A test that steps the clock leaves the real one behind it, whatever ends
// it: its clock reads locals of the test.
class TreeRemovalTest : public earlier_run::ScratchTest {
 protected:
  void TearDown() override {
    LastLine::UseClock(nullptr);
    earlier_run::ScratchTest::TearDown();
  }
};

// Each reading of the clock is a fifth of the interval later: the removal
// is as slow as a busy disk makes it, and its lines must come at least
// every 5 readings.
TEST_F(TreeRemovalTest, ARemovalOfManyEntriesSaysWhatItRemovesThenHowFarItGotEveryInterval) {
  const std::string store = m_base + "/aside/1";
  MakeStore(store, 2, 200);  // 1 + 2 * 601 = 1203 entries
  double now = 0;
  LastLine::UseClock([&now] { return now += kStep; });
  RemovalProgress progress;
  progress.What("what " + m_base + "/mp held before this run");
  testing::internal::CaptureStdout();
  RemoveTrees({store}, &progress);
  const std::vector<std::string> lines = LinesOf(testing::internal::GetCapturedStdout());
  EXPECT_FALSE(fs::exists(store));
  const std::string head = "Removing   : what " + m_base + "/mp held before this run: ";
  ASSERT_GE(lines.size(), 3u);
  // The listing is slow too: it tells how many it found so far.
  size_t at = 0;
  for (; at < lines.size() && lines[at].find(": listing, ") != std::string::npos; ++at)
    EXPECT_EQ(0u, lines[at].find(head + "listing, ")) << lines[at];
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(head + "1203 entries", lines[at]);
  size_t last = 0;
  for (++at; at < lines.size(); ++at) {
    ASSERT_EQ(0u, lines[at].find(head)) << lines[at];
    const std::string counts = lines[at].substr(head.size());
    const size_t of = counts.find(" of 1203 entries removed");
    ASSERT_NE(std::string::npos, of) << lines[at];
    const size_t done = std::stoul(counts.substr(0, of));
    EXPECT_GT(done, last) << lines[at];
    EXPECT_LE(done - last, 5u) << lines[at];  // a line at least every 5 readings of the clock
    last = done;
  }
  EXPECT_GE(last, 1198u);
}

// On the real clock a small removal is quick and says nothing; a link in
// the tree goes as a link, and what it leads to stays.
TEST_F(TreeRemovalTest, AQuickRemovalIsSilentAndALinkIsRemovedNotFollowed) {
  const std::string store = m_base + "/aside/2";
  const std::string outside = m_base + "/outside";
  MakeStore(store, 1, 3);
  fs::create_directories(outside + "/kept");
  std::ofstream(outside + "/kept/notes.txt") << "a person's";
  fs::create_directory_symlink(outside, store + "/V_1/CHUNK_1000/link");
  fs::create_symlink(outside + "/kept/notes.txt", store + "/file-link");
  RemovalProgress progress;
  progress.What("what was set aside");
  testing::internal::CaptureStdout();
  RemoveTrees({store, m_base + "/absent"}, &progress);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(fs::exists(fs::symlink_status(store)));
  EXPECT_EQ("a person's", ReadText(outside + "/kept/notes.txt"));
}

// A file system mounted inside a tree being removed (a bind mount of a
// person's folder) is not the run's: the removal stops at it, leaves what it
// holds and the folders above it, and names it; the rest of the tree goes.
TEST_F(TreeRemovalTest, ARemovalNeverCrossesIntoAFileSystemMountedBelow) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (!earlier_run::OwnMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own";
  const std::string store = m_base + "/aside/2";
  const std::string persons = m_base + "/persons";
  MakeStore(store, 2, 2);
  fs::create_directories(persons);
  std::ofstream(persons + "/notes.txt") << "a person's";
  const std::string at = store + "/V_1/CHUNK_1000/x";
  fs::create_directories(at);
  earlier_run::LoopDisks disks;
  ASSERT_TRUE(disks.Bind(persons, at)) << std::strerror(errno);
  RemovalProgress progress;
  progress.What("what was set aside");
  const std::string failure = RemoveTrees({store}, &progress);
  EXPECT_NE(std::string::npos, failure.find("cannot remove " + at + ": it is a mount point")) << failure;
  EXPECT_EQ("a person's", ReadText(at + "/notes.txt"));
  EXPECT_FALSE(fs::exists(store + "/V_2"));
  EXPECT_FALSE(fs::exists(store + "/V_1/CHUNK_1001"));
  disks.Unmount(at);
  EXPECT_EQ("a person's", ReadText(persons + "/notes.txt"));
}

// A file system mounted on a root of the removal itself (a person's folder
// bound on an entry set aside) is not the run's either: nothing of it goes,
// and the removal names it; the other roots go.
TEST_F(TreeRemovalTest, ARemovalNeverEntersARootAFileSystemIsMountedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (!earlier_run::OwnMountNamespace()) GTEST_SKIP() << "no mount namespace of the test's own";
  const std::string mounted = m_base + "/aside/1", other = m_base + "/aside/2";
  const std::string persons = m_base + "/persons";
  MakeStore(mounted, 1, 1);
  MakeStore(other, 1, 1);
  fs::create_directories(persons);
  std::ofstream(persons + "/notes.txt") << "a person's";
  earlier_run::LoopDisks disks;
  ASSERT_TRUE(disks.Bind(persons, mounted)) << std::strerror(errno);
  RemovalProgress progress;
  progress.What("what was set aside");
  const std::string failure = RemoveTrees({mounted, other}, &progress);
  EXPECT_NE(std::string::npos, failure.find("cannot remove " + mounted + ": it is a mount point")) << failure;
  EXPECT_EQ("a person's", ReadText(mounted + "/notes.txt"));
  EXPECT_FALSE(fs::exists(other));
  disks.Unmount(mounted);
  EXPECT_EQ("a person's", ReadText(persons + "/notes.txt"));
}

// A quick removal long after the host's last line (one after a job, whose
// lines are paced on their own clock) says nothing either: it is not what
// kept the host silent.
TEST_F(TreeRemovalTest, AQuickRemovalAfterALongSilenceIsSilent) {
  const std::string store = m_base + "/aside/3";
  MakeStore(store, 1, 3);
  double now = 0;
  LastLine::UseClock([&now] { return now; });
  now = 600;
  RemovalProgress progress;
  progress.What("what was set aside");
  testing::internal::CaptureStdout();
  RemoveTrees({store}, &progress);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(fs::exists(store));
  LastLine::UseClock(nullptr);
}

// One progress tells the removals of an undoing or a settling one after
// another: each is timed from its own start. A quick one after a long one
// (the aside folder's journal after a store's chunk folders) says nothing,
// though a line is due by then.
TEST_F(TreeRemovalTest, AQuickRemovalAfterALongOneOfTheSameProgressIsSilent) {
  const std::string store = m_base + "/aside/4";
  const std::string aside = m_base + "/aside/5";
  MakeStore(store, 1, 400);  // 1 + 1201 entries
  MakeStore(aside, 1, 1);
  double now = 0;
  double step = kStep;
  LastLine::UseClock([&] { return now += step; });
  RemovalProgress progress;
  progress.What("what " + m_base + "/mp held before this run");
  testing::internal::CaptureStdout();
  RemoveTrees({store}, &progress);
  EXPECT_NE("", testing::internal::GetCapturedStdout());
  now += 600;
  step = 0.0;
  progress.What("what was set aside");
  testing::internal::CaptureStdout();
  RemoveTrees({aside}, &progress);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(fs::exists(aside));
  LastLine::UseClock(nullptr);
}

}  // namespace
