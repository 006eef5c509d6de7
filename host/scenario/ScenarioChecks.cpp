#include "host/scenario/ScenarioChecks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/scenario/JsonReader.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/scenario/StoreChecks.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/sample/SampleData.h"
#include "service/ZRMMRecords.h"

namespace {

const int64_t kInt32Max = 2147483647;
// A media server's name goes into the stream reports' 1021-byte field (the
// stream lists' is 1024), a copy's name into the stream lists' 256-byte one.
const size_t kLongestMediaServerName = sizeof(AM_ChunkHandler_CopyStreamReport110Msg::m_szMAName) - 1;
const size_t kLongestCopyName = sizeof(AM_ChunkHandler_CopyStreamInfoMsg::m_szCopyName) - 1;

std::string At(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

bool Known(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void CheckCopies(const Scenario& s) {
  for (size_t i = 0; i < s.copies.size(); ++i) {
    const ScenarioCopy& c = s.copies[i];
    if (s.Copy(c.id) != &c)
      throw ScenarioError(At("copies", i) + ".id " + std::to_string(c.id) + " is the id of an earlier copy");
    if (!Known(s.mediaServers, c.mediaServer))
      throw ScenarioError(At("copies", i) + ".mediaServer " + c.mediaServer + " is not one of mediaServers");
    if (c.mountPath.empty()) throw ScenarioError(At("copies", i) + ".mountPath is empty");
    if (c.mountPath[0] != '/' && !MountPathStaysInWork(c.mountPath))
      throw ScenarioError(At("copies", i) + ".mountPath " + c.mountPath +
                          " is not a folder inside the work folder (a relative mount path may not climb out with \"..\")");
  }
}

void CheckStreams(const Scenario& s, bool verification) {
  if (s.streams.empty()) throw ScenarioError("streams must hold at least one stream");
  for (size_t i = 0; i < s.streams.size(); ++i) {
    const ScenarioStream& st = s.streams[i];
    for (size_t k = 0; k < i; ++k)
      if (s.streams[k].reader == st.reader)
        throw ScenarioError(At("streams", i) + ".reader " + std::to_string(st.reader) + " is the reader of " +
                            At("streams", k) + ": readers are distinct");
    if (s.Copy(st.source) == nullptr)
      throw ScenarioError(At("streams", i) + ".source " + std::to_string(st.source) + " is an unknown copy");
    if (st.destinations.empty() && !verification)
      throw ScenarioError(At("streams", i) + ".destinations names no copy, and the job writes to one");
    for (size_t d = 0; d < st.destinations.size(); ++d) {
      const std::string at = At("streams", i) + ".destinations[" + std::to_string(d) + "] " +
                             std::to_string(st.destinations[d]);
      if (s.Copy(st.destinations[d]) == nullptr || st.destinations[d] == st.source)
        throw ScenarioError(at + " is an unknown copy or the stream's source");
      // A copy named twice would get every chunk twice and count it twice.
      if (std::find(st.destinations.begin(), st.destinations.begin() + d, st.destinations[d]) !=
          st.destinations.begin() + d)
        throw ScenarioError(at + " is named twice");
    }
    if (!Known(s.mediaServers, st.mediaServer))
      throw ScenarioError(At("streams", i) + ".mediaServer " + st.mediaServer + " is not one of mediaServers");
    // A volume of one source read by two streams would be copied twice and
    // its chunks counted twice.
    for (size_t v = 0; v < st.volumes.size(); ++v)
      for (size_t k = 0; k < i; ++k) {
        const ScenarioStream& other = s.streams[k];
        if (other.source != st.source) continue;
        auto at = std::find(other.volumes.begin(), other.volumes.end(), st.volumes[v]);
        if (at != other.volumes.end())
          throw ScenarioError(At("streams", i) + ".volumes[" + std::to_string(v) + "] " +
                              std::to_string(st.volumes[v]) + " is the volume of " + At("streams", k) + ".volumes[" +
                              std::to_string(at - other.volumes.begin()) + "] of the same source copy " +
                              std::to_string(st.source) + ": a volume is read by one stream");
      }
  }
}

// "job:phase:attempt", each a number: the job field as written, the phase
// and the attempt as numbers; false when the token is not three numbers.
bool TokenFields(const std::string& token, std::string* job, int64_t* phase, int64_t* attempt) {
  std::string fields[3];
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? token.find(':', from) : token.size();
    if (end == std::string::npos || end == from || end - from > 19) return false;
    fields[i] = token.substr(from, end - from);
    if (fields[i].find_first_not_of("0123456789") != std::string::npos) return false;
    from = end + 1;
  }
  *job = fields[0];
  // Phase and attempt are read as 32-bit numbers: longer ones are refused
  // by the range check below.
  *phase = fields[1].size() > 10 ? kInt32Max + 1 : std::strtoll(fields[1].c_str(), nullptr, 10);
  *attempt = fields[2].size() > 10 ? kInt32Max + 1 : std::strtoll(fields[2].c_str(), nullptr, 10);
  return true;
}

std::string FlagsText(int64_t flags) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(flags));
  return text;
}

