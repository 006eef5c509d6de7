/*
 * Answers media manager calls from scripts and logs them, so that a caller can be run against
 * chosen answers and failures. An answering method counts its call, decides whether it fails,
 * fills the reply and logs the result, with m_mu guarding the shared state. Chunk lists and status
 * reports are tied together: GetNextChunks remembers the lists it gave each (job, reader), opened
 * or reported chunks move that reader's position forward, and a reader that starts over gets the
 * remaining work queued again. Separate hooks count handlers and can hold one during its creation.
 */
#include "platform/mm/MMSimulator.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "service/ZRStringUtils.h"

// These strings are the keys of the call counts and failure scripts as well as the names in the
// call log, so FailAt, FailAlways and CallCount work only with exactly the same text.
const char* const kMMOpGetAllocatedStreamsByJob = "getAllocatedStreamsByJob";
const char* const kMMOpGetNextChunksForReplicateReader = "getNextChunksForReplicateReader";
const char* const kMMOpGetNextVolumesForReplicateReader = "getNextVolumesForReplicateReader";
const char* const kMMOpReportStatus = "reportStatus";
const char* const kMMOpReportPerReaderStatus = "reportPerReaderStatus";
const char* const kMMOpGetMMConfigsParam = "getMMConfigsParam";

MMSimulator& MMSimulator::Instance() {
  // Never destroyed: handlers may still call while the process exits.
  static MMSimulator* instance = new MMSimulator();
  return *instance;
}

MMSimulator::MMSimulator() {}

// The live handler count is left alone, since existing handlers will still report their
// destruction. The error texts stay too, because a response already given out may point into them.
void MMSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_calls.clear();
  m_reports.clear();
  m_counts.clear();
  m_failed.clear();
  m_failAt.clear();
  m_failAlways.clear();
  m_scripts.clear();
  m_created = 0;
  m_holdAt = 0;
  // A thread held in HandlerCreated waits for m_holdAt to become 0; without this wake-up it could
  // sleep on until its timeout.
  m_creationCv.notify_all();
  m_chunkLists.clear();  // chunk lists and per-reader status section
  m_handedOut.clear();
  m_chunkListCalls.clear();
  m_perReaderReports.clear();
  m_perReaderError = 0;
  m_allocated.clear();  // allocated streams and settings section
  m_configs.clear();
  m_stored.clear();  // stored chunks section
}

// Changes only the response code and keeps any scripted texts of the chunk, whereas SetChunkScript
// replaces everything, including a response set here.
void MMSimulator::SetChunkResponse(uint64_t chunkId, uint32_t response) {
  std::lock_guard<std::mutex> l(m_mu);
  m_scripts[chunkId].response = response;
}

void MMSimulator::SetChunkScript(uint64_t chunkId, const MMChunkScript& script) {
  std::lock_guard<std::mutex> l(m_mu);
  m_scripts[chunkId] = script;
}

// Calls are numbered from 1 since the last Reset, including those made before this script was
// added. Several numbers may be set for one operation.
void MMSimulator::FailAt(const std::string& op, int n) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[op].push_back(n);
}

// Switching this off does not remove numbers set with FailAt; those calls still fail.
void MMSimulator::FailAlways(const std::string& op, bool fail) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAlways[op] = fail;
}

std::vector<MMCall> MMSimulator::Calls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_calls;
}

size_t MMSimulator::CallCount(const std::string& op) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_counts.find(op);
  return it == m_counts.end() ? 0 : static_cast<size_t>(it->second);
}

// Counts injected failures and unserved calls. A -1 caused by a malformed request, a missing chunk
// list or an unknown setting appears in the call log but not here.
size_t MMSimulator::FailedCount(const std::string& op) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_failed.find(op);
  return it == m_failed.end() ? 0 : static_cast<size_t>(it->second);
}

std::vector<MMReportStatusCall> MMSimulator::ReportStatusCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_reports;
}

size_t MMSimulator::HandlersCreated() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_created;
}

size_t MMSimulator::LiveHandlers() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_live;
}

