/*
 * Decrypts, inflates and CRC-checks pipeline tags, and lets a process-wide fault table make chosen
 * calls fail. The start-up, key, decrypt and decompress calls ask that table first through
 * Injected, so a planned failure is reported before the arguments are looked at. Decryption has a
 * fixed order: InitializeForCI, then AddAfIdForCI for the tag's archive file, then CryptData. The
 * fetched keys stay in the module object that asked for them.
 */
#include "platform/pipeline/ZRDecodeModules.h"

#include <zlib.h>

#include "platform/cipher/ZrStandInCipher.h"

DecodeModuleFaults& DecodeModuleFaults::Instance() {
  static DecodeModuleFaults* instance = new DecodeModuleFaults();
  return *instance;
}

void DecodeModuleFaults::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_faults.clear();
  m_armed = false;
  for (std::atomic<int>& c : m_calls) c = 0;
  m_keyRequests.clear();
}

void DecodeModuleFaults::FailAt(Op op, int nth, bool transient, bool persistent) {
  std::lock_guard<std::mutex> lock(m_mu);
  // An nth below 1 is taken as 1, the next call. seen starts at 0 here, so nth counts from this
  // arming and not from Reset: after 5 calls, nth 2 fails the 7th.
  m_faults[op].push_back(Fault{nth < 1 ? 1 : nth, transient, persistent, 0});
  m_armed = true;
}

int DecodeModuleFaults::Calls(Op op) const {
  return op >= 0 && op < kNumOps ? m_calls[op].load() : 0;
}

std::vector<uint32_t> DecodeModuleFaults::KeyRequests() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_keyRequests;
}

bool DecodeModuleFaults::ShouldFail(Op op, bool* transient) {
  if (op < 0 || op >= kNumOps) return false;
  // Counted before the armed test, so Calls() is right even when no fault was set up.
  ++m_calls[op];
  if (!m_armed.load()) return false;
  std::lock_guard<std::mutex> lock(m_mu);
  bool fail = false;
  // The loop does not stop at a match, because each fault has to advance its own count: faults
  // with nth 1 and 3 fail the first and third calls. When two match the same call, the one added
  // first decides transient.
  for (Fault& f : m_faults[op]) {
    ++f.seen;
    if (!fail && (f.seen == f.nth || (f.persistent && f.seen > f.nth))) {
      fail = true;
      *transient = f.transient;
    }
  }
  return fail;
}

void DecodeModuleFaults::KeyRequested(uint32_t archFileId) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_keyRequests.push_back(archFileId);
}

namespace {
bool Injected(DecodeModuleFaults::Op op, bool* transient) {
  bool t = false;
  const bool fail = DecodeModuleFaults::Instance().ShouldFail(op, &t);
  if (transient != nullptr) *transient = fail && t;
  return fail;
}
}  // namespace

bool CZRCompressModule::Startup() {
  return !Injected(DecodeModuleFaults::kStartup, nullptr);
}

bool CZRUncompressionModule::InitializeForCI() {
  return !Injected(DecodeModuleFaults::kInitUncompress, nullptr);
}

bool CZRUncompressionModule::ShouldTagBeProcessed(const _PIPE_LINE_TAG_HEADER* header) const {
  return header != nullptr && header->CompressionType() != _PIPE_LINE_TAG_HEADER::kCompressionNone;
}

bool CZRUncompressionModule::ProcessTag(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in,
                                        unsigned char* out, uint32_t inLength, uint32_t* outLength) {
  if (Injected(DecodeModuleFaults::kProcessTag, nullptr)) return false;
  if (header == nullptr || in == nullptr || out == nullptr || outLength == nullptr) return false;
  if (header->CompressionType() != kCompressionZlib) return false;
  // uncompress takes n as the room in out and replaces it with the length produced. A payload that
  // inflates to more than DataSize() therefore fails, and *outLength keeps its old value.
  uLongf n = header->DataSize();
  if (uncompress(out, &n, in, inLength) != Z_OK) return false;
  *outLength = static_cast<uint32_t>(n);
  return true;
}

bool CZRDecryptionModule::InitializeForCI(long long jobId) {
  bool transient = false;
  if (Injected(DecodeModuleFaults::kInitDecrypt, &transient)) {
    m_bTransient = transient;
    return false;
  }
  m_llJobId = jobId;
  m_bInitialized = true;
  return true;
}

bool CZRDecryptionModule::AddAfIdForCI(SetEncryptArgs_t& args) {
  bool transient = false;
  // Cleared on entry, so a failure from a missing key or a null argument does not inherit the
  // transient mark of an earlier one.
  m_bTransient = false;
  if (Injected(DecodeModuleFaults::kAddAfId, &transient)) {
    m_bTransient = transient;
    return false;
  }
  if (!m_bInitialized) return false;
  // An unknown id makes the result false but does not end the loop: with ids 5, 6, 7 and 6
  // unknown, the keys of 5 and 7 are still stored for CryptData.
  bool ok = true;
  for (uint32_t i = 0; i < args.m_uNumAfIds; ++i) {
    const uint32_t afId = args.AfIds()[i];
    DecodeModuleFaults::Instance().KeyRequested(afId);
    uint64_t key = 0;
    if (ZrCipherKeyStore::Instance().GetKey(afId, &key)) m_keys[afId] = key;
    else ok = false;
  }
  return ok;
}

bool CZRDecryptionModule::ShouldCryptDataBeCalled(const _PIPE_LINE_TAG_HEADER* header) const {
  return header != nullptr && header->IsEncrypted();
}

bool CZRDecryptionModule::CryptData(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in, unsigned char* out,
                                    uint32_t length, uint32_t* outLength) {
  bool transient = false;
  m_bTransient = false;
  if (Injected(DecodeModuleFaults::kCryptData, &transient)) {
    m_bTransient = transient;
    return false;
  }
  if (header == nullptr || in == nullptr || out == nullptr || outLength == nullptr) return false;
  auto it = m_keys.find(header->ArchFileId());
  if (it == m_keys.end()) return false;  // the key was never requested
  ZrStandInCipher::Apply(it->second, header->ChunkId(), in, out, length);
  *outLength = length;
  return true;
}

int CalcAndCheckCrc32(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* data, bool) {
  if (header == nullptr) return 1;
  // data must hold PayloadLength() bytes. The unnamed flag has no effect on the result.
  return header->Crc() == PipeLineTag::ComputeCrc(*header, data, header->PayloadLength()) ? 0 : 1;
}
