/*
 * Simulates a restore: restoreFile looks up where an archive file's tag lies, reads it from the
 * chunk data file and appends it unchanged to a destination chunk. The process-wide
 * RestoreSimulator holds the table of parts, the destination copy of each reader, the planned
 * failures and holds, and logs of the calls. A ZRRestoreFiles object expects init_v3, then
 * restoreFile for each object, then finalize. Its chunk writer is created by the first tag read
 * and ended by finalize, or discarded by the destructor.
 */
#include "platform/restore/ZRRestoreFiles.h"

#include <cstdio>

#include "platform/fs/ZrRegularFile.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/storage/ZRChunkStore.h"

CExtendedOptions::CExtendedOptions(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(at, end - at);
    const size_t eq = pair.find('=');
    // Pieces without '=' are dropped. The first '=' splits, so a value may contain '=' but not
    // ';'. A repeated key is kept twice, and setOption then changes the first of the two.
    if (eq != std::string::npos) m_options.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
    // For "a=1;" end is 3 and at becomes 4, the text's size, so a closing ';' adds no empty
    // option. That lets the output of getOptions be parsed again.
    at = end + 1;
  }
}

// An existing key is changed in place, which keeps the order of the options; a new key goes to the
// end.
void CExtendedOptions::setOption(const std::string& key, const std::string& value) {
  for (auto& o : m_options)
    if (o.first == key) {
      o.second = value;
      return;
    }
  m_options.push_back({key, value});
}

std::string CExtendedOptions::getOptions() const {
  std::string out;
  for (const auto& o : m_options) out += o.first + "=" + o.second + ";";
  return out;
}

// ---------------------------------------------------------------------------

RestoreSimulator& RestoreSimulator::Instance() {
  static RestoreSimulator* instance = new RestoreSimulator();
  return *instance;
}

void RestoreSimulator::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_parts.clear();
  m_dest.clear();
  m_failAt.clear();
  m_holds.Reset();
  m_counts.clear();
  m_inits.clear();
  m_restored.clear();
}

void RestoreSimulator::AddArchFilePart(uint32_t archFileId, const std::string& chunkDataPath, int64_t afOffset,
                                       int64_t size, int64_t fileStart) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_parts[archFileId].push_back(Part{chunkDataPath, afOffset, size, fileStart});
}

void RestoreSimulator::SetDestinationCopy(uint64_t readerId, uint64_t copyId) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_dest[readerId] = copyId;
}

// n is the call's number since Reset, not from now, because ShouldFail compares it with the
// running count. Planning a number that has already passed has no effect.
void RestoreSimulator::FailAt(const std::string& op, int n) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failAt[op][n] = true;
}

void RestoreSimulator::HoldAt(const std::string& op, int n, const std::string& path) { m_holds.HoldAt(op, n, path); }

std::vector<ZrCallHold> RestoreSimulator::Holds() const { return m_holds.Taken(); }

std::vector<RestoreInitCall> RestoreSimulator::Inits() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_inits;
}

std::vector<RestoredObject> RestoreSimulator::Restored() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_restored;
}

size_t RestoreSimulator::Count(const std::string& op) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_counts.find(op);
  return it != m_counts.end() ? it->second : 0;
}

// Gives the call its number, lets a hold planned for that number take effect, then tells whether
// the call is to fail. m_mu is released around m_holds.Take so that a call held there does not
// block the simulator for other threads. The number is fixed before that, and the plan is read
// after it, so a FailAt made during the hold still counts.
bool RestoreSimulator::ShouldFail(const std::string& op) {
  std::unique_lock<std::mutex> lock(m_mu);
  const int n = static_cast<int>(++m_counts[op]);
  lock.unlock();
  m_holds.Take(op, n);
  lock.lock();
  auto it = m_failAt.find(op);
  return it != m_failAt.end() && it->second.count(n) != 0;
}

