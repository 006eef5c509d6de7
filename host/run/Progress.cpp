#include "host/run/Progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>

#include "host/run/Findings.h"
#include "host/run/WriteFailures.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/simulation/ReconSetup.h"
#include "host/simulation/StoreChunkLists.h"
#include "host/util/Words.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/jm/JMSimulator.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/XMLDecoder.h"
#include "platform/mm/MMSimulator.h"
#include "platform/network/CZrNetwork.h"
#include "platform/ods/ZROnDemandSvcClient.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/storage/ZRChunkStore.h"

namespace {

using Status = MediaManager::JobReplStreamStatusReq;
const int kJMStatusSuccess = 7;
// What a stream records when the media manager fails its request for the
// next chunks.
const uint64_t kListErrorClass = 3;
const uint64_t kListErrorCode = 44147;
const char kListErrorText[] = "Get next chunks failed for the stream.";
// A pipeline that cannot store fails every buffer after: its first failures
// tell why.
const size_t kStoreFailuresShown = 3;

std::string Rate(int64_t bytes, double seconds) {
  return seconds > 0.0 ? ByteSize(static_cast<double>(bytes) / seconds) + "/s" : "-";
}

// The stream state a controller's status message stands for (3 in progress,
// 4 completed, 5 failed, 6 failed and failing the job).
int StateOfWireStatus(int status) {
  switch (status) {
    case 3: return 6;
    case 4: return 7;
    case 5: return 8;
    case 6: return 9;
    default: return 0;
  }
}

// The byte ranges of each archive file a copy holds, merged: [begin, end)
// by begin.
using HeldRanges = std::map<uint64_t, std::map<int64_t, int64_t>>;
HeldRanges StoredRanges(uint64_t copyId) {
  std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> pieces;
  for (const MMStoredChunk& c : MMSimulator::Instance().StoredChunks(copyId))
    for (const MMStoredArchFile& af : c.archFiles)
      if (af.physSize > 0) pieces[af.archFileId].push_back({af.physOffset, af.physOffset + af.physSize});
  HeldRanges held;
  for (auto& p : pieces) {
    std::sort(p.second.begin(), p.second.end());
    std::map<int64_t, int64_t>& ranges = held[p.first];
    int64_t begin = 0, end = -1;
    for (const auto& r : p.second) {
      if (r.first > end) {
        if (end >= 0) ranges[begin] = end;
        begin = r.first;
      }
      end = std::max(end, r.second);
    }
    if (end >= 0) ranges[begin] = end;
  }
  return held;
}

// Every byte of the chunk's archive-file parts lies in the copy.
bool Holds(const HeldRanges& held, const SampleChunk& chunk) {
  for (const SampleArchFilePart& p : chunk.parts) {
    if (p.physSize <= 0) continue;
    auto af = held.find(p.archFileId);
    if (af == held.end()) return false;
    auto r = af->second.upper_bound(p.physOffset);
    if (r == af->second.begin() || (--r)->second < p.physOffset + p.physSize) return false;
  }
  return true;
}

// The stream states the controllers sent to the coordinator, by reader: the
// final one when there is one, else the last.
std::map<uint64_t, int> SentStreamStates() {
  std::map<uint64_t, int> states;
  const long tag = Status::kTagId;
  std::set<ZrnHandle_t> ends;
  for (const ZROnDemandLauncher::Launch& l : ZROnDemandLauncher::Instance().Launches()) ends.insert(l.farEnd);
  for (ZrnHandle_t end : ends) {
    for (const CZrNetworkServer::CallRecord& c : CZrNetworkServer::Instance().Calls(end)) {
      if (c.op != CZrNetworkServer::CallRecord::kSend || c.tagId != tag || !c.ok) continue;
      std::unique_ptr<TqMessageBase> m(XMLDecoder::unSerialize(c.text, nullptr));
      if (!m) continue;
      const uint64_t reader = static_cast<uint64_t>(m->getint64(Status::kReaderId));
      const int state = StateOfWireStatus(static_cast<int>(m->getint64(Status::kStatus)));
      auto it = states.find(reader);
      const bool final = it != states.end() && it->second >= 7 && it->second <= 9;
      if (!final) states[reader] = state;
    }
  }
  return states;
}

// Why a verification stream left chunks unchecked, from how it ended and the
// bad chunk it checked last before them (0: the last one checked was good).
std::string UncheckedWhy(const StreamOutcome& s, uint64_t stoppedOn) {
  if (!s.Ended()) return "the stream had not ended";
  if (!s.EndedFailed()) return "the stream completed without reporting them";
  if (stoppedOn != 0) return "the stream stopped on bad chunk " + std::to_string(stoppedOn);
  return std::string("the stream ended failed (") + StreamStateText(s.finalState) + ") before it checked them";
}

const char* DestStatusText(int status) {
  return status < 0 ? "not completed" : status == kJMStatusSuccess ? "completed" : "failed";
}

}  // namespace

JobKind KindOf(const Scenario& scenario) {
  if (scenario.reconstruction.present) return JobKind::kReconstruction;
  if (IsDDBVerfScenario(scenario) && !ReadsStoreChunks(scenario)) return JobKind::kStoreVerification;
  if (scenario.IsVerification()) return JobKind::kVerification;
  if (scenario.IsSynthFull()) return JobKind::kSynthFull;
  if (scenario.IsOfflineSnapshot()) return JobKind::kOfflineSnapshot;
  return JobKind::kCopy;
}

