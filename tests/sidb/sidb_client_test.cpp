// The deduplication database stand-in: call order, enumerations and their
// handles, integrity records, good marks, primary-id queries, injected
// failures, the per-session guard, and a database that outlives its process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/fs/ZrWriteFailures.h"
#include "platform/sidb/CSIDBClientApi.h"
#include "platform/sidb/SIDBStore.h"
#include "platform/time/ZrTime.h"
#include "tests/platform/TempDir.h"

namespace {

// The engine id that the fixture maps to its temporary store.db. Tests that need a second store
// take another id, such as kStore + 1, because this one is already bound in SetUp.
constexpr int kStore = 7;
// The job id a session gets from Connect unless a test names another. The verification tables
// belong to one job at a time, so a session with kJob + 1 stands for a competing job.
constexpr uint64_t kJob = 4242;

// Gives each test a fresh store that can be reached in two ways: m_store writes and reads rows
// directly, while CSIDBClientApi sessions go through the simulator. Rows seeded on one side are
// checked on the other. The simulator is a process-wide singleton, so it is reset on both sides of
// a test to keep paths, injected failures, call logs and handle counts from leaking into the next.
class SidbTest : public ::testing::Test {
 protected:
  // The path has to be set before OpenStore, which finds the file by engine id. A failed ASSERT
  // here makes googletest skip the test body but still run TearDown.
  void SetUp() override {
    SIDBSimulator::Instance().Reset();
    SIDBSimulator::Instance().SetStorePath(kStore, m_dir.file("store.db"));
    int code = 0;
    m_store = SIDBSimulator::Instance().OpenStore(kStore, &code);
    ASSERT_TRUE(m_store) << code;
  }
  void TearDown() override {
    // The fixture lets go of its reference before the simulator is reset, so nothing here still
    // holds the store when the simulator forgets it.
    m_store.reset();
    SIDBSimulator::Instance().Reset();
  }

  // Brings a session to the connected state in the order the client needs: initialise, set the
  // job, connect group 0. An ASSERT that fails in this helper returns from the helper alone; the
  // test is marked failed but its body goes on with an unconnected session.
  void Connect(CSIDBClientApi& c, uint64_t job = kJob) {
    ASSERT_EQ(0, c.InitializeByEngineId(kStore));
    c.SetResiliencyMode(false);
    c.SetJobId(job);
    ASSERT_EQ(0, c.ConnectGroup(0));
  }

  // The checksum columns are derived from the id so that a test can tell whose they are: chunk 20
  // gets block count 20, sums 2000 and 1, squares 20000 and 2. They are no checksum of stored
  // primaries. The block count is cast to 32 bits, so ids are expected to be small.
  void AddChunk(uint64_t id, uint32_t flags = 0, uint64_t hints = 0, uint32_t group = 0) {
    SIDBChunkRow row;
    row.chunkId = id;
    row.mountPathId = 3;
    row.volumeId = 11;
    row.group = group;
    row.flags = flags;
    row.hints = hints;
    row.blockCount = static_cast<uint32_t>(id);
    row.sumLow = id * 100;
    row.sumHigh = 1;
    row.squareLow = id * 1000;
    row.squareHigh = 2;
    ASSERT_EQ(0, m_store->PutChunk(row));
  }

  // The link has 1 in its upper half and the low 16 bits of the id in its lower half, so id
  // 0xA000000000000002 gets (1 << 32) | 2. Tests compare against that value to see that the right
  // record came back.
  void AddPrimary(uint64_t chunk, uint64_t id) {
    CPrimaryRecord p;
    p.m_ullChunkId = chunk;
    p.m_ullPrimaryId = id;
    p.m_uVolumeId = 11;
    p.m_uMountPathId = 3;
    p.m_ullLink = (uint64_t(1) << 32) | (id & 0xffff);
    p.m_bySignature[0] = static_cast<unsigned char>(id);
    ASSERT_EQ(0, m_store->PutPrimary(p));
  }

  // Walks a whole chunk enumeration in batches of `batch`.
  std::vector<SDedupChunkRecordCore> Enumerate(CSIDBClientApi& c, uint32_t startFlags, uint32_t batch,
                                               int* startResult = nullptr) {
    SIDBHandle_t h = nullptr;
    bool wait = false;
    const int r = c.GetDedupChunkRecsStart(&h, 1, 0, startFlags, wait);
    // The start code is handed to the caller and not asserted, because it depends on the flags: a
    // verification enumeration starts with kRecordsFollow, a compaction one with 0.
    if (startResult != nullptr) *startResult = r;
    std::vector<SDedupChunkRecordCore> all;
    // The guard bounds the walk at 1000 batches, so an enumeration that fails to end cannot hang
    // the test. A code other than 0 or the end code is reported as a failure and the loop carries
    // on.
    for (int guard = 0; guard < 1000; ++guard) {
      // A fresh vector per batch is what makes the size check below meaningful. GetDedupChunkRecs
      // appends to the list it is given, as the tests that reuse one list show.
      std::vector<SDedupChunkRecordCore> got;
      const int rr = c.GetDedupChunkRecs(h, 1, batch, 0, &got, wait, 8, 6, 4);
      if (rr == SIDBCode::kEnumerationEnded) break;
      EXPECT_EQ(0, rr);
      EXPECT_LE(got.size(), batch);
      all.insert(all.end(), got.begin(), got.end());
    }
    // Reaching the end code does not release the handle; it stays live until this call.
    EXPECT_EQ(0, c.GetDedupChunkRecsEnd(h));
    return all;
  }

  // Declared before m_store, so it is destroyed after it: the store's reference goes first and the
  // directory holding its file second.
  TempDir m_dir;
  std::shared_ptr<SIDBStore> m_store;
};

TEST_F(SidbTest, NothingWorksBeforeInitialiseAndConnect) {
  // A chunk and a primary are seeded so that the queries in the table have something to find once
  // a session is connected.
  AddChunk(1);
  AddPrimary(1, 5);
  struct Op {
    const char* name;
    std::function<int(CSIDBClientApi&)> call;
  };
  // Each entry makes one call with the smallest arguments it accepts. Results are compared with
  // kConnectLocal alone, so a connected call may still answer some other code, for instance
  // because nothing was started before it.
  const std::vector<Op> ops = {
      {"GetDedupChunkRecsStart", [](CSIDBClientApi& c) { SIDBHandle_t h = nullptr; bool w = false;
         return c.GetDedupChunkRecsStart(&h, 1, 0, 6, w); }},
      {"ValidateDedupChunksCRC", [](CSIDBClientApi& c) { SIDBHandle_t h = nullptr; bool w = false;
         std::vector<SDedupChunkRecordCore> l; return c.ValidateDedupChunksCRC(&h, 1, 10, &l, w); }},
      {"GetChunkIntegrityRecs", [](CSIDBClientApi& c) { std::vector<CChunkIntegrityRecordCore> l(1);
         return c.GetChunkIntegrityRecs(1, 0, &l); }},
      {"QueryPrimaryRecord", [](CSIDBClientApi& c) { CPrimaryRecord r; r.m_ullChunkId = 1; r.m_ullPrimaryId = 5;
         return c.QueryPrimaryRecord(r, 0); }},
      {"QueryPrimaryIds", [](CSIDBClientApi& c) { std::vector<uint64_t> ids{5}, missing; uint32_t f = 1;
         std::map<uint64_t, int32_t> inv; return c.QueryPrimaryIds(&ids, 1, f, missing, inv); }},
      {"SendChunkIntegrityRecs", [](CSIDBClientApi& c) { std::vector<SChunkIntegrityRecord> l(1);
         return c.SendChunkIntegrityRecs(1, &l, 60); }},
      {"UpdatePrimaryRecords", [](CSIDBClientApi& c) { return c.UpdatePrimaryRecords({PrimaryId(1, 5)}, 1, 0); }},
      {"SendDataMoverInfo", [](CSIDBClientApi& c) { return c.SendDataMoverInfo(nullptr, 1, 2, {}); }},
      {"GetMinSIDBDVVersion", [](CSIDBClientApi& c) { uint32_t v = 0; return c.GetMinSIDBDVVersion(v, 6, 4); }},
      {"GetCompactionProgress", [](CSIDBClientApi& c) { uint64_t a, b, d; return c.GetCompactionProgress(a, b, d); }},
      {"SetRecoveryPhase", [](CSIDBClientApi& c) { return c.SetRecoveryPhase(3000); }},
  };
  // Each operation is tried on three sessions: one never initialised, one initialised but not
  // connected, and one taken through connect, disconnect, reconnect and stop. Sessions are made
  // anew per operation so that one operation's effects on its session cannot hide another's
  // result.
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    CSIDBClientApi fresh(nullptr);
    EXPECT_EQ(SIDBCode::kConnectLocal, op.call(fresh));
    EXPECT_EQ(SIDBCode::kConnectLocal, fresh.ConnectGroup(0));
    CSIDBClientApi initialised(nullptr);
    ASSERT_EQ(0, initialised.InitializeByEngineId(kStore));
    EXPECT_EQ(SIDBCode::kConnectLocal, op.call(initialised));
    CSIDBClientApi connected(nullptr);
    Connect(connected);
    EXPECT_NE(SIDBCode::kConnectLocal, op.call(connected));
    // Disconnect keeps the initialisation: the same session is refused its calls, yet a plain
    // ConnectGroup brings it back.
    connected.Disconnect();
    EXPECT_EQ(SIDBCode::kConnectLocal, op.call(connected));
    EXPECT_EQ(0, connected.ConnectGroup(0));
    // Stop goes further than Disconnect: after it even ConnectGroup is refused, so the session
    // cannot be used again this way.
    connected.Stop(0, 3600);
    EXPECT_EQ(SIDBCode::kConnectLocal, op.call(connected));
    EXPECT_EQ(SIDBCode::kConnectLocal, connected.ConnectGroup(0));
  }
  // A second initialisation of one session and a group the store lacks fail.
  CSIDBClientApi c(nullptr);
  ASSERT_EQ(0, c.InitializeByEngineId(kStore));
  EXPECT_NE(0, c.InitializeByEngineId(kStore));
  // Without a configured group count a store has one group, number 0. That is why connecting group
  // 1 just below fails and leaves the session unconnected.
  EXPECT_EQ(1, c.GetConfig().GetNumGroups());
  EXPECT_EQ(SIDBCode::kConnectLocal, c.ConnectGroup(1));
  EXPECT_FALSE(c.IsConnected());
}

