// Crash safety, measured: a series of appends, updates and flushes is cut at
// every write and every flush of the file system, by a crash or by an I/O
// error, and the index that a new open finds is checked against the states
// before and after the interrupted flush.
#include "IndexTestUtil.h"

#include <cstring>
#include <functional>

namespace {

typedef std::vector<Rec> State;

// One round: changes in the cache, then a flush.
struct Round {
  std::function<bool(Index&, State&)> apply;
};

bool Append(Index& idx, State& s, uint64_t n) {
  uint64_t key = s.empty() ? 1 : s.back().key + 1;
  for (uint64_t i = 0; i < n; ++i, ++key) {
    Entry e = ToEntry(RecFor(key));
    if (idx.AddEntry(&e).IsError()) return false;
    s.push_back(RecFor(key));
  }
  return true;
}

bool Update(Index& idx, State& s, size_t pos, uint32_t flags, uint32_t deleted) {
  Rec r = s[pos];
  r.flags = flags;
  r.deleted = deleted;
  Entry e = ToEntry(r);
  if (idx.UpdateEntry(static_cast<int64_t>(pos), &e).IsError()) return false;
  s[pos] = r;
  return true;
}

std::vector<Round> Rounds(bool appendsOnly) {
  std::vector<Round> rounds;
  rounds.push_back({[](Index& i, State& s) { return Append(i, s, 20); }});
  rounds.push_back({[=](Index& i, State& s) { return (appendsOnly || Update(i, s, 5, 0x10, 0)) && Append(i, s, 700); }});
  rounds.push_back({[=](Index& i, State& s) {
    return appendsOnly || (Update(i, s, 650, 0x20, 1) && Update(i, s, 3, 0x20, 1) && Update(i, s, 1200, 1, 0));
  }});
  rounds.push_back({[](Index& i, State& s) { return Append(i, s, 1); }});
  return rounds;
}

class CrashSafety : public IndexTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    alignment = GetParam();
    rounds = Rounds(alignment != 0);
    // The baseline: a flushed index of 600 records, written without faults.
    {
      Index idx(nullptr, &m_params);
      ASSERT_FALSE(idx.Create(Path(), Index::Options(false, alignment != 0)).IsError());
      State s;
      ASSERT_TRUE(Append(idx, s, 600));
      ASSERT_FALSE(idx.Close().IsError());
      baseline = ReadBytes(Path());
      states.push_back(s);
    }
    // The expected state after each round, from the same rounds on another file.
    Index model(nullptr, &m_params);
    ASSERT_FALSE(model.Create(Path("model.idx"), Index::Options(false, alignment != 0)).IsError());
    State m;
    ASSERT_TRUE(Append(model, m, 600));
    for (const Round& r : rounds) {
      ASSERT_TRUE(r.apply(model, m));
      states.push_back(m);
    }
    ZrFaultFS::Instance().Enable(true);
  }

  // Runs the rounds on the baseline; returns the number of flushes that
  // reported success. `retry`: flush again once after a failed flush.
  size_t Run(bool retry) {
    WriteBytes(Path(), baseline);
    unlink((Path() + ".change").c_str());
    unlink((Path() + ".change.tmp").c_str());
    size_t flushed = 0;
    Index idx(nullptr, &m_params);
    if (idx.Open(Path(), 2).IsError()) return flushed;
    State s = states[0];
    for (const Round& r : rounds) {
      if (!r.apply(idx, s)) break;
      bool ok = !idx.Flush().IsError();
      if (!ok && retry) ok = !idx.Flush().IsError();
      if (!ok) break;
      ++flushed;
    }
    return flushed;  // the destructor closes; after a crash every call fails
  }

  // The state a new open finds; false when it cannot open or read.
  bool Reopen(State* out) {
    ZrFaultFS::Instance().Reset();
    Index idx(nullptr, &m_params);
    CKaError e = idx.Open(Path(), 2);
    if (e.IsError()) {
      ADD_FAILURE() << e.AsString();
      return false;
    }
    out->clear();
    for (uint64_t p = 0; p < idx.EntryCount(); ++p) {
      Entry en;
      if (idx.GetEntry(static_cast<int64_t>(p), &en).IsError()) return false;
      out->push_back(Rec{en.AfOffset, en.ObjectNumber, en.DataFileOffset, en.Size, en.PrimaryId, en.SFileNumber,
                         en.Flags, en.Deleted});
    }
    return true;
  }

  static bool Equal(const State& a, const State& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!Same(ToEntry(a[i]), b[i])) return false;
    return true;
  }

  // Change-file mode: exactly the state before or after the interrupted flush.
  // Aligned files flush page by page: what earlier flushes wrote is intact,
  // and the rest is a prefix of the appends of the interrupted flush.
  void Check(size_t flushed, const State& got, const std::string& where) {
    const State& before = states[flushed];
    const State& after = states[std::min(flushed + 1, states.size() - 1)];
    if (alignment == 0) {
      EXPECT_TRUE(Equal(got, before) || Equal(got, after))
          << where << ": " << got.size() << " records, expected " << before.size() << " or " << after.size();
      return;
    }
    ASSERT_GE(got.size(), before.size()) << where;
    ASSERT_LE(got.size(), after.size()) << where;
    EXPECT_TRUE(Equal(got, State(after.begin(), after.begin() + got.size()))) << where;
  }

  // Counts of writes and flushes of a run without faults.
  void DryRun(uint64_t* writes, uint64_t* flushes) {
    ZrFaultFS::Instance().Reset();
    EXPECT_EQ(Run(false), rounds.size());
    *writes = ZrFaultFS::Instance().Count(ZrFaultFS::kWrite);
    *flushes = ZrFaultFS::Instance().Count(ZrFaultFS::kFlush);
    State got;
    ASSERT_TRUE(Reopen(&got));
    Check(rounds.size(), got, "no fault");
  }

  uint32_t alignment = 0;
  std::vector<Round> rounds;
  Bytes baseline;
  std::vector<State> states;
};