void MMSimulator::HoldHandlerCreation(size_t nth) {
  std::lock_guard<std::mutex> l(m_mu);
  // The number is relative to the handlers created so far: with 3 created, nth 2 holds the fifth.
  // Zero disarms a hold that has not been reached yet.
  m_holdAt = nth == 0 ? 0 : m_created + nth;
}

bool MMSimulator::HandlerCreationHeld() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_creationHeld;
}

void MMSimulator::ReleaseHandlerCreation() {
  std::lock_guard<std::mutex> l(m_mu);
  m_holdAt = 0;
  m_creationCv.notify_all();
}

// Both counters go up before the wait, so a held handler already shows as created and live. The
// wait gives up m_mu, which lets other threads use the simulator and call ReleaseHandlerCreation.
void MMSimulator::HandlerCreated() {
  std::unique_lock<std::mutex> l(m_mu);
  ++m_created;
  ++m_live;
  // Equality, not >=, holds just one handler; those created meanwhile pass. After a timeout
  // m_created has already reached the mark, so later handlers are not held by it.
  if (m_holdAt != 0 && m_created == m_holdAt) {
    m_creationHeld = true;
    // Bounded, so that a test that never releases cannot hang the program.
    m_creationCv.wait_for(l, std::chrono::seconds(30), [this] { return m_holdAt == 0; });
    m_creationHeld = false;
  }
}

void MMSimulator::HandlerDestroyed() {
  std::lock_guard<std::mutex> l(m_mu);
  // The guard keeps a surplus call from taking the count below zero.
  if (m_live > 0) --m_live;
}

// The caller holds m_mu and asks once per call, since asking advances the count. With FailAt
// numbers 1 and 3, the first and third calls fail and the second succeeds unless FailAlways is on.
bool MMSimulator::NextCallFailsLocked(const std::string& op) {
  int n = ++m_counts[op];
  auto always = m_failAlways.find(op);
  auto at = m_failAt.find(op);
  const bool fails = (always != m_failAlways.end() && always->second) ||
                     (at != m_failAt.end() && std::find(at->second.begin(), at->second.end(), n) != at->second.end());
  if (fails) ++m_failed[op];
  return fails;
}

// Records a call that no script answers. It still uses up a call number: if it is the second call
// of the operation, a FailAt of 2 will not hit a later one.
int MMSimulator::Unserved(const std::string& op, int64_t handlerJobId) {
  std::lock_guard<std::mutex> l(m_mu);
  ++m_counts[op];
  ++m_failed[op];
  m_calls.push_back(MMCall{op, handlerJobId, -1});
  return -1;
}

namespace {

// Applies a chunk's scripted texts to one copy report of the answer.
void ApplyScript(const MMChunkScript& script, AM_ChunkHandler_CopyStreamReport110Msg& report) {
  // An empty script text means no override, so the report keeps the text it was sent with.
  if (!script.jobText.empty()) StringCbCopyA(report.m_szJobStr, sizeof(report.m_szJobStr), script.jobText.c_str());
  char* texts[4] = {report.m_szEventText1, report.m_szEventText2, report.m_szEventText3, report.m_szEventText4};
  // Sizes are taken from the arrays themselves, because sizeof on the char pointers in texts would
  // give the size of a pointer.
  size_t sizes[4] = {sizeof(report.m_szEventText1), sizeof(report.m_szEventText2), sizeof(report.m_szEventText3),
                     sizeof(report.m_szEventText4)};
  for (int i = 0; i < 4; ++i) {
    if (!script.eventTexts[i].empty()) StringCbCopyA(texts[i], sizes[i], script.eventTexts[i].c_str());
  }
}

// Frees a response's arrays built so far (allocation failed part way).
void FreeAnswer(AM_ChunkHandler_ChunkReportStatus* entries, uint32_t built) {
  // Entries from built onward are left out because their report pointers may not have been set.
  // Finished entries without reports hold null, which delete[] accepts.
  for (uint32_t i = 0; i < built; ++i) delete[] entries[i].m_pCopyReports;
  delete[] entries;
}

}  // namespace