TEST_F(SidbTest, ChunkEnumerationHandsOutPivotPendingAndBadChunksThenEnds) {
  AddChunk(10);
  AddChunk(11, SIDBChunkRow::kBad);
  AddChunk(12);
  AddChunk(13, 0, 0, 1);  // group 1: outside the mask
  // A pending integrity record is written straight into the store. The enumeration derives chunk
  // 12's flag from this record, since the chunk row itself has no flags.
  SChunkIntegrityRecord pending;
  pending.m_ullChunkId = 12;
  pending.m_uFlags = ChunkIntegrityFlags::kValidated | ChunkIntegrityFlags::kPending;
  ASSERT_EQ(0, m_store->PutIntegrity(pending));

  CSIDBClientApi c(nullptr);
  Connect(c);
  int start = 0;
  // Batches of 2 split the four expected records over two calls, so the walk also has to resume
  // where the previous batch stopped. The pivot marker takes up a place in a batch like a chunk
  // does.
  const std::vector<SDedupChunkRecordCore> recs = Enumerate(c, 6, 2, &start);
  EXPECT_EQ(SIDBCode::kRecordsFollow, start);
  ASSERT_EQ(4u, recs.size());
  EXPECT_TRUE(recs[0].IsPivotMarker());
  // The pivot's id is one above the highest chunk id in the store. Here that is 13 + 1 = 14, even
  // though chunk 13 lies in group 1 and is not handed out itself.
  EXPECT_EQ(14u, recs[0].m_ullChunkId);
  EXPECT_EQ(SDedupChunkRecordCore::kFlagPivotReadyToMarkGood, recs[0].m_nFlags);
  EXPECT_EQ(10u, recs[1].m_ullChunkId);
  EXPECT_EQ(0, recs[1].m_nFlags);
  EXPECT_EQ(3u, recs[1].m_uMountPathId);
  EXPECT_EQ(11u, recs[1].m_uVolumeId);
  EXPECT_EQ(SDedupChunkRecordCore::kFlagBadInDatabase, recs[2].m_nFlags);
  EXPECT_EQ(12u, recs[3].m_ullChunkId);
  EXPECT_LT(recs[3].m_nFlags, 0) << "pending verification is bit 31";
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());

  // A store below verification version 6 is not ready to mark primaries good.
  m_store->SetConfig(SIDBStore::kDVVersion, 5);
  // A new session on the same store sees the version lowered through m_store. The pivot then comes
  // without its ready flag, and GetMinSIDBDVVersion answers the configured 5.
  CSIDBClientApi d(nullptr);
  Connect(d);
  const std::vector<SDedupChunkRecordCore> old = Enumerate(d, 6, 200);
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(0, old[0].m_nFlags);
  uint32_t version = 0;
  EXPECT_EQ(0, d.GetMinSIDBDVVersion(version, 6, 4));
  EXPECT_EQ(5u, version);
}

TEST_F(SidbTest, EnumerationsWalkTheConnectedGroupsOfTheMask) {
  // The group count is set before the session initialises, because the session's configuration is
  // expected to show 2 groups right after that.
  m_store->SetConfig(SIDBStore::kNumGroups, 2);
  AddChunk(1, 0, 0, 0);
  AddChunk(2, 0, 0, 1);
  CSIDBClientApi c(nullptr);
  ASSERT_EQ(0, c.InitializeByEngineId(kStore));
  EXPECT_EQ(2, c.GetConfig().GetNumGroups());
  c.SetJobId(kJob);
  ASSERT_EQ(0, c.ConnectGroup(0));
  // Runs one complete enumeration with the given mask and returns the chunk ids without the pivot.
  // The loop has an empty body since its condition does the fetching: batches pile up in got until
  // a code other than 0 arrives, or after 100 rounds.
  auto ids = [&](uint32_t mask) {
    SIDBHandle_t h = nullptr;
    bool wait = false;
    std::vector<uint64_t> out;
    EXPECT_EQ(SIDBCode::kRecordsFollow, c.GetDedupChunkRecsStart(&h, mask, 0, 6, wait));
    std::vector<SDedupChunkRecordCore> got;
    for (int i = 0; i < 100 && c.GetDedupChunkRecs(h, mask, 10, 0, &got, wait, 8, 6, 4) == 0; ++i) {
    }
    for (const SDedupChunkRecordCore& r : got)
      if (!r.IsPivotMarker()) out.push_back(r.m_ullChunkId);
    EXPECT_EQ(0, c.GetDedupChunkRecsEnd(h));
    return out;
  };
  // Mask 3 asks for groups 0 and 1, but the walk covers the asked groups that the session has
  // connected. An unconnected group is passed over without an error.
  EXPECT_EQ((std::vector<uint64_t>{1}), ids(3)) << "group 1 is not connected";
  // Groups are connected one by one on the same session, and the next enumeration takes the new
  // one in. With both connected, mask 2 selects group 1 alone and so chunk 2.
  ASSERT_EQ(0, c.ConnectGroup(1));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), ids(3));
  EXPECT_EQ((std::vector<uint64_t>{2}), ids(2));
}

TEST_F(SidbTest, ReconstructionSessionStoresItsRecordsAndState) {
  // The split count is stored before the session initialises, as GetConfig is read right after
  // that step.
  m_store->SetConfig(SIDBStore::kOfflineSplits, 1);
  const uint32_t subStores[] = {4, 5};
  std::vector<RIZIReconstructAddRequestParam> recs(3);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].m_primary.m_ullPrimaryId = 100 + i;
    recs[i].m_primary.m_ullChunkId = 9;
  }
  CSIDBClientApi c(nullptr);
  c.SetJobId(kJob);
  c.SetRCId(17);
  c.SetJobToken("4242:1:1");
  // The sub-stores can be given up to the initialisation; the same call after it is refused
  // further down. The job, the id set by SetRCId and the token are set in this phase too, before
  // any connection exists.
  ASSERT_EQ(0, c.SetRecoveryMode(subStores, 2));
  ASSERT_EQ(0, c.InitializeByEngineId(kStore));
  EXPECT_EQ(1, c.GetConfig().GetOfflineSplitsCount());
  EXPECT_NE(0, c.SetRecoveryMode(subStores, 2)) << "recovery mode comes before the initialisation";
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(SIDBCode::kConnectLocal, c.AddRecordsForReConstruct(recs.data(), 3));
  // A session is bound to the store it was initialised with. The refused attempt does no harm: the
  // connect to the right store that follows succeeds on the same session.
  EXPECT_EQ(SIDBCode::kConnectLocal, c.ConnectByEngineId(kStore + 1, 3600)) << "another store";
  ASSERT_EQ(0, c.ConnectByEngineId(kStore, 3600));
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(0, c.SetRecoveryPhase(3000));
  // An empty batch is answered with -1 and adds nothing, so the count below is 3, from the one
  // accepted call.
  EXPECT_EQ(-1, c.AddRecordsForReConstruct(recs.data(), 0));
  EXPECT_EQ(0, c.AddRecordsForReConstruct(recs.data(), 3));
  EXPECT_EQ(3, m_store->CountReconRecords());
  EXPECT_EQ("3000", m_store->GetRecoveryState("phase"));
  // Recovery state is kept as text under a key. The sub-store list is written with a space after
  // each id, the last one included, so 4 and 5 become "4 5 ".
  EXPECT_EQ("4 5 ", m_store->GetRecoveryState("sub_stores"));
  EXPECT_EQ("17", m_store->GetRecoveryState("rc_id"));
  const std::vector<SIDBSimulator::Call> adds =
      SIDBSimulator::Instance().CallLog(SIDBSimulator::kAddRecordsForReConstruct);
  // The log holds refused calls as well: the one before the connection, the one with no records,
  // and the accepted one. The ids are therefore looked up in the third entry.
  ASSERT_EQ(3u, adds.size());
  EXPECT_EQ((std::vector<uint64_t>{100, 101, 102}), adds[2].ids);
}

