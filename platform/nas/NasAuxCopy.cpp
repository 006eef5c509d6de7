/*
 * Copies the tags of one archive file from a source chunk file into a new destination chunk, and
 * keeps the simulator that scripts failures and logs calls. copyChunk settles the early outcomes,
 * then Copy opens both ends and CopyTags moves one tag at a time. Each step reports by text, with
 * an empty string for success; copyChunk keeps that text for getFailureReason and derives its
 * result from it. The simulator's state is process-wide under one mutex, so all copy objects draw
 * on the same call numbers.
 */
#include "platform/nas/NasAuxCopy.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/fs/ZrRegularFile.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/storage/ZRChunkStore.h"
#include "replicators/AuxCopyReadDataRecords.h"

NasSimulator& NasSimulator::Instance() {
  // Never deleted, so objects destroyed during program exit can still reach it to count
  // themselves.
  static NasSimulator* sim = new NasSimulator();
  return *sim;
}

// Leaves m_waiting alone, because a copy in its slow part sets that flag and clears it itself.
// Call numbers start again at 1.
void NasSimulator::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_copies = 0;
  m_slowAfterTags = 0;
  m_slowBoundMs = 0;
  m_failAt.clear();
  m_calls.clear();
  m_validates = 0;
  m_failValidateAt.clear();
  m_validateCalls.clear();
  m_counts.clear();
}

void NasSimulator::FailCopyAt(int n, const std::string& reason) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failAt[n] = reason;
}

void NasSimulator::SlowCopyAfterTags(size_t tags, int64_t boundMs) {
  std::lock_guard<std::mutex> l(m_mu);
  m_slowAfterTags = tags;
  m_slowBoundMs = boundMs;
}

bool NasSimulator::CopyWaiting() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_waiting;
}

// Waits where the number of tags copied equals the threshold exactly. With SlowCopyAfterTags(3,
// 500) the checks at 0, 1 and 2 return at once and the one at 3 waits up to 500 ms. CopyTags asks
// before each tag, so a copy of just three tags ends without waiting.
bool NasSimulator::AfterTag(size_t tagsCopied, const std::atomic<bool>* quit) {
  std::unique_lock<std::mutex> l(m_mu);
  if (m_slowAfterTags == 0 || tagsCopied != m_slowAfterTags) return false;
  // The quit flag cannot signal this simulator: look at it every millisecond.
  m_waiting = true;
  // The steady clock keeps the bound right when the system time is changed. The timed wait below
  // releases the mutex, so CopyWaiting and the other calls can get in while a copy waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_slowBoundMs);
  bool stopped = false;
  while (!(stopped = quit != nullptr && quit->load()) && std::chrono::steady_clock::now() < until)
    m_cv.wait_for(l, std::chrono::milliseconds(1));
  m_waiting = false;
  return stopped;
}

std::vector<NasCopyCall> NasSimulator::CopyCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_calls;
}

size_t NasSimulator::Count(const std::string& op) const {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_counts.find(op);
  return it == m_counts.end() ? 0 : it->second;
}

bool NasSimulator::ShouldFailCopy(std::string* reason) {
  std::lock_guard<std::mutex> l(m_mu);
  // The number goes up on every call, failing or not, so the first copy is number 1. copyChunk
  // does not come here for null arguments, so such a call uses up no number.
  auto it = m_failAt.find(++m_copies);
  if (it == m_failAt.end()) return false;
  if (reason != nullptr) *reason = it->second;
  return true;
}

void NasSimulator::RecordCopy(const NasCopyCall& call) {
  std::lock_guard<std::mutex> l(m_mu);
  m_calls.push_back(call);
}

void NasSimulator::Count(const std::string& op, int delta) {
  std::lock_guard<std::mutex> l(m_mu);
  // A negative delta works through unsigned wrap-around: a count of 3 with delta -1 becomes 2. The
  // count must not be taken below zero.
  m_counts[op] += static_cast<size_t>(delta);
}

// ---------------------------------------------------------------------------

NasCopyCall NasCallOf(const NasCopyThreadArgs_t* args) {
  // The braces zero all the numbers and flags, so a null argument record still gives a defined log
  // entry.
  NasCopyCall call{};
  if (args != nullptr) {
    call.storagePolicyId = args->m_ullStoragePolicyId;
    call.ostrCellId = args->m_ullOstrCellId;
    call.jobId = args->m_ullJobId;
    call.fileMarker = args->m_ullFileMarker;
    call.srcVolumeId = args->m_ullSrcVolumeId;
    call.srcDrivePoolId = args->m_ullSrcDrivePoolId;
    call.chunkId = args->m_ullChunkId;
    call.destMediaGroupId = args->m_ullDestMediaGroupId;
    call.destCopyId = args->m_ullDestCopyId;
    call.destDrivePoolId = args->m_ullDestDrivePoolId;
    call.destStreamNumber = args->m_ullDestStreamNumber;
    call.srcCopyId = args->m_ullSrcCopyId;
    call.destRCId = args->m_ullDestRCId;
    call.sequenceNumber = args->m_ullSequenceNumber;
    call.srcRCId = args->m_ullSrcRCId;
    call.jobToken = args->m_strJobToken;
    // A missing list is logged as 0 files, the same as an empty one.
    call.numArchFiles = args->m_pAuxCopyDataInfoList != nullptr ? args->m_pAuxCopyDataInfoList->size() : 0;
    call.eventLogGiven = args->m_pEvEvent != nullptr;
  }
  return call;
}