// Works in two stages: the request is checked and copied without the lock, then the outcome is
// decided and the answer built under it. The answer echoes the request entry by entry, with the
// scripted response codes and texts laid over it.
int MMSimulator::ReportStatus(int handlerType, int64_t handlerJobId, const AM_ChunkHandler_ReportStatus110Req& request,
                              AM_ChunkHandler_ReportStatus110Resp& response) {
  // Deep-copy the request first: the log must hold what was sent even when the
  // call fails, and the caller frees its arrays right after the call.
  MMReportStatusCall logged;
  logged.handlerType = handlerType;
  logged.handlerJobId = handlerJobId;
  logged.request = request;
  // The struct copy brought the caller's pointer along; the log reads logged.entries instead.
  logged.request.m_pEntries = nullptr;
  logged.result = 0;

  // A count without an array cannot be read; a real client would fault on it.
  bool malformed = request.m_uNumEntries != 0 && request.m_pEntries == nullptr;
  if (!malformed) {
    logged.entries.reserve(request.m_uNumEntries);
    for (uint32_t i = 0; i < request.m_uNumEntries; ++i) {
      const AM_ChunkHandler_ChunkReportStatus& in = request.m_pEntries[i];
      if (in.m_uNumCopyReports != 0 && in.m_pCopyReports == nullptr) {
        // Entries before the bad one stay in the log: if the third is bad, two are logged while
        // the copied request still shows the full count.
        malformed = true;
        break;
      }
      MMReportedEntry e;
      e.entry = in;
      e.entry.m_pCopyReports = nullptr;
      e.copyReports.assign(in.m_pCopyReports, in.m_pCopyReports + in.m_uNumCopyReports);
      logged.entries.push_back(std::move(e));
    }
  }

  std::lock_guard<std::mutex> l(m_mu);
  // The counting call comes first because || would skip it for a malformed request, and later
  // FailAt numbers would then shift.
  bool fail = NextCallFailsLocked(kMMOpReportStatus) || malformed;
  // Only an accepted report moves the reader's position, so a failed one does not affect what a
  // restart gives back.
  if (!fail)
    for (const MMReportedEntry& e : logged.entries)
      ChunkHeardOfLocked(static_cast<int64_t>(request.m_ullJobId), request.m_ullReaderId, e.entry.m_ullChunkId);

  AM_ChunkHandler_ChunkReportStatus* answer = nullptr;
  uint32_t n = request.m_uNumEntries;
  if (!fail && n != 0) {
    // The nothrow form turns a failed allocation of the answer into a -1 result that is logged
    // like any other failure.
    answer = new (std::nothrow) AM_ChunkHandler_ChunkReportStatus[n];
    if (answer == nullptr) fail = true;
    for (uint32_t i = 0; !fail && i < n; ++i) {
      const AM_ChunkHandler_ChunkReportStatus& in = request.m_pEntries[i];
      AM_ChunkHandler_ChunkReportStatus& out = answer[i];
      out = in;
      // After the struct copy this still points to the caller's array. It must be null, with a
      // count of 0, until the entry has an array of its own; otherwise the answer would share
      // memory with the request.
      out.m_pCopyReports = nullptr;
      out.m_uNumCopyReports = 0;
      auto script = m_scripts.find(in.m_ullChunkId);
      // A chunk without a script is answered with 0.
      out.m_uResponse = script == m_scripts.end() ? 0 : script->second.response;
      if (in.m_uNumCopyReports == 0) continue;
      out.m_pCopyReports = new (std::nothrow) AM_ChunkHandler_CopyStreamReport110Msg[in.m_uNumCopyReports];
      if (out.m_pCopyReports == nullptr) {
        // Passing i leaves out the current entry, whose own allocation has just failed, and frees
        // the arrays of those before it.
        FreeAnswer(answer, i);
        answer = nullptr;
        fail = true;
        break;
      }
      out.m_uNumCopyReports = in.m_uNumCopyReports;
      for (uint32_t c = 0; c < in.m_uNumCopyReports; ++c) {
        out.m_pCopyReports[c] = in.m_pCopyReports[c];
        if (script != m_scripts.end()) ApplyScript(script->second, out.m_pCopyReports[c]);
      }
    }
  }

  int result = fail ? -1 : 0;
  // On failure the response is left as it came in. On success its arrays pass to the caller; with
  // no entries the pointer is null and the call still succeeds.
  if (!fail) {
    response.m_uNumEntries = n;
    response.m_pEntries = answer;
  }
  logged.result = result;
  m_reports.push_back(std::move(logged));
  m_calls.push_back(MMCall{kMMOpReportStatus, handlerJobId, result});
  return result;
}