// A rebuilt database knows the chunks of its records: a chunk without a
// row gets one, and every chunk the checksum of the primaries it holds now
// (count, sum of the ids, sum of their squares), however its records came.
// Reconstructed records make their chunks known, but a chunk's stored
// checksum comes only from what its metadata file says it holds, and one the
// database has is never replaced: records lost on the way must not look whole.
TEST_F(SidbTest, ReconstructedRecordsMakeTheirChunksKnownButNeverTheirChecksums) {
  // Chunk 20 is in the database beforehand, with volume 11, a flag and a hint. The reconstructed
  // records name volume 12 for it, so a row that was overwritten would show at once.
  AddChunk(20, SIDBChunkRow::kBad, SDedupChunkRecordCore::kHintOrphanBlocks);
  auto rec = [](uint64_t chunk, uint64_t id) {
    RIZIReconstructAddRequestParam r;
    r.m_primary.m_ullChunkId = chunk;
    r.m_primary.m_ullPrimaryId = id;
    r.m_primary.m_uMountPathId = 3;
    r.m_primary.m_uVolumeId = 12;
    return r;
  };
  // Records of two chunks are interleaved in one batch, so the store has to sort out the chunk of
  // each record and cannot rely on runs.
  std::vector<RIZIReconstructAddRequestParam> first = {rec(9, 100), rec(9, 101), rec(20, 7), rec(9, 102)};
  ASSERT_EQ(0, m_store->AddReconRecords(kJob, first.data(), static_cast<int>(first.size())));
  // Again one of them, and one more.
  std::vector<RIZIReconstructAddRequestParam> second = {rec(9, 100), rec(9, 103)};
  ASSERT_EQ(0, m_store->AddReconRecords(kJob, second.data(), static_cast<int>(second.size())));
  // The count is of records taken in, 4 + 2 = 6, with the repeated primary 100 counted twice. The
  // chunk itself lists each primary once, hence four ids below.
  EXPECT_EQ(6, m_store->CountReconRecords());
  std::vector<uint64_t> ids;
  ASSERT_EQ(0, m_store->PrimaryIdsOfChunk(9, &ids));
  EXPECT_EQ((std::vector<uint64_t>{100, 101, 102, 103}), ids);

  SIDBChunkRow row;
  // GetChunk answers 1 when the row exists, unlike the writing calls that answer 0 on success. The
  // mount path and volume of the new row come from the reconstructed records.
  ASSERT_EQ(1, m_store->GetChunk(9, &row));
  EXPECT_EQ(3u, row.mountPathId);
  EXPECT_EQ(12u, row.volumeId);
  EXPECT_EQ(0u, row.group);
  EXPECT_EQ(0u, row.flags);
  EXPECT_EQ(0u, row.hints);
  EXPECT_EQ(0u, row.blockCount);  // no stored checksum yet
  // The file's word on the chunk, then a second word that changes nothing.
  const uint64_t words[4] = {500, 0, 7000, 0}, other[4] = {1, 2, 3, 4};
  // The words are, in order, the low and high sum and the low and high square, after a count of 5.
  // They are stored as given and not computed from the primaries present: the chunk holds four, so
  // the count of 5 still shows that one was lost.
  ASSERT_EQ(0, m_store->AddReconChunk(9, 3, 12, 5, words));
  ASSERT_EQ(0, m_store->AddReconChunk(9, 3, 12, 4, other));
  ASSERT_EQ(1, m_store->GetChunk(9, &row));
  EXPECT_EQ((std::vector<uint64_t>{5, 500, 0, 7000, 0}),
            (std::vector<uint64_t>{row.blockCount, row.sumLow, row.sumHigh, row.squareLow, row.squareHigh}));
  // A chunk the database still knew keeps its row and its checksum.
  ASSERT_EQ(0, m_store->AddReconChunk(20, 3, 12, 1, other));
  ASSERT_EQ(1, m_store->GetChunk(20, &row));
  EXPECT_EQ(11u, row.volumeId);
  EXPECT_EQ(SIDBChunkRow::kBad, row.flags);
  EXPECT_EQ(SDedupChunkRecordCore::kHintOrphanBlocks, row.hints);
  // These are the values AddChunk derived from id 20. The count of 1 and the words passed in the
  // call above left no trace.
  EXPECT_EQ((std::vector<uint64_t>{20, 2000, 1, 20000, 2}),
            (std::vector<uint64_t>{row.blockCount, row.sumLow, row.sumHigh, row.squareLow, row.squareHigh}));
}

// The checksum pass's verdict joins the chunk's record of the content pass:
// the valid-file bitmap and end position stay, so that blocks can still be
// judged by them; a later verdict replaces an earlier one.
TEST_F(SidbTest, AChecksumVerdictJoinsTheContentRecordOfItsChunk) {
  namespace F = ChunkIntegrityFlags;
  AddChunk(30);
  // Stands for what the content pass leaves behind: flags, an end position with 3 in its upper and
  // 5000 in its lower half, a bitmap and a second flag word. Each of these is looked for again
  // after the verdict arrives.
  SChunkIntegrityRecord content;
  content.m_ullChunkId = 30;
  content.m_uFlags = F::kValidated | F::kChunkClosing | F::kContainerBad;
  content.m_uMountPathId = 3;
  content.m_uVolumeId = 11;
  content.m_ullPosition = (uint64_t(3) << 32) | 5000;
  content.m_byValidBitmap[0] = 0x05;
  content.m_ullFlags2 = F::kCompacted;
  ASSERT_EQ(0, m_store->PutIntegrity(content));
  // The verdict leaves position, bitmap and second flag word unset. If the store simply replaced
  // the row, those empty fields would wipe out the content pass's data; joining has to leave them
  // alone.
  SChunkIntegrityRecord verdict;
  verdict.m_ullChunkId = 30;
  verdict.m_uFlags = F::kChecksumPass | F::kChecksumMismatch;
  verdict.m_uMountPathId = 3;
  verdict.m_uVolumeId = 11;
  verdict.m_uCount = 14;
  ASSERT_EQ(0, m_store->PutIntegrity(verdict));
  std::vector<CChunkIntegrityRecordCore> got;
  ASSERT_EQ(0, m_store->GetIntegrity(30, CChunkIntegrityRecordCore::kAllGroups, &got));
  ASSERT_EQ(1u, got.size());
  // Joining is a union of the two flag words, so the chunk stays marked bad by the content pass
  // and carries the mismatch as well.
  EXPECT_EQ(content.m_uFlags | verdict.m_uFlags, got[0].m_uFlags);
  EXPECT_EQ(content.m_ullPosition, got[0].m_ullPosition);
  EXPECT_EQ(0x05, got[0].m_byValidBitmap[0]);
  EXPECT_EQ(F::kCompacted, got[0].m_ullFlags2);

  // The verdict is the whole chunk's: a chunk of more than one range of
  // container files has it on each range's record.
  SChunkIntegrityRecord second = content;
  second.m_uRangeIndex = 1;
  second.m_byValidBitmap[0] = 0x01;
  ASSERT_EQ(0, m_store->PutIntegrity(second));
  // The second range was stored after the first verdict and so has content flags alone. Sending
  // the verdict again, with no range of its own, is what spreads it over both records.
  ASSERT_EQ(0, m_store->PutIntegrity(verdict));
  got.clear();
  ASSERT_EQ(0, m_store->GetIntegrity(30, CChunkIntegrityRecordCore::kAllGroups, &got));
  ASSERT_EQ(2u, got.size());
  for (const CChunkIntegrityRecordCore& r : got) EXPECT_EQ(content.m_uFlags | verdict.m_uFlags, r.m_uFlags);
  EXPECT_EQ(0x01, got[1].m_byValidBitmap[0]);

  // Replacing a verdict means that the old verdict's bits are cleared before the new ones are
  // added. With a bare union, the mismatch bit would survive next to the good bit and the
  // comparison below would fail.
  verdict.m_uFlags = F::kChecksumPass | F::kChecksumGood;
  ASSERT_EQ(0, m_store->PutIntegrity(verdict));
  got.clear();
  ASSERT_EQ(0, m_store->GetIntegrity(30, CChunkIntegrityRecordCore::kAllGroups, &got));
  ASSERT_EQ(2u, got.size());
  for (const CChunkIntegrityRecordCore& r : got) EXPECT_EQ(content.m_uFlags | F::kChecksumPass | F::kChecksumGood, r.m_uFlags);

  // Without a content record the verdict is the chunk's record; a new
  // content pass starts the chunk's record afresh.
  AddChunk(31);
  verdict.m_ullChunkId = 31;
  ASSERT_EQ(0, m_store->PutIntegrity(verdict));
  got.clear();
  ASSERT_EQ(0, m_store->GetIntegrity(31, CChunkIntegrityRecordCore::kAllGroups, &got));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(verdict.m_uFlags, got[0].m_uFlags);
  ASSERT_EQ(0, m_store->PutIntegrity(content));
  got.clear();
  ASSERT_EQ(0, m_store->GetIntegrity(30, CChunkIntegrityRecordCore::kAllGroups, &got));
  // The content record was stored for range 0 alone. Its verdict bits are gone, while the record
  // of range 1 is still there.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(content.m_uFlags, got[0].m_uFlags);
}

