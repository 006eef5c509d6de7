/*
 * Loads a scenario file in four steps: ReadScenarioFile takes the bytes, ParseScenarioJson builds
 * the document, Read fills a Scenario section by section, and CheckScenario judges the result as a
 * whole. The sections are read in a fixed order, because later ones take defaults from earlier
 * ones: copies from the media servers, streams from the copies, data from the job. An optional key
 * is read over a default already in place, and closing a section's reader refuses keys that were
 * never asked for. Problems in the document travel as exceptions up to Load, which turns them into
 * an error text and false.
 */
#include "host/scenario/Scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "host/scenario/JsonReader.h"
#include "host/scenario/ScenarioChecks.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sample/SampleData.h"
#include "platform/sis/CLinkReader.h"

namespace {

using nlohmann::json;

// The bounds are 64-bit even for narrower fields, because JsonReader compares in int64_t and
// narrows a value only after it has passed.
const int64_t kInt32 = std::numeric_limits<int32_t>::max();
const int64_t kUint32 = std::numeric_limits<uint32_t>::max();
const int64_t kInt64 = std::numeric_limits<int64_t>::max();
const int64_t kMaxCopyId = 999;  // a destination's resource id is reader * 1000 + copy id
// Generated data numbers a stream's archive files from reader * 1000 + 1 in
// 32 bits, and its chunks from reader * 10000 + 1.
const int64_t kMaxReader = 999999;
// Keeps one reader's chunk numbers clear of the next one's: reader 2 ends at 29999 at the latest,
// and reader 3 starts at 30001.
const int64_t kMaxChunksPerStream = 9999;
// The largest tag the system decodes: data size and its 96-byte header at
// most 1 MiB.
const int64_t kMaxPayload = 1048576 - int64_t(_PIPE_LINE_TAG_HEADER::kSize);
// A chunk of generated data is made in memory before it is written.
const double kMaxChunkBytes = 1024.0 * 1024 * 1024;

// Needs a non-empty mediaServers, whose first entry is the default of a copy that names none.
void ReadCopies(JsonReader& doc, Scenario* out) {
  for (JsonReader& c : doc.Objects("copies")) {
    ScenarioCopy copy;
    c.Require("id");
    c.Integer("id", 1, kMaxCopyId, &copy.id);
    // Built from the id just read, so copy 2 is called copy2 unless the scenario names it.
    copy.name = "copy" + std::to_string(copy.id);
    c.Text("name", &copy.name);
    c.Require("mountPath");
    c.Text("mountPath", &copy.mountPath);
    c.OneOf("drivePoolType", {0, 3, 100001}, "0 (disk), 3 (NAS), 100001 (offline snapshot)", &copy.drivePoolType);
    copy.mediaServer = out->mediaServers.front();
    c.Text("mediaServer", &copy.mediaServer);
    // Comes after the last key is asked for: a key read later than this would be refused as
    // unknown.
    c.Close();
    out->copies.push_back(copy);
  }
}

void ReadJob(JsonReader& doc, Scenario* out) {
  // Object would hand back an empty reader for an absent job, and the error would then complain of
  // job.id instead of job.
  doc.Require("job");
  JsonReader j = doc.Object("job");
  ScenarioJob& job = out->job;
  j.Require("id");
  j.Integer("id", 1, kInt64, &job.id);
  j.Require("type");
  j.OneOf("type", {104, 127, 106, 14, 131},
          "104 (auxiliary copy), 127 (media refresh), 106 (data verification; with a storeId a "
          "deduplication-database verification), 14 (synthetic full), 131 (deduplication-database reconstruction)",
          &job.type);
  // Job 42 gets the token 42:1:1 unless the scenario gives one, so the id has to be read first.
  job.token = std::to_string(job.id) + ":1:1";
  j.Text("token", &job.token);
  if (j.Has("storagePolicy")) {
    JsonReader sp = j.Object("storagePolicy");
    sp.Integer("id", 0, kInt64, &job.storagePolicyId);
    sp.Text("name", &job.storagePolicyName);
    sp.Close();
  }
  j.Integer("storeId", 0, kInt32, &job.storeId);
  j.Integer("flags", 0, kInt32, &job.flags);
  j.Integers("phases", 1, 4, &job.phases);
  j.Close();
}

void ReadStreams(JsonReader& doc, Scenario* out) {
  for (JsonReader& s : doc.Objects("streams")) {
    ScenarioStream stream;
    s.Require("reader");
    s.Integer("reader", 1, kMaxReader, &stream.reader);
    s.Require("source");
    s.Integer("source", 1, kMaxCopyId, &stream.source);
    s.Integers("destinations", 1, kMaxCopyId, &stream.destinations);
    s.Integers("volumes", 0, kInt64, &stream.volumes);
    // The source copy is looked up only for the default media server. An id that matches no copy
    // is not refused here; the stream then takes the first media server.
    const ScenarioCopy* src = out->Copy(stream.source);
    stream.mediaServer = src != nullptr ? src->mediaServer : out->mediaServers.front();
    s.Text("mediaServer", &stream.mediaServer);
    s.Close();
    out->streams.push_back(stream);
  }
}

// Each key is checked against its own range first; the limits further down are on products of keys
// that are each in range.
void ReadGenerate(JsonReader g, bool synthFull, ScenarioData* d) {
  d->generate = true;
  g.Integer("chunksPerStream", 0, kMaxChunksPerStream, &d->chunksPerStream);
  g.Integer("archiveFilesPerChunk", 1, 999, &d->archiveFilesPerChunk);
  g.Integer("tagsPerArchiveFile", 1, kUint32, &d->tagsPerArchiveFile);
  g.Integer("maxPayload", 0, kMaxPayload, &d->maxPayload);
  g.Integer("compressedPercent", 0, 100, &d->compressedPercent);
  g.Integer("seed", 0, kInt64, &d->seed);
  g.Integer("chunksPerList", 1, kUint32, &d->chunksPerList);
  g.Integer("encryptedEvery", 0, kUint32, &d->encryptedEvery);
  g.Integer("archiveFilesPerSnapJob", 1, 99, &d->archiveFilesPerSnapJob);
  g.Integer("rawFormatEvery", 0, kUint32, &d->rawFormatEvery);
  g.Close();
  // A chunk's last archive file runs on into the next chunk, except in a
  // synthetic full.
  const uint64_t chunks = d->chunksPerStream;
  // Ten chunks of 5 files make 10 * 4 + 1 = 41 files, as neighbouring chunks share one, but 50 in
  // a synthetic full. Zero chunks is a case of its own because the shared formula would give 1.
  const uint64_t files = chunks == 0 ? 0
                         : synthFull ? chunks * d->archiveFilesPerChunk
                                     : chunks * (d->archiveFilesPerChunk - 1) + 1;
  // 200 chunks of 6 files make 1001, and reader 1's last file would be numbered 2001, which is
  // reader 2's first.
  if (files > 999)
    throw ScenarioError("data.generate gives each stream " + std::to_string(files) + " archive files (" +
                        (synthFull ? std::string("chunksPerStream x archiveFilesPerChunk in a synthetic full, where "
                                                 "archive files do not span chunks")
                                   : std::string("chunksPerStream x (archiveFilesPerChunk - 1) + 1: a chunk's last "
                                                 "archive file runs on into the next chunk")) +
                        "), and a stream has at most 999: its archive files are numbered reader * 1000 + 1 on");
  // Only the three factors of a chunk's size are set here. Asking the generator for its upper
  // bound now refuses an oversized chunk at load, before any memory is taken for it.
  SampleDataOptions o;
  o.archFilesPerChunk = d->archiveFilesPerChunk;
  o.tagsPerArchFile = d->tagsPerArchiveFile;
  o.maxPayload = d->maxPayload;
  if (SampleDataGenerator::MaxChunkBytes(o) > kMaxChunkBytes)
    throw ScenarioError("data.generate makes chunks of up to " +
                        std::to_string(static_cast<unsigned long long>(SampleDataGenerator::MaxChunkBytes(o))) +
                        " bytes (archiveFilesPerChunk x tagsPerArchiveFile x maxPayload); a chunk is made in memory "
                        "and holds at most 1 GiB");
}

// Runs whether or not data is generated. Reader and kind must be given, while an absent chunk
// keeps the default of ScenarioDamage.
void ReadSampleDamage(JsonReader& data, Scenario* out) {
  for (JsonReader& g : data.Objects("damage")) {
    ScenarioDamage damage;
    g.Require("reader");
    g.Integer("reader", 1, kMaxReader, &damage.reader);
    g.Integer("chunk", 1, kMaxChunksPerStream, &damage.chunk);
    g.Require("kind");
    g.Choice("kind", {"compressed", "encrypted", "signature", "truncated"}, &damage.kind);
    g.Close();
    out->damage.push_back(damage);
  }
}

void ReadDedupStore(JsonReader j, Scenario* out) {
  ScenarioDedupStore& d = out->dedupStore;
  d.present = true;
  j.Require("copy");
  j.Integer("copy", 1, kMaxCopyId, &d.copy);
  // The job's store is the default: with job.storeId 7 and no storeId here the store is 7. The
  // cast keeps the value, since ReadJob bounds it to 32 bits.
  d.storeId = static_cast<int>(out->job.storeId);
  j.Integer("storeId", 1, kInt32, &d.storeId);
  j.Integer("seed", 0, kInt64, &d.seed);
  j.Integer("mountPathId", 1, kInt32, &d.mountPathId);
  j.Integers("volumes", 1, kInt32, &d.volumes);
  j.Integer("chunksPerVolume", 1, kUint32, &d.chunksPerVolume);
  j.Integer("containersPerChunk", 1, kUint32, &d.containersPerChunk);
  j.Integer("blocksPerContainer", 1, kUint32, &d.blocksPerContainer);
  j.Integer("compressedPercent", 0, 100, &d.compressedPercent);
  j.Integer("encryptedPercent", 0, 100, &d.encryptedPercent);
  j.Bool("alignedIndex", &d.alignedIndex);
  j.Bool("keep", &d.keep);
  for (JsonReader& x : j.Objects("damage")) {
    DedupDamage dmg;
    std::string kind;
    // Choice also checks the value it is left with when the key is absent. `kind` starts empty, so
    // without this line a missing key would be reported as a wrong choice instead of a required
    // one.
    x.Require("kind");
    x.Choice("kind", DedupDamageKindNames(), &kind);
    // Choice has limited `kind` to DedupDamageKindNames(), so the lookup is given a listed name.
    DedupDamageKindByName(kind, &dmg.kind);
    x.Integer("chunk", 0, kInt64, &dmg.chunkId);
    x.Integer("container", 1, kUint32, &dmg.container);
    x.Integer("block", 0, kUint32, &dmg.block);
    x.Integer("volume", 0, kInt32, &dmg.volumeId);
    x.Close();
    d.damage.push_back(dmg);
  }
  j.Close();
  // An explicit [] gets past Integers, which has no element to test and clears the default list,
  // so emptiness is caught here.
  if (d.volumes.empty()) throw ScenarioError("data.dedupStore.volumes must name at least one volume");
  if (d.storeId <= 0)
    throw ScenarioError("data.dedupStore.storeId is required when job.storeId is 0: a dedup store needs a store id");
}

void ReadData(JsonReader& doc, Scenario* out) {
  JsonReader data = doc.Object("data");
  // Presence switches a section on: "generate": {} asks for generated data with every default,
  // while an absent key leaves the flag alone. Object cannot tell the two apart, hence the Has.
  if (data.Has("generate")) ReadGenerate(data.Object("generate"), out->IsSynthFull(), &out->data);
  ReadSampleDamage(data, out);
  if (data.Has("existing")) {
    JsonReader e = data.Object("existing");
    out->data.existing = true;
    // The same field that generate fills. The two sections never both count, as the test at the
    // end of this function refuses having both.
    e.Integer("chunksPerList", 1, kUint32, &out->data.chunksPerList);
    e.Close();
  }
  if (data.Has("dedupStore")) ReadDedupStore(data.Object("dedupStore"), out);
  data.Close();
  if (out->data.generate && out->data.existing)
    throw ScenarioError("data.generate and data.existing: data is either generated or existing");
}

void ReadReconstruction(JsonReader j, Scenario* out) {
  ScenarioReconstruction& r = out->reconstruction;
  r.present = true;
  // The key is optional, so the default has to be one of these names itself: Choice checks it even
  // when the key is absent.
  j.Choice("database", {"lost", "emptied"}, &r.database);
  j.Integer("chunkHeaderSize", kChunkMetaHeaderFields, 1048576, &r.chunkHeaderSize);
  j.Integer("volumesPerList", 1, kUint32, &r.volumesPerList);
  j.Bool("mediaCrc", &r.mediaCrc);
  for (JsonReader& x : j.Objects("damage")) {
    ScenarioReconDamage d;
    x.Require("kind");
    x.Choice("kind", {"missingChunkFolder", "missingMetaData", "badLink", "healing", "databaseError"}, &d.kind);
    x.Integer("chunk", 0, kInt64, &d.chunk);
    x.Integer("link", 0, kUint32, &d.link);
    // Set ahead of the read below, so it stands only when the entry gives no code.
    d.code = 53027;
    x.Integer("code", 1, kInt32, &d.code);
    x.Integer("call", 1, kInt32, &d.call);
    x.Close();
    r.damage.push_back(d);
  }
  j.Close();
}

void ReadJobManager(JsonReader jm, ScenarioJobManager* out) {
  // The reservation answers the coordinator acts on.
  const std::vector<int64_t> answers = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 12};
  const char* const meanings = "the reservation answers 0, 1, 2, 3, 4, 5, 6, 7, 9, 11 and 12";
  // A closed set is used because the answers have gaps: 8 and 10 lie within 0 to 12 and are still
  // refused.
  jm.OneOf("answerWhileRunning", answers, meanings, &out->answerWhileRunning);
  jm.OneOf("answerWhenDone", answers, meanings, &out->answerWhenDone);
  jm.OneOf("answerWhenDataLeft", answers, meanings, &out->answerWhenDataLeft);
  jm.Close();
}