// The phases of job.phases run as the job manager runs a job's phases: each
// one its flags reach, in rising order, each once. A list that breaks this
// would run its first phases, writing to the store and its database, and
// then stop short or fail, so it is refused whole before anything is
// written: first a phase the flags never let run, then one out of order.
// Phase 1 reports the job complete when the job's flags ask for no phase
// after it, and the job manager then ends the job; phases 3 and 4 run only
// with job flag 0x8, which reaches both: phase 3 then decides, by the
// store's count of chunks to compact, whether phase 4 runs, so the job
// manager never runs phase 4 after a phase other than 3 (a list may start
// at phase 4, as a job resumed there). Only what the flags alone decide is
// refused: with flag 0x8 the store's data decides whether the job ends
// after phase 1 or 3.
void CheckPhaseList(const Scenario& s) {
  const std::vector<int>& phases = s.job.phases;
  const std::string flags = FlagsText(s.job.flags);
  for (size_t i = 0; i < phases.size(); ++i) {
    const std::string at = At("job.phases", i) + " " + std::to_string(phases[i]);
    // A phase 1 named again is out of order, named below.
    if (i > 0 && phases[i - 1] == 1 && phases[i] != 1 && !FlagsAskForAPhaseAfterOne(s.job.flags))
      throw ScenarioError(at + " would never run: with job.flags " + flags +
                          " phase 1 reports the job complete, and the job ends there; to go on to phase " +
                          std::to_string(phases[i]) + ", add " +
                          (phases[i] == 2 ? "job flag 0x20 to job.flags (0x40, 0x8 and 0x4 also keep the job on "
                                            "after phase 1)"
                                          : "job flag 0x8 to job.flags (it runs phases 3 and 4)"));
    const std::string refused = PhaseRefusedByFlags(phases[i], s.job.flags);
    if (!refused.empty())
      throw ScenarioError(at + " cannot run: " + refused + ", and job.flags is " + flags +
                          (i == 0 ? "" : " (the phases before it would run, and the job fail there)"));
  }
  for (size_t i = 1; i < phases.size(); ++i) {
    if (phases[i] > phases[i - 1]) continue;
    const std::string at = At("job.phases", i) + " " + std::to_string(phases[i]);
    throw ScenarioError(at + (phases[i] == phases[i - 1] ? " names phase " + std::to_string(phases[i]) + " again"
                                                         : " comes after phase " + std::to_string(phases[i - 1])) +
                        ": the job manager runs a job's phases in rising order (1, 2, 3, 4), each once");
  }
  // With job flag 0x20 the job manager runs phase 2 after phase 1, before
  // any later phase: a list that leaves it out would run phase 3 or 4 over
  // a store the job would have verified first.
  for (size_t i = 1; i < phases.size(); ++i)
    if (phases[i - 1] == 1 && phases[i] > 2 && (s.job.flags & 0x20) != 0)
      throw ScenarioError(At("job.phases", i) + " " + std::to_string(phases[i]) +
                          " would not run right after phase 1: with job flag 0x20 in job.flags " + flags +
                          " the job manager runs phase 2 after phase 1; name phase 2 between them, or take job flag "
                          "0x20 out of job.flags");
  for (size_t i = 1; i < phases.size(); ++i)
    if (phases[i] == 4 && phases[i - 1] != 3)
      throw ScenarioError(At("job.phases", i) + " 4 would never run after phase " + std::to_string(phases[i - 1]) +
                          ": job flag 0x8 runs phase 3 before phase 4, and phase 3 decides whether the store has "
                          "chunks to compact; name phase 3 before phase 4 in job.phases");
}

