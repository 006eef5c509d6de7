// The host program runs the example scenarios end to end as a separate
// process; the copies it leaves in its work folder are checked with the
// independent tag reader.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"
#include "tests/e2e/TagWalk.h"
#include "tests/host/HostProcess.h"

namespace e2e {
namespace {

class HostRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-e2e-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_work = tmpl;
  }
  void TearDown() override {
    if (HasFailure()) return;  // kept for a look
    std::string cmd = "rm -rf '" + m_work + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_work;
  }
  static std::string Example(const std::string& name) { return std::string(ZR_SOURCE_DIR) + "/examples/" + name; }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  std::string m_work;
};

struct ExampleCase {
  const char* name;
  const char* file;
  const char* source;
  std::vector<const char*> destinations;  // mount paths in the work folder
};

class HostExamples : public HostRunTest, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(HostExamples, RunToSuccessAndEveryDestinationHoldsTheSource) {
  const ExampleCase& c = GetParam();
  HostRun r = RunHost(Example(c.file), m_work);
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "accepted (status 0)")) << r.output;
  EXPECT_TRUE(Has(r.output, "Progress   : chunks read")) << r.output;
  // A destination packs the source chunks it receives into chunks of its own.
  EXPECT_TRUE(Has(r.output, "source chunks copied whole in")) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  EXPECT_FALSE(Has(r.output, "stream failed")) << r.output;
  EXPECT_TRUE(Has(r.output, "Phase      : SUCCESS (status 1)")) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job succeeded")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  for (const char* d : c.destinations)
    EXPECT_EQ("", CompareCopies(m_work + "/" + c.source, m_work + "/" + d)) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HostExamples,
    ::testing::Values(ExampleCase{"AuxiliaryCopy", "auxcopy.json", "mp-primary", {"mp-secondary", "mp-offsite"}},
                      ExampleCase{"MediaRefresh", "mediarefresh.json", "mp-aging", {"mp-fresh"}}),
    [](const ::testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

// The auxiliary-copy example with a destination whose pipeline fails: the
// job runs to its end, reports the failed stream and phase, and the host
// exits non-zero.
TEST_F(HostRunTest, AFailingDestinationFailsThePhaseAndTheHostExitsNonZero) {
  std::ifstream in(Example("auxcopy.json"));
  std::stringstream text;
  text << in.rdbuf();
  std::string scenario = text.str();
  const size_t open = scenario.find('{');
  ASSERT_NE(std::string::npos, open);
  scenario.insert(open + 1, "\n  \"faults\": [ { \"area\": \"pipeline\", \"op\": \"writeRawBuffer\", \"copy\": 3, \"call\": 3 } ],");
  const std::string path = m_work + "/failing.json";
  std::ofstream(path) << scenario;

  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "(Offsite): chunks copied")) << r.output;
  EXPECT_TRUE(Has(r.output, "stream failed")) << r.output;
  EXPECT_TRUE(Has(r.output, "Phase      : FAILED (status 2)")) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job failed")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  EXPECT_EQ("", CompareCopies(m_work + "/run/mp-primary", m_work + "/run/mp-secondary"));
}

// Data already on a mount path (here left by a first run) is listed from the
// chunk files themselves and copied again.
TEST_F(HostRunTest, ExistingDataIsCopiedFromTheChunkFilesOnTheSource) {
  ASSERT_EQ(0, RunHost(Example("mediarefresh.json"), m_work + "/first").exitCode);
  const std::string path = m_work + "/existing.json";
  std::ofstream(path) << R"({"mediaServers": ["ma-a", "ma-b"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": ")" << m_work << R"(/first/mp-aging"},
               {"id": 5, "mountPath": "again", "mediaServer": "ma-b"}],
    "job": {"id": 77, "type": 104},
    "streams": [{"reader": 1, "source": 1, "destinations": [5]}],
    "data": {"existing": {"chunksPerList": 2}}})";
  HostRun r = RunHost(path, m_work + "/second");
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "chunks read 5/5")) << r.output;
  EXPECT_EQ("", CompareCopies(m_work + "/first/mp-aging", m_work + "/second/again"));
  EXPECT_EQ("", CompareCopies(m_work + "/first/mp-aging", m_work + "/first/mp-fresh"));
}