// Each write of an integrity record (stored, joined by a verdict or by a
// second flag word, or stored again unchanged) is told from the records
// written before a mark, in this process and after the database is opened
// again; a database made before the stamp keeps its records, all of them
// before any mark.
TEST_F(SidbTest, RecordsWrittenAfterAMarkAreToldFromEarlierOnesEvenWhenRenewedUnchanged) {
  namespace F = ChunkIntegrityFlags;
  SChunkIntegrityRecord content;
  content.m_uFlags = F::kValidated | F::kChunkClosing;
  content.m_uMountPathId = 3;
  content.m_uVolumeId = 11;
  SChunkIntegrityRecord verdict = content;
  verdict.m_uFlags = F::kChecksumPass | F::kChecksumGood;
  SChunkIntegrityRecord orphan;
  orphan.m_ullFlags2 = F::kMayBeOrphan;
  // Takes the record by value, so the three templates above can be stored under any chunk id
  // without being changed.
  auto put = [this](SChunkIntegrityRecord rec, uint64_t id) {
    rec.m_ullChunkId = id;
    ASSERT_EQ(0, m_store->PutIntegrity(rec));
  };
  // Returns how many of a chunk's integrity records were written later than the mark. Here each
  // chunk has a single range, so the answer is 0 or 1.
  auto after = [this](uint64_t id, uint64_t mark) {
    std::vector<CChunkIntegrityRecordCore> got;
    EXPECT_EQ(0, m_store->GetIntegrityWrittenAfter(id, CChunkIntegrityRecordCore::kAllGroups, mark, &got));
    return got.size();
  };
  EXPECT_EQ(0u, m_store->IntegrityWriteMark());
  // Two writes per chunk, content then verdict, end up as one joined record each. All four chunks
  // therefore start from the same state below the mark.
  for (uint64_t id : {30, 31, 32, 33}) {
    AddChunk(id);
    put(content, id);
    put(verdict, id);
  }
  const uint64_t mark = m_store->IntegrityWriteMark();
  ASSERT_GT(mark, 0u);
  put(verdict, 30);  // the same verdict again
  put(content, 31);  // the content record again
  put(orphan, 32);   // a second flag word joins
  // Chunks 30, 31 and 32 each had one kind of write after the mark: the same verdict, the same
  // content, a second flag word. Chunk 33 had none. An unchanged renewal has to count too, so the
  // stamp must move even when no column's value does.
  EXPECT_EQ(std::vector<size_t>({1, 1, 1, 0}), std::vector<size_t>({after(30, mark), after(31, mark), after(32, mark),
                                                                     after(33, mark)}));
  std::vector<CChunkIntegrityRecordCore> all;
  ASSERT_EQ(0, m_store->GetIntegrity(33, CChunkIntegrityRecordCore::kAllGroups, &all));
  // Chunk 33's record has not vanished; it is merely older than the mark.
  EXPECT_EQ(1u, all.size());

  const uint64_t second = m_store->IntegrityWriteMark();
  EXPECT_GT(second, mark);
  // Both the fixture's reference and the simulator's state are dropped before the store is opened
  // again, and the path is registered anew after the reset. The mark must therefore come from the
  // file.
  m_store.reset();
  SIDBSimulator::Instance().Reset();
  SIDBSimulator::Instance().SetStorePath(kStore, m_dir.file("store.db"));
  int code = 0;
  m_store = SIDBSimulator::Instance().OpenStore(kStore, &code);
  ASSERT_TRUE(m_store) << code;
  EXPECT_EQ(second, m_store->IntegrityWriteMark());
  put(verdict, 33);
  // The comparison is strict: the mark equals the latest stamp given out, and a record at or below
  // it is not counted. The write to chunk 33 after the reopening gets a stamp above it, so
  // numbering goes on and does not restart.
  EXPECT_EQ(0u, after(30, second));
  EXPECT_EQ(1u, after(33, second));

  // A database whose integrity table has no stamp.
  const std::string old = m_dir.file("old.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(old.c_str(), &raw));
  // Builds the table by hand with one row for chunk 5, range 0, and no stamp column. Opening it
  // through the store has to add what is lacking without losing the row.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw,
                                    "CREATE TABLE integrity(chunk_id INTEGER NOT NULL, sfile_group INTEGER NOT NULL,"
                                    " flags INTEGER NOT NULL, mount_path_id INTEGER NOT NULL, volume_id INTEGER NOT NULL,"
                                    " position INTEGER NOT NULL, bitmap BLOB NOT NULL, flags2 INTEGER NOT NULL,"
                                    " count INTEGER NOT NULL, sum_lo INTEGER NOT NULL, sum_hi INTEGER NOT NULL,"
                                    " sq_lo INTEGER NOT NULL, sq_hi INTEGER NOT NULL, PRIMARY KEY(chunk_id, sfile_group));"
                                    "INSERT INTO integrity VALUES(5, 0, 3145728, 1, 1, 0, zeroblob(32), 0, 0, 0, 0, 0, 0);",
                                    nullptr, nullptr, nullptr));
  // The hand-made connection is closed before the store opens the same file.
  sqlite3_close(raw);
  std::shared_ptr<SIDBStore> before = SIDBStore::Open(old, &code);
  ASSERT_TRUE(before) << code;
  EXPECT_EQ(0u, before->IntegrityWriteMark());
  std::vector<CChunkIntegrityRecordCore> kept, fresh;
  ASSERT_EQ(0, before->GetIntegrity(5, CChunkIntegrityRecordCore::kAllGroups, &kept));
  EXPECT_EQ(1u, kept.size());
  // Even against mark 0 the old row does not count as new, whereas the next write to it does. A
  // reader can thus use mark 0 on such a database and get just what was written since it was taken
  // over.
  ASSERT_EQ(0, before->GetIntegrityWrittenAfter(5, CChunkIntegrityRecordCore::kAllGroups, 0, &fresh));
  EXPECT_EQ(0u, fresh.size());
  verdict.m_ullChunkId = 5;
  ASSERT_EQ(0, before->PutIntegrity(verdict));
  ASSERT_EQ(0, before->GetIntegrityWrittenAfter(5, CChunkIntegrityRecordCore::kAllGroups, 0, &fresh));
  EXPECT_EQ(1u, fresh.size());
}

// What the compaction pass records of a chunk (its second flag word) joins
// the chunk's content record, whose bitmap and end position stay for the
// blocks to be judged by; an orphan chunk without a record gets its own.
TEST_F(SidbTest, ACompactionRecordJoinsTheContentRecordOfItsChunk) {
  namespace F = ChunkIntegrityFlags;
  // The orphan hint is there to see it removed: storing a compacted record clears the chunk's
  // hints, as the row check below shows.
  AddChunk(40, 0, SDedupChunkRecordCore::kHintOrphanBlocks);
  SChunkIntegrityRecord content;
  content.m_ullChunkId = 40;
  content.m_uFlags = F::kValidated | F::kChunkClosing;
  content.m_uMountPathId = 1;
  content.m_uVolumeId = 2;
  content.m_ullPosition = (uint64_t(3) << 32) | 4000;
  content.m_byValidBitmap[0] = 0x07;
  ASSERT_EQ(0, m_store->PutIntegrity(content));
  SChunkIntegrityRecord compacted;
  compacted.m_ullChunkId = 40;
  // This first flag word is not merged. With a second flag word present, the stored record keeps
  // the content pass's flags exactly and takes over kCompacted alone.
  compacted.m_uFlags = 0x40;
  compacted.m_uMountPathId = 1;
  compacted.m_uVolumeId = 2;
  compacted.m_ullFlags2 = F::kCompacted;
  ASSERT_EQ(0, m_store->PutIntegrity(compacted));
  std::vector<CChunkIntegrityRecordCore> got;
  ASSERT_EQ(0, m_store->GetIntegrity(40, CChunkIntegrityRecordCore::kAllGroups, &got));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(content.m_uFlags, got[0].m_uFlags);
  EXPECT_EQ(content.m_ullPosition, got[0].m_ullPosition);
  EXPECT_EQ(0x07, got[0].m_byValidBitmap[0]);
  EXPECT_EQ(F::kCompacted, got[0].m_ullFlags2);
  SIDBChunkRow row;
  ASSERT_EQ(1, m_store->GetChunk(40, &row));
  EXPECT_EQ(0u, row.hints);

  SChunkIntegrityRecord orphan;
  // Chunk 41 has neither a chunk row nor an integrity record, so there is nothing to join and the
  // record is stored by itself.
  orphan.m_ullChunkId = 41;
  orphan.m_ullFlags2 = F::kMayBeOrphan;
  ASSERT_EQ(0, m_store->PutIntegrity(orphan));
  got.clear();
  ASSERT_EQ(0, m_store->GetIntegrity(41, CChunkIntegrityRecordCore::kAllGroups, &got));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(F::kMayBeOrphan, got[0].m_ullFlags2);
}

