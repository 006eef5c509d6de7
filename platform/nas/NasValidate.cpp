// The NAS library's validation of a chunk for a data verification.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/fs/ZrRegularFile.h"
#include "platform/nas/NasAuxCopy.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "replicators/AuxCopyReadDataRecords.h"

// Validations have their own call numbers, apart from those of copyChunk, so both can be scripted
// in the same run. Setting the same n again replaces its reason.
void NasSimulator::FailValidateAt(int n, const std::string& reason) {
  std::lock_guard<std::mutex> l(m_mu);
  m_failValidateAt[n] = reason;
}

std::vector<NasCopyCall> NasSimulator::ValidateCalls() const {
  std::lock_guard<std::mutex> l(m_mu);
  return m_validateCalls;
}

bool NasSimulator::ShouldFailValidate(std::string* reason) {
  std::lock_guard<std::mutex> l(m_mu);
  auto it = m_failValidateAt.find(++m_validates);
  if (it == m_failValidateAt.end()) return false;
  if (reason != nullptr) *reason = it->second;
  return true;
}

void NasSimulator::RecordValidate(const NasCopyCall& call) {
  std::lock_guard<std::mutex> l(m_mu);
  // Drops the oldest entry when the log is full. Call 4097 pushes out call 1, after which a
  // position in the log no longer gives the call's number.
  if (m_validateCalls.size() >= kMaxLog) m_validateCalls.erase(m_validateCalls.begin());
  m_validateCalls.push_back(call);
}

// The ids can stay zero because Validate takes all it needs from the argument record.
NasAuxCopy::NasAuxCopy() : m_ulRCId(0), m_ullJobId(0) { NasSimulator::Instance().Count("made", 1); }

// Walks the tags as CopyTags does, but writes nothing and also checks each CRC. It gets no quit
// flag, so once started it runs to the end or to the first bad tag.
std::string NasAuxCopy::Validate(const NasCopyThreadArgs_t& args) {
  if (args.m_pAuxCopyDataInfoList == nullptr || args.m_pAuxCopyDataInfoList->size() != 1)
    return "The NAS validation takes exactly one archive file.";
  const int64_t size = args.m_pAuxCopyDataInfoList->front().m_llPhysSize;
  std::string mountPath;
  if (!ZRChunkStore::Instance().MountPath(args.m_ullSrcCopyId, &mountPath))
    return "The source copy has no mount path.";
  const std::string path = ZRChunkStore::ChunkDataPath(mountPath, args.m_ullSrcVolumeId, args.m_ullChunkId);
  std::unique_ptr<FILE, int (*)(FILE*)> in(ZrOpenRegularStream(path), &std::fclose);
  if (!in) return "The chunk cannot be opened on the NAS device: " + path + ": " + ZrOpenFailureText(errno);
  std::vector<unsigned char> payload;
  // Counts down the bytes of the archive file still unchecked. Anything in the chunk beyond that
  // size is not read.
  int64_t left = size;
  while (left > 0) {
    unsigned char header[_PIPE_LINE_TAG_HEADER::kSize];
    if (std::fread(header, 1, sizeof(header), in.get()) != sizeof(header)) return "The chunk ends early.";
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header);
    if (!h.HasSignature()) return "The chunk holds a record without a tag signature.";
    const uint32_t length = h.PayloadLength();
    // Has to come before the resize, so that a damaged length is refused before it sets the size
    // of the buffer.
    if (static_cast<int64_t>(sizeof(header)) + length > left) return "A tag passes the end of the archive file.";
    payload.resize(length);
    if (length != 0 && std::fread(payload.data(), 1, length, in.get()) != length) return "The chunk ends early.";
    // Needs the whole payload in memory, hence its place after the read. A tag without payload is
    // checked too, with length 0.
    if (!PipeLineTag::CheckCrc(h, payload.data(), length)) return "A tag does not match its CRC.";
    left -= static_cast<int64_t>(sizeof(header)) + length;
  }
  return std::string();
}

// Looks at quit once, before the work starts. A scripted failure comes before that look and uses
// up a call number, while null arguments use none. Every outcome is logged, and the result is 1
// exactly when the failure text is empty.
int NasAuxCopy::validateData(const std::atomic<bool>* quit, NasCopyThreadArgs_t* args) {
  NasSimulator& sim = NasSimulator::Instance();
  NasCopyCall call = NasCallOf(args);
  std::string reason;
  if (args == nullptr)
    m_strFailure = "No validation arguments.";
  else if (sim.ShouldFailValidate(&reason))
    m_strFailure = reason;
  else if (quit != nullptr && quit->load())
    m_strFailure = "The validation was stopped.";
  else
    m_strFailure = Validate(*args);
  call.result = m_strFailure.empty() ? 1 : 0;
  sim.RecordValidate(call);
  return call.result;
}
