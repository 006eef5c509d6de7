/*
 * Decodes pipeline tags (decryption, decompression, CRC check) and simulates the key service
 * behind them. A decryption module must be initialized and then given its keys through
 * AddAfIdForCI before CryptData can succeed. The module operations first ask the shared simulator
 * whether this call should fail, which also counts the call. Tag keys are derived, not stored, so
 * a writer and a reader using the same secret arrive at the same key for an archive file.
 */
#include "platform/pipeline/CZRPipelineModules.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

const char* const kPMOpStartup = "Startup";
const char* const kPMOpUncompressInit = "UncompressInitializeForCI";
const char* const kPMOpUncompress = "ProcessTag";
const char* const kPMOpDecryptInit = "DecryptInitializeForCI";
const char* const kPMOpAddKeys = "AddAfIdForCI";
const char* const kPMOpDecrypt = "CryptData";

namespace {

// Compression type of zlib-compressed tags.
const uint32_t kCompressionZlib = 1;

// Each use counts as one call of op, so an operation must ask exactly once or the numbering used
// by FailAt shifts.
bool Fails(const char* op, bool* transient = nullptr) {
  bool t = false;
  const bool fail = PipelineModulesSimulator::Instance().ShouldFail(op, &t);
  if (transient != nullptr) *transient = t;
  return fail;
}

}  // namespace

bool CZRCompressModule::Startup() { return !Fails(kPMOpStartup); }

bool CZRUncompressionModule::InitializeForCI() { return !Fails(kPMOpUncompressInit); }

// Says only that the tag is compressed and not empty. A type other than zlib also gets true here
// and is then refused by ProcessTag.
bool CZRUncompressionModule::ShouldTagBeProcessed(const _PIPE_LINE_TAG_HEADER* header) const {
  return header != nullptr && header->CompressionType() != _PIPE_LINE_TAG_HEADER::kCompressionNone &&
         header->StoredSize() != 0;
}

bool CZRUncompressionModule::ProcessTag(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in,
                                        unsigned char* out, uint32_t inLength, uint32_t* outLength) {
  if (Fails(kPMOpUncompress)) return false;
  if (header == nullptr || in == nullptr || out == nullptr || outLength == nullptr) return false;
  if (header->CompressionType() != kCompressionZlib) return false;
  // In and out value: it goes in as the room in out and comes back as the bytes produced. Data
  // that would expand beyond the header's data size fails, while shorter data succeeds and is
  // reported through outLength.
  uLongf n = header->DataSize();
  if (::uncompress(out, &n, in, inLength) != Z_OK) return false;
  *outLength = static_cast<uint32_t>(n);
  return true;
}

bool CZRDecryptionModule::InitializeForCI(int64_t jobId) {
  m_llJobId = jobId;
  m_bReady = !Fails(kPMOpDecryptInit);
  return m_bReady;
}

bool CZRDecryptionModule::AddAfIdForCI(SetEncryptArgs_t& args) {
  PipelineModulesSimulator& sim = PipelineModulesSimulator::Instance();
  sim.NoteKeyRequest();
  // A module that is not ready returns before the failure check, so such a call raises
  // KeyRequests() but not the call count of this operation.
  if (!m_bReady || Fails(kPMOpAddKeys)) return false;
  for (uint32_t i = 0; i < args.m_uNumAfIds; ++i) {
    const uint32_t af = args.AfIds()[i];
    // Stops at the first withheld key and keeps those already fetched. With ids 5, 6, 7 and 6
    // withheld, tags of file 5 can be decrypted afterwards, but 7 was never asked for.
    if (!sim.KeyAvailable(af)) return false;
    m_keys[af] = sim.KeyOf(af);
  }
  return true;
}

bool CZRDecryptionModule::ShouldCryptDataBeCalled(const _PIPE_LINE_TAG_HEADER* header) const {
  return header != nullptr && header->IsEncrypted();
}

bool CZRDecryptionModule::CryptData(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in, unsigned char* out,
                                    uint32_t length, uint32_t* outLength) {
  // Cleared first, so a later failure for another reason, such as a missing key, is not reported
  // as transient because of an earlier call.
  m_bTransient = false;
  if (Fails(kPMOpDecrypt, &m_bTransient)) return false;
  if (header == nullptr || in == nullptr || out == nullptr || outLength == nullptr) return false;
  auto key = m_keys.find(header->ArchFileId());
  if (key == m_keys.end()) return false;
  // The cipher works in place, so the input is copied to out first. memmove allows in and out to
  // overlap or be the same buffer.
  if (length != 0) std::memmove(out, in, length);
  if (!ZrTagCipher::Apply(key->second, header->ChunkId(), header->ArchFileId(), out, length)) return false;
  *outLength = length;
  return true;
}