int JobOutcome::ChunksChecked() const {
  int n = 0;
  for (const StreamOutcome& s : streams) n += s.chunksChecked;
  return n;
}

int JobOutcome::StreamsReleased() const {
  int n = 0;
  for (const StreamOutcome& s : streams) n += s.released ? 1 : 0;
  return n;
}

int JobOutcome::ChunksRead() const {
  int n = 0;
  for (const StreamOutcome& s : streams) n += s.chunksRead;
  return n;
}

int JobOutcome::ChunksTotal() const {
  int n = 0;
  for (const StreamOutcome& s : streams) n += s.chunksTotal;
  return n;
}

int64_t JobOutcome::BytesRead() const {
  int64_t n = 0;
  for (const StreamOutcome& s : streams) n += s.bytesRead;
  return n;
}

bool JobOutcome::AllStreamsReleased() const {
  for (const StreamOutcome& s : streams)
    if (!s.released) return false;
  return true;
}

bool JobOutcome::EveryDestinationCompleted() const {
  for (const StreamOutcome& s : streams)
    for (const auto& d : s.destStatus)
      if (d.second != kJMStatusSuccess) return false;
  return true;
}

bool JobOutcome::AnyStreamFailed() const {
  for (const StreamOutcome& s : streams)
    if (s.finalState == 8 || s.finalState == 9) return true;
  return false;
}

bool JobOutcome::AnyChunkListFailed() const {
  for (const StreamOutcome& s : streams)
    if (s.listFailed) return true;
  return false;
}

std::vector<uint64_t> JobOutcome::StreamsWithoutState() const {
  std::vector<uint64_t> readers;
  for (const StreamOutcome& s : streams)
    if (s.finalState < 0) readers.push_back(s.reader);
  return readers;
}

std::string StreamListFailureText(const JobOutcome& outcome) {
  if (outcome.streamListFailures == 0) return "";
  std::string text = "the media manager failed the job's request for its streams";
  const std::vector<uint64_t> none = outcome.StreamsWithoutState();
  if (!none.empty())
    text += ", " + Count(static_cast<long long>(none.size()), "stream") + " never started (" + IdList(none) + ")";
  return text;
}

bool JobOutcome::AnyChunkFailed() const {
  for (const StreamOutcome& s : streams)
    for (const auto& d : s.chunksFailed)
      if (!d.second.empty()) return true;
  return false;
}

int JobOutcome::ChunksUnchecked() const {
  int n = 0;
  for (const StreamOutcome& s : streams) n += static_cast<int>(s.chunksUnchecked.size());
  return n;
}

size_t JobOutcome::ObjectsRestored(size_t* listed, size_t* written) const {
  size_t restored = 0;
  *listed = 0;
  if (written != nullptr) *written = 0;
  for (const StreamOutcome& s : streams) {
    restored += s.objectsRestored;
    *listed += s.objectsListed;
    if (written != nullptr) *written += s.objectsWritten;
  }
  return restored;
}

bool JobOutcome::AnyChunkBad() const {
  for (const StreamOutcome& s : streams)
    if (s.chunksBad != 0) return true;
  return false;
}

namespace {

// Why each chunk of `notCopied` is not held whole by the destination whose
// failed chunks are `failedHere`, in the order a reader would look for it:
// it failed at the source; the stream stopped at an earlier chunk that did;
// the media manager's chunk list failed before it; the stream gave up the
// destination after a chunk failed there; or an archive file of its began
// in a chunk that failed (the rest of that file is not written).
std::map<uint64_t, std::string> WhyNotCopied(const PlannedStream& p, const std::map<uint64_t, FailedChunk>& atSource,
                                             const std::map<uint64_t, FailedChunk>& failedHere,
                                             const std::vector<uint64_t>& notCopied, const StreamOutcome& s) {
  const std::set<uint64_t> left(notCopied.begin(), notCopied.end());
  const std::set<uint64_t> unread(s.chunksUnread.begin(), s.chunksUnread.end());
  std::map<uint32_t, uint64_t> firstChunkOf;  // archive file -> the chunk it begins in
  for (const SampleChunk& c : p.chunks)
    for (const SampleArchFilePart& part : c.parts) firstChunkOf.emplace(part.archFileId, c.chunkId);
  std::map<uint64_t, std::string> why;
  uint64_t stoppedAt = 0;   // the first chunk that failed at the source, when the stream stopped there
  uint64_t failedThere = 0;  // the first chunk that failed here, when no chunk after it was copied here
  for (size_t i = 0; i < p.chunks.size(); ++i) {
    const uint64_t id = p.chunks[i].chunkId;
    if (atSource.count(id) != 0 && stoppedAt == 0) {
      bool rest = true;
      for (size_t j = i; j < p.chunks.size(); ++j) rest = rest && left.count(p.chunks[j].chunkId) != 0;
      if (rest) stoppedAt = id;
    }
    if (failedHere.count(id) != 0 && failedThere == 0) {
      bool rest = true;
      for (size_t j = i + 1; j < p.chunks.size(); ++j)
        rest = rest && (left.count(p.chunks[j].chunkId) != 0 || failedHere.count(p.chunks[j].chunkId) != 0);
      if (rest) failedThere = id;
    }
    if (left.count(id) == 0) continue;
    std::string& w = why[id];
    if (atSource.count(id) != 0) {
      w = "failed at the source";
    } else if (stoppedAt != 0) {
      w = "the stream stopped at chunk " + std::to_string(stoppedAt) + ", which failed at the source";
    } else if (unread.count(id) != 0) {
      w = "left unread when the media manager's chunk list failed";
    } else if (failedThere != 0 && failedThere != id) {
      w = "the stream sent nothing there after chunk " + std::to_string(failedThere) + " failed there";
    } else {
      for (const SampleArchFilePart& part : p.chunks[i].parts) {
        const uint64_t first = firstChunkOf[part.archFileId];
        if (first == id) continue;
        const char* where = atSource.count(first) != 0 ? "at the source" : failedHere.count(first) != 0 ? "there" : nullptr;
        if (where == nullptr) continue;
        w = "its archive file " + std::to_string(part.archFileId) + " began in chunk " + std::to_string(first) +
            ", which failed " + where;
        break;
      }
      if (w.empty()) w = "not held whole";
    }
  }
  return why;
}

}  // namespace