// --- allocated streams and settings (coordinator side) ---

void MMSimulator::SetAllocatedStreams(int64_t jobId, const std::list<CopyStreamPair>& streams) {
  std::lock_guard<std::mutex> l(m_mu);
  m_allocated[jobId] = streams;
}

void MMSimulator::AddAllocatedStream(int64_t jobId, const CopyStreamPair& stream) {
  std::lock_guard<std::mutex> l(m_mu);
  m_allocated[jobId].push_back(stream);
}

// Streams are appended to the caller's list, not substituted for it. A job without scripted
// streams is a success that adds nothing.
int MMSimulator::GetAllocatedStreams(int64_t handlerJobId, int64_t jobId, std::list<CopyStreamPair>& streams) {
  std::lock_guard<std::mutex> l(m_mu);
  int result = NextCallFailsLocked(kMMOpGetAllocatedStreamsByJob) ? -1 : 0;
  if (result == 0) {
    auto it = m_allocated.find(jobId);
    if (it != m_allocated.end()) streams.insert(streams.end(), it->second.begin(), it->second.end());
  }
  m_calls.push_back(MMCall{kMMOpGetAllocatedStreamsByJob, handlerJobId, result});
  return result;
}

void MMSimulator::SetConfig(const std::string& name, int32_t value) {
  std::lock_guard<std::mutex> l(m_mu);
  m_configs[name] = value;
}

void MMSimulator::ClearConfig(const std::string& name) {
  std::lock_guard<std::mutex> l(m_mu);
  m_configs.erase(name);
}

// An unknown setting gives -1 and leaves *value untouched, so a default placed there by the caller
// survives. The log entry carries 0 because no handler id is passed in.
int MMSimulator::GetConfig(const std::string& name, int32_t* value) {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_configs.find(name);
  int result = (NextCallFailsLocked(kMMOpGetMMConfigsParam) || it == m_configs.end()) ? -1 : 0;
  if (result == 0) *value = it->second;
  m_calls.push_back(MMCall{kMMOpGetMMConfigsParam, 0, result});
  return result;
}

// --- end allocated streams and settings ---

// --- stored chunks of destination copies (copy path) ---
void MMSimulator::RecordStoredChunk(const MMStoredChunk& chunk) {
  std::lock_guard<std::mutex> l(m_mu);
  m_stored.push_back(chunk);
}

// Returns the chunks of one copy in the order they were recorded; an unknown copy gives an empty
// result.
std::vector<MMStoredChunk> MMSimulator::StoredChunks(uint64_t copyId) const {
  std::lock_guard<std::mutex> l(m_mu);
  std::vector<MMStoredChunk> out;
  for (const MMStoredChunk& c : m_stored)
    if (c.copyId == copyId) out.push_back(c);
  return out;
}
// --- end stored chunks ---

// --- chunk lists and per-reader status (controller side) ---

void MMSimulator::QueueChunkList(int64_t jobId, uint64_t readerId, const MMChunkList& list) {
  // The first list queued for a pair also makes that reader known. Until then GetNextChunks
  // answers it with -1.
  std::lock_guard<std::mutex> l(m_mu);
  m_chunkLists[std::make_pair(jobId, readerId)].push_back(list);
}

// Zero can mean a drained queue or a reader that was never scripted.
size_t MMSimulator::PendingChunkLists(int64_t jobId, uint64_t readerId) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_chunkLists.find(std::make_pair(jobId, readerId));
  return it == m_chunkLists.end() ? 0 : it->second.size();
}

std::vector<MMChunkListCall> MMSimulator::ChunkListCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_chunkListCalls;
}