TEST_F(HostRunTest, ExistingDataThatIsNotARunOfTagsIsRefusedBeforeTheJob) {
  struct Case {
    const char* name;
    // 0: a file that holds no tag at all; -1: a folder in the file's place (it cannot be read); else a
    // sample chunk cut short by as many bytes
    int cutBytes;
    const char* error;
  };
  const Case cases[] = {{"no tag", 0, "CHUNK_DATA: not a pipeline tag"},
                        {"unreadable", -1, "CHUNK_DATA at byte 0: Is a directory"},
                        {"payload cut", 7, "CHUNK_DATA: cut payload"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = m_work + "/src-" + std::to_string(c.cutBytes);
    std::string data = src + "/V_1/CHUNK_1/CHUNK_DATA";
    if (c.cutBytes == 0) {
      ASSERT_EQ(0, std::system(("mkdir -p " + src + "/V_1/CHUNK_1").c_str()));
      std::ofstream(data) << "not a tag header";
    } else if (c.cutBytes < 0) {
      ASSERT_EQ(0, std::system(("mkdir -p " + data).c_str()));
    } else {
      SampleDataOptions o;
      o.numChunks = 1;
      o.tagsPerArchFile = 4;
      o.maxPayload = 2000;
      std::vector<SampleChunk> chunks;
      std::string error;
      ASSERT_EQ(0, SampleDataGenerator::Generate(src, o, &chunks, &error)) << error;
      data = ZRChunkStore::ChunkDataPath(src, chunks[0].volumeId, chunks[0].chunkId);
      ASSERT_EQ(0, truncate(data.c_str(), chunks[0].physSize - c.cutBytes));
    }
    const std::string path = m_work + "/existing.json";
    std::ofstream(path) << R"({"mediaServers": ["ma"], "copies": [{"id": 1, "mountPath": ")" << src
                        << R"("}, {"id": 2, "mountPath": "dst"}], "job": {"id": 1, "type": 104},
      "streams": [{"reader": 1, "source": 1, "destinations": [2]}], "data": {"existing": {}}})";
    HostRun r = RunHost(path, m_work + "/run-" + std::to_string(c.cutBytes));
    EXPECT_EQ(2, r.exitCode) << r.output;
    EXPECT_TRUE(Has(r.output, c.error)) << r.output;
    EXPECT_FALSE(Has(r.output, "SubmitJob")) << r.output;
  }
}

TEST_F(HostRunTest, AScenarioNamingAnUnknownCopyIsRefused) {
  const std::string path = m_work + "/bad.json";
  std::ofstream(path) << R"({"mediaServers": ["ma"], "copies": [{"id": 1, "mountPath": "a"}],
    "job": {"id": 1, "type": 104}, "streams": [{"reader": 1, "source": 1, "destinations": [9]}]})";
  HostRun r = RunHost(path, m_work + "/run");
  EXPECT_EQ(2, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "unknown copy")) << r.output;
}

