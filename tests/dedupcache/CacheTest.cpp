// The chunk cache on its own: instances, hand-out, retries, result lists,
// passes and the primary validation table.
#include <atomic>

#include "AuxCopy/DedupChunksCache.h"
#include "DedupTestUtil.h"
#include "platform/log/EvDebug.h"
#include "tests/platform/StillClock.h"

namespace {

using dt::Chunk;
using dt::Chunks;
using dt::Closing;

// Fixture for tests that drive one chunk cache directly. A test gets its cache from NewCache and
// has to give the reference back itself with DeleteInstance: TearDown only clears the setting
// overrides, so an instance left behind would be found again by the next test that uses the same
// job, phase and attempt.
class CacheTest : public ::testing::Test {
 protected:
  // The time scale, the setting overrides and the assertion count are process-wide, so they are
  // put back to a known state before a test. At scale 1000 the platform's waits are short; tests
  // that must tell a wake-up from an expired wait go back to scale 1.
  void SetUp() override {
    ZrTime::SetScale(1000);
    ZRPlatformInfo::ClearOverrides();
    ZrAssert::Reset();
  }
  void TearDown() override { ZRPlatformInfo::ClearOverrides(); }

  // Job 4242 and attempt 0 are fixed, so the phase alone picks the instance, and a second call for
  // the same phase returns the same cache with one more reference. Engine id 9 and fragmentation
  // threshold 20 reappear in the expected report lines. The null argument leaves the cache without
  // a controller pool.
  CDedupChunksCache* NewCache(int phase = 1, bool compaction = false) {
    CDedupChunksCache* c = CDedupChunksCache::GetInstance(4242, phase, 0);
    c->InitializeEx(&m_log, 9, 20, nullptr, compaction);
    return c;
  }
  // Takes one chunk and returns its id alone. The call returns 0 for a chunk as well as for the
  // end marker, after a quit and after a failure, so a caller that gets kNoChunk has to ask
  // GetCompletedCode why the hand-out ended.
  static uint64_t Take(CDedupChunksCache* c, int passBit = CDedupChunksCache::kAllRecvd) {
    SDedupChunkRecordCore r;
    uint32_t retry = 99;
    EXPECT_EQ(0, c->GetDedupChunkToVerify(r, retry, passBit));
    return r.m_ullChunkId;
  }