namespace {

// A small owned array, so that the worker's release of every owned pointer is
// exercised.
unsigned char* OwnedBytes() { return new unsigned char[16](); }

// Turns a scripted list into the nested arrays of a reply, each allocated with new[] for the
// receiver to release. Pass a fresh reply: old pointers are overwritten without being freed, and
// the pointers of empty parts are not written at all.
void BuildChunkList(const MMChunkList& list, uint64_t readerId, ZRA_AuxCopyReadDataReq_t& reply) {
  // A negative id stands for the asking reader: for reader 7, -1 answers 7, while 0 or 9 is sent
  // as given.
  reply.m_ullReaderId = list.replyReaderId >= 0 ? static_cast<uint64_t>(list.replyReaderId) : readerId;
  reply.m_ullSequenceNumber = list.sequenceNumber;
  reply.m_pArray24 = OwnedBytes();
  reply.m_pArray40 = OwnedBytes();
  reply.m_SrcStream.m_ullDrivePoolType = list.srcDrivePoolType;
  reply.m_SrcStream.m_pOwned = OwnedBytes();
  reply.m_nNumDestStreams = static_cast<int32_t>(list.destDrivePoolTypes.size());
  if (!list.destDrivePoolTypes.empty()) {
    reply.m_pDestStreams = new AuxCopyStreamInfoMsg_t[list.destDrivePoolTypes.size()];
    for (size_t i = 0; i < list.destDrivePoolTypes.size(); ++i) {
      reply.m_pDestStreams[i].m_ullDrivePoolType = list.destDrivePoolTypes[i];
      reply.m_pDestStreams[i].m_pOwned = OwnedBytes();
    }
  }
  reply.m_nNumChunks = static_cast<int32_t>(list.chunks.size());
  // The stream details above are filled in even for a list without chunks.
  if (list.chunks.empty()) return;
  reply.m_pChunks = new AuxCopyChunkMsg_t[list.chunks.size()];
  for (size_t c = 0; c < list.chunks.size(); ++c) {
    const MMChunk& in = list.chunks[c];
    AuxCopyChunkMsg_t& out = reply.m_pChunks[c];
    out.m_ullChunkId = in.chunkId;
    out.m_ullOstrCellId = in.ostrCellId;
    out.m_ullVolumeId = in.volumeId;
    out.m_ullFlags = in.flags;
    out.m_llPhysicalSize = in.physSize;
    out.m_llLogicalSize = in.logicalSize;
    if (!in.text.empty()) {
      // The extra byte holds the terminating null, and the same size is passed on as the copy
      // limit.
      out.m_pszText = new char[in.text.size() + 1];
      StringCbCopyA(out.m_pszText, in.text.size() + 1, in.text.c_str());
    }
    out.m_uNumArchFiles = static_cast<uint32_t>(in.archFiles.size());
    if (in.archFiles.empty()) continue;
    out.m_pArchFiles = new AuxCopyArchFileMsg_t[in.archFiles.size()];
    for (size_t a = 0; a < in.archFiles.size(); ++a) {
      const MMArchFile& af = in.archFiles[a];
      AuxCopyArchFileMsg_t& r = out.m_pArchFiles[a];
      r.m_ullArchFileId = af.archFileId;
      r.m_ullChunkNumber = af.chunkNumber;
      r.m_ullLastChunkNumber = af.lastChunkNumber;
      r.m_llPhysOffset = af.physOffset;
      r.m_llPhysSize = af.physSize;
      r.m_llLogicalOffset = af.logicalOffset;
      r.m_llLogicalSize = af.logicalSize;
      r.m_ullFlags = af.flags;
      r.m_ullExtraFlags = af.extraFlags;
      r.m_ullBackupJobId = af.backupJobId;
      r.m_ullWord16 = af.snapJobId;
      r.m_ullAppId = af.appId;
      r.m_ullIDATypeId = af.dataAgentType;
      r.m_uNumTargetCopies = static_cast<uint32_t>(af.targets.size());
      if (af.targets.empty()) continue;
      r.m_pTargetCopies = new AuxCopyTargetCopyMsg_t[af.targets.size()];
      for (size_t t = 0; t < af.targets.size(); ++t) {
        r.m_pTargetCopies[t].m_ullCopyId = af.targets[t].copyId;
        r.m_pTargetCopies[t].m_ullFlags = af.targets[t].flags;
        r.m_pTargetCopies[t].m_llPhysReadStartOffset = af.targets[t].physReadStart;
        r.m_pTargetCopies[t].m_llLogicalReadStartOffset = af.targets[t].logicalReadStart;
      }
    }
  }
}

}  // namespace