void ReadFaults(JsonReader& doc, Scenario* out) {
  for (JsonReader& f : doc.Objects("faults")) {
    ScenarioFault fault;
    f.Require("area");
    f.Choice("area", {"pipeline", "datamover", "mediamanager", "restore"}, &fault.area);
    f.Require("op");
    // The operations allowed depend on the area, so the area must have been read and checked by
    // now.
    f.Choice("op", FaultOperations(fault.area), &fault.op);
    f.Integer("copy", 0, kMaxCopyId, &fault.copy);
    f.Integer("call", 1, kInt32, &fault.call);
    f.Integer("errorCode", -kInt32 - 1, kInt32, &fault.errorCode);
    f.Text("holdUntil", &fault.holdUntil);
    f.Close();
    out->faults.push_back(fault);
  }
}

// A number as the platform reads a setting: whole, in decimal. Written with
// an exponent or a fraction (1e3, 2048.0) the parser keeps it as a double,
// whose text ("1000.0") no reader of a number takes.
std::string RegistryNumber(const json& v, const std::string& path) {
  // Integers keep their own text. Of the rest, 1e3 becomes 1000 and 2.5 is refused.
  if (!v.is_number_float()) return v.dump();
  const double d = v.get<double>();
  // The bound is 2^63, the first double above the range of int64_t; casting it or anything larger
  // is undefined. The strict test on the absolute value also refuses -2^63, although that one
  // would fit.
  if (d == std::floor(d) && std::fabs(d) < 9223372036854775808.0) return std::to_string(static_cast<int64_t>(d));
  throw ScenarioError(path + " must be a whole number (a setting holds an integer), but is " + v.dump());
}

