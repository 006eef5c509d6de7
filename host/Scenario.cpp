/*
 * Reads a JSON scenario file into a Scenario and refuses one whose parts do not fit together. Load
 * fills the output in a fixed order: media servers, copies, job, streams, data, dedup store,
 * reconstruction. Later parts take defaults from earlier ones or are tested against them, so
 * moving a step changes what is accepted. The helpers report a broken rule by returning false with
 * the text in *error, while a missing key or wrong type throws from the JSON library and is caught
 * once, in Load. Check runs last, on the filled object.
 */
#include "host/Scenario.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/MountPaths.h"
#include "platform/sis/CLinkReader.h"

namespace {

using nlohmann::json;

// Strings are taken first because dump() would keep their JSON quotes. Booleans become "1" or "0",
// and the rest keeps its JSON text, so 5 gives "5" and null gives "null".
std::string ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

// Built on the first call and returned by reference, so the iterators that find() and end() give
// in separate calls belong to the same map and may be compared.
const std::map<std::string, DedupDamageKind>& DamageKinds() {
  static const std::map<std::string, DedupDamageKind> kinds = {
      {"badCrc", DedupDamageKind::kBadCrc},
      {"badSignature", DedupDamageKind::kBadSignature},
      {"undecodablePayload", DedupDamageKind::kUndecodablePayload},
      {"unknownPrimary", DedupDamageKind::kUnknownPrimary},
      {"idleBlock", DedupDamageKind::kIdleBlock},
      {"missingContainer", DedupDamageKind::kMissingContainer},
      {"unreadableContainer", DedupDamageKind::kUnreadableContainer},
      {"missingIndex", DedupDamageKind::kMissingIndex},
      {"unreadableIndex", DedupDamageKind::kUnreadableIndex},
      {"checksumMismatch", DedupDamageKind::kChecksumMismatch},
      {"orphanChunkFolder", DedupDamageKind::kOrphanChunkFolder},
      {"missingVolumeFolder", DedupDamageKind::kMissingVolumeFolder},
  };
  return kinds;
}

// Needs the copies and the job to be in `out` already. Only "copy" is required; an absent key
// leaves the field at the default it holds.
bool ParseDedupStore(const json& j, Scenario* out, std::string* error) {
  ScenarioDedupStore& d = out->dedupStore;
  d.present = true;
  d.copy = j.at("copy").get<uint64_t>();
  // Falls back to the job's store, so a job with storeId 7 and a store without one gives 7.
  d.storeId = j.value("storeId", out->job.storeId);
  d.seed = j.value("seed", d.seed);
  d.mountPathId = j.value("mountPathId", d.mountPathId);
  // A given list replaces the default volumes as a whole; nothing is merged.
  if (j.contains("volumes")) d.volumes = j["volumes"].get<std::vector<uint32_t>>();
  d.chunksPerVolume = j.value("chunksPerVolume", d.chunksPerVolume);
  d.containersPerChunk = j.value("containersPerChunk", d.containersPerChunk);
  d.blocksPerContainer = j.value("blocksPerContainer", d.blocksPerContainer);
  d.compressedPercent = j.value("compressedPercent", d.compressedPercent);
  d.encryptedPercent = j.value("encryptedPercent", d.encryptedPercent);
  d.alignedIndex = j.value("alignedIndex", d.alignedIndex);
  d.keep = j.value("keep", d.keep);
  // An absent "damage" reads as an empty array, so the loop simply does not run.
  for (const auto& x : j.value("damage", json::array())) {
    const std::string kind = x.at("kind").get<std::string>();
    auto it = DamageKinds().find(kind);
    if (it == DamageKinds().end()) {
      *error = "unknown damage kind " + kind;
      return false;
    }
    DedupDamage dmg;
    dmg.kind = it->second;
    // value() returns the type of its default, so the typed zero is what makes this a 64-bit read;
    // a plain 0 would read an int.
    dmg.chunkId = x.value("chunk", uint64_t(0));
    dmg.container = x.value("container", 1u);
    dmg.block = x.value("block", 0u);
    dmg.volumeId = x.value("volume", 0u);
    d.damage.push_back(dmg);
  }
  // Tested after the fallback to the job's id, so it also catches a store and a job that both name
  // none.
  if (d.storeId <= 0) {
    *error = "a dedup store needs a store id";
    return false;
  }
  // Looks among the copies Load has already read, which is why those come before the data section.
  if (out->Copy(d.copy) == nullptr) {
    *error = "the dedup store's copy is not a copy of the scenario";
    return false;
  }
  return true;
}

// Must follow ParseDedupStore and the job, since the last test here reads both. The kind of each
// damage stays text and is only held against a fixed list, where the dedup store's kinds become
// enum values.
bool ParseReconstruction(const json& j, Scenario* out, std::string* error) {
  ScenarioReconstruction& r = out->reconstruction;
  r.present = true;
  r.database = j.value("database", r.database);
  r.chunkHeaderSize = j.value("chunkHeaderSize", r.chunkHeaderSize);
  r.volumesPerList = j.value("volumesPerList", r.volumesPerList);
  r.mediaCrc = j.value("mediaCrc", r.mediaCrc);
  static const char* const kinds[] = {"missingChunkFolder", "missingMetaData", "badLink", "healing", "databaseError"};
  for (const auto& x : j.value("damage", json::array())) {
    ScenarioReconDamage d;
    d.kind = x.at("kind").get<std::string>();
    if (std::find(std::begin(kinds), std::end(kinds), d.kind) == std::end(kinds)) {
      *error = "unknown reconstruction damage kind " + d.kind;
      return false;
    }
    d.chunk = x.value("chunk", uint64_t(0));
    d.link = x.value("link", 0u);
    d.code = x.value("code", 53027);
    d.call = x.value("call", 1);
    r.damage.push_back(d);
  }
  if (r.database != "lost" && r.database != "emptied") {
    *error = "reconstruction.database is \"lost\" or \"emptied\"";
    return false;
  }
  // The header has to hold at least kChunkMetaHeaderFields bytes; exactly that many is accepted.
  if (r.chunkHeaderSize < kChunkMetaHeaderFields || r.volumesPerList == 0) {
    *error = "reconstruction needs a chunk header of at least " + std::to_string(kChunkMetaHeaderFields) +
             " bytes and at least one volume per list";
    return false;
  }
  // Covers one direction only, as this runs just when the key is there. A job of type 131 without
  // a reconstruction is refused by CheckJob in ScenarioChecks.cpp.
  if (out->job.type != 131 || !out->dedupStore.present) {
    *error = "a reconstruction is a job of type 131 over a generated dedup store";
    return false;
  }
  return true;
}

bool Known(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every reference between the scenario's parts must resolve.
bool Check(const Scenario& s, std::string* error) {
  if (s.mediaServers.empty()) {
    *error = "a scenario names at least one media server";
    return false;
  }
  for (const ScenarioCopy& c : s.copies) {
    // Zero stays free as an id because a fault uses copy 0 to mean any copy.
    if (c.id == 0 || c.id >= 1000) {
      *error = "copy ids run from 1 to 999";
      return false;
    }
    if (!Known(s.mediaServers, c.mediaServer)) {
      *error = "copy " + std::to_string(c.id) + " is on an unknown media server " + c.mediaServer;
      return false;
    }
    // An absent mountPath was read as an empty string; testing for it first gives it its own
    // message and lets the next test look at the first character.
    if (c.mountPath.empty()) {
      *error = "copy " + std::to_string(c.id) + " has no mount path";
      return false;
    }
    // An absolute path is taken as it stands; only a relative one has to stay inside the work
    // folder.
    if (c.mountPath[0] != '/' && !MountPathStaysInWork(c.mountPath)) {
      *error = "copy " + std::to_string(c.id) + " has mount path " + c.mountPath +
               ", which is not a folder inside the work folder (a relative mount path may not climb out with \"..\")";
      return false;
    }
  }
  std::vector<uint64_t> readers;
  for (const ScenarioStream& st : s.streams) {
    // `readers` holds the readers of the streams before this one, so with 1, 2, 1 the third stream
    // is refused.
    if (st.reader == 0 || std::count(readers.begin(), readers.end(), st.reader) != 0) {
      *error = "stream readers are distinct and above 0";
      return false;
    }
    readers.push_back(st.reader);
    if (s.Copy(st.source) == nullptr) {
      *error = "stream " + std::to_string(st.reader) + " reads an unknown copy";
      return false;
    }
    // A verification or a reconstruction may leave the destinations out; other jobs need at least
    // one.
    if (st.destinations.empty() && !s.IsVerification() && !s.reconstruction.present) {
      *error = "stream " + std::to_string(st.reader) + " has no destination";
      return false;
    }
    for (uint64_t d : st.destinations) {
      // Every destination must be a known copy other than the source. One named twice passes here
      // and is caught by CheckStreams in ScenarioChecks.cpp.
      if (s.Copy(d) == nullptr || d == st.source) {
        *error = "stream " + std::to_string(st.reader) + " writes to an unknown copy or its source";
        return false;
      }
    }
    if (!Known(s.mediaServers, st.mediaServer)) {
      *error = "stream " + std::to_string(st.reader) + " runs on an unknown media server " + st.mediaServer;
      return false;
    }
  }
  if (s.streams.empty()) {
    *error = "a scenario has at least one stream";
    return false;
  }
  if (!s.job.phases.empty()) {
    // The job's own store id is what makes a verification one of a
    // deduplication database: the store's key alone would run a data
    // verification.
    if (s.job.type != 106 || s.job.storeId == 0) {
      *error = "job.phases names the phases of a deduplication-database verification (type 106 with a store id)";
      return false;
    }
    for (int p : s.job.phases)
      if (p < 1 || p > 4) {
        *error = "job.phases holds phases 1 to 4";
        return false;
      }
  }
  // Applies to generated and existing data alike, since both sections set this one field.
  if (s.data.chunksPerList == 0) {
    *error = "data.generate.chunksPerList must be above 0";
    return false;
  }
  return true;
}

}  // namespace

// Returns the first copy with the id, or null. The pointer leads into `copies`, so adding a copy
// may invalidate it. CheckCopies relies on getting the first match to find duplicate ids.
const ScenarioCopy* Scenario::Copy(uint64_t id) const {
  for (const ScenarioCopy& c : copies)
    if (c.id == id) return &c;
  return nullptr;
}

// Expects a fresh Scenario: lists are appended to, and absent keys keep what the fields hold.
// After a false return `out` may be partly filled and should be dropped.
bool Scenario::Load(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    json doc = json::parse(buffer.str());
    out->description = doc.value("description", "");
    for (const auto& ms : doc.at("mediaServers")) out->mediaServers.push_back(ms.get<std::string>());
    // Has to come before the copies and streams, which take front() as their default media server;
    // front() of an empty vector is undefined.
    if (out->mediaServers.empty()) {
      *error = "a scenario names at least one media server";
      return false;
    }
    for (const auto& c : doc.value("copies", json::array())) {
      ScenarioCopy copy;
      copy.id = c.at("id").get<uint64_t>();
      // A copy with id 3 and no name is called "copy3".
      copy.name = c.value("name", "copy" + std::to_string(copy.id));
      copy.mountPath = c.value("mountPath", "");
      copy.drivePoolType = c.value("drivePoolType", 0);
      copy.mediaServer = c.value("mediaServer", out->mediaServers.front());
      out->copies.push_back(copy);
    }
    const json& j = doc.at("job");
    out->job.id = j.at("id").get<int64_t>();
    out->job.type = j.at("type").get<int64_t>();
    // Job 42 without a token gets "42:1:1", the job:phase:attempt form that CheckJob expects.
    out->job.token = j.value("token", std::to_string(out->job.id) + ":1:1");
    // The contains() guard is needed because `j` is const, and operator[] on a const object must
    // not be given a missing key.
    if (j.contains("storagePolicy")) {
      out->job.storagePolicyId = j["storagePolicy"].value("id", 0);
      out->job.storagePolicyName = j["storagePolicy"].value("name", "");
    }
    out->job.storeId = j.value("storeId", 0);
    out->job.flags = j.value("flags", int64_t(0));
    out->job.phases = j.value("phases", std::vector<int>());
    for (const auto& s : doc.value("streams", json::array())) {
      ScenarioStream stream;
      stream.reader = s.at("reader").get<uint64_t>();
      stream.source = s.at("source").get<uint64_t>();
      for (const auto& d : s.value("destinations", json::array())) stream.destinations.push_back(d.get<uint64_t>());
      for (const auto& v : s.value("volumes", json::array())) stream.volumes.push_back(v.get<uint64_t>());
      // May be null for an unknown source. The first media server then stands in so that reading
      // can go on, and Check refuses the stream afterwards.
      const ScenarioCopy* src = out->Copy(stream.source);
      stream.mediaServer = s.value("mediaServer", src != nullptr ? src->mediaServer : out->mediaServers.front());
      out->streams.push_back(stream);
    }
    // An absent section becomes an empty object, on which the contains() and value() calls below
    // still work.
    const json data = doc.value("data", json::object());
    if (data.contains("generate")) {
      const json& g = data["generate"];
      ScenarioData& d = out->data;
      // The key's presence alone turns generation on; an empty object generates with the default
      // sizes.
      d.generate = true;
      d.chunksPerStream = g.value("chunksPerStream", d.chunksPerStream);
      d.archiveFilesPerChunk = g.value("archiveFilesPerChunk", d.archiveFilesPerChunk);
      d.tagsPerArchiveFile = g.value("tagsPerArchiveFile", d.tagsPerArchiveFile);
      d.maxPayload = g.value("maxPayload", d.maxPayload);
      d.compressedPercent = g.value("compressedPercent", d.compressedPercent);
      d.seed = g.value("seed", d.seed);
      d.chunksPerList = g.value("chunksPerList", d.chunksPerList);
      d.encryptedEvery = g.value("encryptedEvery", d.encryptedEvery);
      // Zero is raised to 1 here, where the other counts are taken as given.
      d.archiveFilesPerSnapJob = std::max(1u, g.value("archiveFilesPerSnapJob", d.archiveFilesPerSnapJob));
      d.rawFormatEvery = g.value("rawFormatEvery", d.rawFormatEvery);
    }
    // Read whether or not data is generated; CheckSampleDamage later refuses damage without
    // data.generate.
    for (const auto& g : data.value("damage", json::array())) {
      ScenarioDamage damage;
      damage.reader = g.at("reader").get<uint64_t>();
      damage.chunk = g.value("chunk", 1u);
      damage.kind = g.at("kind").get<std::string>();
      out->damage.push_back(damage);
    }
    if (data.contains("existing")) {
      out->data.existing = true;
      out->data.chunksPerList = data["existing"].value("chunksPerList", out->data.chunksPerList);
    }
    // The parser has set *error when it returns false. The store goes before the reconstruction,
    // which tests that it is present.
    if (data.contains("dedupStore") && !ParseDedupStore(data["dedupStore"], out, error)) return false;
    if (doc.contains("reconstruction") && !ParseReconstruction(doc["reconstruction"], out, error)) return false;
    // Having neither is allowed; only both together are refused.
    if (out->data.generate && out->data.existing) {
      *error = "data is either generated or existing";
      return false;
    }
    const json jm = doc.value("jobManager", json::object());
    out->jobManager.answerWhileRunning = jm.value("answerWhileRunning", out->jobManager.answerWhileRunning);
    out->jobManager.answerWhenDone = jm.value("answerWhenDone", out->jobManager.answerWhenDone);
    out->jobManager.answerWhenDataLeft = jm.value("answerWhenDataLeft", out->jobManager.answerWhenDataLeft);
    for (const auto& f : doc.value("faults", json::array())) {
      ScenarioFault fault;
      fault.area = f.at("area").get<std::string>();
      fault.op = f.at("op").get<std::string>();
      // Copy 0 stands for any copy, and `call` is 1 when left out.
      fault.copy = f.value("copy", uint64_t(0));
      fault.call = f.value("call", 1);
      fault.errorCode = f.value("errorCode", 0);
      // Only the area is tested here, not whether the operation belongs to it; FaultOperations
      // lists the operations of each area.
      if (fault.area != "pipeline" && fault.area != "datamover" && fault.area != "mediamanager") {
        *error = "unknown fault area " + fault.area;
        return false;
      }
      out->faults.push_back(fault);
    }
    out->rawBufferSize = doc.value("rawBufferSize", 0u);
    // The default must be a double: with an integer 1, a scale of 0.5 would be cut to 0.
    out->timeScale = doc.value("timeScale", 1.0);
    out->timeoutSeconds = doc.value("timeoutSeconds", 300);
    // Kept in a named variable because items() refers to the object it is called on, which has to
    // outlive the loop.
    const json registry = doc.value("registry", json::object());
    for (const auto& kv : registry.items()) out->registry[kv.key()] = ValueText(kv.value());
  } catch (const std::exception& e) {
    *error = std::string("bad scenario: ") + e.what();
    return false;
  }
  // Reached only when everything was read, so Check can follow references between any two parts.
  return Check(*out, error);
}