TEST_P(CrashSafety, EveryCrashPointLeavesTheStateBeforeOrAfter) {
  uint64_t writes = 0, flushes = 0;
  DryRun(&writes, &flushes);
  ASSERT_GT(writes, alignment == 0 ? 30u : 5u);
  const std::vector<uint32_t> keeps = alignment == 0 ? std::vector<uint32_t>{0, 5, 20000}
                                                     : std::vector<uint32_t>{0, 4096, 20480};
  size_t points = 0;
  for (uint64_t n = 1; n <= writes; ++n) {
    for (uint32_t keep : keeps) {
      ZrFaultFS::Instance().Reset();
      ZrFaultFS::Instance().CrashAtNth(ZrFaultFS::kWrite, n, keep);
      size_t flushed = Run(false);
      State got;
      ASSERT_TRUE(Reopen(&got)) << "write " << n << " keep " << keep;
      Check(flushed, got, "write " + std::to_string(n) + " keep " + std::to_string(keep));
      ++points;
    }
  }
  for (uint64_t n = 1; n <= flushes; ++n) {
    ZrFaultFS::Instance().Reset();
    ZrFaultFS::Instance().CrashAtNth(ZrFaultFS::kFlush, n);
    size_t flushed = Run(false);
    State got;
    ASSERT_TRUE(Reopen(&got)) << "flush " << n;
    Check(flushed, got, "flush " + std::to_string(n));
    ++points;
  }
  if (alignment == 0) {
    EXPECT_GE(points, 150u) << "crash points";
  }
  RecordProperty("crash_points", static_cast<int>(points));
}

TEST_P(CrashSafety, IoErrorsFollowedByASuccessfulFlushLoseNothing) {
  uint64_t writes = 0, flushes = 0;
  DryRun(&writes, &flushes);
  for (ZrFaultFS::Op op : {ZrFaultFS::kWrite, ZrFaultFS::kFlush, ZrFaultFS::kRename, ZrFaultFS::kSyncDir,
                           ZrFaultFS::kDelete}) {
    const uint64_t calls = op == ZrFaultFS::kWrite ? writes : op == ZrFaultFS::kFlush ? flushes : rounds.size();
    for (uint64_t n = 1; n <= calls; ++n) {
      ZrFaultFS::Instance().Reset();
      ZrFaultFS::Instance().FailNth(op, n);
      size_t flushed = Run(true);
      EXPECT_EQ(flushed, rounds.size()) << ZrFaultFS::OpName(op) << " " << n;
      State got;
      ASSERT_TRUE(Reopen(&got));
      EXPECT_TRUE(Equal(got, states.back())) << ZrFaultFS::OpName(op) << " " << n;
    }
  }
}

// An error while pages are written in place, then a crash anywhere in the
// flush that follows: the complete change file of the failed flush must
// survive until a newer complete one replaces it.
TEST_P(CrashSafety, CrashAfterAFailedInPlaceWriteNeverHalfApplies) {
  if (alignment != 0) GTEST_SKIP() << "aligned files have no change file";
  uint64_t writes = 0, flushes = 0;
  DryRun(&writes, &flushes);
  for (uint64_t n = 1; n <= writes; n += 2) {
    for (uint64_t later : {1, 2, 4, 6, 9, 12}) {
      ZrFaultFS::Instance().Reset();
      ZrFaultFS::Instance().FailNth(ZrFaultFS::kWrite, n);
      ZrFaultFS::Instance().CrashAtNth(ZrFaultFS::kWrite, n + later, 5);
      size_t flushed = Run(true);
      State got;
      ASSERT_TRUE(Reopen(&got)) << n << "+" << later;
      Check(flushed, got, std::to_string(n) + "+" + std::to_string(later));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrashSafety, ::testing::Values(0u, 512u));

}  // namespace