JobOutcome ReadOutcome(const Scenario& scenario, const JobPlan& plan) {
  JobOutcome out;
  out.kind = KindOf(scenario);
  out.heldBefore = plan.heldChunks;
  if (scenario.reconstruction.present) out.reconRecords = ReconRecordsAdded(scenario);
  std::map<uint64_t, VerifiedCount> verified;
  if (out.kind == JobKind::kVerification) verified = CountVerified(plan);
  std::map<uint64_t, RestoredCount> restored;
  if (out.kind == JobKind::kSynthFull) restored = CountRestored(plan);
  std::map<uint64_t, int> states = SentStreamStates();
  out.streamListFailures = static_cast<int>(MMSimulator::Instance().FailedCount(kMMOpGetAllocatedStreamsByJob));
  std::set<uint64_t> listFailed;  // readers whose chunk-list request failed
  std::map<uint64_t, size_t> handed;  // by reader: the chunks the media manager's lists carried
  for (const MMChunkListCall& c : MMSimulator::Instance().ChunkListCalls()) {
    if (c.jobId != scenario.job.id) continue;
    if (c.result != 0) listFailed.insert(c.readerId);
    else if (c.chunks > 0) handed[c.readerId] += static_cast<size_t>(c.chunks);
  }
  std::map<uint64_t, FailedChunk> listErrors;  // by reader
  // Chunks reported with an error, per destination copy: the first error
  // reported for each.
  std::map<uint64_t, std::map<uint64_t, FailedChunk>> failed;
  for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
    for (const MMReportedEntry& e : call.entries)
      for (const AM_ChunkHandler_CopyStreamReport110Msg& r : e.copyReports) {
        if (r.m_ullError == 0) continue;
        FailedChunk f;
        f.chunkId = e.entry.m_ullChunkId;
        f.errorClass = r.m_ullError;
        f.errorCode = r.m_ullMMErrorCode;
        f.text.assign(r.m_szErrorString, strnlen(r.m_szErrorString, sizeof(r.m_szErrorString)));
        // A stream records a failed chunk list on the report entry of the
        // chunk it worked last, which it may have finished whole: the error
        // is the stream's.
        if (listFailed.count(call.request.m_ullReaderId) != 0 && f.errorClass == kListErrorClass &&
            f.errorCode == kListErrorCode && f.text == kListErrorText) {
          listErrors.emplace(call.request.m_ullReaderId, f);
          continue;
        }
        failed[r.m_ullCopyId].emplace(f.chunkId, f);
      }
  std::set<uint64_t> opened;
  for (const DMCall& c : DataMoverSimulator::Instance().Calls())
    if (c.op == kDMOpOpen && c.result == 0) opened.insert(c.chunkId);

  std::map<int64_t, int> completes;  // resource id -> last stream status
  std::set<int64_t> freed;
  for (const JMCall& c : JMSimulator::Instance().Calls(scenario.job.id)) {
    if (c.op == "streamComplete" && c.args.size() > 1) completes[c.args[0]] = static_cast<int>(c.args[1]);
    if (c.op == "freeStreams" && !c.args.empty()) freed.insert(c.args[0]);
    if (c.op == "sendCompleteToJM" && !c.args.empty()) {
      out.phaseResult = static_cast<int>(c.args[0]);
      if (c.args.size() > 1) out.phaseScope = static_cast<int>(c.args[1]);
      ++out.phaseCalls;
    }
  }
  std::map<uint64_t, HeldRanges> extents;
  for (const ScenarioCopy& copy : scenario.copies) extents[copy.id] = StoredRanges(copy.id);
  // Per destination, the source chunks (source copy, volume, chunk) that
  // streams send there and those it holds whole: each counted once.
  std::map<uint64_t, std::set<std::tuple<uint64_t, uint64_t, uint64_t>>> sent, whole;

  for (const PlannedStream& p : plan.streams) {
    StreamOutcome s;
    s.reader = p.stream.reader;
    s.chunksTotal = static_cast<int>(p.chunks.size());
    s.released = freed.count(static_cast<int64_t>(p.sourceRc)) != 0;
    // Chunks are handed out in order: every chunk before the last one opened
    // is finished, and the last one too once the stream was released. Only
    // those the data mover opened were read: a chunk that a NAS device
    // copied or validated itself lies between them unread.
    // A chunk reported failed for the source copy was opened but not read
    // whole.
    size_t firstFailedAtSource = p.chunks.size();
    const std::map<uint64_t, FailedChunk>& atSource = failed[p.stream.source];
    for (size_t i = 0; i < p.chunks.size(); ++i) {
      auto f = atSource.find(p.chunks[i].chunkId);
      if (f == atSource.end()) continue;
      if (s.chunksFailedAtSource.empty()) firstFailedAtSource = i;
      s.chunksFailedAtSource.push_back(f->second);
    }
    size_t lastOpened = 0;
    for (size_t i = 0; i < p.chunks.size(); ++i)
      if (opened.count(p.chunks[i].chunkId) != 0) lastOpened = i + 1;
    // An offline-snapshot stream reads no chunk through a data mover: it
    // works every chunk the media manager handed it, in order.
    if (out.kind == JobKind::kOfflineSnapshot) lastOpened = std::min(p.chunks.size(), handed[s.reader]);
    const size_t finished = s.released ? lastOpened : (lastOpened > 0 ? lastOpened - 1 : 0);
    // A failed request whose error no report carries failed the stream all
    // the same: the stream ends on it.
    auto listError = listErrors.find(s.reader);
    if (listError != listErrors.end() || listFailed.count(s.reader) != 0) {
      s.listFailed = true;
      if (listError != listErrors.end()) s.listError = listError->second;
      for (size_t i = lastOpened; i < p.chunks.size(); ++i) s.chunksUnread.push_back(p.chunks[i].chunkId);
    }
    for (size_t i = 0; i < finished; ++i) {
      if (opened.count(p.chunks[i].chunkId) == 0 || atSource.count(p.chunks[i].chunkId) != 0) continue;
      ++s.chunksRead;
      s.bytesRead += p.chunks[i].physSize;
    }
    for (uint64_t d : p.stream.destinations) {
      int& copied = s.chunksCopied[d];
      int64_t& bytes = s.bytesCopied[d];
      std::vector<FailedChunk>& failedHere = s.chunksFailed[d];
      std::vector<uint64_t>& notCopied = s.chunksNotCopied[d];
      bool pastFailure = false;
      for (const SampleChunk& c : p.chunks) {
        auto f = failed[d].find(c.chunkId);
        if (f != failed[d].end()) failedHere.push_back(f->second);
        const bool behind = pastFailure;
        pastFailure = pastFailure || f != failed[d].end() || atSource.count(c.chunkId) != 0;
        const std::tuple<uint64_t, uint64_t, uint64_t> key{p.stream.source, c.volumeId, c.chunkId};
        sent[d].insert(key);
        // A chunk that failed at the source was not read whole, whatever
        // bytes of its archive files the copy holds from other chunks.
        if (atSource.count(c.chunkId) == 0 && Holds(extents[d], c)) {
          ++copied;
          bytes += c.physSize;
          if (whole[d].insert(key).second) out.sourceChunksWhole[d].bytes += c.physSize;
        } else if (f == failed[d].end()) {
          notCopied.push_back(c.chunkId);
          if (behind) s.notCopiedAfterFailure[d].insert(c.chunkId);
        }
      }
      // A stream stops on a chunk that failed at its source: it sends no
      // chunk after it to any destination.
      const size_t after = p.chunks.size() - firstFailedAtSource;
      if (after != 0 && notCopied.size() == after && notCopied.front() == p.chunks[firstFailedAtSource].chunkId)
        s.notCopiedFrom[d] = notCopied.front();
      s.whyNotCopied[d] = WhyNotCopied(p, atSource, failed[d], notCopied, s);
    }
    const VerifiedCount& v = verified[s.reader];
    s.chunksChecked = v.checked;
    s.chunksOnDevice = v.onDevice;
    s.chunksBad = v.bad;
    s.objectsRestored = restored[s.reader].restored;
    s.objectsWritten = restored[s.reader].written;
    s.objectsListed = restored[s.reader].listed;
    auto st = states.find(s.reader);
    s.finalState = st != states.end() ? st->second : -1;
    if (out.kind == JobKind::kVerification && !v.unchecked.empty()) {
      s.chunksUnchecked = v.unchecked;
      s.uncheckedWhy = UncheckedWhy(s, v.stoppedOn);
    }
    for (const auto& d : p.destRcs) {
      auto c = completes.find(static_cast<int64_t>(d.second));
      s.destStatus[d.first] = c != completes.end() ? c->second : -1;
    }
    out.streams.push_back(s);
  }
  for (const auto& d : sent) {
    SourceChunksHeld& held = out.sourceChunksWhole[d.first];
    held.total = static_cast<int>(d.second.size());
    held.whole = static_cast<int>(whole[d.first].size());
  }
  for (const PLStoreFailure& f : PipelineSimulator::Instance().StoreFailures()) {
    std::vector<StoreFailure>& kept = out.storeFailures[f.copyId];
    // Streams that write one copy each meet its full disk: one failure is
    // told once.
    const bool told = std::any_of(kept.begin(), kept.end(), [&f](const StoreFailure& k) {
      return k.what == f.what && k.error == f.error;
    });
    if (!told && kept.size() < kStoreFailuresShown) kept.push_back(StoreFailure{f.what, f.error});
  }
  for (const ScenarioCopy& copy : scenario.copies) {
    for (const MMStoredChunk& c : MMSimulator::Instance().StoredChunks(copy.id)) {
      out.storedBytes[copy.id] += c.physSize;
      ++out.storedChunks[copy.id];
    }
  }
  return out;
}