// Registry values become lines of an INI file: a key or value that could
// end its line or start a section would write settings of its own, and a
// NUL byte would end the text a reader of the setting takes.
void ReadRegistry(JsonReader& doc, Scenario* out) {
  // Raw marks the key as asked for, so the document's Close accepts it.
  const json* registry = doc.Raw("registry");
  if (registry == nullptr) return;
  // The constructor refuses a registry that is not an object, which the loop over its keys relies
  // on. This reader is never closed, because the setting names are free and none of them is
  // unknown.
  JsonReader r(*registry, "registry");
  for (auto it = registry->begin(); it != registry->end(); ++it) {
    const std::string path = r.PathOf(it.key());
    const json& v = it.value();
    if (!RegistrySettingName(it.key()))
      throw ScenarioError("registry key \"" + it.key() +
                          "\" is not a setting name: no '=', line break or NUL byte, no space at its ends, and no "
                          "';', '#' or '[' first");
    // Each value ends up as text: true becomes 1 and 8 becomes 8, while null, a list or an object
    // is refused.
    std::string text;
    if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_boolean())
      text = v.get<bool>() ? "1" : "0";
    else if (v.is_number())
      text = RegistryNumber(v, path);
    else
      throw ScenarioError(path + " must be a string, a number or true or false, but is " + JsonTypeName(v));
    // An escape in a JSON string can carry a line break, so "1\n[x]" would arrive here as two
    // lines.
    if (text.find_first_of("\r\n") != std::string::npos) throw ScenarioError(path + " must be one line");
    if (text.find('\0') != std::string::npos) throw ScenarioError(path + " holds a NUL byte: it must be text");
    out->registry[it.key()] = text;
  }
}

