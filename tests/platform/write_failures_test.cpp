// The record of writes the platform could not make: every failed write
// counts, a file that fails alike again is kept once with how many writes
// of it failed.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/ZrWriteFailures.h"

namespace {

struct Failed {
  const char* path;
  const char* what;
  int error;
};

struct WriteFailuresCase {
  const char* name;
  std::vector<Failed> recorded;
  size_t count;
  size_t distinct;
  std::vector<size_t> writesKept;  // each kept failure's writes, first first
};

TEST(WriteFailuresTest, EveryFailedWriteCountsAndAlikeOnesAreKeptOnce) {
  const std::vector<WriteFailuresCase> cases = {
      {"nothing failed", {}, 0, 0, {}},
      {"an error number of 0 has no cause to name", {{"/w/logs/a.log", "the log", 0}}, 0, 0, {}},
      {"one line of a log", {{"/w/logs/a.log", "the log", ENOSPC}}, 1, 1, {1}},
      {"every line of a log after its disk filled",
       {{"/w/logs/a.log", "the log", ENOSPC}, {"/w/logs/a.log", "the log", ENOSPC}, {"/w/logs/a.log", "the log", ENOSPC}},
       3,
       1,
       {3}},
      {"two files and two causes",
       {{"/w/logs/a.log", "the log", ENOSPC},
        {"/mp/V_1/CHUNK_1/CHUNK_DATA", "", ENOSPC},
        {"/w/logs/a.log", "the log", ENOSPC},
        {"/w/logs/a.log", "the log", EIO},
        {"/mp/V_1/CHUNK_1/CHUNK_DATA", "", ENOSPC}},
       5,
       3,
       {2, 2, 1}},
  };
  for (const WriteFailuresCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZrWriteFailures& failures = ZrWriteFailures::Instance();
    failures.Reset();
    for (const Failed& f : c.recorded) failures.Record(f.path, f.what, f.error);
    EXPECT_EQ(c.count, failures.Count());
    EXPECT_EQ(c.distinct, failures.Distinct());
    std::vector<size_t> kept;
    for (const ZrWriteFailure& f : failures.Failures()) kept.push_back(f.writes);
    EXPECT_EQ(c.writesKept, kept);
  }
  ZrWriteFailures::Instance().Reset();
}

// Beyond the failures kept, each failed write still counts.
TEST(WriteFailuresTest, FailuresPastThoseKeptStillCount) {
  ZrWriteFailures& failures = ZrWriteFailures::Instance();
  failures.Reset();
  const size_t files = ZrWriteFailures::kKept + 4;
  for (size_t i = 0; i < files; ++i)
    for (int line = 0; line < 2; ++line) failures.Record("/w/logs/" + std::to_string(i) + ".log", "the log", ENOSPC);
  EXPECT_EQ(2 * files, failures.Count());
  EXPECT_EQ(ZrWriteFailures::kKept, failures.Failures().size());
  failures.Reset();
}

}  // namespace