NasAuxCopy::NasAuxCopy(unsigned long resourceConsumerId, const std::string& jobToken, const std::string& serverName,
                       unsigned long long jobId)
    : m_ulRCId(resourceConsumerId), m_strJobToken(jobToken), m_strServer(serverName), m_ullJobId(jobId) {
  // Both constructors count under "made", so "made" less "destroyed" is the number of objects
  // alive, provided none was alive at the last Reset.
  NasSimulator::Instance().Count("made", 1);
}

NasAuxCopy::~NasAuxCopy() { NasSimulator::Instance().Count("destroyed", 1); }

std::string NasAuxCopy::Copy(const NasCopyThreadArgs_t& args, const std::atomic<bool>* quit, bool* stopped) {
  if (args.m_pAuxCopyDataInfoList == nullptr || args.m_pAuxCopyDataInfoList->size() != 1)
    return "The NAS copy takes exactly one archive file.";
  const AuxCopyDataInfo& info = args.m_pAuxCopyDataInfoList->front();
  std::string mountPath;
  if (!ZRChunkStore::Instance().MountPath(args.m_ullSrcCopyId, &mountPath))
    return "The source copy has no mount path.";
  const std::string path = ZRChunkStore::ChunkDataPath(mountPath, args.m_ullSrcVolumeId, args.m_ullChunkId);
  // The stream is closed by its owner on every return below, including the failures.
  std::unique_ptr<FILE, int (*)(FILE*)> in(ZrOpenRegularStream(path), &std::fclose);
  if (!in) return "The source chunk cannot be opened: " + path + ": " + ZrOpenFailureText(errno);
  ZRStoredChunkWriter out;
  out.SetJob(static_cast<int64_t>(m_ullJobId));
  if (out.Open(args.m_ullDestCopyId) != 0) return "The destination chunk cannot be created: " + out.Failure() + ".";
  std::string failure = CopyTags(in.get(), info.m_llPhysSize, &out, quit, stopped);
  if (!failure.empty()) {
    // A partly written chunk is discarded and does not reach Close, which is for a copy whose tags
    // were all stored.
    out.Discard();
    return failure;
  }
  if (out.Close() != 0) return "The destination chunk cannot be finished: " + out.Failure() + ".";
  return std::string();
}

// Walks the archive file by its physical size, which covers headers and payloads: a tag with 500
// payload bytes takes kSize + 500 from left. A tag larger than left is refused, so a positive size
// ends the loop at exactly 0. A size of 0 copies nothing and succeeds. The stopped pointer must
// not be null.
std::string NasAuxCopy::CopyTags(FILE* in, int64_t left, ZRStoredChunkWriter* out, const std::atomic<bool>* quit,
                                 bool* stopped) {
  NasSimulator& sim = NasSimulator::Instance();
  std::vector<unsigned char> payload;
  size_t copied = 0;
  while (left > 0) {
    // Checked between tags, so a stop does not cut a tag in half. The caller's flag comes first,
    // which means a quit already set skips the simulated wait.
    if ((quit != nullptr && quit->load()) || sim.AfterTag(copied, quit)) {
      *stopped = true;
      return "The copy was stopped.";
    }
    unsigned char header[_PIPE_LINE_TAG_HEADER::kSize];
    if (std::fread(header, 1, sizeof(header), in) != sizeof(header)) return "The source chunk ends early.";
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header);
    if (!h.HasSignature()) return "The source chunk holds a record without a tag signature.";
    const uint32_t length = h.PayloadLength();
    // Tested before the buffer is sized and the payload read, so a bad length costs neither memory
    // nor input. The sum is made in 64 bits because the length alone can fill 32.
    if (static_cast<int64_t>(sizeof(header)) + length > left) return "A tag passes the end of the archive file.";
    payload.resize(length);
    // An empty payload skips the read, as the buffer's data pointer may then be null.
    if (length != 0 && std::fread(payload.data(), 1, length, in) != length) return "The source chunk ends early.";
    if (out->Append(header, payload.data(), length) != 0)
      return "The destination chunk cannot be written: " + out->Failure() + ".";
    left -= static_cast<int64_t>(sizeof(header)) + length;
    ++copied;
  }
  return std::string();
}

// The order of the cases matters: a scripted failure is taken before the quit flag is looked at,
// so its call number is used up and its text wins even when quit is set. Each call is logged, also
// one with null arguments.
int NasAuxCopy::copyChunk(const std::atomic<bool>* quit, NasCopyThreadArgs_t* args) {
  NasSimulator& sim = NasSimulator::Instance();
  NasCopyCall call = NasCallOf(args);
  std::string reason;
  if (args == nullptr) {
    m_strFailure = "No copy arguments.";
  } else if (sim.ShouldFailCopy(&reason)) {
    m_strFailure = reason;
  } else if (quit != nullptr && quit->load()) {
    m_strFailure = "The copy was stopped.";
    call.stoppedByQuit = true;
  } else {
    m_strFailure = Copy(*args, quit, &call.stoppedByQuit);
  }
  call.result = m_strFailure.empty() ? 1 : 0;
  sim.RecordCopy(call);
  return call.result;
}

std::string NasAuxCopy::getFailureReason(bool& found) {
  // Tells of the latest call only: a copy or validation that succeeds replaces an earlier failure
  // with empty text.
  found = !m_strFailure.empty();
  return m_strFailure;
}

void NasAuxCopy::unMountUnreserveVol() { NasSimulator::Instance().Count("unMountUnreserveVol", 1); }

void NasAuxCopy::resetCurrentVolume() { NasSimulator::Instance().Count("resetCurrentVolume", 1); }

void NasAuxCopy::updateNASPortionOfDriveXferTime() {
  NasSimulator::Instance().Count("updateNASPortionOfDriveXferTime", 1);
}