void Read(const json& document, Scenario* out) {
  JsonReader doc(document, "");
  doc.Text("description", &out->description);
  doc.Require("mediaServers");
  doc.Texts("mediaServers", &out->mediaServers);
  // ReadCopies and ReadStreams call front() on this list, which is undefined when it is empty.
  if (out->mediaServers.empty()) throw ScenarioError("mediaServers must name at least one media server");
  ReadCopies(doc, out);
  ReadJob(doc, out);
  ReadStreams(doc, out);
  ReadData(doc, out);
  if (doc.Has("reconstruction")) ReadReconstruction(doc.Object("reconstruction"), out);
  // No Has is needed: an absent jobManager gives an empty reader, every key of it is absent, and
  // the defaults stay.
  ReadJobManager(doc.Object("jobManager"), &out->jobManager);
  ReadFaults(doc, out);
  doc.Integer("rawBufferSize", 0, 64 * 1024 * 1024, &out->rawBufferSize);
  doc.Real("timeScale", 0.01, 100, &out->timeScale);
  doc.Integer("timeoutSeconds", 1, 86400, &out->timeoutSeconds);
  ReadRegistry(doc, out);
  // Comes last because each section above marks its key as asked for only when it is read.
  doc.Close();
}

}  // namespace

bool RegistrySettingName(const std::string& key) {
  // The length 4 is given because the string would otherwise end before its NUL. Testing for an
  // empty key first keeps front() and back() valid. "a b" passes, while " a", "a=b" and ";a" do
  // not.
  return !key.empty() && key.find_first_of(std::string("=\r\n\0", 4)) == std::string::npos &&
         std::string(";#[ \t").find(key.front()) == std::string::npos && key.back() != ' ' && key.back() != '\t';
}