TEST_F(SidbTest, HandlesAreCountedUntilEndedAndLeaksAreSeen) {
  AddChunk(1);
  m_store->SetConfig(SIDBStore::kMACount, 2);
  {
    CSIDBClientApi c(nullptr);
    Connect(c);
    SIDBHandle_t h = nullptr;
    bool wait = false;
    ASSERT_EQ(SIDBCode::kRecordsFollow, c.GetDedupChunkRecsStart(&h, 1, 0, 6, wait));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, SIDBSimulator::Instance().LiveHandles());
    EXPECT_EQ(2, c.GetDataVerfMACount(h)) << "configured below";
    EXPECT_EQ(0, c.GetDedupChunkRecsEnd(h));
    EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
    EXPECT_EQ(-1, c.GetDedupChunkRecsEnd(h)) << "a handle ends once";

    SIDBHandle_t reval = nullptr;
    std::vector<SDedupChunkRecordCore> list;
    // Revalidation has no separate start call: the first call with a null handle opens one and
    // delivers the first records at once, with 0 as its code.
    ASSERT_EQ(0, c.ValidateDedupChunksCRC(&reval, 1, 10, &list, wait));
    EXPECT_EQ(1, SIDBSimulator::Instance().LiveHandles());
    // Left open: the session's end releases it and counts a leak.
  }
  EXPECT_EQ(0, SIDBSimulator::Instance().LiveHandles());
  // Of the two handles opened, the first was ended properly and is no leak. The live count falls
  // to 0 in either case, so the leak count is what tells a forgotten handle.
  EXPECT_EQ(1, SIDBSimulator::Instance().LeakedHandles());
}

// A batch of no records is refused: the end of an enumeration is answered
// only once every chunk was handed out, and only then are the verification
// tables given back.
TEST_F(SidbTest, AskingForNoRecordsIsRefusedNotTakenForTheEnd) {
  AddChunk(1);
  CSIDBClientApi c(nullptr);
  Connect(c);
  SIDBHandle_t h = nullptr;
  bool wait = false;
  ASSERT_EQ(SIDBCode::kRecordsFollow, c.GetDedupChunkRecsStart(&h, 1, 0, 6, wait));
  std::vector<SDedupChunkRecordCore> got;
  EXPECT_EQ(-1, c.GetDedupChunkRecs(h, 1, 0, 0, &got, wait, 8, 6, 4)) << "before the pivot";
  // A batch of 1 is filled by the pivot alone. The refused call that follows must not move the
  // position, or chunk 1 would be missing from the next batch.
  ASSERT_EQ(0, c.GetDedupChunkRecs(h, 1, 1, 0, &got, wait, 8, 6, 4));
  EXPECT_EQ(-1, c.GetDedupChunkRecs(h, 1, 0, 0, &got, wait, 8, 6, 4)) << "after the pivot";
  ASSERT_EQ(0, c.GetDedupChunkRecs(h, 1, 10, 0, &got, wait, 8, 6, 4));
  // The pivot from the batch of 1 and chunk 1 from the batch of 10, since the same list was passed
  // to both calls.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1u, got[1].m_ullChunkId);
  EXPECT_EQ(SIDBCode::kEnumerationEnded, c.GetDedupChunkRecs(h, 1, 10, 0, &got, wait, 8, 6, 4));
  EXPECT_EQ(0, c.GetDedupChunkRecsEnd(h));

  SIDBHandle_t reval = nullptr;
  std::vector<SDedupChunkRecordCore> list;
  EXPECT_EQ(-1, c.ValidateDedupChunksCRC(&reval, 1, 0, &list, wait));
  // Starting the enumeration made this job the owner of the verification tables. The refused
  // revalidation leaves that as it is; had it been taken for the end, the tables would have been
  // given up with chunk 1 still unchecked.
  EXPECT_EQ(kJob, static_cast<uint64_t>(m_store->GetConfig(SIDBStore::kVerfOwnerJob, 0)))
      << "the tables stay with the job whose revalidation has not run";
  ASSERT_EQ(0, c.ValidateDedupChunksCRC(&reval, 1, 10, &list, wait));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(SIDBCode::kEnumerationEnded, c.ValidateDedupChunksCRC(&reval, 1, 10, &list, wait));
  // Owner 0 means that no job holds the tables. They are released when the revalidation answers
  // its end code, before the handle itself is ended.
  EXPECT_EQ(0, m_store->GetConfig(SIDBStore::kVerfOwnerJob, 0));
  EXPECT_EQ(0, c.GetDedupChunkRecsEnd(reval));
}

TEST_F(SidbTest, CompactionAndIncrementalEnumerationsSelectTheirChunks) {
  AddChunk(1);
  AddChunk(2, 0, SDedupChunkRecordCore::kHintOrphanChunk);
  AddChunk(3, 0, SDedupChunkRecordCore::kHintOrphanBlocks);
  CSIDBClientApi c(nullptr);
  Connect(c);
  int start = -1;
  std::vector<SDedupChunkRecordCore> recs = Enumerate(c, 6 | SIDBEnumFlags::kCompaction, 10, &start);
  EXPECT_EQ(0, start) << "a compaction enumeration starts with 0";
  // The pivot and the two chunks with an orphan hint. Chunk 1 has no hint, so there is nothing to
  // compact in it and it is left out.
  ASSERT_EQ(3u, recs.size());
  const int32_t expected = SDedupChunkRecordCore::kFlagCompactable | SDedupChunkRecordCore::kFlagCompactionPhase;
  EXPECT_EQ(2u, recs[1].m_ullChunkId);
  EXPECT_EQ(expected, recs[1].m_nFlags);
  // In a compaction enumeration the third word carries the chunk's hints, while in a revalidation
  // list the same field carries the low square sum.
  EXPECT_EQ(SDedupChunkRecordCore::kHintOrphanChunk, recs[1].m_ullWord3);
  EXPECT_EQ(SDedupChunkRecordCore::kHintOrphanBlocks, recs[2].m_ullWord3);

  // Chunk 1 closed by the content pass: an incremental run skips it, a full
  // run hands it out again.
  SChunkIntegrityRecord closing;
  closing.m_ullChunkId = 1;
  closing.m_uFlags = ChunkIntegrityFlags::kValidated | ChunkIntegrityFlags::kChunkClosing;
  const std::vector<SChunkIntegrityRecord> sent{closing};
  ASSERT_EQ(0, c.SendChunkIntegrityRecs(1, &sent, 60));
  recs = Enumerate(c, 6 | SIDBEnumFlags::kIncremental, 10);
  // The pivot and chunks 2 and 3. The full run below gives four records because it takes in chunk
  // 1 again.
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(2u, recs[1].m_ullChunkId);
  recs = Enumerate(c, 6, 10);
  EXPECT_EQ(4u, recs.size());
}


