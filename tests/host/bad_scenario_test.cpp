// Scenarios the host cannot run are refused whole before anything is
// written: exit status 2, a message that names the key by its path, and no
// work folder (no logs, locks, registry or database).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostProcess.h"
#include "tests/host/ScratchFolder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A media refresh of a little generated data.
const char kCopy[] = R"({"mediaServers": ["ma"], "timeScale": 20, "timeoutSeconds": 240,
  "copies": [{"id": 1, "mountPath": "src"}, {"id": 2, "mountPath": "dst"}],
  "job": {"id": 9, "type": 127, "token": "9:1:1"},
  "streams": [{"reader": 1, "source": 1, "destinations": [2]}],
  "data": {"generate": {"chunksPerStream": 2, "archiveFilesPerChunk": 1, "tagsPerArchiveFile": 3, "maxPayload": 4096}},
  "jobManager": {"answerWhenDone": 4},
  "faults": [{"area": "pipeline", "op": "writeRawBuffer", "copy": 2, "call": 50}],
  "registry": {"ZRJobReplicator_MAXTHREADCOUNT": 100}})";

// Gives a case its starting document: the text above for "copy", otherwise a file of the source
// tree's examples folder. The document is parsed afresh on each call, so the edits of one case do
// not reach the next.
json Base(const std::string& base) {
  if (base == "copy") return json::parse(kCopy);
  // A file that cannot be opened is not reported here: the text stays empty and json::parse below
  // throws on it, which fails the test. A renamed example therefore shows up as a parse error.
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/examples/" + base);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// One edit: the value at a JSON pointer set (or removed, for an empty value).
struct Edit {
  // The pointer is written with slashes ("/copies/0/mountPath"), while the host's messages name
  // the same key as copies[0].mountPath. A key that is missing is made by setting it, and so is an
  // array element just past the end: "/streams/1" gives the one-stream "copy" scenario a second
  // stream.
  const char* pointer;
  // The value is JSON text, so a string carries its own quotes ("\"src\"") and a large number can
  // stay as 1e12. Empty text removes the key, which differs from setting it to null.
  const char* value;
};

// A row of the table: a document that runs as it stands or nearly so, the edits that spoil it, and
// what the refusal has to say. The rows hold plain pointers, so any text they point to must last
// as long as the tests run; string literals do, and FiftyStreams keeps its own.
struct BadCase {
  const char* name;
  const char* base;  // "copy" or an example's file name
  // Applied in the order given, so that a key can be misspelt by two edits: one removes
  // "mountPath", the next adds "mountpath" with the value.
  std::vector<Edit> edits;
  // Every part must occur in the output, in whatever order. A part that ends in a line break also
  // fixes where the message ends: "faults[0].op is required\n" fails if a hint about a similar key
  // follows. A part that stops after "but is " leaves open how the host prints the number.
  std::vector<const char*> message;  // parts of the refusal
};

// GoogleTest finds this by the namespace of BadCase, so it has to stay beside the type. Without it
// a failing case would be shown as the raw bytes of the struct, pointers included.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

using BadScenarios = ScratchFolderTest<BadCase>;

// Builds the case's document, runs the host on it as a separate process and judges the exit
// status, the printed text and the absence of the work folder. The checks are EXPECT ones, so that
// a case that fails shows what is wrong in one go: a right status with a wrong message reads
// differently from a scenario that was accepted.
TEST_P(BadScenarios, AreRefusedNamingTheKeyAndWriteNothing) {
  const BadCase& c = GetParam();
  json doc = Base(c.base);
  for (const Edit& e : c.edits) {
    // A pointer that lacks its leading slash makes this constructor throw, so a mistyped row fails
    // instead of testing an unedited document.
    const json::json_pointer at(e.pointer);
    // A pointer cannot erase what it names, so the removal goes through the parent:
    // "/data/generate" becomes erasing "generate" from the object at "/data", and "/rawBufferSize"
    // erases from the document itself. Erasing by name needs an object, so a row cannot remove an
    // array element this way, and a key that is not there is passed over in silence.
    if (*e.value == '\0')
      doc[at.parent_pointer()].erase(at.back());
    else
      doc[at] = json::parse(e.value);
  }
  // The scenario lies beside the work folder, not in it, so that writing it does not make the
  // folder whose absence is checked below.
  const std::string scenario = m_base + "/scenario.json";
  // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
  // before the host opens it. A named stream could still hold the end of it in its buffer while
  // the host runs.
  std::ofstream(scenario) << doc.dump(2);
  const std::string work = m_base + "/work";
  const HostRun r = RunHost(scenario, work);
  // Status 2 tells a refusal from the other ways to fail: RunHost gives -1 when the command could
  // not be started, and env answers 126 or 127 when it cannot run the program. The output goes
  // with the failure because the scratch folder is gone afterwards.
  EXPECT_EQ(2, r.exitCode) << r.output;
  for (const char* part : c.message) EXPECT_NE(std::string::npos, r.output.find(part)) << part << "\n" << r.output;
  // This holds just because nothing here makes the folder first. It checks the order inside the
  // host: the refusal has to come before the first log, lock or registry file, whose writing would
  // need the folder.
  EXPECT_FALSE(fs::exists(work)) << "the work folder was made\n" << r.output;
  // In a build with sanitizers their reports carry this word. A scenario can be refused with the
  // right message and still have caused a bad read or an overflow on the way, which the checks
  // above would let pass.
  EXPECT_EQ(std::string::npos, r.output.find("Sanitizer")) << r.output;
}

// Fifty streams from copy 1 to copy 2.
const char* FiftyStreams() {
  // The static keeps the text until the program ends, since the row that uses it stores the bare
  // pointer; a plain local would leave that pointer dangling. Being inside a function, it is also
  // built when the table first asks for it, whatever the order in which globals are set up.
  static const std::string text = [] {
    json streams = json::array();
    // The readers are numbered 1 to 50, so no two streams share one. The row that uses them has
    // chunks of 10000 tags of up to 100000 bytes, about 10^9 bytes and so still under the 1 GiB
    // limit for a chunk; it takes 50 streams of 9999 such chunks to reach the check of the free
    // space instead.
    for (int i = 1; i <= 50; ++i) streams.push_back({{"reader", i}, {"source", 1}, {"destinations", {2}}});
    return streams.dump();
  }();
  return text.c_str();
}

// A row should pass the checks that come before the one it is about, or another message answers.
// Numbers in the messages follow from the host's rules and change with them. With a raw buffer of
// 4207 bytes, 4096 bytes may compress to 4110 by zlib's bound; with the 96-byte header that is
// 4206, padded to 4208, one too many. 4091 bytes give 4104 and a record of 4200, which fits, while
// 4092 again pad to 4208. Uncompressed, 4096 + 96 is 4192, one above a buffer of 4191, and 4088
// bytes make 4184.
const BadCase kCases[] = {
    // Sizes that run away.
    {"ChunksPerStreamHuge", "copy", {{"/data/generate/chunksPerStream", "1e12"}},
     {"data.generate.chunksPerStream must be an integer from 0 to 9999, but is "}},
    {"ChunksPerStreamNegative", "copy", {{"/data/generate/chunksPerStream", "-1"}},
     {"data.generate.chunksPerStream must be an integer from 0 to 9999, but is -1"}},
    {"MaxPayloadHuge", "copy", {{"/data/generate/maxPayload", "1e15"}},
     {"data.generate.maxPayload must be an integer from 0 to 1048480"}},
    {"MaxPayloadOneAboveTheLargestTag", "copy", {{"/data/generate/maxPayload", "1048481"}},
     {"data.generate.maxPayload must be an integer from 0 to 1048480, but is 1048481"}},
    {"NoArchiveFilesPerChunk", "copy", {{"/data/generate/archiveFilesPerChunk", "0"}},
     {"data.generate.archiveFilesPerChunk must be an integer from 1 to 999, but is 0"}},
    {"NoTagsPerArchiveFile", "copy", {{"/data/generate/tagsPerArchiveFile", "0"}},
     {"data.generate.tagsPerArchiveFile must be an integer from 1"}},
    {"NoChunksPerList", "copy", {{"/data/generate/chunksPerList", "0"}},
     {"data.generate.chunksPerList must be an integer from 1"}},
    // A chunk's last archive file runs on into the next: 500 chunks of 3 make
    // 500 x 2 + 1 archive files, 600 of 3 make 1201.
    {"ArchiveFilesBeyondTheStreamsNumbering", "copy",
     {{"/data/generate/chunksPerStream", "500"}, {"/data/generate/archiveFilesPerChunk", "3"}},
     {"data.generate gives each stream 1001 archive files (chunksPerStream x (archiveFilesPerChunk - 1) + 1: a "
      "chunk's last archive file runs on into the next chunk), and a stream has at most 999"}},
    {"ArchiveFilesFarBeyondTheStreamsNumbering", "copy",
     {{"/data/generate/chunksPerStream", "600"}, {"/data/generate/archiveFilesPerChunk", "3"}},
     {"data.generate gives each stream 1201 archive files (chunksPerStream x (archiveFilesPerChunk - 1) + 1"}},
    // 499 x 2 + 1 = 999 passes the count: the refusal is a later check's.
    {"NineHundredNinetyNineArchiveFilesPassTheCount", "copy",
     {{"/data/generate/chunksPerStream", "499"}, {"/data/generate/archiveFilesPerChunk", "3"},
      {"/faults/0/copy", "7"}},
     {"faults[0].copy 7 is not a copy of the scenario"}},
    // In a synthetic full no archive file spans chunks: 334 x 3.
    {"SynthFullArchiveFilesBeyondTheStreamsNumbering", "synthfull.json",
     {{"/data/generate/chunksPerStream", "334"}, {"/data/generate/archiveFilesPerChunk", "3"}},
     {"data.generate gives each stream 1002 archive files (chunksPerStream x archiveFilesPerChunk in a synthetic "
      "full, where archive files do not span chunks)"}},
    // A required key misspelt is named beside it; a key it only resembles
    // from afar is not.
    {"RequiredKeyInTheWrongCase", "copy", {{"/copies/0/mountPath", ""}, {"/copies/0/mountpath", "\"src\""}},
     {"copies[0].mountPath is required (copies[0] has the unknown key mountpath)\n"}},
    {"RequiredKeyWithLettersSwapped", "copy", {{"/job/type", ""}, {"/job/tpye", "127"}},
     {"job.type is required (job has the unknown key tpye)\n"}},
    {"RequiredKeyOfTheScenarioMisspelt", "copy", {{"/job", ""}, {"/jbo", R"({"id": 9, "type": 127})"}},
     {"job is required (the scenario has the unknown key jbo)\n"}},
    {"RequiredKeyAbsent", "copy", {{"/faults/0/op", ""}}, {"faults[0].op is required\n"}},
    {"RequiredKeyAbsentBesideAnUnknownOne", "copy", {{"/copies/1/mountPath", ""}, {"/copies/1/colour", "1"}},
     {"copies[1].mountPath is required\n"}},
    {"ChunkLargerThanMemoryAllows", "copy",
     {{"/data/generate/tagsPerArchiveFile", "20000"}, {"/data/generate/maxPayload", "1000000"}},
     {"data.generate makes chunks of up to", "at most 1 GiB"}},
    // 50 streams of 9999 chunks of nearly 1 GB, each copied once: about 1 PB.
    {"DataLargerThanTheFreeSpace", "copy",
     {{"/data/generate/chunksPerStream", "9999"}, {"/data/generate/tagsPerArchiveFile", "10000"},
      {"/data/generate/maxPayload", "100000"},
      {"/streams", FiftyStreams()}},
     {"the scenario writes at least", "data.generate", "free"}},
    {"StoreOfMoreBlocksThanPrimaryIdsNumber", "ddbverf-phase1.json",
     {{"/data/dedupStore/chunksPerVolume", "100000"}, {"/data/dedupStore/blocksPerContainer", "1000"}},
     {"data.dedupStore: the store would hold", "at most 16777215"}},
    {"StoreWithoutVolumes", "ddbverf-phase1.json", {{"/data/dedupStore/volumes", "[]"}},
     {"data.dedupStore.volumes must name at least one volume"}},
    {"NoContainersPerChunk", "ddbverf-phase1.json", {{"/data/dedupStore/containersPerChunk", "0"}},
     {"data.dedupStore.containersPerChunk must be an integer from 1"}},
    // Unknown keys, in every object.
    {"UnknownGenerateKey", "copy", {{"/data/generate/chunksPerStrem", "3"}},
     {"unknown key data.generate.chunksPerStrem", "chunksPerStream"}},
    {"UnknownTopLevelKey", "copy", {{"/timeoutSecond", "30"}}, {"unknown key timeoutSecond", "timeoutSeconds"}},
    {"UnknownJobManagerKey", "copy", {{"/jobManager/answerWhenDon", "4"}}, {"unknown key jobManager.answerWhenDon"}},
    {"UnknownCopyKey", "copy", {{"/copies/1/mountpath", "\"x\""}}, {"unknown key copies[1].mountpath"}},
    {"UnknownStreamKey", "copy", {{"/streams/0/destination", "[2]"}}, {"unknown key streams[0].destination"}},
    {"UnknownJobKey", "copy", {{"/job/tokn", "\"9:1:1\""}}, {"unknown key job.tokn"}},
    {"UnknownStoragePolicyKey", "copy", {{"/job/storagePolicy", R"({"id": 7, "nme": "x"})"}},
     {"unknown key job.storagePolicy.nme"}},
    {"UnknownFaultKey", "copy", {{"/faults/0/cal", "2"}}, {"unknown key faults[0].cal"}},
    {"UnknownDataKey", "copy", {{"/data/generated", "{}"}}, {"unknown key data.generated"}},
    {"UnknownExistingKey", "copy", {{"/data/generate", ""}, {"/data/existing", R"({"chunksPerLst": 2})"}},
     {"unknown key data.existing.chunksPerLst"}},
    {"UnknownStoreKey", "ddbverf-phase1.json", {{"/data/dedupStore/chunksPerVolumes", "2"}},
     {"unknown key data.dedupStore.chunksPerVolumes"}},
    {"UnknownStoreDamageKey", "ddbverf-phase1.json", {{"/data/dedupStore/damage/0/chunks", "2"}},
     {"unknown key data.dedupStore.damage[0].chunks"}},
    {"UnknownReconstructionKey", "reconstruction.json", {{"/reconstruction/mediaCRC", "true"}},
     {"unknown key reconstruction.mediaCRC"}},
    {"UnknownReconstructionDamageKey", "reconstruction.json", {{"/reconstruction/damage/0/chunkId", "5"}},
     {"unknown key reconstruction.damage[0].chunkId"}},
    // Values out of their range or of the wrong type: never cut or wrapped.
    {"TimeoutHuge", "copy", {{"/timeoutSeconds", "1e20"}}, {"timeoutSeconds must be an integer from 1 to 86400"}},
    {"TimeoutNegative", "copy", {{"/timeoutSeconds", "-5"}},
     {"timeoutSeconds must be an integer from 1 to 86400, but is -5"}},
    {"JobIdHuge", "copy", {{"/job/id", "1e30"}}, {"job.id must be an integer 1 or more, but is 1e+30"}},
    {"JobIdAboveSignedRange", "copy", {{"/job/id", "9223372036854775808"}}, {"job.id must be an integer"}},
    {"ReaderBeyondItsRange", "copy", {{"/streams/0/reader", "2147483648"}},
     {"streams[0].reader must be an integer from 1 to 999999, but is 2147483648"}},
    {"TimeScaleHuge", "copy", {{"/timeScale", "1e12"}}, {"timeScale must be a number from 0.01 to 100"}},
    {"TimeScaleZero", "copy", {{"/timeScale", "0"}}, {"timeScale must be a number from 0.01 to 100, but is 0"}},
    {"FractionOfAChunk", "copy", {{"/data/generate/chunksPerStream", "2.5"}},
     {"data.generate.chunksPerStream must be an integer from 0 to 9999, but is 2.5"}},
    {"CopyIdAbove999", "copy", {{"/copies/1/id", "1000"}, {"/streams/0/destinations", "[1000]"}},
     {"copies[1].id must be an integer from 1 to 999, but is 1000"}},
    {"PercentAbove100", "copy", {{"/data/generate/compressedPercent", "101"}},
     {"data.generate.compressedPercent must be an integer from 0 to 100, but is 101"}},
    {"UnknownDrivePoolType", "copy", {{"/copies/0/drivePoolType", "7"}},
     {"copies[0].drivePoolType must be one of 0 (disk), 3 (NAS), 100001 (offline snapshot), but is 7"}},
    {"AnswerTheCoordinatorDoesNotKnow", "copy", {{"/jobManager/answerWhenDone", "8"}},
     {"jobManager.answerWhenDone must be one of the reservation answers"}},
    {"RawBufferHuge", "copy", {{"/rawBufferSize", "4294967296"}}, {"rawBufferSize must be an integer from 0 to 67108864"}},
    // Generated tags that a copy's raw buffer cannot hold: each would fail
    // its chunk as corrupt. A record is the 96-byte header and the payload,
    // padded to 8; a compressed payload may pass its data by zlib's bound.
    // One byte less copies (tests/e2e/host_run_test.cpp).
    {"LargestTagInTheDefaultRawBuffer", "auxcopy.json", {{"/data/generate/maxPayload", "1048480"}, {"/rawBufferSize", ""}},
     {"data.generate.maxPayload 1048480 makes tags of up to 1048576 bytes in a copy's raw buffer",
      "rawBufferSize is 0 (the pipeline's 524288 bytes)", "data.generate.maxPayload at most 524192 fits it",
      "rawBufferSize at least 1048576"}},
    {"LargestTagInTheExamplesRawBuffer", "auxcopy.json", {{"/data/generate/maxPayload", "1048480"}},
     {"rawBufferSize is 262144:", "data.generate.maxPayload at most 262048 fits it"}},
    {"TagOneByteBeyondTheDefaultRawBuffer", "copy", {{"/data/generate/maxPayload", "524193"}},
     {"data.generate.maxPayload 524193 makes tags of up to 524296 bytes", "at most 524192 fits it"}},
    {"LargestRawBufferTooSmallByOne", "copy", {{"/data/generate/maxPayload", "1048480"}, {"/rawBufferSize", "1048575"}},
     {"rawBufferSize is 1048575:", "rawBufferSize at least 1048576"}},
    {"PlainTagPastASmallRawBuffer", "copy",
     {{"/data/generate/compressedPercent", "0"}, {"/rawBufferSize", "4191"}},
     {"data.generate.maxPayload 4096 makes tags of up to 4192 bytes", "at most 4088 fits it"}},
    {"CompressedTagPastASmallRawBuffer", "copy", {{"/rawBufferSize", "4207"}},
     {"data.generate.maxPayload 4096 makes tags of up to 4208 bytes", "at most 4091 fits it"}},
    {"RawBufferSmallerThanAHeader", "copy", {{"/data/generate/maxPayload", "0"}, {"/rawBufferSize", "64"}},
     {"data.generate.maxPayload 0 makes tags of up to 96 bytes", "no tag fits it"}},
    {"RawBufferOfAMediaRefreshExample", "mediarefresh.json", {{"/rawBufferSize", "131072"}},
     {"data.generate.maxPayload 131072", "rawBufferSize is 131072:"}},
    {"TypeAsAString", "copy", {{"/job/type", "\"127\""}}, {"job.type must be a number, but is a string"}},
    {"CountAsAString", "copy", {{"/data/generate/seed", "\"1\""}}, {"data.generate.seed must be a number, but is a string"}},
    {"KeepAsANumber", "ddbverf-phase1.json", {{"/data/dedupStore/keep", "1"}},
     {"data.dedupStore.keep must be true or false, but is a number"}},
    {"MediaServersNotAList", "copy", {{"/mediaServers", "\"ma\""}}, {"mediaServers must be a list of strings, but is a string"}},
    {"RegistryKeyMakingASection", "copy", {{"/registry", R"({"[Other]\nx": 1})"}}, {"is not a setting name"}},
    {"RegistryValueOfTwoLines", "copy", {{"/registry", R"({"A": "1\nB=2"})"}}, {"registry.A must be one line"}},
    {"RegistryValueAnObject", "copy", {{"/registry", R"({"A": {}})"}},
     {"registry.A must be a string, a number or true or false, but is an object"}},
    // A NUL byte would end the text a reader of the setting takes.
    {"RegistryKeyHoldingANul", "copy", {{"/registry", R"({"A\u0000B": 1})"}},
     {"registry key \"A\\x00B\" is not a setting name: no '=', line break or NUL byte"}},
    {"RegistryValueHoldingANul", "copy", {{"/registry", R"({"A": "1\u0000B=2"})"}},
     {"registry.A holds a NUL byte: it must be text"}},
    // A setting holds an integer: a number with a fraction is none, and one
    // written with an exponent is the integer it is.
    {"RegistryNumberWithAFraction", "copy", {{"/registry/A", "2.5"}},
     {"registry.A must be a whole number (a setting holds an integer), but is 2.5"}},
    {"RegistryNumberBeyondAnyInteger", "copy", {{"/registry/A", "1e19"}},
     {"registry.A must be a whole number (a setting holds an integer), but is 1e+19"}},
    {"ReadBufferAboveTheLargestWithAnExponent", "ddbverf-phase1.json",
     {{"/registry/DataVerfMaxDedupBlkSizeInMB", "2.048e3"}},
     {"registry.DataVerfMaxDedupBlkSizeInMB 2048 is above 2047, the most MiB phase 1"}},
    // Phase 1 takes at most 2047 MiB, however the number is written.
    {"ReadBufferAboveTheLargest", "ddbverf-phase1.json", {{"/registry/DataVerfMaxDedupBlkSizeInMB", "2048"}},
     {"registry.DataVerfMaxDedupBlkSizeInMB 2048 is above 2047, the most MiB phase 1"}},
    {"ReadBufferAboveTheLargestInHex", "copy", {{"/registry/DataVerfMaxDedupBlkSizeInMB", "\" 0x1000\""}},
     {"registry.DataVerfMaxDedupBlkSizeInMB 4096 is above 2047"}},
    // Phase 1 reads the setting without a sign: a negative one is named as
    // the scenario gave it, not as the huge number it wraps to.
    {"ReadBufferNegative", "ddbverf-phase1.json", {{"/registry/DataVerfMaxDedupBlkSizeInMB", "-1"}},
     {"registry.DataVerfMaxDedupBlkSizeInMB -1 is negative: phase 1 reads the setting as a number without a sign"}},
    {"ReadBufferNegativeInHex", "copy", {{"/registry/DataVerfMaxDedupBlkSizeInMB", "\"-0x10\""}},
     {"registry.DataVerfMaxDedupBlkSizeInMB -16 is negative"}},
    // Jobs and phases the system cannot run; damage naming what is not there.
    {"JobTypeTheSystemCannotRun", "copy", {{"/job/type", "999"}}, {"job.type must be one of 104 (auxiliary copy)"}},
    {"PhaseOfNoStoreVerification", "ddbverf-phase1.json", {{"/job/token", "\"2001:5:0\""}},
     {"job.token \"2001:5:0\" names phase 5", "phases 1 to 4"}},
    {"TokenNotThreeNumbers", "copy", {{"/job/token", "\"9:x\""}}, {"job.token must be \"job:phase:attempt\""}},
    {"PhasesOfACopy", "copy", {{"/job/phases", "[1, 2]"}}, {"job.phases names the phases of a deduplication-database"}},
    {"PhaseBeyondFour", "ddbverf-all-phases.json", {{"/job/phases", "[1, 5]"}},
     {"job.phases[1] must be an integer from 1 to 4, but is 5"}},
    // Phase 1 ends the job when the job's flags ask for no phase after it.
    {"PhaseTwoTheFlagsLeaveOut", "ddbverf-phase2.json", {{"/job/flags", "0"}},
     {"job.phases[1] 2 would never run: with job.flags 0x0 phase 1 reports the job complete, and the job ends "
      "there; to go on to phase 2, add job flag 0x20 to job.flags"}},
    {"PhaseFourTheFlagsLeaveOut", "ddbverf-all-phases.json", {{"/job/flags", "1"}, {"/job/phases", "[2, 1, 4]"}},
     {"job.phases[2] 4 would never run: with job.flags 0x1 phase 1", "to go on to phase 4, add job flag 0x8 to job.flags (it runs phases 3 and 4)"}},
    {"StoreVerificationWithoutAStore", "ddbverf-phase1.json", {{"/data/dedupStore", ""}},
     {"job.storeId makes a deduplication-database verification, which reads data.dedupStore"}},
    {"ReconstructionWithoutItsKey", "reconstruction.json", {{"/reconstruction", ""}},
     {"job.type 131 is a reconstruction"}},
    {"StoreDamageOnAnUnknownChunk", "ddbverf-phase1.json", {{"/data/dedupStore/damage/0/chunk", "99"}},
     {"data.dedupStore.damage[0]: badCrc at chunk 99: no such chunk (the store's chunks are 1 to 8)"}},
    {"StoreDamageOnAnUnknownBlock", "ddbverf-phase1.json", {{"/data/dedupStore/damage/0/block", "5"}},
     {"data.dedupStore.damage[0]: badCrc at chunk 2: no container 1 block 5"}},
    {"StoreDamageOfAnUnknownKind", "ddbverf-phase1.json", {{"/data/dedupStore/damage/0/kind", "\"badCRC\""}},
     {"data.dedupStore.damage[0].kind must be one of \"badCrc\""}},
    {"ReconstructionDamageOnAnUnknownChunk", "reconstruction.json", {{"/reconstruction/damage/0/chunk", "99"}},
     {"reconstruction.damage[0].chunk 99: missingChunkFolder names a chunk the store does not have"}},
    {"HealingOfAnUnknownChunk", "reconstruction.json", {{"/reconstruction/damage/1/chunk", "0"}},
     {"reconstruction.damage[1].chunk 0: healing names a chunk the store does not have"}},
    {"BadLinkBeyondTheChunksLinks", "reconstruction.json",
     {{"/reconstruction/damage/0", R"({"kind": "badLink", "chunk": 3, "link": 40})"}},
     {"reconstruction.damage[0].link 40: chunk 3 has 40 links, 0 to 39"}},
    {"FaultOnAnUnknownOperation", "copy", {{"/faults/0/op", "\"writeRawBuffr\""}},
     {"faults[0].op must be one of", "\"writeRawBuffer\""}},
    {"DestinationNamedTwice", "copy", {{"/streams/0/destinations", "[2, 2]"}},
     {"streams[0].destinations[1] 2 is named twice"}},
    {"VolumeReadByTwoStreams", "copy",
     {{"/data/generate", ""}, {"/data/existing", "{}"}, {"/streams/0/volumes", "[101]"},
      {"/streams/1", R"({"reader": 2, "source": 1, "destinations": [2], "volumes": [102, 101]})"}},
     {"streams[1].volumes[1] 101 is the volume of streams[0].volumes[0] of the same source copy 1"}},
    {"FaultOnACopyTheScenarioLacks", "copy", {{"/faults/0/copy", "7"}},
     {"faults[0].copy 7 is not a copy of the scenario"}},
    // These two answer with the error itself: 0 or more would fail nothing.
    {"PrimaryFilesFaultThatAnswersSuccess", "ddbverf-phase1.json",
     {{"/faults", R"([{"area": "datamover", "op": "ReadPrimaryFiles", "call": 1}])"}},
     {"faults[0].errorCode 0 does not fail ReadPrimaryFiles: its answer is the error, a negative number"}},
    {"PrimaryIdsFaultThatAnswersSuccess", "ddbverf-phase1.json",
     {{"/faults", R"([{"area": "datamover", "op": "ReadPrimaryIds", "call": 2, "errorCode": 5}])"}},
     {"faults[0].errorCode 5 does not fail ReadPrimaryIds: its answer is the error, a negative number"}},
    {"HoldOfAPipelineCall", "copy",
     {{"/faults", R"([{"area": "pipeline", "op": "writeRawBuffer", "call": 2, "holdUntil": "/tmp/go"}])"}},
     {"faults[0].holdUntil holds a call of the area \"datamover\" or \"restore\", not of \"pipeline\""}},
    {"HoldUntilARelativePath", "copy",
     {{"/faults", R"([{"area": "datamover", "op": "Read", "call": 2, "holdUntil": "go"}])"}},
     {"faults[0].holdUntil \"go\" is not an absolute path"}},
    {"HoldThatAlsoFails", "copy",
     {{"/faults", R"([{"area": "datamover", "op": "Read", "call": 2, "holdUntil": "/tmp/go", "errorCode": -1}])"}},
     {"faults[0] has both holdUntil and errorCode"}},
    {"SampleDamageOfNoStream", "copy", {{"/data/damage", R"([{"reader": 9, "chunk": 1, "kind": "signature"}])"}},
     {"data.damage[0].reader 9 is no stream's reader"}},
    {"SampleDamageBeyondTheStreamsChunks", "copy",
     {{"/data/damage", R"([{"reader": 1, "chunk": 3, "kind": "signature"}])"}},
     {"data.damage[0].chunk 3 is not a chunk of the stream: it reads chunks 1 to 2"}},
    {"SampleDamageOfExistingData", "copy",
     {{"/data/generate", ""}, {"/data/existing", "{}"},
      {"/data/damage", R"([{"reader": 1, "chunk": 1, "kind": "signature"}])"}},
     {"data.damage[0] damages generated data"}},
};

// The row's name becomes the end of the test's name, in place of an index that would shift when a
// row is put in between. It must therefore be unique in the table and made of letters, digits and
// underscores, or GoogleTest refuses to register the tests.
INSTANTIATE_TEST_SUITE_P(Refused, BadScenarios, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The system passes the token's job field on as it is: the token names a
// job of any id, and a job.id of 64 bits runs with its default token.
TEST(BadScenario, ATokenCarriesAJobIdOfSixtyFourBits) {
  // Unlike m_base, this folder is named after the process, not the test. Tests that run in the
  // same process get the same one, with the scenario and work folder an earlier one left in it.
  const std::string base = ProcessScratch();
  json doc = Base("copy");
  // This is 2^63 - 1, the largest signed 64-bit number; the row JobIdAboveSignedRange has the next
  // one, which is refused. The suffix keeps it an integer in the document. As a floating-point
  // number it would round up to 2^63 and land on the refused side.
  doc["job"]["id"] = 9223372036854775807ll;
  // The token of the base scenario, "9:1:1", names job 9. Left in place, it would keep the long id
  // out of the token, and the run would show nothing about it.
  doc["job"].erase("token");
  // The scripted write fault has no part in this question; without it, a failure here points to
  // the id or its token.
  doc.erase("faults");
  std::ofstream(base + "/scenario.json") << doc.dump();
  const HostRun r = RunHost(base + "/scenario.json", base + "/work");
  // Status 0 asks for more than acceptance: the job has to run to its end with this id, not just
  // get past the scenario's checks.
  EXPECT_EQ(0, r.exitCode) << r.output;
}

// A registry number is written as the platform reads one, in decimal
// digits: with an exponent or a fraction of zero it is no other setting.
TEST(BadScenario, ARegistryNumberIsWrittenAsAnInteger) {
  const std::string base = ProcessScratch();
  json doc = Base("copy");
  // Parsed from text because the form matters: 1e3 becomes a floating-point number in the
  // document, which dump writes as 1000.0. The literal 1000 would be stored as an integer, and the
  // host would have nothing to convert.
  doc["registry"]["A"] = json::parse("1e3");
  // Parsing keeps the sign of a floating-point zero, so the host is handed a negative zero. The
  // setting must still come out as 0, not as "-0".
  doc["registry"]["B"] = json::parse("-0.0");
  doc["registry"]["C"] = json::parse("4096.0");
  std::ofstream(base + "/scenario.json") << doc.dump();
  // The host has to accept the scenario and run it, since a refused one leaves no registry.ini to
  // look into.
  const HostRun r = RunHost(base + "/scenario.json", base + "/work");
  EXPECT_EQ(0, r.exitCode) << r.output;
  std::ifstream in(base + "/work/registry.ini");
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named text instead of reading the file.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The line breaks on both sides make the match exact: "A=1000.0" or a longer key that ends in A
  // does not pass. They also mean that none of the three can be the first line of the file.
  for (const char* line : {"\nA=1000\n", "\nB=0\n", "\nC=4096\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
}

// A refusal leaves a work folder that exists as it was: a kept store that
// other keys generated is refused without a log, lock or registry written.
TEST(BadScenario, AKeptStoreOfOtherKeysLeavesTheWorkFolderAsItWas) {
  // Both scenario files go beside the work folder, so that they do not appear in the listings
  // compared below.
  const std::string base = ProcessScratch(), work = base + "/work";
  json doc = Base("kept-store-2-verification.json");
  const std::string first = base + "/first.json", second = base + "/second.json";
  std::ofstream(first) << doc.dump();
  // The seed is the one difference between the two scenarios, so the second is refused for its
  // store's keys and not for something else in the example.
  doc["data"]["dedupStore"]["seed"] = 99;
  std::ofstream(second) << doc.dump();
  // Phase 1 generates the store; the run need not succeed for that.
  RunHost(first, work);
  // The test rests on a store being there. Without one the second run would have nothing to
  // disagree with, so the test stops here instead of failing later with a puzzling message.
  ASSERT_TRUE(fs::exists(work + "/sidb"));
  // What the first run wrote is cleared so that a new write becomes visible: the listings hold
  // paths, and a registry.ini written over an old one would leave them equal. The store stays,
  // since it is what the second run must object to.
  fs::remove_all(work + "/logs");
  fs::remove(work + "/registry.ini");
  std::vector<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(work)) before.push_back(e.path().string());
  // A directory iterator gives entries in no set order, so both listings are sorted; otherwise two
  // equal folders could compare as different.
  std::sort(before.begin(), before.end());
  const HostRun r = RunHost(second, work);
  EXPECT_EQ(2, r.exitCode) << r.output;
  // Status 2 alone would also fit a scenario refused for a bad key; this text shows that the kept
  // store was looked at and found to be the reason.
  EXPECT_NE(std::string::npos, r.output.find("generated from other dedupStore keys")) << r.output;
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(work)) after.push_back(e.path().string());
  std::sort(after.begin(), after.end());
  // The comparison works in both directions: a path that appeared and a path that vanished both
  // fail it, so a refusal that cleared away the old store would be caught too.
  EXPECT_EQ(before, after);
}

}  // namespace