// The job is one the system runs, with what its type needs. The system reads
// the token's phase and attempt as 32-bit numbers (the text after the first
// and the second colon) and passes the job field on as it is, so the token
// names the job by its id in decimal, whatever its size.
void CheckJob(const Scenario& s) {
  const bool storeVerification = s.job.type == 106 && s.job.storeId != 0;
  std::string job;
  int64_t phase = 0, attempt = 0;
  if (!TokenFields(s.job.token, &job, &phase, &attempt))
    throw ScenarioError("job.token must be \"job:phase:attempt\", three numbers, but is \"" + s.job.token + "\"");
  if (job != std::to_string(s.job.id))
    throw ScenarioError("job.token \"" + s.job.token + "\" names job " + job + ", and job.id is " +
                        std::to_string(s.job.id) + ": the token's first field is the job's id");
  if (phase > kInt32Max || attempt > kInt32Max)
    throw ScenarioError("job.token \"" + s.job.token + "\": its phase and attempt are read as numbers from 0 to " +
                        std::to_string(kInt32Max));
  if (storeVerification && s.job.phases.empty() && (phase < 1 || phase > 4))
    throw ScenarioError("job.token \"" + s.job.token + "\" names phase " + std::to_string(phase) +
                        ", and a deduplication-database verification has phases 1 to 4");
  // A job of phase 3 or 4 alone is refused as a list that names it is.
  if (storeVerification && s.job.phases.empty() && !PhaseRefusedByFlags(phase, s.job.flags).empty())
    throw ScenarioError("job.token \"" + s.job.token + "\" names phase " + std::to_string(phase) +
                        ", which cannot run: " + PhaseRefusedByFlags(phase, s.job.flags) + ", and job.flags is " +
                        FlagsText(s.job.flags));
  if (!s.job.phases.empty() && !storeVerification)
    throw ScenarioError(
        "job.phases names the phases of a deduplication-database verification (job.type 106 with a job.storeId)");
  CheckPhaseList(s);
  if (storeVerification && !s.dedupStore.present)
    throw ScenarioError("job.storeId makes a deduplication-database verification, which reads data.dedupStore; "
                        "the scenario has none");
  if ((s.job.type == 131) != s.reconstruction.present || (s.reconstruction.present && !s.dedupStore.present))
    throw ScenarioError("job.type 131 is a reconstruction: it needs the keys reconstruction and data.dedupStore, "
                        "and reconstruction belongs to job.type 131 only");
  // Its streams read the store through the store's copy; another copy holds
  // no store for them to verify.
  for (size_t i = 0; storeVerification && i < s.streams.size(); ++i)
    if (s.streams[i].source != s.dedupStore.copy)
      throw ScenarioError(At("streams", i) + ".source " + std::to_string(s.streams[i].source) +
                          " is not data.dedupStore.copy " + std::to_string(s.dedupStore.copy) +
                          ": a deduplication-database verification reads the store's copy");
}