TEST_F(SidbTest, IntegrityRecordsRoundTripAndBelongToOneJob) {
  AddChunk(20);
  AddChunk(21);
  CSIDBClientApi c(nullptr);
  Connect(c);
  SIDBHandle_t h = nullptr;
  bool wait = false;
  ASSERT_EQ(SIDBCode::kRecordsFollow, c.GetDedupChunkRecsStart(&h, 1, 0, 6, wait));  // job takes the tables
  // Three ranges of one chunk, differing in position, bitmap and second flag word so that mixed-up
  // rows would show. Only the last is marked closing, which is what completes the chunk.
  std::vector<SChunkIntegrityRecord> sent(3);
  for (size_t i = 0; i < sent.size(); ++i) {
    SChunkIntegrityRecord& r = sent[i];
    r.m_ullChunkId = 20;
    r.m_uRangeIndex = static_cast<uint32_t>(i);
    r.m_uFlags = ChunkIntegrityFlags::kValidated | (i == 2 ? ChunkIntegrityFlags::kChunkClosing : 0);
    r.m_uMountPathId = 3;
    r.m_uVolumeId = 11;
    r.m_ullPosition = (uint64_t(i * 256 + 7) << 32) | 4096;
    r.m_byValidBitmap[0] = static_cast<unsigned char>(0x80 | i);
    // Setting a bit in the last byte as well shows that all 32 bytes of the bitmap make the round
    // trip.
    r.m_byValidBitmap[31] = 0x01;
    r.m_ullFlags2 = i;
  }
  // The bad container sits in the middle range and not in the closing one, so the chunk has to be
  // judged by its earlier records as well.
  sent[1].m_uFlags |= ChunkIntegrityFlags::kContainerBad;
  ASSERT_EQ(0, c.SendChunkIntegrityRecs(1, &sent, 5400));

  // The list is both question and answer: the call replaces the keys by the records found. A copy
  // is kept in asked because the same keys are needed for a second query.
  std::vector<CChunkIntegrityRecordCore> keys(3);
  keys[0].m_ullChunkId = 20;
  keys[0].m_uSFileGroup = CChunkIntegrityRecordCore::kAllGroups;
  keys[1].m_ullChunkId = 20;
  keys[1].m_uSFileGroup = 1;
  keys[2].m_ullChunkId = 21;  // none stored: left out
  keys[2].m_uSFileGroup = CChunkIntegrityRecordCore::kAllGroups;
  const std::vector<CChunkIntegrityRecordCore> asked = keys;
  ASSERT_EQ(0, c.GetChunkIntegrityRecs(1, 0, &keys));
  // Three records for the key that asks for all ranges of chunk 20, one more for its range 1, none
  // for chunk 21. Results follow the order of the keys, and a record asked for twice comes back
  // twice.
  ASSERT_EQ(4u, keys.size());
  for (size_t i = 0; i < 4; ++i) {
    // Maps a result back to what was sent: results 0 to 2 are ranges 0 to 2, and result 3 is range
    // 1 again.
    const SChunkIntegrityRecord& s = sent[i < 3 ? i : 1];
    const CChunkIntegrityRecordCore& g = keys[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.m_ullChunkId, g.m_ullChunkId);
    EXPECT_EQ(s.m_uRangeIndex, g.m_uSFileGroup);
    EXPECT_EQ(s.m_uFlags, g.m_uFlags);
    EXPECT_EQ(s.m_uMountPathId, g.m_uMountPathId);
    EXPECT_EQ(s.m_uVolumeId, g.m_uVolumeId);
    EXPECT_EQ(s.m_ullPosition, g.m_ullPosition);
    EXPECT_EQ(0, std::memcmp(s.m_byValidBitmap, g.m_byValidBitmap, 32));
    EXPECT_EQ(s.m_ullFlags2, g.m_ullFlags2);
  }
  // Asked for the records of pending chunks, only the pending record comes
  // back: the one its chunk is to be resumed from.
  std::vector<SChunkIntegrityRecord> pending(1, sent[2]);
  pending[0].m_uRangeIndex = 3;
  pending[0].m_uFlags = ChunkIntegrityFlags::kValidated | ChunkIntegrityFlags::kPending;
  ASSERT_EQ(0, c.SendChunkIntegrityRecs(1, &pending, 5400));
  keys = asked;
  ASSERT_EQ(0, c.GetChunkIntegrityRecs(1, SIDBIntegrityFlags::kPendingChunks, &keys));
  // The key for all ranges of chunk 20 now matches range 3 alone. The key for range 1 finds a
  // record that is not pending and, like the one for chunk 21, yields nothing.
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(3u, keys[0].m_uSFileGroup);
  EXPECT_EQ(pending[0].m_uFlags, keys[0].m_uFlags);
  // The closing record validated the chunk; the bad container made it bad.
  SIDBChunkRow row;
  ASSERT_EQ(1, m_store->GetChunk(20, &row));
  EXPECT_TRUE(row.validated);
  EXPECT_EQ(SIDBChunkRow::kBad, row.flags & SIDBChunkRow::kBad);

  // Another job is refused the tables until this one's revalidation ends.
  CSIDBClientApi other(nullptr);
  Connect(other, kJob + 1);
  std::vector<CChunkIntegrityRecordCore> k2(1);
  k2[0].m_ullChunkId = 20;
  EXPECT_EQ(SIDBCode::kTablesOfAnotherJob, other.GetChunkIntegrityRecs(1, 0, &k2));
  SIDBHandle_t h2 = nullptr;
  EXPECT_EQ(SIDBCode::kTablesOfAnotherJob, other.GetDedupChunkRecsStart(&h2, 1, 0, 6, wait));
  SIDBHandle_t reval = nullptr;
  std::vector<SDedupChunkRecordCore> list;
  // Batches of 1 make the revalidation take several calls on one handle: chunk 20, chunk 21, then
  // the end code that stops the loop and frees the tables. The bound of 10 keeps a missing end
  // code from looping on.
  for (int i = 0; i < 10 && c.ValidateDedupChunksCRC(&reval, 1, 1, &list, wait) == 0; ++i) {
  }
  ASSERT_EQ(2u, list.size());
  // The revalidation hands out the checksum stored in the chunk row, so these are AddChunk's
  // values for id 20, together with the bad flag that the content records caused.
  EXPECT_EQ(20u, list[0].m_uBlockCount);
  EXPECT_EQ(2000u, list[0].m_ullWord1);
  EXPECT_EQ(1u, list[0].m_ullWord2);
  EXPECT_EQ(20000u, list[0].m_ullWord3);
  EXPECT_EQ(2u, list[0].m_ullWord4);
  EXPECT_EQ(SDedupChunkRecordCore::kFlagBadInDatabase, list[0].m_nFlags);
  // The other job gets in although the first one's enumeration handle is still open: ownership
  // ends with the revalidation and not with the handles.
  EXPECT_EQ(0, other.GetChunkIntegrityRecs(1, 0, &k2));
  EXPECT_EQ(0, c.GetDedupChunkRecsEnd(h));
  EXPECT_EQ(0, c.GetDedupChunkRecsEnd(reval));
}

TEST_F(SidbTest, MarkGoodShowsInThePrimaryRecordAndUnknownIdsAreMissing) {
  AddChunk(30, SIDBChunkRow::kNotCommitted2);
  AddChunk(31);
  const uint64_t top = 0xA000000000000000ull;  // split 10
  for (uint64_t id : {top | 1, top | 2, top | 3}) AddPrimary(30, id);
  AddPrimary(31, 99);
  CSIDBClientApi c(nullptr);
  Connect(c);

  // Chunk id and primary id are the key; the call fills in the rest of the record. A new record is
  // used after the update so that its flag can only come from the second query.
  CPrimaryRecord rec;
  rec.m_ullChunkId = 30;
  rec.m_ullPrimaryId = top | 2;
  ASSERT_EQ(0, c.QueryPrimaryRecord(rec, 0));
  EXPECT_EQ(0u, rec.m_uFlags & CPrimaryRecord::kFlagGoodInCorruptContainer);
  EXPECT_EQ(11u, rec.m_uVolumeId);
  EXPECT_EQ((uint64_t(1) << 32) | 2, rec.m_ullLink);
  // An unknown id in the list does not fail the call. The known primary is marked, and 12345 is
  // passed over without a mark being created for it.
  ASSERT_EQ(0, c.UpdatePrimaryRecords({PrimaryId(30, top | 2), PrimaryId(30, 12345)}, kSIDBUpdateMarkGood, 0));
  CPrimaryRecord again;
  again.m_ullChunkId = 30;
  again.m_ullPrimaryId = top | 2;
  ASSERT_EQ(0, c.QueryPrimaryRecord(again, 0));
  EXPECT_NE(0u, again.m_uFlags & CPrimaryRecord::kFlagGoodInCorruptContainer);
  EXPECT_FALSE(m_store->IsMarkedGood(12345));
  // Asked under the wrong chunk, or unknown: no record.
  CPrimaryRecord wrong;
  wrong.m_ullChunkId = 31;
  wrong.m_ullPrimaryId = top | 2;
  EXPECT_NE(0, c.QueryPrimaryRecord(wrong, 0));

  // The ids are out of order and of three kinds: two belong to chunk 30, 99 belongs to chunk 31,
  // and 777 and 5 are unknown. The missing ones come back sorted.
  std::vector<uint64_t> ids{top | 3, 777, top | 1, 99, 5};
  std::vector<uint64_t> missing;
  std::map<uint64_t, int32_t> invalid;
  uint32_t flags = 1;
  ASSERT_EQ(0, c.QueryPrimaryIds(&ids, 30, flags, missing, invalid));
  EXPECT_EQ((std::vector<uint64_t>{5, 777}), missing);
  // flags goes in and out: the caller's 1 is kept and the not-committed bit is added because of
  // chunk 30's own flag. The same query on chunk 31, which lacks that flag, leaves it at 1.
  EXPECT_EQ(1u | kSIDBQueryChunkNotCommitted, flags);
  ASSERT_EQ(1u, invalid.size());
  // The map is keyed by the chunk that really holds the id and counts how many were found there.
  // Id 99 is thus known but misplaced, and is not reported as missing.
  EXPECT_EQ(1, invalid[31]);
  flags = 1;
  missing.clear();
  std::vector<uint64_t> known{99};
  ASSERT_EQ(0, c.QueryPrimaryIds(&known, 31, flags, missing, invalid));
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(1u, flags);
  const std::vector<SIDBSimulator::Call> log = SIDBSimulator::Instance().CallLog(SIDBSimulator::kQueryPrimaryIds);
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(ids, log[0].ids);
  EXPECT_EQ(30u, log[0].chunkId);
}