// Hands out the next list of a (job, reader) pair, after first undoing the unfinished part of
// earlier answers if the reader is starting over. Unknown readers get -1; a known reader with
// nothing left gets an empty list and 0.
int MMSimulator::GetNextChunks(int64_t handlerJobId, const AM_ChunkHandler_GetChunksToProcess110Req& request,
                               ZRA_AuxCopyReadDataReq_t& reply) {
  std::lock_guard<std::mutex> l(m_mu);
  const int64_t jobId = static_cast<int64_t>(request.m_ullJobId);
  auto it = m_chunkLists.find(std::make_pair(jobId, request.m_ullReaderId));
  // The failure check runs first so that calls from unknown readers are counted too.
  int result = (NextCallFailsLocked(kMMOpGetNextChunksForReplicateReader) || it == m_chunkLists.end()) ? -1 : 0;
  int chunks = 0;
  if (result == 0) {
    HandedOut& handed = m_handedOut[it->first];
    // A reader asks with no ids also when none of its lists named an archive
    // file: it then dropped nothing that could be told.
    if (request.m_ullLastArchFileId == 0 && request.m_ullLastOstrCellId == 0 &&
        (handed.lastArchFileId != 0 || handed.lastOstrCellId != 0)) {
      // A start (over): the lists after the one it was working in are its
      // again, and so are the chunks of that one after the last it got to.
      for (size_t i = handed.lists.size(); i > handed.working + 1; --i)
        it->second.push_front(std::move(handed.lists[i - 1]));
      // Suppose lists A (chunks 1, 2, 3) and B (4, 5) were given and chunk 2 was the last heard
      // of. The loop above has put B back, and this step puts the rest of A, chunk 3, in front of
      // it. Going from last to first keeps the original order.
      if (handed.heard) {
        MMChunkList& inWork = handed.lists[handed.working];
        // A list heard of up to its last chunk is not put back; with its chunks erased it would
        // look to the reader like the end of the work.
        if (handed.chunk + 1 < inWork.chunks.size()) {
          inWork.chunks.erase(inWork.chunks.begin(), inWork.chunks.begin() + static_cast<std::ptrdiff_t>(handed.chunk + 1));
          it->second.push_front(std::move(inWork));
        }
      }
      // The lists were moved from and the positions refer to them, so the record starts afresh.
      // Requeued lists enter it again when they are handed out.
      handed = HandedOut();
    }
    if (it->second.empty()) {
      BuildChunkList(MMChunkList(), request.m_ullReaderId, reply);
    } else {
      BuildChunkList(it->second.front(), request.m_ullReaderId, reply);
      chunks = static_cast<int>(it->second.front().chunks.size());
      const MMChunkList& given = it->second.front();
      // The ids the reader sends next, as it takes them from a list.
      if (!given.chunks.empty() && !given.chunks.back().archFiles.empty()) {
        // The restart check needs these only to be non-zero, as a sign that the reader had ids to
        // send. A list whose last chunk has no archive files leaves the earlier ids standing.
        handed.lastArchFileId = given.chunks.back().archFiles.back().archFileId;
        handed.lastOstrCellId = given.chunks.back().ostrCellId;
      }
      // given refers to the element moved from here, so the chunk count and the ids have to be
      // read before this point.
      handed.lists.push_back(std::move(it->second.front()));
      it->second.pop_front();
    }
  }
  m_chunkListCalls.push_back(MMChunkListCall{jobId, request.m_ullReaderId, request.m_ullLastArchFileId,
                                             request.m_ullLastOstrCellId, result, chunks});
  m_calls.push_back(MMCall{kMMOpGetNextChunksForReplicateReader, handlerJobId, result});
  return result;
}

// Locks and forwards. The reporting methods call the Locked form directly because they already
// hold m_mu, which is not recursive.
void MMSimulator::ChunkOpened(int64_t jobId, uint64_t readerId, uint64_t chunkId) {
  std::lock_guard<std::mutex> l(m_mu);
  ChunkHeardOfLocked(jobId, readerId, chunkId);
}