// A deduplication-database verification that runs phase 1 (as its token
// names, or among job.phases).
bool RunsPhaseOne(const Scenario& s) {
  if (s.job.type != 106 || s.job.storeId == 0) return false;
  if (!s.job.phases.empty()) return std::find(s.job.phases.begin(), s.job.phases.end(), 1) != s.job.phases.end();
  std::string job;
  int64_t phase = 0, attempt = 0;
  return TokenFields(s.job.token, &job, &phase, &attempt) && phase == 1;
}

// A name goes into the system's records as text of a fixed size: one that
// is empty, holds a control character or would be cut is refused.
void CheckName(const std::string& path, const std::string& name, size_t longest) {
  if (name.empty()) throw ScenarioError(path + " is empty: it must be a name");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) throw ScenarioError(path + " holds a control character: it must be a name");
  if (name.size() > longest)
    throw ScenarioError(path + " is " + std::to_string(name.size()) +
                        " characters long, and the system's records hold " + std::to_string(longest));
}

void CheckNames(const Scenario& s) {
  for (size_t i = 0; i < s.mediaServers.size(); ++i)
    CheckName(At("mediaServers", i), s.mediaServers[i], kLongestMediaServerName);
  for (size_t i = 0; i < s.copies.size(); ++i) CheckName(At("copies", i) + ".name", s.copies[i].name, kLongestCopyName);
}

// A fault on a copy the scenario lacks would never fire, and the run would
// pass for one that met it.
void CheckFaults(const Scenario& s) {
  for (size_t i = 0; i < s.faults.size(); ++i) {
    const ScenarioFault& f = s.faults[i];
    if (f.copy != 0 && s.Copy(f.copy) == nullptr)
      throw ScenarioError(At("faults", i) + ".copy " + std::to_string(f.copy) +
                          " is not a copy of the scenario (0: any copy)");
    if (!f.holdUntil.empty()) {
      if (f.area != "datamover" && f.area != "restore")
        throw ScenarioError(At("faults", i) + ".holdUntil holds a call of the area \"datamover\" or \"restore\", "
                            "not of \"" + f.area + "\"");
      if (f.holdUntil.front() != '/')
        throw ScenarioError(At("faults", i) + ".holdUntil \"" + OneLine(f.holdUntil) +
                            "\" is not an absolute path: the held call waits until a file stands there");
      if (f.errorCode != 0)
        throw ScenarioError(At("faults", i) + " has both holdUntil and errorCode: a held call goes on as it would, "
                            "a failed one fails; give one of them");
      continue;
    }
    // These two answer with the error itself, a negative number: 0 or more
    // is an answer of success, and the fault would change nothing.
    if (f.area == "datamover" && (f.op == kDMOpReadPrimaryFiles || f.op == kDMOpReadPrimaryIds) && f.errorCode >= 0)
      throw ScenarioError(At("faults", i) + ".errorCode " + std::to_string(f.errorCode) + " does not fail " + f.op +
                          ": its answer is the error, a negative number (-6: a container that cannot be read, "
                          "-11: the chunk is in use); 0 or more answers success");
  }
}

void CheckSampleDamage(const Scenario& s) {
  for (size_t i = 0; i < s.damage.size(); ++i) {
    const ScenarioDamage& d = s.damage[i];
    // Damage goes into data the host made; the data of data.existing is the
    // run's input and is never changed.
    if (!s.data.generate)
      throw ScenarioError(At("data.damage", i) + " damages generated data, and the scenario has no data.generate");
    bool reads = false;
    for (const ScenarioStream& st : s.streams) reads = reads || st.reader == d.reader;
    if (!reads)
      throw ScenarioError(At("data.damage", i) + ".reader " + std::to_string(d.reader) + " is no stream's reader");
    if (d.chunk > s.data.chunksPerStream)
      throw ScenarioError(At("data.damage", i) + ".chunk " + std::to_string(d.chunk) + " is not a chunk of the stream: "
                          "it reads chunks 1 to " + std::to_string(s.data.chunksPerStream));
  }
}