TEST_F(SidbTest, InjectedCodesOnceOrPersistentlyAndScriptedWaits) {
  AddChunk(1);
  AddChunk(2);
  CSIDBClientApi c(nullptr);
  Connect(c);
  SIDBSimulator& sim = SIDBSimulator::Instance();
  // FailAt hits the second call and no other; FailFrom hits the second call and those after it.
  // The two result lists below show the difference over four calls each.
  sim.FailAt(SIDBSimulator::kGetMinSIDBDVVersion, SIDBCode::kCorrupted2, 2);
  sim.FailFrom(SIDBSimulator::kCompactionProgress, SIDBCode::kConnectRemote, 2);
  uint32_t v = 0;
  uint64_t a = 0, b = 0, d = 0;
  std::vector<int> versions, progress;
  for (int i = 0; i < 4; ++i) {
    versions.push_back(c.GetMinSIDBDVVersion(v, 6, 4));
    progress.push_back(c.GetCompactionProgress(a, b, d));
  }
  EXPECT_EQ((std::vector<int>{0, SIDBCode::kCorrupted2, 0, 0}), versions);
  EXPECT_EQ((std::vector<int>{0, SIDBCode::kConnectRemote, SIDBCode::kConnectRemote, SIDBCode::kConnectRemote}),
            progress);

  // An injected failure changes nothing: the batch it replaced comes next.
  sim.FailAt(SIDBSimulator::kGetDedupChunkRecs, SIDBCode::kNoValidationRecordForAnHour, 2);
  // A call that is made to fail still uses up a number, so the wait is put on the third call, the
  // one that repeats the failed second.
  sim.WaitOn(SIDBSimulator::kGetDedupChunkRecs, 3);
  SIDBHandle_t h = nullptr;
  bool wait = false;
  ASSERT_EQ(SIDBCode::kRecordsFollow, c.GetDedupChunkRecsStart(&h, 1, 3, 6 | 0x10, wait));
  std::vector<SDedupChunkRecordCore> got;
  EXPECT_EQ(0, c.GetDedupChunkRecs(h, 1, 1, 3, &got, wait, 8, 6, 4));
  EXPECT_FALSE(wait);
  EXPECT_EQ(SIDBCode::kNoValidationRecordForAnHour, c.GetDedupChunkRecs(h, 1, 1, 3, &got, wait, 8, 6, 4));
  // The failed call added nothing to the list. Chunk 1 arrives with the next call, so a caller may
  // simply ask again with the same handle.
  EXPECT_EQ(1u, got.size());
  EXPECT_EQ(0, c.GetDedupChunkRecs(h, 1, 1, 3, &got, wait, 8, 6, 4));
  EXPECT_TRUE(wait);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(1u, got[1].m_ullChunkId);
  EXPECT_EQ(0, c.GetDedupChunkRecsEnd(h));

  const std::vector<SIDBSimulator::Call> starts = sim.CallLog(SIDBSimulator::kGetDedupChunkRecsStart);
  ASSERT_EQ(1u, starts.size());
  // 6 | 0x10 is 0x16: the start flags are logged as they were passed.
  EXPECT_EQ(0x16u, starts[0].flags);
  EXPECT_EQ(1u, starts[0].groupMask);
  EXPECT_EQ(3u, starts[0].attempt);
  EXPECT_EQ(kJob, starts[0].jobId);
  const std::vector<SIDBSimulator::Call> batches = sim.CallLog(SIDBSimulator::kGetDedupChunkRecs);
  ASSERT_EQ(3u, batches.size());
  EXPECT_EQ(1u, batches[0].count);
  EXPECT_EQ(8u, batches[0].flags);
  EXPECT_EQ(SIDBCode::kNoValidationRecordForAnHour, batches[1].result);
  EXPECT_EQ(3, sim.Calls(SIDBSimulator::kGetDedupChunkRecs));

  // The call log keeps the latest calls only; the totals keep counting.
  for (size_t i = 0; i < SIDBSimulator::kCallLogSize + 10; ++i) c.GetMinSIDBDVVersion(v, 6, 4);
  EXPECT_EQ(SIDBSimulator::kCallLogSize, sim.CallLog().size());
  // The loop's kCallLogSize + 10 calls and the 4 made at the top of the test give kCallLogSize +
  // 14. An injected failure counts as a call.
  EXPECT_EQ(static_cast<int>(SIDBSimulator::kCallLogSize + 14), sim.Calls(SIDBSimulator::kGetMinSIDBDVVersion));

  // A per-store result answers every call of that store.
  sim.SetResult(kStore, SIDBSimulator::kConnect, SIDBCode::kCorrupted);
  // A new session is needed here, as c has been connected since the start. The initialisation is
  // unaffected because the result was set for the connect alone.
  CSIDBClientApi e(nullptr);
  ASSERT_EQ(0, e.InitializeByEngineId(kStore));
  EXPECT_EQ(SIDBCode::kCorrupted, e.ConnectGroup(0));
}

TEST_F(SidbTest, OneSessionUsedByTwoThreadsAtOnceIsFlagged) {
  ZrTime::SetScale(1);
  CSIDBClientApi c(nullptr);
  Connect(c);
  SIDBSimulator& sim = SIDBSimulator::Instance();
  // One result variable per thread, so that the test's own data is not shared between the
  // overlapping calls.
  uint32_t v1 = 0, v2 = 0;
  std::thread a([&] { c.GetMinSIDBDVVersion(v1, 6, 4); });
  a.join();
  c.GetMinSIDBDVVersion(v2, 6, 4);
  EXPECT_EQ(0, sim.ConcurrentUses()) << "one call after another from two threads is fine";

  // The delay holds the first call inside the session for 3000 ms. The wait below gives up after
  // about 2000 sleeps of 1 ms, so the second call is meant to arrive while the first is still in
  // progress.
  sim.SetDelayMs(SIDBSimulator::kGetMinSIDBDVVersion, 3000);
  const int before = sim.Calls(SIDBSimulator::kGetMinSIDBDVVersion);
  std::thread b([&] { c.GetMinSIDBDVVersion(v1, 6, 4); });
  // Wait (bounded) until the first call is inside, then enter the same session.
  for (int i = 0; i < 2000 && sim.Calls(SIDBSimulator::kGetMinSIDBDVVersion) == before; ++i) usleep(1000);
  // The delay is taken back so that the second call returns at once.
  sim.SetDelayMs(SIDBSimulator::kGetMinSIDBDVVersion, 0);
  c.GetMinSIDBDVVersion(v2, 6, 4);
  b.join();
  EXPECT_EQ(1, sim.ConcurrentUses());
  // The guard reports the overlap but does not refuse the call: the second caller still gets its
  // answer, version 6.
  EXPECT_EQ(6u, v2);
}

TEST_F(SidbTest, ACorruptedDatabaseFileIsReportedAtConnect) {
  const std::string bad = m_dir.file("bad.db");
  {
    std::ofstream out(bad, std::ios::binary);
    // Writes 512 times 20 bytes, about 10 KB, that do not begin with SQLite's file header.
    for (int i = 0; i < 512; ++i) out << "not a database page ";
  }
  SIDBSimulator::Instance().SetStorePath(99, bad);
  CSIDBClientApi c(nullptr);
  // Initialising does not judge the file: the damage comes to light when the session connects, and
  // that is where a caller has to look for it.
  ASSERT_EQ(0, c.InitializeByEngineId(99));
  EXPECT_EQ(SIDBCode::kCorrupted, c.ConnectGroup(0));
  EXPECT_FALSE(c.IsConnected());
}

// Once a store was opened, SQLite's own files go through the store's open();
// SQLite's randomness (WAL salts, names of temporary files) is read from
// /dev/urandom through it too, and without it SQLite falls back to the time
// and process id: the same bytes for a second, zeros after them.
TEST_F(SidbTest, SQLiteStillReadsItsRandomnessOnceAStoreIsOpen) {
  // Connecting a session opens a store, which puts the store's open() in place before the
  // randomness is drawn.
  SIDBSimulator::Instance().SetStorePath(98, m_dir.file("random.db"));
  CSIDBClientApi c(nullptr);
  ASSERT_EQ(0, c.InitializeByEngineId(98));
  ASSERT_EQ(0, c.ConnectGroup(0));
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(nullptr, vfs);
  unsigned char a[64] = {}, b[64] = {};
  vfs->xRandomness(vfs, sizeof(a), reinterpret_cast<char*>(a));
  vfs->xRandomness(vfs, sizeof(b), reinterpret_cast<char*>(b));
  // Two draws made in direct succession would be equal if they were built from the time in seconds
  // and the process id.
  EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
  // Looks at bytes 32 to 63, which a fallback of time and process id would leave at zero. For real
  // random bytes, all 32 being zero is practically impossible.
  bool tailSet = false;
  for (size_t i = 32; i < sizeof(a); ++i) tailSet = tailSet || a[i] != 0;
  EXPECT_TRUE(tailSet);
}