void RestoreSimulator::NoteInit(const RestoreInitCall& call) {
  std::lock_guard<std::mutex> lock(m_mu);
  // At kMaxLog entries the oldest one makes room, so the log holds the latest calls.
  if (m_inits.size() >= kMaxLog) m_inits.erase(m_inits.begin());
  m_inits.push_back(call);
}

void RestoreSimulator::NoteRestored(const RestoredObject& object) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_restored.size() >= kMaxLog) m_restored.erase(m_restored.begin());
  m_restored.push_back(object);
}

// Gives 0 for a reader without a destination, and restoreFile passes that 0 on to the chunk
// writer.
uint64_t RestoreSimulator::DestinationCopy(uint64_t readerId) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_dest.find(readerId);
  return it != m_dest.end() ? it->second : 0;
}

bool RestoreSimulator::Locate(uint32_t archFileId, uint64_t offset, std::string* path, int64_t* position) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_parts.find(archFileId);
  if (it == m_parts.end()) return false;
  for (const Part& p : it->second) {
    const int64_t at = static_cast<int64_t>(offset);
    // A part covers its start but not its end. With afOffset 1000, size 500 and fileStart 64,
    // offset 1200 gives position 264, while 1500 belongs to another part. Where parts overlap, the
    // one added first wins.
    if (at >= p.afOffset && at < p.afOffset + p.size) {
      *path = p.path;
      *position = p.fileStart + (at - p.afOffset);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

ZRRestoreFiles::ZRRestoreFiles() {}

ZRRestoreFiles::~ZRRestoreFiles() {
  // A writer still present means that finalize has not ended the chunk, so it is discarded and not
  // closed.
  if (m_pWriter) m_pWriter->Discard();
}

int ZRRestoreFiles::init_v3(const char* hostName, const char* hostName2, const char* subclient,
                            const char* const* paths, int*, int, const char* const*, int, int flags, int,
                            uint64_t sequenceNumber, int64_t jobId, int appId, int dataType, int ostrCellId, void*,
                            int, int64_t sourceClientId, void*, int, void*, int, const char* extendedOptions) {
  RestoreSimulator& sim = RestoreSimulator::Instance();
  RestoreInitCall call;
  call.hostName = hostName != nullptr ? hostName : "";
  call.hostName2 = hostName2 != nullptr ? hostName2 : "";
  call.subclient = subclient != nullptr ? subclient : "";
  // The list ends at a null pointer; a null list counts as empty.
  for (const char* const* p = paths; p != nullptr && *p != nullptr; ++p) call.paths.push_back(*p);
  call.flags = flags;
  call.sequenceNumber = sequenceNumber;
  call.jobId = jobId;
  // Kept for restoreFile, which gives the writer this id when m_llJobId is 0.
  m_llInitJobId = jobId;
  call.appId = appId;
  call.dataType = dataType;
  call.ostrCellId = ostrCellId;
  call.sourceClientId = sourceClientId;
  call.extendedOptions = extendedOptions != nullptr ? extendedOptions : "";
  call.readerId = m_ullReaderId;
  call.odsMode = m_bODSMode;
  call.focusClient = m_strFocusClient;
  // Logged before the outcome is decided, so Inits() also shows calls that returned 0.
  sim.NoteInit(call);
  // ShouldFail comes first so that a call with an empty subclient is counted as well.
  if (sim.ShouldFail("init_v3") || call.subclient.empty()) return 0;
  m_bInitialized = true;
  return 1;
}

int ZRRestoreFiles::restoreFile(const RestoreArchFileId& archFile, uint64_t offset, int, int, const std::string& name,
                                void*, int, int64_t value, int, void*, const std::string&, int64_t objectNumber) {
  RestoreSimulator& sim = RestoreSimulator::Instance();
  // Here the order is the other way round: a call before a successful init_v3 returns 0 without
  // being counted, so it does not shift the numbers given to FailAt.
  if (!m_bInitialized || sim.ShouldFail("restoreFile")) return 0;
  std::string path;
  int64_t position = 0;
  if (!sim.Locate(archFile.archFileId, offset, &path, &position)) return 0;
  FILE* in = ZrOpenRegularStream(path);
  if (in == nullptr) return 0;
  unsigned char header[_PIPE_LINE_TAG_HEADER::kSize];
  std::vector<unsigned char> payload;
  bool ok = std::fseek(in, static_cast<long>(position), SEEK_SET) == 0 &&
            std::fread(header, 1, sizeof(header), in) == sizeof(header);
  _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header);
  ok = ok && h.HasSignature();
  // The payload length comes from the header, so nothing is sized by it until the signature has
  // been found. Failures are carried in ok instead of returning, so that the stream is closed on
  // each path.
  if (ok) {
    payload.resize(h.PayloadLength());
    ok = payload.empty() || std::fread(payload.data(), 1, payload.size(), in) == payload.size();
  }
  std::fclose(in);
  if (!ok) return 0;
  // Opened after the first tag has been read in full, so a restore that finds nothing creates no
  // chunk. Later objects go into the same chunk until finalize.
  if (!m_pWriter) {
    m_pWriter.reset(new ZRStoredChunkWriter());
    // A job asked to quit ends its chunk under the part name, however
    // finalize is reached.
    m_pWriter->SetJob(m_llJobId != 0 ? m_llJobId : m_llInitJobId);
    if (m_pWriter->Open(sim.DestinationCopy(m_ullReaderId)) != 0) {
      // Has to come before the reset, because StoreFailed reads the reason from m_pWriter.
      StoreFailed(sim.DestinationCopy(m_ullReaderId));
      m_pWriter.reset();
      return 0;
    }
  }
  // The tag goes on as it was read, with its payload neither decrypted nor inflated. After a
  // failed append the writer is kept, and finalize or the destructor ends the chunk.
  if (m_pWriter->Append(header, payload.data(), static_cast<uint32_t>(payload.size())) != 0) {
    StoreFailed(sim.DestinationCopy(m_ullReaderId));
    return 0;
  }
  // Noted after the append has succeeded, so Restored() lists only objects that reached the
  // writer.
  RestoredObject object;
  object.readerId = m_ullReaderId;
  object.archFileId = archFile.archFileId;
  object.storagePolicyId = archFile.storagePolicyId;
  object.ostrCellId = archFile.ostrCellId;
  object.offset = offset;
  object.name = name;
  object.value = value;
  object.objectNumber = objectNumber;
  object.copyId = sim.DestinationCopy(m_ullReaderId);
  object.chunkId = m_pWriter->ChunkId();
  sim.NoteRestored(object);
  return 1;
}

// m_pWriter must be set. The writer's own reason is added to the text when it has one.
void ZRRestoreFiles::StoreFailed(uint64_t copyId) {
  std::string what = "the destination chunk could not be written";
  if (!m_pWriter->Failure().empty()) what += ": " + m_pWriter->Failure();
  PipelineSimulator::Instance().StoreFailed(copyId, what, m_pWriter->FailureError());
}

int ZRRestoreFiles::finalize(int, int, bool) {
  RestoreSimulator& sim = RestoreSimulator::Instance();
  const bool fail = sim.ShouldFail("finalize");
  // Without a writer the planned failure alone decides, so finalizing when nothing was restored
  // succeeds.
  int result = fail ? 0 : 1;
  if (m_pWriter) {
    // A planned failure throws the chunk away. Otherwise Close decides: its failure gives 0, and
    // is reported against the copy when the writer holds an error code.
    if (fail) {
      m_pWriter->Discard();
    } else if (m_pWriter->Close() != 0) {
      // A chunk left unfinished because the job was asked to quit is no
      // failure of the copy's disk.
      if (m_pWriter->FailureError() != 0) StoreFailed(sim.DestinationCopy(m_ullReaderId));
      result = 0;
    }
    // Dropped on each path, so the destructor does not discard a chunk already closed, and a
    // further restoreFile starts a new one.
    m_pWriter.reset();
  }
  return result;
}