// Returns -1 without a header, 0 when the check passes and 1 on a mismatch. The last argument is
// ignored.
int CalcAndCheckCrc32(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* data, bool) {
  if (header == nullptr) return -1;
  return PipeLineTag::CheckCrc(*header, data, header->PayloadLength()) ? 0 : 1;
}

bool ZrTagCipher::Apply(const std::string& key, uint64_t chunkId, uint32_t archFileId, unsigned char* data,
                        size_t length) {
  // Tested before the length, so a key of the wrong size fails even for empty data. KeyOf yields
  // exactly 32 bytes, the size of a SHA-256 digest.
  if (key.size() != 32) return false;
  if (length == 0) return true;
  // Bytes 0 to 7 hold the chunk id, 8 to 11 the archive file id, and the last four start at zero
  // and count the cipher blocks. Encryption and decryption must build this block identically.
  unsigned char iv[16] = {};
  _PIPE_LINE_TAG_HEADER::PutBE64(iv, chunkId);
  _PIPE_LINE_TAG_HEADER::PutBE32(iv + 8, archFileId);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), iv) != 1)
    return false;
  size_t done = 0;
  while (done < length) {
    // OpenSSL takes the length as an int, so large data goes through in steps of at most 1 MiB:
    // 2.5 MiB takes steps of 1, 1 and 0.5. The context carries the counter forward, so the split
    // does not change the result.
    const int step = static_cast<int>(std::min<size_t>(length - done, 1 << 20));
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), data + done, &n, data + done, step) != 1 || n != step) return false;
    done += static_cast<size_t>(step);
  }
  return true;
}

// ---------------------------------------------------------------------------

PipelineModulesSimulator& PipelineModulesSimulator::Instance() {
  static PipelineModulesSimulator* instance = new PipelineModulesSimulator();
  return *instance;
}

// The secret is left as it is, so keys stay the same across a reset.
void PipelineModulesSimulator::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_withheld.clear();
  m_failAt.clear();
  m_failAlways.clear();
  m_counts.clear();
  m_keyRequests = 0;
}

std::string PipelineModulesSimulator::KeyOf(uint32_t archFileId) const {
  std::string material;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    material = m_secret;
  }
  // The hashed text is the secret, a colon and the decimal id, as in "secret:42". Changing this
  // form changes every key and makes data already encrypted unreadable.
  material += ":" + std::to_string(archFileId);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  // The digest is raw binary and may contain zero bytes, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

void PipelineModulesSimulator::WithholdKey(uint32_t archFileId) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_withheld.insert(archFileId);
}

bool PipelineModulesSimulator::KeyAvailable(uint32_t archFileId) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_withheld.count(archFileId) == 0;
}

void PipelineModulesSimulator::SetSecret(const std::string& secret) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_secret = secret;
}

void PipelineModulesSimulator::FailAt(const std::string& op, int n, bool transient) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failAt[op][n] = transient;
}

void PipelineModulesSimulator::FailAlways(const std::string& op, bool on) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (on)
    m_failAlways.insert(op);
  else
    m_failAlways.erase(op);
}

size_t PipelineModulesSimulator::CallCount(const std::string& op) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_counts.find(op);
  return it != m_counts.end() ? it->second : 0;
}

size_t PipelineModulesSimulator::KeyRequests() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_keyRequests;
}

// Counts the call even when it succeeds. A permanent failure wins over a numbered one and is never
// transient. After FailAt(op, 3, true), the third call since the last Reset fails as transient and
// the fourth succeeds; calls made before FailAt count as well.
bool PipelineModulesSimulator::ShouldFail(const std::string& op, bool* transient) {
  std::lock_guard<std::mutex> lock(m_mu);
  const int n = static_cast<int>(++m_counts[op]);
  *transient = false;
  if (m_failAlways.count(op) != 0) return true;
  auto ops = m_failAt.find(op);
  if (ops == m_failAt.end()) return false;
  auto at = ops->second.find(n);
  if (at == ops->second.end()) return false;
  *transient = at->second;
  return true;
}

void PipelineModulesSimulator::NoteKeyRequest() {
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_keyRequests;
}