// The child half of the open-hook test: a process whose default VFS takes no
// replacement of its system calls (an older interface version) opens two
// stores; each still works.
TEST(SidbOpenHookChild, OpensStoresThroughAVfsThatTakesNoOpenOfThePlatforms) {
  const char* dir = std::getenv("ZR_SIDB_TEST_HOOK_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the open-hook test";
  // SQLite keeps the pointer it is given at registration, so the copy has to live as long as the
  // process; hence static. It starts as a copy of the default VFS and works on files as that one
  // does.
  static sqlite3_vfs plain = *sqlite3_vfs_find(nullptr);
  // SQLite added replaceable system calls in version 3 of the VFS interface, so a VFS that
  // declares version 1 offers no way to install another open().
  plain.iVersion = 1;
  plain.zName = "zr-test-plain";
  // The second argument makes this VFS the default. It has to happen before the first store is
  // opened, and since it lasts for the whole process the test runs in a child.
  ASSERT_EQ(SQLITE_OK, sqlite3_vfs_register(&plain, 1));
  // Two stores, so that the parent can tell a message given once per process from one given per
  // store.
  for (int id : {61, 62}) {
    SIDBSimulator::Instance().SetStorePath(id, std::string(dir) + "/store_" + std::to_string(id) + ".db");
    int code = 0;
    std::shared_ptr<SIDBStore> store = SIDBSimulator::Instance().OpenStore(id, &code);
    ASSERT_TRUE(store) << code;
    SIDBChunkRow row;
    row.chunkId = 5;
    ASSERT_EQ(0, store->PutChunk(row));
  }
}

// Where the store's open() cannot be put into SQLite, the stores lose their
// guard against a FIFO in place of their files: the process is told so, once.
TEST(SidbOpenHook, AVfsThatTakesNoOpenOfThePlatformsIsNamedOnce) {
  TempDir dir;
  const std::string log = dir.file("child.log");
  // The test binary starts itself again with a filter. The parent's process id is written into the
  // path because /proc/self would mean the shell or the child. The variable set in front of the
  // command keeps the child test skipped in ordinary runs.
  const std::string cmd = "ZR_SIDB_TEST_HOOK_CHILD_DIR='" + dir.path() + "' /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=SidbOpenHookChild.* > " + log + " 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string said = "the platform's open() could not be installed in SQLite's default VFS \"zr-test-plain\"";
  const size_t first = text.find(said);
  EXPECT_NE(std::string::npos, first) << text;
  // Looks for a second occurrence from just behind the first. If the message was not found at all,
  // the search starts at 0 and also finds nothing, so that case fails once, above.
  EXPECT_EQ(std::string::npos, text.find(said, first == std::string::npos ? 0 : first + 1)) << text;
  // A skipped child would also exit with 0; this line shows that the child test really ran.
  EXPECT_NE(std::string::npos, text.find("[  PASSED  ] 1 test")) << text;
}

// The writer half of the persistence test, run in a child process.
TEST(SidbPersistenceChild, WritesAStore) {
  const char* path = std::getenv("ZR_SIDB_TEST_CHILD_DB");
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the persistence test";
  SIDBSimulator::Instance().SetStorePath(kStore, path);
  int code = 0;
  std::shared_ptr<SIDBStore> store = SIDBSimulator::Instance().OpenStore(kStore, &code);
  ASSERT_TRUE(store);
  SIDBChunkRow row;
  row.chunkId = 77;
  row.mountPathId = 1;
  row.volumeId = 2;
  row.blockCount = 3;
  ASSERT_EQ(0, store->PutChunk(row));
  CPrimaryRecord p;
  p.m_ullChunkId = 77;
  // The id has its top bit set, beyond the range of SQLite's signed 64-bit integers, so it also
  // shows that such ids survive storage and lookup in another process.
  p.m_ullPrimaryId = 0xF000000000000042ull;
  ASSERT_EQ(0, store->PutPrimary(p));
  // The child's direct reference is dropped here; the remaining writes go through a client
  // session.
  store.reset();
  CSIDBClientApi c(nullptr);
  ASSERT_EQ(0, c.InitializeByEngineId(kStore));
  c.SetJobId(kJob);
  ASSERT_EQ(0, c.ConnectGroup(0));
  SChunkIntegrityRecord r;
  r.m_ullChunkId = 77;
  r.m_uFlags = ChunkIntegrityFlags::kValidated | ChunkIntegrityFlags::kChunkClosing;
  r.m_ullPosition = 0x500001000ull;
  const std::vector<SChunkIntegrityRecord> recs{r};
  ASSERT_EQ(0, c.SendChunkIntegrityRecs(1, &recs, 60));
  ASSERT_EQ(0, c.UpdatePrimaryRecords({PrimaryId(77, p.m_ullPrimaryId)}, kSIDBUpdateMarkGood, 0));
}

TEST_F(SidbTest, TheDatabaseFileOutlivesItsProcess) {
  const std::string path = m_dir.file("persist.db");
  const std::string cmd = "ZR_SIDB_TEST_CHILD_DB='" + path +
                          "' /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=SidbPersistenceChild.WritesAStore > " + m_dir.file("child.log") +
                          " 2>&1";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  // The child's file is bound to another engine id, since kStore already belongs to the fixture's
  // own store.db.
  SIDBSimulator::Instance().SetStorePath(kStore + 1, path);
  CSIDBClientApi c(nullptr);
  ASSERT_EQ(0, c.InitializeByEngineId(kStore + 1));
  c.SetJobId(kJob);
  ASSERT_EQ(0, c.ConnectGroup(0));
  std::vector<CChunkIntegrityRecordCore> keys(1);
  keys[0].m_ullChunkId = 77;
  keys[0].m_uSFileGroup = CChunkIntegrityRecordCore::kAllGroups;
  ASSERT_EQ(0, c.GetChunkIntegrityRecs(1, 0, &keys));
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(0x500001000ull, keys[0].m_ullPosition);
  CPrimaryRecord p;
  p.m_ullChunkId = 77;
  p.m_ullPrimaryId = 0xF000000000000042ull;
  ASSERT_EQ(0, c.QueryPrimaryRecord(p, 0));
  EXPECT_NE(0u, p.m_uFlags & CPrimaryRecord::kFlagGoodInCorruptContainer);
  // Validated in the other process: an incremental enumeration skips it.
  SIDBHandle_t h = nullptr;
  bool wait = false;
  ASSERT_EQ(SIDBCode::kRecordsFollow, c.GetDedupChunkRecsStart(&h, 1, 0, 6 | SIDBEnumFlags::kIncremental, wait));
  std::vector<SDedupChunkRecordCore> got;
  EXPECT_EQ(0, c.GetDedupChunkRecs(h, 1, 10, 0, &got, wait, 8, 6, 4));
  // The pivot alone: the store's single chunk, 77, was closed by the child. The pivot still counts
  // from it and has id 78.
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].IsPivotMarker());
  EXPECT_EQ(78u, got[0].m_ullChunkId);
  EXPECT_EQ(0, c.GetDedupChunkRecsEnd(h));
}

// A database SQLite may only read (here an immutable file, which even the
// superuser cannot write) answers every write with SQLITE_READONLY and no
// error number of its own: the write is recorded failed all the same, with
// the file's cause, so that a run counts it among the writes not made.
TEST(SidbWriteFailures, AWriteToADatabaseOpenedReadOnlyIsRecordedWithItsCause) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  int code = 0;
  // The first open creates the file while it can still be written. The returned store is released
  // at the end of the statement, before the file is made immutable.
  ASSERT_NE(nullptr, SIDBStore::Open(path, &code)) << code;
  // Sets the immutable attribute and takes it back on destruction. It is declared after the
  // temporary directory and so destroyed before it; otherwise the directory could not delete the
  // file. This also holds when the test skips or an ASSERT leaves early.
  struct Immutable {
    int fd;
    explicit Immutable(const std::string& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    bool Set(bool on) {
      // The current attributes are read first, so that setting or clearing the one bit leaves the
      // file's others as they were.
      int flags = 0;
      if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~Immutable() {
      Set(false);
      if (fd >= 0) ::close(fd);
    }
  } immutable(path);
  if (!immutable.Set(true)) GTEST_SKIP() << "the file system or the user cannot make a file immutable";
  // Clears the process-wide list, so that the count of 1 below covers the second open and the one
  // write. Opening the file read-only must therefore succeed without recording a failure.
  ZrWriteFailures::Instance().Reset();
  std::shared_ptr<SIDBStore> store = SIDBStore::Open(path, &code);
  ASSERT_NE(nullptr, store) << code;
  EXPECT_NE(0, store->SetConfig(SIDBStore::kNumGroups, 2));
  EXPECT_EQ(1u, ZrWriteFailures::Instance().Count());
  const std::vector<ZrWriteFailure> failures = ZrWriteFailures::Instance().Failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(path, failures[0].path);
  EXPECT_EQ("the database", failures[0].what);
  // SQLITE_READONLY brings no error number along. EPERM is what Linux answers when an immutable
  // file is opened for writing, and that is the cause expected in the record.
  EXPECT_EQ(EPERM, failures[0].error);
  store.reset();
  ZrWriteFailures::Instance().Reset();
}

}  // namespace