  // The cache is given this object's address, so a test releases its cache before the fixture goes
  // away.
  EvDebug m_log;
};

// Job, phase and attempt together form the key: a and b differ in none of them and share one
// instance, while attempt 1 gets its own.
TEST_F(CacheTest, OneInstancePerJobPhaseAndAttemptWithReferenceCounts) {
  CDedupChunksCache* a = CDedupChunksCache::GetInstance(7, 1, 0);
  CDedupChunksCache* b = CDedupChunksCache::GetInstance(7, 1, 0);
  CDedupChunksCache* other = CDedupChunksCache::GetInstance(7, 1, 1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(1, other->GetPhaseAttemptNum());
  // Added through a and counted through b below, which shows that the first release only drops a
  // reference.
  a->AddDedupChunkRecords(Chunks(1, 3));
  CDedupChunksCache::DeleteInstance(a);
  // Still alive through the second reference.
  EXPECT_EQ(3u, b->GetRecvdChunksCount());
  // This was the last reference, so the same key now yields a new instance that has received
  // nothing.
  CDedupChunksCache::DeleteInstance(b);
  CDedupChunksCache* c = CDedupChunksCache::GetInstance(7, 1, 0);
  EXPECT_EQ(0u, c->GetRecvdChunksCount());
  CDedupChunksCache::DeleteInstance(c);
  CDedupChunksCache::DeleteInstance(other);
  // A null pointer is accepted, and no assertion is recorded for it.
  CDedupChunksCache::DeleteInstance(nullptr);
  EXPECT_EQ(0, ZrAssert::Failures());
}

TEST_F(CacheTest, ReleasingAPointerNoLongerRegisteredTouchesNothing) {
  CDedupChunksCache* c = NewCache();
  _SDDBMntPathInfo mp;
  mp.m_uMountPathId = 3;
  // Gives the release block statistics to report. The report line then serves as the trace of a
  // real teardown: one after the first release, still one after the second.
  c->AddChunkBlocksInfo(mp);
  EvDebugCapture cap;
  CDedupChunksCache::DeleteInstance(c);
  EXPECT_EQ(1u, cap.count("TOTAL for all MPs"));
  // A second release of the destroyed instance must not write its reports
  // (it would read freed memory).
  CDedupChunksCache::DeleteInstance(c);
  EXPECT_EQ(1u, cap.count("TOTAL for all MPs"));
}

// Ids 10, 11 and 12 go in and come out from the back, 12 first.
TEST_F(CacheTest, HandsOutLastInFirstOutAndTheEndMarkerOnceAllIsTaken) {
  CDedupChunksCache* c = NewCache();
  ASSERT_EQ(0, c->AddDedupChunkRecords(Chunks(10, 3)));
  EXPECT_EQ(12u, Take(c));
  EXPECT_EQ(11u, Take(c));
  // Set while chunk 10 is still queued: the mark does not cut the list short, it only turns the
  // wait on an empty list into the end marker.
  c->SetAllDedupChunksRecvd(1);
  EXPECT_EQ(10u, Take(c));
  EXPECT_EQ(CDedupChunksCache::kNoChunk, Take(c));
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, AReaderWaitingForChunksWakesWhenTheyComeOrTheCollectionEnds) {
  // At time scale 1 a reader's wait slice lasts 120 seconds, longer than the
  // bounded waits below: only the wake-up can end it in time.
  ZrTime::SetScale(1);
  dt::Watchdog wd;
  CDedupChunksCache* c = NewCache();
  std::atomic<uint64_t> got{0};
  std::atomic<bool> done{false};
  {
    dt::Threads t;
    t.Run([&] {
      got = Take(c);
      done = true;
    });
    // The chunk is added only once the reader is seen waiting. Added earlier, it would be taken
    // without a wait and the wake-up would go untested.
    ASSERT_TRUE(dt::WaitUntil([&] { return c->IsReaderWaitingForTest(); }));
    c->AddDedupChunkRecords({Chunk(77)});
    EXPECT_TRUE(dt::WaitUntil([&] { return done.load(); })) << "the reader did not wake for the chunk";
    if (!done) c->SetQuitFlag();  // ends the wait, failed
    t.JoinAll();
    EXPECT_EQ(77u, got.load());
    // The first thread has been joined, so the flag can be reused for the second round without a
    // race.
    done = false;
    t.Run([&] {
      got = Take(c);
      done = true;
    });
    ASSERT_TRUE(dt::WaitUntil([&] { return c->IsReaderWaitingForTest(); }));
    c->SetAllDedupChunksRecvd(1);
    EXPECT_TRUE(dt::WaitUntil([&] { return done.load(); })) << "the reader did not wake for the end";
    if (!done) c->SetQuitFlag();
  }
  EXPECT_EQ(CDedupChunksCache::kNoChunk, got.load());
  CDedupChunksCache::DeleteInstance(c);
}

// A chunk is in a reader's hand from its hand-out until its closing record is
// added or it goes back to a retry queue; a chunk the database already holds
// bad is not held in the checksum pass. A reader that ends with a chunk in
// its hand fails the cache, so that the other readers, waiting for that
// chunk's report in either pass, end (with the failure) instead of waiting
// for ever.
TEST_F(CacheTest, EveryChunkTakenIsAccountedForAndAnAbandonedOneFailsEveryReader) {
  ZrTime::SetScale(1);
  dt::Watchdog wd;
  // The same steps run for the verification pass and the checksum pass, which differ in the status
  // bit a reader passes and in the flag of the record that closes a chunk.
  for (int pass : {1, 2}) {
    SCOPED_TRACE(pass);
    CDedupChunksCache* c = NewCache();
    const int bit = pass == 1 ? CDedupChunksCache::kAllRecvd : CDedupChunksCache::kAllRecvdForCrc;
    if (pass == 2) {
      c->SetAllDedupChunksRecvd(1);  // nothing to verify: straight to pass 2
      ASSERT_EQ(2, c->GetPass());
      // Handed out like any other chunk, but it does not raise the in-hand count, so a reader may
      // drop it without a report.
      c->AddDedupChunkRecords({Chunk(5, SDedupChunkRecordCore::kFlagBadInDatabase)});
      EXPECT_EQ(5u, Take(c, bit));
      EXPECT_EQ(0u, c->GetChunksInHand()) << "a chunk bad in the database gets no record";
    }
    // The list is served from the back, so the hand-outs below are 3, then 2, then 1.
    c->AddDedupChunkRecords({Chunk(1), Chunk(2), Chunk(3)});
    c->SetAllDedupChunksRecvd(0);
    SDedupChunkRecordCore r;
    uint32_t retry = 0;
    ASSERT_EQ(0, c->GetDedupChunkToVerify(r, retry, bit));
    EXPECT_EQ(1u, c->GetChunksInHand());
    // Chunk 3 leaves the reader's hand here. Its retry is not due yet, so the next hand-out is
    // chunk 2 and not chunk 3 again.
    EXPECT_EQ(0, c->AddChunkRecordToRetryList(r, 1));
    EXPECT_EQ(0u, c->GetChunksInHand()) << "back in a retry queue";
    EXPECT_EQ(2u, Take(c, bit));
    // The record has to carry the closing flag of the current pass to take chunk 2 out of the
    // reader's hand.
    EXPECT_EQ(0, c->AddChunkIntegrityRecord(
                     Closing(2, pass == 1 ? ChunkIntegrityFlags::kChunkClosing : ChunkIntegrityFlags::kChecksumPass)));
    EXPECT_EQ(0u, c->GetChunksInHand()) << "reported";
    EXPECT_EQ(1u, Take(c, bit));  // taken by a reader that then fails
    // The other reader waits for what is left (the retry not yet due).
    std::atomic<uint64_t> other{0};
    {
      dt::Threads t;
      t.Run([&] {
        other = Take(c, bit);
        // Should the retry of chunk 3 come due before the cache fails, the reader gets it first
        // and asks once more; the end marker is what the test waits for.
        if (other == 3) other = Take(c, bit);
      });
      // Chunk 1 is still in hand. Giving it up stores code -1 and this text as the failure of the
      // whole cache and takes the chunk out of the count.
      c->AbandonChunk(1, "Mount path inaccessible.");
      EXPECT_TRUE(dt::WaitUntil([&] { return other.load() == CDedupChunksCache::kNoChunk; }))
          << "the other reader still waits";
      if (other.load() != CDedupChunksCache::kNoChunk) c->SetQuitFlag();  // ends the wait, failed
    }
    EXPECT_EQ(-1, c->GetCompletedCode());
    EXPECT_STREQ("Mount path inaccessible.", c->GetErrorStr());
    EXPECT_EQ(0u, c->GetChunksInHand());
    // The release lets the second turn of the loop start with a new instance under the same key.
    CDedupChunksCache::DeleteInstance(c);
  }
}

TEST_F(CacheTest, QuitEndsTheHandOutAtOnceAndReadersCannotRegisterAfterTheLastLeft) {
  CDedupChunksCache* c = NewCache();
  c->AddDedupChunkRecords(Chunks(1, 5));
  EXPECT_TRUE(c->RegisterReader());
  // The only reader leaves, which closes registration for good: a late reader is turned away even
  // though five chunks are still queued.
  EXPECT_TRUE(c->UnregisterReader());
  EXPECT_FALSE(c->RegisterReader());
  c->SetQuitFlag();
  // The five queued chunks are not handed out after a quit. The completed code stays 0 and there
  // is no error text, since a quit is not a failure.
  EXPECT_EQ(CDedupChunksCache::kNoChunk, Take(c));
  EXPECT_EQ(0, c->GetCompletedCode());
  EXPECT_EQ(nullptr, c->GetErrorStr());
  // A failure is told apart from the end of the work.
  c->SetFailed(-2, "broken");
  EXPECT_EQ(-2, c->GetCompletedCode());
  EXPECT_STREQ("broken", c->GetErrorStr());
  // The first failure is kept: -2 stays, and the later -1 does not replace it.
  c->SetFailed(-1, "later");
  EXPECT_EQ(-2, c->GetCompletedCode());
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, BatchAndListLimits) {
  CDedupChunksCache* c = NewCache();
  // A batch may hold 1200 records. One more and the whole batch is refused, with none of its
  // records counted.
  EXPECT_EQ(-1, c->AddDedupChunkRecords(Chunks(1, 1201)));
  EXPECT_EQ(0u, c->GetRecvdChunksCount());
  EXPECT_EQ(0, c->AddDedupChunkRecords(Chunks(1, 1200)));
  EXPECT_EQ(0, c->AddDedupChunkRecords(Chunks(5000, 10)));  // 1200 held: one more batch fits
  // The list limit is tested against what is held before the batch, not against the sum. With 1200
  // held a batch of 10 still went in; with 1210 held even a single record is refused.
  EXPECT_EQ(-1, c->AddDedupChunkRecords(Chunks(9000, 1)));
  EXPECT_EQ(1210u, c->GetRecvdChunksCount());
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, PivotMarkersSetThePivotAndTheReadyMarkButAreNotQueued) {
  CDedupChunksCache* c = NewCache();
  // A record with zeros in its last two arguments is a pivot marker: its id becomes the pivot and
  // it is not queued as work.
  SDedupChunkRecordCore pivot = Chunk(100, 0, 0, 0);
  SDedupChunkRecordCore lower = Chunk(50, SDedupChunkRecordCore::kFlagPivotReadyToMarkGood, 0, 0);
  c->AddDedupChunkRecords({pivot, Chunk(3)});
  EXPECT_EQ(100u, c->GetPivot());
  EXPECT_FALSE(c->IsRIZIReadyToMarkPrimaryGood());
  c->AddDedupChunkRecords({lower});
  // Marker 50 is below the present pivot, so the pivot stays at 100, but its ready flag still
  // takes effect.
  EXPECT_EQ(100u, c->GetPivot());
  EXPECT_TRUE(c->IsRIZIReadyToMarkPrimaryGood());
  // Of the three records added, only chunk 3 is work.
  EXPECT_EQ(1u, c->GetRecvdChunksCount());
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, RetryCountsAndQueueOrder) {
  // With both intervals at 0 a retry is due as soon as it is queued, so the order below depends on
  // the queues alone and not on time.
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfOldChunkRetryIntervalInSecs", uint64_t(0));
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfNewChunkRetryIntervalInSecs", uint64_t(0));
  CDedupChunksCache* c = NewCache();
  c->AddDedupChunkRecords({Chunk(100, 0, 0, 0), Chunk(1), Chunk(2)});  // pivot 100
  // The pivot splits the retries: 200 lies above pivot 100 and goes to the new queue, 7 lies below
  // it and goes to the old one.
  EXPECT_EQ(0, c->AddChunkRecordToRetryList(Chunk(200), 5));  // new queue, due
  // Five is the highest retry count taken; a chunk at its sixth is refused and the caller has to
  // deal with it.
  EXPECT_EQ(-1, c->AddChunkRecordToRetryList(Chunk(201), 6));
  EXPECT_EQ(0, c->AddChunkRecordToRetryList(Chunk(7), 1));  // old queue, due
  SDedupChunkRecordCore r;
  uint32_t retry = 0;
  // A due old retry goes ahead of the work list; a due new one waits for it.
  ASSERT_EQ(0, c->GetDedupChunkToVerify(r, retry));
  EXPECT_EQ(7u, r.m_ullChunkId);
  EXPECT_EQ(1u, retry);
  // The work list comes next, from the back: 2, then 1. Only when it is empty does the due new
  // retry 200 follow, with the retry count 5 it was queued with.
  EXPECT_EQ(2u, Take(c));
  EXPECT_EQ(1u, Take(c));
  ASSERT_EQ(0, c->GetDedupChunkToVerify(r, retry));
  EXPECT_EQ(200u, r.m_ullChunkId);
  EXPECT_EQ(5u, retry);
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, NewRetriesAboveTheHighWaterMarkGoFirstDueOrNot) {
  ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfChunkRetryListMaxSize", uint64_t(100));  // 200, mark 125
  CDedupChunksCache* c = NewCache();
  c->AddDedupChunkRecords({Chunk(5)});
  // The retry interval is left alone here, so none of these entries is due. 126 entries are one
  // more than the mark of 125.
  for (uint64_t i = 0; i < 126; ++i) ASSERT_EQ(0, c->AddChunkRecordToRetryList(Chunk(1000 + i), 1));
  // Retries leave in the order they came, so 1000 is first, unlike the work list. This take brings
  // the queue down to 125, which is no longer above the mark, and chunk 5 gets its turn.
  EXPECT_EQ(1000u, Take(c));  // 126 > 125: served at once
  EXPECT_EQ(5u, Take(c));     // back at the mark: the work list comes first
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, RetrySettings) {
  struct Case {
    uint64_t maxSize, highWater;
    size_t acceptedBeforeFull;
  } cases[] = {{100, 0, 201}, {300, 300, 301}};
  for (const Case& k : cases) {
    ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfChunkRetryListMaxSize", k.maxSize);
    if (k.highWater) ZRPlatformInfo::SetOverride("RovarUreru", "DataVerfChunkRetryListHighWaterMark", k.highWater);
    // The job number follows the case, 5100 and 5300, so the two cases use different instances.
    CDedupChunksCache* c = CDedupChunksCache::GetInstance(5000 + k.maxSize, 1, 0);
    c->InitializeEx(&m_log, 9, 20, nullptr, false);
    // Counts up to the first refusal. The bound of 1000 in the loop ends it even if the list never
    // fills.
    size_t accepted = 0;
    while (c->AddChunkRecordToRetryList(Chunk(10 + accepted), 0) == 0 && accepted < 1000) ++accepted;
    // The list takes entries while it holds no more than its maximum.
    EXPECT_EQ(k.acceptedBeforeFull, accepted) << k.maxSize;
    CDedupChunksCache::DeleteInstance(c);
  }
}

TEST_F(CacheTest, TheSendListBlocksItsProducerUntilASliceIsTaken) {
  dt::Watchdog wd;
  CDedupChunksCache* c = NewCache();
  // 200 records fill the send list, so the next producer has to wait.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(0, c->AddChunkIntegrityRecord(Closing(i)));
  std::atomic<bool> added{false};
  dt::Threads t;
  t.Run([&] {
    EXPECT_EQ(0, c->AddChunkIntegrityRecord(Closing(999)));
    added = true;
  });
  // Gives the producer time to reach its wait. A slow start cannot fail the test, because the flag
  // is false then too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added.load());
  std::vector<SChunkIntegrityRecord> out;
  int chunks = 0;
  // A slice takes 100 of the 200 records, and the room it makes releases the producer, so the join
  // below can return.
  ASSERT_TRUE(c->ExtractChunkIntegrityRecords(out, chunks));
  EXPECT_EQ(100u, out.size());
  EXPECT_EQ(100, chunks);
  t.JoinAll();
  EXPECT_TRUE(added.load());
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, SlicesOfAHundredAndOnlyClosingRecordsCountChunks) {
  CDedupChunksCache* c = NewCache();
  for (int i = 0; i < 150; ++i)
    ASSERT_EQ(0, c->AddChunkIntegrityRecord(Closing(i, i % 3 == 0 ? ChunkIntegrityFlags::kChunkClosing : 0)));
  std::vector<SChunkIntegrityRecord> out;
  int chunks = 0;
  ASSERT_TRUE(c->ExtractChunkIntegrityRecords(out, chunks));
  EXPECT_EQ(100u, out.size());
  // Among the first 100 records, i = 0, 3, ..., 99 carry the closing flag, which makes 34 chunks.
  // A chunk may have several records, but only the closing one counts it.
  EXPECT_EQ(34, chunks);
  // Extraction appends to the vector, so it is emptied to see the size of the second slice alone:
  // records 100 to 149.
  out.clear();
  chunks = 0;
  ASSERT_TRUE(c->ExtractChunkIntegrityRecords(out, chunks));
  EXPECT_EQ(50u, out.size());
  EXPECT_EQ(150u, out.back().m_ullChunkId + 1);
  EXPECT_FALSE(c->ExtractChunkIntegrityRecords(out, chunks));
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, GoodPrimariesQueueInThousandsAndQuitDropsTheRest) {
  dt::Watchdog wd;
  CDedupChunksCache* c = NewCache();
  std::vector<uint64_t> ids(2500);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  dt::Threads t;
  std::atomic<bool> done{false};
  // 2500 ids do not fit at once, so the producer blocks part of the way and has to run beside the
  // loop that takes the slices out.
  t.Run([&] {
    c->AddGoodPrimaryRecords(5, ids);
    done = true;
  });
  std::vector<size_t> slices;
  for (;;) {
    // Read before the extraction on purpose. Read after an empty extraction, the flag could have
    // been set in between, together with a last slice, and the loop would leave with ids still
    // queued.
    bool finished = done.load();
    std::vector<PrimaryId> out;
    if (c->ExtractGoodPrimaryIds(out)) {
      slices.push_back(out.size());
    } else if (finished) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  t.JoinAll();
  size_t total = 0;
  for (size_t s : slices) {
    EXPECT_LE(s, 1000u);
    total += s;
  }
  EXPECT_EQ(2500u, total);
  // With the list full, quit releases the producer and drops what is left.
  std::vector<uint64_t> more(1500, 1);
  // Nobody takes ids out this time: the producer fills the list, waits with the rest of its 1500
  // ids, and only the quit lets it return.
  t.Run([&] { c->AddGoodPrimaryRecords(6, more); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->SetQuitFlag();
  t.JoinAll();
  CDedupChunksCache::DeleteInstance(c);
}

// The first pass reports every chunk it received, the second only those the
// database did not already hold bad; the bad count of the first pass must not
// shorten the second.
TEST_F(CacheTest, EachPassWaitsForItsOwnResults) {
  CDedupChunksCache* c = NewCache();
  std::vector<SDedupChunkRecordCore> batch = Chunks(1, 8);
  batch.push_back(Chunk(9, SDedupChunkRecordCore::kFlagBadInDatabase));
  batch.push_back(Chunk(10, SDedupChunkRecordCore::kFlagBadInDatabase));
  c->AddDedupChunkRecords(batch);
  c->SetAllDedupChunksRecvd(1);
  // Ten chunks were received, eight good and two bad in the database, and eight are reported here.
  // The first pass expects all ten, so it has to stay open.
  c->UpdateSentChunksCount(8, 8);
  EXPECT_EQ(1, c->GetPass()) << "switched with two chunks not reported";
  c->UpdateSentChunksCount(2, 2);
  EXPECT_EQ(2, c->GetPass());
  EXPECT_EQ(CDedupChunksCache::kAllRecvd | CDedupChunksCache::kAllReported, c->GetStatus());
  // The sent count starts again at 0 for the second pass; carried over, the ten old reports would
  // end that pass at once.
  EXPECT_EQ(0u, c->GetSentChunksCount());

  // Three chunks arrive, but number 3 is bad in the database and gets no checksum result, so the
  // pass ends after two reports.
  c->AddDedupChunkRecords({Chunk(1), Chunk(2), Chunk(3, SDedupChunkRecordCore::kFlagBadInDatabase)});
  c->SetAllDedupChunksRecvd(0);
  EXPECT_FALSE(c->GetStatus() & CDedupChunksCache::kAllCrcReported);
  c->UpdateSentChunksCount(1, 1);
  EXPECT_FALSE(c->GetStatus() & CDedupChunksCache::kAllCrcReported) << "ended before its last results";
  c->UpdateSentChunksCount(1, 1);
  EXPECT_TRUE(c->GetStatus() & CDedupChunksCache::kAllCrcReported);
  // A negative count is ignored and the total stays at 2.
  c->UpdateSentChunksCount(-1, 0);
  EXPECT_EQ(2u, c->GetSentChunksCount());
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, EverythingReportedBeforeTheEndOfCollectionSwitchesAtOnce) {
  CDedupChunksCache* c = NewCache();
  c->AddDedupChunkRecords(Chunks(1, 2));
  // Both chunks are reported while the collection is still open, so the pass cannot switch yet:
  // more chunks could follow.
  c->UpdateSentChunksCount(2, 2);
  EXPECT_EQ(1, c->GetPass());
  // No further report will come to trigger the switch, so the end of the collection has to make
  // the same check itself.
  c->SetAllDedupChunksRecvd(3);
  EXPECT_EQ(2, c->GetPass());
  EXPECT_FALSE(c->CanGetDedupChunksForCrcCheck());  // readers not done yet
  // One reader comes and goes, which marks the readers as done; only then is the checksum pass
  // open for chunks.
  EXPECT_TRUE(c->RegisterReader());
  c->UnregisterReader();
  EXPECT_TRUE(c->SentAllChunksHealth());
  EXPECT_TRUE(c->CanGetDedupChunksForCrcCheck());
  EXPECT_TRUE(c->CanDoCRCRevalidation());
  c->SetAllDedupChunksRecvd(0);  // nothing to revalidate
  EXPECT_TRUE(c->SentAllChunksCRCStatus());
  CDedupChunksCache::DeleteInstance(c);
}

// Compaction results exist only for compacted chunks, so the phase ends once
// every chunk was handed out, every reader left and the results were sent.
TEST_F(CacheTest, TheCompactionPhaseEndsAfterItsLastResultsAreSent) {
  CDedupChunksCache* c = NewCache(4, true);
  const int32_t f = SDedupChunkRecordCore::kFlagCompactable | SDedupChunkRecordCore::kFlagCompactionPhase;
  c->AddDedupChunkRecords(Chunks(1, 3, f));
  EXPECT_TRUE(c->RegisterReader());
  c->SetAllDedupChunksRecvd(1);
  std::vector<uint64_t> taken;
  for (uint64_t id = Take(c); id != CDedupChunksCache::kNoChunk; id = Take(c)) taken.push_back(id);
  // Of the three chunks taken, only chunk 2 yields a result. A phase that counted reports against
  // received chunks would never end.
  SChunkIntegrityRecord compacted = Closing(2, static_cast<uint32_t>(f));
  compacted.m_ullFlags2 = ChunkIntegrityFlags::kCompacted;
  EXPECT_EQ(0, c->AddChunkIntegrityRecord(compacted));
  // The reader is still registered with its chunks not released, and the result is still unsent,
  // so the phase is open for several reasons. The steps below remove them one by one.
  EXPECT_FALSE(c->SentAllChunksCRCStatus());
  // The release is called for all taken ids, chunk 2 included, although its record was already
  // added.
  for (uint64_t id : taken) c->ReleaseChunk(id);
  c->UnregisterReader();
  EXPECT_FALSE(c->SentAllChunksCRCStatus()) << "a result still waits to be sent";
  bool urgent = false;
  EXPECT_TRUE(c->CanSendDedupChunks(urgent));
  std::vector<SChunkIntegrityRecord> out;
  int chunks = 0;
  c->ExtractChunkIntegrityRecords(out, chunks);
  // Taking the records out is followed by the report that they were sent, and after both steps the
  // phase is over. No checksum pass follows a compaction.
  c->UpdateSentChunksCount(chunks, 1);
  EXPECT_TRUE(c->SentAllChunksCRCStatus());
  EXPECT_FALSE(c->CanGetDedupChunksForCrcCheck());
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, OrphanPhaseEndsOnItsMarkWithAnEmptySendList) {
  CDedupChunksCache* c = NewCache(3);
  EXPECT_EQ(0, c->AddChunkIntegrityRecord(Closing(1, 0)));
  EXPECT_FALSE(c->SentAllChunksHealth());
  c->SetOrphanCollectionComplete();
  // The mark alone does not end the phase while a record waits in the send list; it ends with the
  // extraction below.
  EXPECT_FALSE(c->SentAllChunksHealth());
  std::vector<SChunkIntegrityRecord> out;
  int chunks = 0;
  c->ExtractChunkIntegrityRecords(out, chunks);
  EXPECT_TRUE(c->SentAllChunksHealth());
  CDedupChunksCache::DeleteInstance(c);
}

// Every orphan pass walks the whole store: the phase ends when the last pass
// that started has ended and every record was taken out, not when the first
// one finishes. A record or a pass that comes after the end is refused, not
// dropped.
TEST_F(CacheTest, OrphanPhaseEndsOnlyOnceEveryPassHasEnded) {
  CDedupChunksCache* c = NewCache(3);
  // Both passes register before either one ends. If the second came after the first had finished
  // and the list was empty, it would be refused.
  ASSERT_TRUE(c->RegisterProducer());
  ASSERT_TRUE(c->RegisterProducer());
  std::vector<SChunkIntegrityRecord> out;
  int chunks = 0;
  EXPECT_EQ(0, c->AddChunkIntegrityRecord(Closing(1, 0)));
  c->SetOrphanCollectionComplete();  // the first pass is through
  c->UnregisterProducer();
  c->ExtractChunkIntegrityRecords(out, chunks);
  EXPECT_FALSE(c->SentAllChunksHealth()) << "ended while the second pass still produces";
  // The second pass walks the same store and finds orphan 1 again; the repeated record is
  // accepted, not filtered out.
  EXPECT_EQ(0, c->AddChunkIntegrityRecord(Closing(1, 0)));
  EXPECT_EQ(0, c->AddChunkIntegrityRecord(Closing(2, 0)));
  c->SetOrphanCollectionComplete();
  c->UnregisterProducer();
  EXPECT_FALSE(c->SentAllChunksHealth()) << "ended with records not taken out";
  c->ExtractChunkIntegrityRecords(out, chunks);
  // The vector was not emptied between the extractions: one record from the first pass and two
  // from the second.
  EXPECT_EQ(3u, out.size());
  EXPECT_TRUE(c->SentAllChunksHealth());
  EXPECT_EQ(-1, c->AddChunkIntegrityRecord(Closing(3, 0)));
  EXPECT_FALSE(c->RegisterProducer());
  bool urgent = false;
  EXPECT_FALSE(c->CanSendDedupChunks(urgent));
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, CanSendIsUrgentWhenAListIsFull) {
  CDedupChunksCache* c = NewCache();
  bool urgent = false;
  EXPECT_FALSE(c->CanSendDedupChunks(urgent));
  // A thousand ids are exactly one full list, so the call returns without waiting and the list is
  // already urgent to send.
  c->AddGoodPrimaryRecords(1, std::vector<uint64_t>(1000, 3));
  EXPECT_TRUE(c->CanSendDedupChunks(urgent));
  EXPECT_TRUE(urgent);
  CDedupChunksCache::DeleteInstance(c);
}

// ---- primary validation ----

class PrimaryValidTest : public CacheTest {
 protected:
  // The base set-up goes first because it clears the overrides and the time scale that the new
  // cache runs under; TearDown goes the other way round.
  void SetUp() override {
    CacheTest::SetUp();
    m_c = NewCache(2);
  }
  void TearDown() override {
    CDedupChunksCache::DeleteInstance(m_c);
    CacheTest::TearDown();
  }
  // Integrity record of chunk 50 on (1, 2), group g: container files read up
  // to `maxSFile` (its end offset 1000), with the given files valid.
  void PutIntegrity(uint64_t chunk, uint32_t group, uint32_t flags, uint32_t maxSFile, std::vector<uint32_t> valid) {
    CChunkIntegrityRecordCore r;
    r.m_ullChunkId = chunk;
    r.m_uSFileGroup = group;
    r.m_uMountPathId = 1;
    r.m_uVolumeId = 2;
    r.m_uFlags = flags | ChunkIntegrityFlags::kValidated;
    // The position holds the container file number in its upper 32 bits and the end offset in the
    // lower 32, so file 3 gives (3 << 32) | 1000. A primary's link is packed the same way.
    r.m_ullPosition = (static_cast<uint64_t>(maxSFile) << 32) | 1000;
    for (uint32_t s : valid) SFileBitmap::Set(r.m_byValidBitmap, s, true);
    m_c->ChunkIntegrityCacheInsert(r);
  }
  // The default mount path 1 and volume 2 match the records of PutIntegrity, so a case names them
  // only when it wants a mismatch.
  static CPrimaryRecord Link(uint64_t chunk, uint32_t sfile, uint32_t offset, uint32_t mp = 1, uint32_t vol = 2,
                             uint32_t flags = 0) {
    CPrimaryRecord p;
    p.m_ullChunkId = chunk;
    p.m_uMountPathId = mp;
    p.m_uVolumeId = vol;
    p.m_ullLink = (static_cast<uint64_t>(sfile) << 32) | offset;
    p.m_uFlags = flags;
    p.m_ullPrimaryId = 0xABC;
    return p;
  }

  CDedupChunksCache* m_c = nullptr;
};

TEST_F(PrimaryValidTest, ResultTable) {
  PutIntegrity(50, 0, 0, 3, {1, 2, 3});
  // Two flags at once, to fix their order: in use (68041) has to win over the bad checksum
  // (68007).
  PutIntegrity(51, 0, ChunkIntegrityFlags::kInUse | ChunkIntegrityFlags::kChecksumMismatch, 3, {1});
  PutIntegrity(52, 0, ChunkIntegrityFlags::kPending, 3, {1});
  PutIntegrity(53, 0, ChunkIntegrityFlags::kMountPathInvalid, 3, {1});
  PutIntegrity(54, 0, ChunkIntegrityFlags::kIndexBad, 3, {1});
  PutIntegrity(55, 0, ChunkIntegrityFlags::kChunkFolderMissing, 3, {1});
  PutIntegrity(56, 0, ChunkIntegrityFlags::kChecksumMismatch, 3, {1});
  PutIntegrity(57, 0, ChunkIntegrityFlags::kNoRecordInDatabase, 3, {1});
  // A group covers 256 container files counted from 1, so file 257 is the first of group 1 and
  // uses its bit 0.
  PutIntegrity(58, 1, 0, 257, {257});
  // Only group 0 has a record, while file 300 belongs to group 1. The bad index concerns the whole
  // chunk, so this record answers for that file too.
  PutIntegrity(59, 0, ChunkIntegrityFlags::kIndexBad, 3, {1});
  // Several cases sit on a boundary: offset 127 fails and 128 passes; the end offset 1000 limits
  // only the highest file, so file 1 passes at 5000. File 4, one past the last, passes the range
  // test and is then judged by its clear bit, whereas file 5 fails the range test with 68009.
  struct Case {
    const char* what;
    CPrimaryRecord p;
    int code;
  } cases[] = {
      {"sfile 0", Link(50, 0, 200), 1005},
      {"mount path 0", Link(50, 1, 200, 0, 2), 68011},
      {"volume 0", Link(50, 1, 200, 1, 0), 68010},
      {"chunk 0", Link(0, 1, 200), 68008},
      {"valid", Link(50, 2, 128), 0},
      {"offset below 128", Link(50, 2, 127), 68012},
      {"end offset of the highest file", Link(50, 3, 1000), 0},
      {"past the end of the highest file", Link(50, 3, 1001), 68012},
      {"earlier full file past the highest file's end", Link(50, 1, 5000), 0},
      {"file beyond the last", Link(50, 5, 200), 68009},
      {"one past the last passes the range test", Link(50, 4, 200, 1, 2, 0x400), 0},
      {"other volume", Link(50, 1, 200, 1, 3), 68010},
      {"other mount path", Link(50, 1, 200, 4, 2), 68011},
      {"in use comes before checksum bad", Link(51, 1, 200), 68041},
      {"pending", Link(52, 1, 200), 68041},
      {"mount path invalid", Link(53, 1, 200), 68011},
      {"index bad", Link(54, 1, 200), 68005},
      {"folder inaccessible", Link(55, 1, 200), 68006},
      {"checksum bad", Link(56, 1, 200), 68007},
      {"no record in the database", Link(57, 1, 200), 68008},
      {"group 1 bit 0", Link(58, 257, 200), 0},
      {"whole-chunk flag answers other groups", Link(59, 300, 200), 68005},
      {"bit clear, good in a corrupt file", Link(50, 4, 200, 1, 2, 0x400), 0},
      {"bit clear, block bad", Link(50, 4, 200), 68013},
  };
  for (const Case& k : cases) EXPECT_EQ(k.code, m_c->IsPrimaryValid(k.p, true)) << k.what;
  // A bad primary is a result, not a failure: none of these codes may fail the cache.
  EXPECT_EQ(0, m_c->GetCompletedCode());
}

TEST_F(PrimaryValidTest, MarkPrimaryFileValiditySetsAndClearsBits) {
  SChunkIntegrityRecord r;
  m_c->MarkPrimaryFileValidity(r, 256, true);
  // File 256 is the last of its group: index 255, which is byte 31, bit 7, hence 0x80.
  EXPECT_EQ(0x80, r.m_byValidBitmap[31]);
  // Files count from 1, so 0 and -3 are ignored. The all-zero bitmap checked at the end proves
  // that they set no bit elsewhere.
  m_c->MarkPrimaryFileValidity(r, 0, true);
  m_c->MarkPrimaryFileValidity(r, -3, true);
  m_c->MarkPrimaryFileValidity(r, 256, false);
  for (unsigned char b : r.m_byValidBitmap) EXPECT_EQ(0, b);
}

TEST_F(PrimaryValidTest, TheIntegrityCacheEvictsItsOldestKeyPastAThousand) {
  // Entry 1001 still finds room, because the limit of a thousand is tested before the insertion;
  // chunk 1 is therefore still there.
  for (uint64_t i = 1; i <= 1001; ++i) PutIntegrity(i, 0, 0, 1, {1});
  CChunkIntegrityRecordCore k;
  k.m_ullChunkId = 1;
  EXPECT_TRUE(m_c->ChunkIntegrityCacheRead(k));
  // This insertion pushes out chunk 1, although it was read just before: a read does not protect
  // an entry. Chunk 2 stays, so a single entry goes.
  PutIntegrity(2000, 0, 0, 1, {1});
  k.m_ullChunkId = 1;
  k.m_uSFileGroup = 0;
  EXPECT_FALSE(m_c->ChunkIntegrityCacheRead(k));
  k.m_ullChunkId = 2;
  EXPECT_TRUE(m_c->ChunkIntegrityCacheRead(k));
}

TEST_F(PrimaryValidTest, AMissingRecordWithoutAPoolFailsTheCacheAnd993FollowsQuietly) {
  // Chunk 60 has no record in the integrity cache and there is no pool to fetch it through, so the
  // answer is 993 and the cache fails, which also ends the hand-out of chunks.
  EXPECT_EQ(993, m_c->IsPrimaryValid(Link(60, 1, 200), true));
  EXPECT_EQ(-1, m_c->GetCompletedCode());
  EXPECT_STREQ("Failed to get chunk integrity record from RIZI", m_c->GetErrorStr());
  EXPECT_EQ(CDedupChunksCache::kNoChunk, Take(m_c));
}

// ---- statistics ----

TEST_F(CacheTest, ChunkBlockStatisticsPerMountPath) {
  CDedupChunksCache* c = NewCache();
  _SDDBMntPathInfo a;
  a.m_uMountPathId = 4;
  a.m_sBlksInfo.m_ullIdleBytes = 300;
  a.m_sBlksInfo.m_ullValidBytes = 700;
  a.m_ullFragBuckets[1] = 5;
  // The data mover's own counts (container files read whole, bad, missing)
  // are no chunk counts.
  a.m_uCounters[0] = 5;
  a.m_uCounters[2] = 1;
  // The result is the idle share in percent: 300 of 300 + 700 bytes is 30.
  EXPECT_EQ(30, c->AddChunkBlocksInfo(a));
  _SDDBMntPathInfo b;
  b.m_uMountPathId = 4;
  b.m_ullFragBuckets[1] = 2;
  b.m_uCounters[0] = 2;
  // This chunk has neither idle nor valid bytes; the share is then 0.
  EXPECT_EQ(0, c->AddChunkBlocksInfo(b));
  EvDebugCapture cap;
  c->LogMPInfo(true);
  EXPECT_TRUE(cap.contains("TOTAL for all MPs [1], EngId [9], Frag. threshold [20%]"));
  // Both calls named mount path 4 and were merged into one entry. The bucket line counts chunks,
  // not blocks: two chunks had blocks in bucket 1, so it shows 2 and not 5 + 2.
  EXPECT_TRUE(cap.contains("Chunks [2], Frag. buckets chunks [0, 2, 0, 0]"));
  c->UpdateChunkMetadataPhaseStats(1, 0, 77, 0);
  c->UpdateChunkMetadataPhaseStats(1, 1, 77, 88);
  CDedupChunksCache::DeleteInstance(c);
}

// The reports of a release are file writes: another job's GetInstance does
// not wait for them.
TEST_F(CacheTest, AReleaseWritesItsReportsWithoutHoldingUpOtherJobs) {
  ZrTime::SetScale(1);
  dt::Watchdog wd;
  CDedupChunksCache* c = NewCache();
  _SDDBMntPathInfo mp;
  mp.m_uMountPathId = 3;
  c->AddChunkBlocksInfo(mp);
  std::atomic<bool> tried{false}, gotOther{false};
  dt::Threads t;
  // The callback runs while the report line is being written, so waiting inside it holds the
  // release at that point. If the release kept the lock GetInstance needs, the other job could not
  // finish in that time.
  EvDebugCapture cap([&](const std::string& line) {
    // Only the first report line starts the other job; the exchange keeps a later one from
    // starting it again.
    if (line.find("TOTAL for all MPs") == std::string::npos || tried.exchange(true)) return;
    // While the report is written, another job asks for its cache.
    t.Run([&] {
      CDedupChunksCache* other = CDedupChunksCache::GetInstance(4243, 1, 0);
      CDedupChunksCache::DeleteInstance(other);
      gotOther = true;
    });
    EXPECT_TRUE(dt::WaitUntil([&] { return gotOther.load(); })) << "another job waited for the reports";
  });
  CDedupChunksCache::DeleteInstance(c);
  t.JoinAll();
  EXPECT_TRUE(tried.load());
  EXPECT_TRUE(gotOther.load());
}

TEST_F(CacheTest, StatisticsLinesAtMostOncePerIntervalUnlessForced) {
  // The statistics timers are shared by all caches of the process, so a line written by an earlier
  // test could otherwise suppress the first one here.
  CDedupChunksCache::ResetStatsTimersForTest();
  // At scale 1 the two unforced calls fall into the same interval, so the second writes nothing;
  // the forced call writes regardless.
  ZrTime::SetScale(1);
  CDedupChunksCache* c = NewCache();
  c->IncrTotalBadChunksCount(2);
  EvDebugCapture cap;
  c->LogStats(false);
  c->LogStats(false);
  EXPECT_EQ(1u, cap.count("Total chunks BAD [2]"));
  c->LogStats(true);
  EXPECT_EQ(2u, cap.count("Total chunks BAD [2]"));
  CDedupChunksCache::DeleteInstance(c);
}

TEST_F(CacheTest, TheFirstReadSpeedReportIsArmedThenWrittenPerInterval) {
  CDedupChunksCache::ResetStatsTimersForTest();
  CDedupChunksCache* c = NewCache();
  _SDDBMntPathInfo a;
  a.m_uMountPathId = 4;
  a.m_strMountPath = "/mnt/four";
  c->AddChunkBlocksInfo(a);
  {
    // The interval passes only where the test moves the clock.
    StillClock still;
    EvDebugCapture cap;
    // The first call only starts the interval and the second comes too early, so neither writes a
    // line.
    c->LogReadSpeed();
    c->LogReadSpeed();
    EXPECT_EQ(0u, cap.count("MPId [4]"));
    // The clock moves in milliseconds: 299 seconds stay just below the interval, and the 2 seconds
    // added later make 301.
    ZrTime::Advance(299 * 1000);
    c->LogReadSpeed();
    EXPECT_EQ(0u, cap.count("MPId [4]"));
    // 300 platform seconds after it was armed the first report is due.
    ZrTime::Advance(2 * 1000);
    c->LogReadSpeed();
    EXPECT_EQ(1u, cap.count("EngId [9], MPId [4] (1/1), Path [/mnt/four]"));
    // The report started a new interval, so an immediate further call writes nothing.
    c->LogReadSpeed();
    EXPECT_EQ(1u, cap.count("MPId [4]"));
  }
  CDedupChunksCache::DeleteInstance(c);
}

}  // namespace