// The first copy with the id wins if several share it. The pointer leads into `copies` and holds
// only until that vector changes; callers must expect null for an unknown id.
const ScenarioCopy* Scenario::Copy(uint64_t id) const {
  for (const ScenarioCopy& c : copies)
    if (c.id == id) return &c;
  return nullptr;
}

namespace {

// A scenario is a few KB; a file far larger is not one.
const size_t kMaxScenarioBytes = 16 * 1024 * 1024;

// Links need no case, since fstat describes the file that open reached through them.
const char* KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// The text of the scenario file at `path` (a link is followed). Only a
// regular file is read: the open does not wait for a FIFO's writer, and a
// device or a folder is refused before a byte is read from it.
bool ReadScenarioFile(const std::string& path, std::string* text, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The shared tail of both size errors, which each put their own count before it.
  const std::string tooLarge = " bytes, and a scenario file holds at most 16 MiB (" +
                               std::to_string(kMaxScenarioBytes) + " bytes)";
  struct stat st;
  // fstat asks about the open descriptor, so the file checked is the one read even if the path is
  // replaced meanwhile. From here on a failure clears `ok` instead of returning, so that the
  // descriptor is closed on every path.
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file (it is " + KindOfFile(st.st_mode) + "): a scenario is a JSON file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxScenarioBytes) {
    *error = path + " holds " + std::to_string(static_cast<long long>(st.st_size)) + tooLarge;
    ok = false;
  }
  // Read to the bound and one byte past it, in case the file grows meanwhile.
  char buffer[65536];
  // `text` must come in empty, as its length counts towards the bound. After a failure it may hold
  // the part read so far.
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A signal that interrupts the read before any byte arrives is no failure; the read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text->size() + static_cast<size_t>(n) > kMaxScenarioBytes) {
      *error = path + " holds more than " + std::to_string(kMaxScenarioBytes) + tooLarge;
      ok = false;
    } else {
      // Reached only when the piece fits, so `text` never grows past kMaxScenarioBytes.
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// `out` should be a fresh Scenario: copies, streams, damage and faults are appended to what it
// holds. After false it may be partly filled and is not to be used.
bool Scenario::Load(const std::string& path, Scenario* out, std::string* error) {
  std::string text;
  if (!ReadScenarioFile(path, &text, error)) return false;
  // ScenarioError is itself a std::exception, so its handler has to come first. Its message
  // already names the place and is passed on as it is; anything else, such as an exception of the
  // JSON library, gets a prefix.
  try {
    Read(ParseScenarioJson(text, path), out);
    // Runs once every section is read, so it can compare sections with each other.
    CheckScenario(*out);
  } catch (const ScenarioError& e) {
    *error = e.what();
    return false;
  } catch (const std::exception& e) {
    *error = std::string("bad scenario: ") + e.what();
    return false;
  }
  return true;
}