// A copy worker puts each tag whole into its destination's raw pipeline
// buffer, header and padding included; a tag that does not fit an empty
// buffer fails its chunk as corrupt and the media manager is told the source
// is bad. Generated data that may hold such a tag is not run.
void CheckRawBuffer(const Scenario& s) {
  const bool walksTags = (s.job.type == 104 || s.job.type == 127) && !s.IsOfflineSnapshot();
  if (!walksTags || !s.data.generate || s.data.chunksPerStream == 0 || s.streams.empty()) return;
  const uint64_t buffer =
      s.rawBufferSize != 0 ? s.rawBufferSize : uint64_t(PipelineSimulator::kDefaultRawBufferSize);
  SampleDataOptions o = SampleDataOptionsOf(s, s.streams.front());
  const uint64_t largest = SampleDataGenerator::LargestRecord(o);
  if (largest <= buffer) return;
  // The largest maxPayload whose tags fit (the record grows with it).
  int64_t lo = -1, hi = o.maxPayload;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    o.maxPayload = static_cast<uint32_t>(mid);
    (SampleDataGenerator::LargestRecord(o) <= buffer ? lo : hi) = mid;
  }
  const std::string bufferText = s.rawBufferSize != 0 ? std::to_string(buffer)
                                                      : "0 (the pipeline's " + std::to_string(buffer) + " bytes)";
  const std::string fits = lo < 0 ? "no tag fits it (a tag's header alone is " +
                                        std::to_string(_PIPE_LINE_TAG_HEADER::kSize) + " bytes)"
                                  : "data.generate.maxPayload at most " + std::to_string(lo) + " fits it";
  throw ScenarioError("data.generate.maxPayload " + std::to_string(s.data.maxPayload) + " makes tags of up to " +
                      std::to_string(largest) + " bytes in a copy's raw buffer (a " +
                      std::to_string(_PIPE_LINE_TAG_HEADER::kSize) +
                      "-byte header and the payload, padded to 8 bytes), and rawBufferSize is " + bufferText +
                      ": a tag larger than the raw buffer fails its chunk. " + fits + "; rawBufferSize at least " +
                      std::to_string(largest) + " holds every tag");
}

}  // namespace

std::vector<std::string> FaultOperations(const std::string& area) {
  if (area == "pipeline")
    return {kPLOpSetup, kPLOpStart, kPLOpStop, kPLOpAlloc, kPLOpWrite, kPLOpFree, kPLOpEncrypt, kPLOpCommit, kPLOpClose};
  if (area == "datamover")
    return {kDMOpGetType,  kDMOpInitialize, kDMOpOpen,       kDMOpRead,          kDMOpSeek,
            kDMOpUndo,     kDMOpClose,      kDMOpCloseMedia, kDMOpQuit,          kDMOpOnError,
            kDMOpResetError, kDMOpCounters, kDMOpVerifyRead, kDMOpStoreBad,      kDMOpInitPrimaryFile,
            kDMOpReadPrimaryFiles, kDMOpReadPrimaryIds, kDMOpClosePrimaryFile};
  if (area == "restore") return {"init_v3", "restoreFile", "finalize"};
  if (area == "mediamanager")
    return {kMMOpGetAllocatedStreamsByJob, kMMOpGetNextChunksForReplicateReader, kMMOpGetNextVolumesForReplicateReader,
            kMMOpReportStatus, kMMOpReportPerReaderStatus, kMMOpGetMMConfigsParam};
  return {};
}

void CheckScenario(const Scenario& s) {
  CheckNames(s);
  CheckCopies(s);
  CheckJob(s);
  CheckStreams(s, s.IsVerification() || s.reconstruction.present);
  CheckFaults(s);
  CheckSampleDamage(s);
  CheckRawBuffer(s);
  CheckStoreDamage(s);
  CheckReadBufferSetting(s);
  if (s.dedupStore.present && RunsPhaseOne(s)) CheckContainerReads(s);
}