// The verification example finds exactly the damage it placed, stores the
// chunks whose tags cannot be decoded as bad, and reports every other chunk
// as checked.
TEST_F(HostRunTest, VerificationFindsThePlacedDamage) {
  HostRun r = RunHost(Example("verification.json"), m_work);
  // Streams that stopped on damage left chunks unchecked: the job fails.
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Result     : job failed")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 3 of 5 chunks checked, 1 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 10003: class 6, code 65103, \"Unable to decrypt/uncompress data.\"")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 20004: class 6, code 1208, \"Premature End of chunk is reached\"")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 3: 5 of 5 chunks checked, 1 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "bad chunk 30005: class 6, code 65103")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stored bad : 10003 30005")) << r.output;
  // In a verification's own terms: chunks checked, bytes read back, the rate.
  EXPECT_TRUE(Has(r.output, "Stream 1   : STREAM_COMPLETED_FAILURE, chunks checked 3/5, ")) << r.output;
  EXPECT_TRUE(Has(r.output, "Total      : chunks checked 12/15, ")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// A copy written by an auxiliary copy is verified from its chunk files: every
// chunk checks clean.
TEST_F(HostRunTest, ACopyMadeByAnAuxiliaryCopyVerifiesClean) {
  const std::string copyJob = m_work + "/copy.json";
  std::ofstream(copyJob) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 1, "mountPath": "src"}, {"id": 2, "mountPath": "dst"}],
    "job": {"id": 71, "type": 104},
    "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
    "data": {"generate": {"chunksPerStream": 4, "maxPayload": 60000, "encryptedEvery": 4}}})";
  ASSERT_EQ(0, RunHost(copyJob, m_work + "/first").exitCode);
  const std::string verifyJob = m_work + "/verify.json";
  std::ofstream(verifyJob) << R"({"mediaServers": ["ma"], "timeScale": 20,
    "copies": [{"id": 2, "mountPath": ")" << m_work << R"(/first/dst"}],
    "job": {"id": 72, "type": 106},
    "streams": [{"reader": 1, "source": 2}],
    "data": {"existing": {}}})";
  HostRun r = RunHost(verifyJob, m_work + "/second");
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  // The copy's writer cut its chunks where it chose; each is checked.
  EXPECT_TRUE(Has(r.output, "chunks checked 1/1")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 1 of 1 chunks checked, 0 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stored bad : none")) << r.output;
}

// The offline-snapshot example replicates each primary snapshot job once,
// with the volumes of its archive files, into the destination copy.
TEST_F(HostRunTest, OfflineSnapshotCopyReplicatesEachPrimaryJob) {
  HostRun r = RunHost(Example("offlinesnap.json"), m_work);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  EXPECT_TRUE(Has(r.output, "Snapshot   : primary job 101: archive files 1001 1002 1003 -> copy 2, replicated"))
      << r.output;
  EXPECT_TRUE(Has(r.output, "Snapshot   : primary job 102: archive files 1004 1005 -> copy 2, replicated"))
      << r.output;
  // No chunk is read or copied: the snapshot engine replicates the volumes.
  EXPECT_TRUE(Has(r.output, "  -> copy 2 (Replica): stream completed")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks copied")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// NAS verification: every other chunk is validated on the NAS device, the
// others are read and checked; every chunk counts as checked.
TEST_F(HostRunTest, NasVerificationChecksEveryChunk) {
  HostRun r = RunHost(Example("verification-nas.json"), m_work);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "STREAM_COMPLETED_SUCCESS")) << r.output;
  EXPECT_TRUE(Has(r.output, "Verified   : stream 1: 6 of 6 chunks checked, 0 found bad")) << r.output;
  EXPECT_TRUE(Has(r.output, "validated on the NAS device: 3")) << r.output;
  EXPECT_TRUE(Has(r.output, "Stream 1   : STREAM_COMPLETED_SUCCESS, chunks checked 6/6 (3 on the NAS device), "))
      << r.output;
  EXPECT_TRUE(Has(r.output, "Total      : chunks checked 6/6, ")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
}

// The synthetic-full example restores every object of the generated index;
// the new backup's copy holds every tag of the source, read back on its own.
TEST_F(HostRunTest, SynthFullRestoresEveryIndexedObject) {
  HostRun r = RunHost(Example("synthfull.json"), m_work);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_TRUE(Has(r.output, "Restored   : stream 1: archive file 1001: 12 of 12 objects")) << r.output;
  EXPECT_TRUE(Has(r.output, "Restored   : stream 2: archive file 2006: 12 of 12 objects")) << r.output;
  // Objects are restored through the index, not read as chunks.
  EXPECT_TRUE(Has(r.output, "Stream 1   : STREAM_COMPLETED_SUCCESS, objects restored 72 of 72")) << r.output;
  EXPECT_TRUE(Has(r.output, "Total      : objects restored 144 of 144 in ")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks read")) << r.output;
  EXPECT_FALSE(Has(r.output, "chunks copied")) << r.output;
  EXPECT_FALSE(Has(r.output, "Sanitizer")) << r.output;
  EXPECT_EQ("", CompareCopies(m_work + "/mp-primary", m_work + "/mp-synthfull"));
}

}  // namespace
}  // namespace e2e