void ReadChunksOnDisk(const Scenario& scenario, const JobPlan& plan, JobOutcome* outcome) {
  std::set<uint64_t> destinations;
  for (const ScenarioStream& st : scenario.streams) destinations.insert(st.destinations.begin(), st.destinations.end());
  // A generated source chunk may share a volume and an id range with a
  // destination's: it is the run's data, not a chunk it stored.
  std::set<std::pair<uint64_t, uint64_t>> sources;
  for (const PlannedStream& p : plan.streams)
    for (const SampleChunk& c : p.chunks) sources.insert({c.volumeId, c.chunkId});
  ZRChunkStore& store = ZRChunkStore::Instance();
  for (uint64_t copy : destinations) {
    std::set<uint64_t> reported;
    for (const MMStoredChunk& c : MMSimulator::Instance().StoredChunks(copy)) reported.insert(c.chunkId);
    ChunksOnDisk& disk = outcome->onDisk[copy];
    std::string mountPath;
    if (!store.MountPath(copy, &mountPath)) continue;
    const uint64_t volume = store.VolumeIdFor(copy);
    std::set<uint64_t> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(mountPath + "/V_" + std::to_string(volume), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      // Only a name the writer gives: the id as it writes numbers.
      const std::string name = it->path().filename().string();
      if (name.rfind("CHUNK_", 0) != 0 || name.size() > 26) continue;
      const uint64_t id = std::strtoull(name.c_str() + 6, nullptr, 10);
      if (name != "CHUNK_" + std::to_string(id)) continue;
      if (id >= plan.firstChunkId && sources.count({volume, id}) == 0) ids.insert(id);
    }
    for (uint64_t id : ids) {
      struct stat st;
      const std::string data = ZRChunkStore::ChunkDataPath(mountPath, volume, id);
      // A chunk still being written (a time-out) has only its part file.
      const std::string part = ZRChunkStore::ChunkFolder(mountPath, volume, id) + "/" + ZRChunkStore::kPartDataName;
      const bool closed = ::lstat(data.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (!closed && (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
      disk.bytes += st.st_size;
      (closed && reported.count(id) != 0 ? disk.whole : disk.partWay).push_back(id);
    }
  }
}

std::vector<uint64_t> FailedChunkIds(const JobOutcome& outcome) {
  std::set<uint64_t> ids;
  for (const StreamOutcome& s : outcome.streams) {
    for (const FailedChunk& c : s.chunksFailedAtSource) ids.insert(c.chunkId);
    for (const auto& d : s.chunksFailed)
      for (const FailedChunk& c : d.second) ids.insert(c.chunkId);
  }
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

const char* StreamStateText(int state) {
  static const char* const names[] = {"STREAM_INVALID",           "STREAM_INFO_RECEIVED",     "AGENT_FOR_STREAM_STARTING",
                                      "AGENT_FOR_STREAM_STARTED", "STREAM_SENT_TO_AGENT",     "STREAM_RECEIVED_BY_AGENT",
                                      "STREAM_IN_PROGRESS",       "STREAM_COMPLETED_SUCCESS", "STREAM_COMPLETED_FAILURE",
                                      "STREAM_FAILED_FAIL_THE_JOB"};
  if (state < 0) return "no state reported";
  return state < 10 ? names[state] : "UNKNOWN";
}

const char* PhaseResultText(int status) {
  switch (status) {
    case -1: return "not sent";
    case 1: return "SUCCESS";
    case 2: return "FAILED";
    case 3: return "PARTIAL SUCCESS";
    case 14: return "COMPLETED WITH WARNINGS";
    default: return "UNKNOWN";
  }
}

std::string ProgressLine(const JobOutcome& outcome, double seconds, int answer, bool onceReleased) {
  char line[384];
  const std::string bytes = ByteSize(static_cast<double>(outcome.BytesRead()));
  const std::string rate = Rate(outcome.BytesRead(), seconds);
  switch (outcome.kind) {
    case JobKind::kCopy:
      std::snprintf(line, sizeof(line), "Progress   : chunks read %d/%d  bytes %s  rate %s  (%.1f s)",
                    outcome.ChunksRead(), outcome.ChunksTotal(), bytes.c_str(), rate.c_str(), seconds);
      break;
    case JobKind::kVerification: {
      // The controllers report what their streams found when the streams
      // end; until then a chunk read back has been checked as it was read.
      int checked = 0;
      for (const StreamOutcome& s : outcome.streams)
        checked += std::max(s.chunksChecked, s.chunksRead + s.chunksOnDevice);
      std::snprintf(line, sizeof(line), "Progress   : chunks checked %d/%d  bytes read %s  rate %s  (%.1f s)", checked,
                    outcome.ChunksTotal(), bytes.c_str(), rate.c_str(), seconds);
      break;
    }
    case JobKind::kSynthFull: {
      // A stream writes its objects into a chunk that counts once stored
      // whole, at the stream's end: how far the restore got is told beside.
      size_t listed = 0, written = 0;
      const size_t restored = outcome.ObjectsRestored(&listed, &written);
      if (written > restored)
        std::snprintf(line, sizeof(line),
                      "Progress   : objects restored %zu/%zu, %zu more in chunks not stored whole  (%.1f s)", restored,
                      listed, written - restored, seconds);
      else
        std::snprintf(line, sizeof(line), "Progress   : objects restored %zu/%zu  (%.1f s)", restored, listed, seconds);
      break;
    }
    case JobKind::kReconstruction:
      std::snprintf(line, sizeof(line), "Progress   : records added %lld  (%.1f s)",
                    static_cast<long long>(outcome.reconRecords), seconds);
      break;
    case JobKind::kOfflineSnapshot:
    case JobKind::kStoreVerification:
      std::snprintf(line, sizeof(line), "Progress   : streams ended %d/%zu  (%.1f s)", outcome.StreamsReleased(),
                    outcome.streams.size(), seconds);
      break;
  }
  // Every stream was released, and the job has not ended: it moves no more
  // until the job manager answers it (a coordinator told to wait for more
  // streams, or to ask again later), which the line says in place of a rate
  // that only falls.
  if (answer < 0 || outcome.streams.empty() || !outcome.AllStreamsReleased()) return line;
  std::string text = line;
  size_t cut = text.find("  rate");
  if (cut == std::string::npos) cut = text.find("  (");
  text = text.substr(0, cut) + "; every stream was released, the job waits for the job manager's answer (it answered " +
         std::to_string(answer) + (onceReleased ? " once every stream was released)" : " while the streams were out)");
  char time[32];
  std::snprintf(time, sizeof(time), "  (%.1f s)", seconds);
  return text + time;
}

namespace {

// One destination of a copy stream: what it holds whole, what was reported
// failed there (each chunk with its error) and what the stream left uncopied.
void DestinationLines(const ScenarioCopy* copy, uint64_t copyId, const StreamOutcome& s, int status,
                      std::vector<std::string>* lines) {
  char line[2600];
  const std::string name = copy != nullptr ? OneLine(copy->name) : "?";
  auto copied = s.chunksCopied.find(copyId);
  auto failed = s.chunksFailed.find(copyId);
  auto notCopied = s.chunksNotCopied.find(copyId);
  const std::vector<FailedChunk> noFailures;
  const std::vector<uint64_t> none;
  const std::vector<FailedChunk>& f = failed != s.chunksFailed.end() ? failed->second : noFailures;
  const std::vector<uint64_t>& n = notCopied != s.chunksNotCopied.end() ? notCopied->second : none;
  std::snprintf(line, sizeof(line), "  -> copy %llu (%s): chunks copied %d of %d, failed %zu, not copied %zu, stream %s",
                static_cast<unsigned long long>(copyId), name.c_str(), copied != s.chunksCopied.end() ? copied->second : 0,
                s.chunksTotal, f.size(), n.size(), DestStatusText(status));
  lines->push_back(line);
  for (const FailedChunk& c : f) {
    std::snprintf(line, sizeof(line), "     chunk %llu failed: class %llu, code %llu, \"%s\"",
                  static_cast<unsigned long long>(c.chunkId), static_cast<unsigned long long>(c.errorClass),
                  static_cast<unsigned long long>(c.errorCode), OneLine(c.text).c_str());
    lines->push_back(line);
  }
  if (n.empty()) return;
  // The chunks grouped by why they were not copied, in the stream's order of
  // their first chunk.
  std::vector<std::pair<std::string, std::vector<uint64_t>>> groups;
  auto whyHere = s.whyNotCopied.find(copyId);
  for (uint64_t id : n) {
    std::string why = "not held whole";
    if (whyHere != s.whyNotCopied.end() && whyHere->second.count(id) != 0) why = whyHere->second.at(id);
    auto g = std::find_if(groups.begin(), groups.end(), [&why](const auto& x) { return x.first == why; });
    if (g == groups.end()) groups.emplace_back(why, std::vector<uint64_t>{id});
    else g->second.push_back(id);
  }
  // One reason for every chunk is told once, before them.
  std::string after;
  auto from = s.notCopiedFrom.find(copyId);
  const std::string stopped = from == s.notCopiedFrom.end() ? std::string()
      : "the stream stopped at chunk " + std::to_string(from->second) + ", which failed at the source";
  if (from != s.notCopiedFrom.end() && groups.size() <= 2 && groups.front().first == "failed at the source" &&
      (groups.size() == 1 || groups.back().first == stopped))
    after = " from chunk " + std::to_string(from->second) + " on, which failed at the source";
  else if (groups.size() == 1 && groups.front().first == "failed at the source")
    after = ", as they failed at the source";
  else if (groups.size() == 1 && groups.front().first == "left unread when the media manager's chunk list failed")
    after = ", " + groups.front().first;
  else if (groups.size() == 1 && groups.front().first.rfind("the stream sent nothing there after chunk ", 0) == 0)
    after = groups.front().first.substr(std::strlen("the stream sent nothing there"));
  if (!after.empty()) {
    lines->push_back("     not copied" + after + ": " + IdList(n));
    return;
  }
  std::string each;
  for (const auto& g : groups) each += (each.empty() ? "" : "; ") + IdList(g.second) + " (" + g.first + ")";
  lines->push_back("     not copied: " + each);
}

// "2 chunk folders this run wrote, 79.7 MiB of CHUNK_DATA: 0 whole, 2
// part-way (900000 900002)".
std::string DiskText(const ChunksOnDisk& d) {
  std::string text = Count(static_cast<long long>(d.whole.size() + d.partWay.size()), "chunk folder") +
                     " this run wrote, " + ByteSize(static_cast<double>(d.bytes)) + " of CHUNK_DATA: " +
                     std::to_string(d.whole.size()) + " whole";
  if (!d.whole.empty()) text += " (" + IdList(d.whole) + ")";
  text += ", " + std::to_string(d.partWay.size()) + " part-way";
  if (!d.partWay.empty()) text += " (" + IdList(d.partWay) + ")";
  return text;
}

// What the run left in a destination's folder, when the disk says more than
// the chunks the destination reported: chunk folders still being written at
// a time-out, or left by a chunk that failed part-way. The job may go on
// writing after a time-out, so the line says when it was read.
void DiskLine(const JobOutcome& outcome, uint64_t copyId, int reported, std::vector<std::string>* lines) {
  auto it = outcome.onDisk.find(copyId);
  if (it == outcome.onDisk.end()) return;
  const ChunksOnDisk& d = it->second;
  if (!outcome.timedOut && d.partWay.empty() && static_cast<int>(d.whole.size()) == reported) return;
  const char* when = outcome.stopped ? "  on disk as of the stop: "
                     : outcome.timedOut ? "  on disk as of the time-out: "
                                        : "  on disk: ";
  lines->push_back(when + DiskText(d));
}

// Why a destination's pipelines could not store its data, naming a full
// file system: the worker's own error says only that a write failed.
void StoreFailureLines(const JobOutcome& outcome, uint64_t copyId, std::vector<std::string>* lines) {
  auto it = outcome.storeFailures.find(copyId);
  if (it == outcome.storeFailures.end()) return;
  std::string mountPath;
  ZRChunkStore::Instance().MountPath(copyId, &mountPath);
  for (const StoreFailure& f : it->second) {
    std::string line = "  not stored: " + OneLine(f.what);
    line += FullFileSystemNote(f.error, mountPath.empty() ? std::string("the copy") : mountPath);
    lines->push_back(line);
  }
}

}  // namespace

std::vector<std::string> StoppedDiskLines(const Scenario& scenario, const JobPlan& plan) {
  std::vector<std::string> lines;
  JobOutcome outcome = ReadOutcome(scenario, plan);
  // The jobs that write chunks: copies (media refreshes too) and synthetic
  // fulls; a snapshot's replication and the others write none.
  if (outcome.kind != JobKind::kCopy && outcome.kind != JobKind::kSynthFull) return lines;
  ReadChunksOnDisk(scenario, plan, &outcome);
  for (const auto& d : outcome.onDisk) {
    const ScenarioCopy* copy = scenario.Copy(d.first);
    lines.push_back("On disk    : copy " + std::to_string(d.first) + " (" +
                    (copy != nullptr ? OneLine(copy->name) : std::string("?")) + ") once stopped: " + DiskText(d.second));
  }
  return lines;
}

std::vector<std::string> SummaryLines(const Scenario& scenario, const JobOutcome& outcome, double seconds) {
  std::vector<std::string> lines;
  // A copy's line holds its name (255 characters, of up to 4 bytes each).
  char line[2600];
  const JobKind kind = outcome.kind;
  for (const StreamOutcome& s : outcome.streams) {
    std::string what;
    if (kind == JobKind::kCopy) {
      std::snprintf(line, sizeof(line), ", chunks read %d/%d, %s", s.chunksRead, s.chunksTotal,
                    ByteSize(static_cast<double>(s.bytesRead)).c_str());
      what = line;
    } else if (kind == JobKind::kVerification) {
      std::string device;
      if (s.chunksOnDevice != 0) device = " (" + std::to_string(s.chunksOnDevice) + " on the NAS device)";
      std::string unchecked;
      if (!s.chunksUnchecked.empty()) unchecked = ", " + std::to_string(s.chunksUnchecked.size()) + " not checked";
      std::snprintf(line, sizeof(line), ", chunks checked %d/%d%s, %s read, %d found bad%s", s.chunksChecked,
                    s.chunksTotal, device.c_str(), ByteSize(static_cast<double>(s.bytesRead)).c_str(), s.chunksBad,
                    unchecked.c_str());
      what = line;
    } else if (kind == JobKind::kSynthFull) {
      std::snprintf(line, sizeof(line), ", objects restored %zu of %zu", s.objectsRestored, s.objectsListed);
      what = line;
    }
    // The reader id follows the label, so that the column holds for the
    // longest one a scenario may give (999999).
    std::snprintf(line, sizeof(line), "Stream     : %llu: %s%s", static_cast<unsigned long long>(s.reader),
                  StreamStateText(s.finalState), what.c_str());
    lines.push_back(line);
    // A synthetic full's stream records every failure for its reader, also
    // one of writing the new backup: a destination that could not store
    // what was restored is named in its place.
    std::string where = "at the source";
    if (kind == JobKind::kSynthFull)
      for (const auto& d : s.destStatus)
        if (outcome.storeFailures.count(d.first) != 0) {
          where = "writing copy " + std::to_string(d.first) + ", which could not store it";
          break;
        }
    for (const FailedChunk& c : s.chunksFailedAtSource) {
      std::snprintf(line, sizeof(line), "  chunk %llu failed %s: class %llu, code %llu, \"%s\"",
                    static_cast<unsigned long long>(c.chunkId), where.c_str(),
                    static_cast<unsigned long long>(c.errorClass), static_cast<unsigned long long>(c.errorCode),
                    OneLine(c.text).c_str());
      lines.push_back(line);
    }
    if (s.listFailed && s.listError.errorClass == 0) {
      lines.push_back("  the media manager failed the stream's request for its next chunks; no report of the stream "
                      "carries the error");
    } else if (s.listFailed) {
      std::snprintf(line, sizeof(line),
                    "  the media manager failed the stream's request for its next chunks: class %llu, code %llu, \"%s\"",
                    static_cast<unsigned long long>(s.listError.errorClass),
                    static_cast<unsigned long long>(s.listError.errorCode), OneLine(s.listError.text).c_str());
      lines.push_back(line);
    }
    if (s.listFailed) lines.push_back("  left unread: " + IdList(s.chunksUnread));
    for (const auto& d : s.destStatus) {
      const ScenarioCopy* copy = scenario.Copy(d.first);
      if (kind == JobKind::kCopy) {
        DestinationLines(copy, d.first, s, d.second, &lines);
        continue;
      }
      std::snprintf(line, sizeof(line), "  -> copy %llu (%s): stream %s", static_cast<unsigned long long>(d.first),
                    copy != nullptr ? OneLine(copy->name).c_str() : "?", DestStatusText(d.second));
      lines.push_back(line);
    }
  }
  // Without the streams' list a stream is never started: no state of it
  // tells why, so the line does.
  const std::string listFailure = StreamListFailureText(outcome);
  if (!listFailure.empty()) lines.push_back("Streams    : " + listFailure);
  if (kind == JobKind::kCopy || kind == JobKind::kSynthFull) {
    // Every destination has its line, also one that holds nothing.
    std::map<uint64_t, int64_t> held = outcome.storedBytes;
    for (const StreamOutcome& s : outcome.streams)
      for (const auto& d : s.destStatus) held.emplace(d.first, 0);
    for (const auto& c : held) {
      const ScenarioCopy* copy = scenario.Copy(c.first);
      const std::string shown = copy != nullptr ? OneLine(copy->name) : "?";
      const char* name = shown.c_str();
      auto stored = outcome.storedChunks.find(c.first);
      const std::string own = Count(stored != outcome.storedChunks.end() ? stored->second : 0, "chunk");
      // The folder may hold other runs' chunks too: named apart, so that the
      // line tells what the disk holds without taking them for this job's.
      auto before = outcome.heldBefore.find(c.first);
      const std::string beside = before != outcome.heldBefore.end() && before->second != 0
                                     ? ", beside " + Count(before->second, "chunk") + " it held before the run"
                                     : std::string();
      const char* asOf = outcome.stopped ? ", as of the stop" : outcome.timedOut ? ", as of the time-out" : "";
      if (kind == JobKind::kSynthFull) {
        std::snprintf(line, sizeof(line), "Copy %-5llu : %s holds %s in %s%s%s", static_cast<unsigned long long>(c.first),
                      name, ByteSize(static_cast<double>(c.second)).c_str(), own.c_str(), beside.c_str(), asOf);
        lines.push_back(line);
        // The new backup's chunk folders, as a copy's: one cut short by a
        // time-out or a failed write stands part-made on the disk.
        DiskLine(outcome, c.first, stored != outcome.storedChunks.end() ? stored->second : 0, &lines);
        StoreFailureLines(outcome, c.first, &lines);
        continue;
      }
      // A destination packs the source chunks it receives into chunks of its
      // own; those also keep what a chunk that failed part-way left there.
      auto held = outcome.sourceChunksWhole.find(c.first);
      const SourceChunksHeld none;
      const SourceChunksHeld& h = held != outcome.sourceChunksWhole.end() ? held->second : none;
      const int whole = h.whole, total = h.total;
      const int64_t wholeBytes = h.bytes;
      std::string rest;
      if (c.second > wholeBytes)
        rest = "; they also keep " + ByteSize(static_cast<double>(c.second - wholeBytes)) + " of chunks not copied whole";
      std::snprintf(line, sizeof(line), "Copy %-5llu : %s holds %d of %s copied whole, %s of source data, in %s of its own%s%s%s",
                    static_cast<unsigned long long>(c.first), name, whole, Count(total, "source chunk").c_str(),
                    ByteSize(static_cast<double>(wholeBytes)).c_str(), own.c_str(), beside.c_str(), rest.c_str(), asOf);
      lines.push_back(line);
      DiskLine(outcome, c.first, stored != outcome.storedChunks.end() ? stored->second : 0, &lines);
      StoreFailureLines(outcome, c.first, &lines);
    }
  }
  const std::string bytes = ByteSize(static_cast<double>(outcome.BytesRead()));
  const std::string rate = Rate(outcome.BytesRead(), seconds);
  switch (kind) {
    case JobKind::kCopy:
      std::snprintf(line, sizeof(line), "Total      : chunks read %d/%d, %s in %.2f s, rate %s", outcome.ChunksRead(),
                    outcome.ChunksTotal(), bytes.c_str(), seconds, rate.c_str());
      break;
    case JobKind::kVerification: {
      std::string unchecked;
      if (outcome.ChunksUnchecked() != 0) unchecked = " (" + std::to_string(outcome.ChunksUnchecked()) + " not checked)";
      std::snprintf(line, sizeof(line), "Total      : chunks checked %d/%d%s, %s read in %.2f s, rate %s",
                    outcome.ChunksChecked(), outcome.ChunksTotal(), unchecked.c_str(), bytes.c_str(), seconds,
                    rate.c_str());
      break;
    }
    case JobKind::kSynthFull: {
      size_t listed = 0;
      const size_t restored = outcome.ObjectsRestored(&listed);
      std::snprintf(line, sizeof(line), "Total      : objects restored %zu of %zu in %.2f s", restored, listed, seconds);
      break;
    }
    default:
      std::snprintf(line, sizeof(line), "Time       : %.2f s", seconds);
      break;
  }
  lines.push_back(line);
  if (kind == JobKind::kReconstruction)
    for (const std::string& l : ReconSummaryLines(scenario)) lines.push_back(l);
  // The number is the phase status the job sent the job manager, not the
  // host's exit status.
  if (outcome.phaseResult < 0)
    std::snprintf(line, sizeof(line), "Phase      : %s (the job sent the job manager no phase status)",
                  PhaseResultText(outcome.phaseResult));
  else
    std::snprintf(line, sizeof(line), "Phase      : %s (phase status %d sent to the job manager)",
                  PhaseResultText(outcome.phaseResult), outcome.phaseResult);
  lines.push_back(line);
  return lines;
}