void MMSimulator::ChunkHeardOfLocked(int64_t jobId, uint64_t readerId, uint64_t chunkId) {
  auto it = m_handedOut.find(std::make_pair(jobId, readerId));
  // A reader that has been handed nothing has no position to move.
  if (it == m_handedOut.end()) return;
  // The reader never goes back: a chunk id met again in a later list is the
  // later one.
  HandedOut& h = it->second;
  // The search runs forward from the current position only. An id that is not found there, such as
  // one from an earlier list, changes nothing.
  for (size_t i = h.working; i < h.lists.size(); ++i) {
    const std::vector<MMChunk>& chunks = h.lists[i].chunks;
    // In the working list the search starts at the current chunk itself, so a second report on it
    // matches in place and does not jump to the same id in a later list.
    for (size_t k = (i == h.working && h.heard) ? h.chunk : 0; k < chunks.size(); ++k)
      if (chunks[k].chunkId == chunkId) {
        h.working = i;
        h.chunk = k;
        h.heard = true;
        return;
      }
  }
}

// The newest text is the one reported, and code 0 turns the error off whatever the text.
void MMSimulator::SetPerReaderReportError(int64_t code, const std::string& text) {
  std::lock_guard<std::mutex> l(m_mu);
  m_perReaderError = code;
  m_errorTexts.push_back(text);
}

std::vector<MMPerReaderReportCall> MMSimulator::PerReaderReportCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_perReaderReports;
}

int MMSimulator::ReportPerReader(int64_t handlerJobId, const AM_ChunkHandler_ChunkReportPerReaderStatusReq& request,
                                 AM_ChunkHandler_ChunkReportPerReaderStatusResp& response) {
  MMPerReaderReportCall logged;
  logged.handlerJobId = handlerJobId;
  logged.jobId = request.m_ullJobId;
  logged.jobType = request.m_ullJobType;
  // Unlike ReportStatus, a report without any readers is refused here.
  bool malformed = request.m_uNumReaders == 0 || request.m_pReaders == nullptr;
  for (uint32_t i = 0; !malformed && i < request.m_uNumReaders; ++i) {
    const AM_ChunkHandler_ChunkReportPerReaderStatus& part = request.m_pReaders[i];
    if (part.m_uNumChunkStatuses != 0 && part.m_pChunkStatuses == nullptr) {
      malformed = true;
      break;
    }
    MMReaderReport r;
    r.part = part;
    r.part.m_pChunkStatuses = nullptr;
    r.statuses.assign(part.m_pChunkStatuses, part.m_pChunkStatuses + part.m_uNumChunkStatuses);
    logged.readers.push_back(std::move(r));
  }
  std::lock_guard<std::mutex> l(m_mu);
  int result = (NextCallFailsLocked(kMMOpReportPerReaderStatus) || malformed) ? -1 : 0;
  // The scripted error travels inside a successful answer: the method returns 0 and the code is in
  // the response. An injected failure returns -1 and leaves the response untouched.
  if (result == 0) {
    for (const MMReaderReport& r : logged.readers)
      for (const AM_ChunkHandler_VolChunkMsg& status : r.statuses)
        ChunkHeardOfLocked(static_cast<int64_t>(request.m_ullJobId), r.part.m_ullReaderId, status.chunkId);
    response.m_uNumResults = request.m_uNumReaders;
    // The trailing parentheses set all results to zero. The array is the caller's to release.
    response.m_pResults = new uint64_t[request.m_uNumReaders]();
    response.m_llErrorCode = m_perReaderError;
    // This points at text the simulator owns, so the caller must not free it. It is null when the
    // code is 0 or the newest text is empty.
    response.m_pszErrorString =
        (m_perReaderError != 0 && !m_errorTexts.empty() && !m_errorTexts.back().empty()) ? m_errorTexts.back().c_str()
                                                                                          : nullptr;
  }
  logged.result = result;
  m_perReaderReports.push_back(std::move(logged));
  m_calls.push_back(MMCall{kMMOpReportPerReaderStatus, handlerJobId, result});
  return result;
}
// --- end chunk lists and per-reader status ---
