/*
 * Holds a filled Scenario against rules that span several of its parts and throws a ScenarioError,
 * in most cases naming the JSON key at fault, at the first rule broken. CheckScenario sets the
 * order: copies come first, because the later lookups by id mean one definite copy only once ids
 * are known to be distinct. The scenario is never changed, and a normal return means that every
 * check passed. FaultOperations stands apart from this and gives the operation names that belong
 * to a fault area.
 */
#include "host/ScenarioChecks.h"

#include <algorithm>
#include <cstdlib>

#include "host/JsonReader.h"
#include "host/MountPaths.h"
#include "host/StoreChecks.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipelineSimulator.h"

namespace {

// Positions count from 0, so the second copy is shown as "copies[1]".
std::string At(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

bool Known(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void CheckCopies(const Scenario& s) {
  for (size_t i = 0; i < s.copies.size(); ++i) {
    const ScenarioCopy& c = s.copies[i];
    // Compares addresses, not ids: Copy returns the first match, so with ids 1, 2, 1 the third
    // entry gets the address of the first and is refused. `c` must stay a reference into the
    // vector, as a local copy would never match.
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

// `verification` lifts the need for destinations; CheckScenario also passes true for a
// reconstruction.
void CheckStreams(const Scenario& s, bool verification) {
  if (s.streams.empty()) throw ScenarioError("streams must hold at least one stream");
  for (size_t i = 0; i < s.streams.size(); ++i) {
    const ScenarioStream& st = s.streams[i];
    // Looks only at earlier streams, so a stream is not compared with itself and the message can
    // name the one that had the reader first.
    for (size_t k = 0; k < i; ++k)
      if (s.streams[k].reader == st.reader)
        throw ScenarioError(At("streams", i) + ".reader " + std::to_string(st.reader) + " is the reader of " +
                            At("streams", k) + ": readers are distinct");
    if (s.Copy(st.source) == nullptr)
      throw ScenarioError(At("streams", i) + ".source " + std::to_string(st.source) + " is an unknown copy");
    if (st.destinations.empty() && !verification)
      throw ScenarioError(At("streams", i) + ".destinations names no copy, and the job writes to one");
    for (size_t d = 0; d < st.destinations.size(); ++d) {
      // Put together before the tests because both messages start with it, for example
      // "streams[0].destinations[1] 3".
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
  }
}

// "job:phase:attempt", each a number; false when it is not.
bool TokenFields(const std::string& token, int64_t fields[3]) {
  size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    // The last field runs to the end of the text, so a surplus colon falls into it and fails the
    // digit test: "7:1:1:9" leaves "1:9" as the third field.
    const size_t end = i < 2 ? token.find(':', from) : token.size();
    // Refuses a missing colon, an empty field and more than 10 digits. The length limit also keeps
    // strtoll far from overflow.
    if (end == std::string::npos || end == from || end - from > 10) return false;
    const std::string field = token.substr(from, end - from);
    // strtoll would accept a sign or leading blanks and stop at a letter, so digits are required
    // beforehand.
    if (field.find_first_not_of("0123456789") != std::string::npos) return false;
    fields[i] = std::strtoll(field.c_str(), nullptr, 10);
    from = end + 1;
  }
  return true;
}

// The job is one the system runs, with what its type needs.
void CheckJob(const Scenario& s) {
  // Both conditions count: type 106 without a store id is not treated as a deduplication-database
  // verification.
  const bool storeVerification = s.job.type == 106 && s.job.storeId != 0;
  int64_t token[3] = {0, 0, 0};
  // Ten digits can exceed a 32-bit signed integer, so the phase, the middle field, gets its own
  // upper limit.
  if (!TokenFields(s.job.token, token) || token[1] > 2147483647)
    throw ScenarioError("job.token must be \"job:phase:attempt\", three numbers, but is \"" + s.job.token + "\"");
  // The token's phase matters only when job.phases is empty: "42:5:1" is refused without phases
  // but passes here with phases 1 and 2.
  if (storeVerification && s.job.phases.empty() && (token[1] < 1 || token[1] > 4))
    throw ScenarioError("job.token \"" + s.job.token + "\" names phase " + std::to_string(token[1]) +
                        ", and a deduplication-database verification has phases 1 to 4");
  if (!s.job.phases.empty() && !storeVerification)
    throw ScenarioError(
        "job.phases names the phases of a deduplication-database verification (job.type 106 with a job.storeId)");
  if (storeVerification && !s.dedupStore.present)
    throw ScenarioError("job.storeId makes a deduplication-database verification, which reads data.dedupStore; "
                        "the scenario has none");
  // The != refuses both mismatches, type 131 without a reconstruction and a reconstruction under
  // another type. The second half adds the need for a store.
  if ((s.job.type == 131) != s.reconstruction.present || (s.reconstruction.present && !s.dedupStore.present))
    throw ScenarioError("job.type 131 is a reconstruction: it needs the keys reconstruction and data.dedupStore, "
                        "and reconstruction belongs to job.type 131 only");
}

// A fault on a copy the scenario lacks would never fire, and the run would
// pass for one that met it.
void CheckFaults(const Scenario& s) {
  for (size_t i = 0; i < s.faults.size(); ++i)
    if (s.faults[i].copy != 0 && s.Copy(s.faults[i].copy) == nullptr)
      throw ScenarioError(At("faults", i) + ".copy " + std::to_string(s.faults[i].copy) +
                          " is not a copy of the scenario (0: any copy)");
}

void CheckSampleDamage(const Scenario& s) {
  for (size_t i = 0; i < s.damage.size(); ++i) {
    const ScenarioDamage& d = s.damage[i];
    // Damage goes into data the host made; the data of data.existing is the
    // run's input and is never changed.
    if (!s.data.generate)
      throw ScenarioError(At("data.damage", i) + " damages generated data, and the scenario has no data.generate");
    // One stream with this reader is enough, whichever its place in the list.
    bool reads = false;
    for (const ScenarioStream& st : s.streams) reads = reads || st.reader == d.reader;
    if (!reads)
      throw ScenarioError(At("data.damage", i) + ".reader " + std::to_string(d.reader) + " is no stream's reader");
    // Chunks count from 1, so the number equal to chunksPerStream is the last valid one: with 4
    // chunks, 4 passes and 5 is refused.
    if (d.chunk > s.data.chunksPerStream)
      throw ScenarioError(At("data.damage", i) + ".chunk " + std::to_string(d.chunk) + " is not a chunk of the stream: "
                          "it reads chunks 1 to " + std::to_string(s.data.chunksPerStream));
  }
}

}  // namespace

// Knows the same three areas that Scenario::Load accepts. Another area gives an empty list, not an
// error, so the caller has to handle that case.
std::vector<std::string> FaultOperations(const std::string& area) {
  if (area == "pipeline")
    return {kPLOpSetup, kPLOpStart, kPLOpStop, kPLOpAlloc, kPLOpWrite, kPLOpFree, kPLOpEncrypt, kPLOpCommit, kPLOpClose};
  if (area == "datamover")
    return {kDMOpGetType,  kDMOpInitialize, kDMOpOpen,       kDMOpRead,          kDMOpSeek,
            kDMOpUndo,     kDMOpClose,      kDMOpCloseMedia, kDMOpQuit,          kDMOpOnError,
            kDMOpResetError, kDMOpCounters, kDMOpVerifyRead, kDMOpStoreBad,      kDMOpInitPrimaryFile,
            kDMOpReadPrimaryFiles, kDMOpReadPrimaryIds, kDMOpClosePrimaryFile};
  if (area == "mediamanager")
    return {kMMOpGetAllocatedStreamsByJob, kMMOpGetNextChunksForReplicateReader, kMMOpGetNextVolumesForReplicateReader,
            kMMOpReportStatus, kMMOpReportPerReaderStatus, kMMOpGetMMConfigsParam};
  return {};
}

// Expects a scenario that Load has filled. The call order decides which message a scenario with
// several mistakes gets.
void CheckScenario(const Scenario& s) {
  CheckCopies(s);
  CheckJob(s);
  CheckStreams(s, s.IsVerification() || s.reconstruction.present);
  CheckFaults(s);
  CheckSampleDamage(s);
  CheckStoreDamage(s);
}
