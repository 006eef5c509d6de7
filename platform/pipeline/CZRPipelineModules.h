// The pipeline's decoding modules as content checkers use them, and the tag
// cipher of the stand-in platform.
//
// CZRUncompressionModule undoes the compression of a tag: compression type 1
// is zlib (the type SampleDataGenerator writes); 7 means none; any other type
// cannot be undone. CZRDecryptionModule decrypts a tag with the key of its
// archive file; keys are fetched per job from the simulated key service
// (PipelineModulesSimulator) by AddAfIdForCI, and a tag whose archive file's
// key was not fetched cannot be decrypted. The cipher is AES-256 in counter
// mode over the stored bytes (ZrTagCipher), the counter block made of the
// tag's chunk id and archive-file id, so a tag decrypts only with the key of
// its own archive file.
//
// Every call is counted and can be made to fail through
// PipelineModulesSimulator (and a failed decryption can be marked transient).
// One module object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/pipeline/PipeLineTagHeader.h"
#include "service/ZRSharedRecords.h"

extern const char* const kPMOpStartup;        // CZRCompressModule::Startup
extern const char* const kPMOpUncompressInit; // CZRUncompressionModule::InitializeForCI
extern const char* const kPMOpUncompress;     // ProcessTag
extern const char* const kPMOpDecryptInit;    // CZRDecryptionModule::InitializeForCI
extern const char* const kPMOpAddKeys;        // AddAfIdForCI
extern const char* const kPMOpDecrypt;        // CryptData

class CZRCompressModule {
 public:
  static bool Startup();
};

class CZRUncompressionModule {
 public:
  bool InitializeForCI();
  bool ShouldTagBeProcessed(const _PIPE_LINE_TAG_HEADER* header) const;
  // Decompresses inLength bytes into out, which holds the header's data size.
  bool ProcessTag(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in, unsigned char* out, uint32_t inLength,
                  uint32_t* outLength);
};

class CZRDecryptionModule {
 public:
  bool InitializeForCI(int64_t jobId);
  // Fetches the keys of the archive files the record lists.
  bool AddAfIdForCI(SetEncryptArgs_t& args);
  bool ShouldCryptDataBeCalled(const _PIPE_LINE_TAG_HEADER* header) const;
  // Decrypts length bytes into out (which holds at least length bytes).
  bool CryptData(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in, unsigned char* out, uint32_t length,
                 uint32_t* outLength);
  // Whether the last failure may pass when tried again.
  bool IsErrorTransient() const { return m_bTransient; }

 private:
  int64_t m_llJobId = 0;
  bool m_bReady = false;
  bool m_bTransient = false;
  std::map<uint32_t, std::string> m_keys;  // archive file id -> key
};

// 0 when the tag claims no CRC or its CRC matches the data.
int CalcAndCheckCrc32(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* data, bool reserved);

namespace ZrTagCipher {
// Encrypts or decrypts (the same operation) `length` bytes of a tag's stored
// data in place with `key` (32 bytes). False when the cipher failed.
bool Apply(const std::string& key, uint64_t chunkId, uint32_t archFileId, unsigned char* data, size_t length);
}  // namespace ZrTagCipher

// The key service and the modules' failures and call totals. Thread safe.
class PipelineModulesSimulator {
 public:
  static PipelineModulesSimulator& Instance();
  void Reset();

  // The key of an archive file: derived from the key-service secret and the
  // id, so that data written by one run can be read by the next.
  std::string KeyOf(uint32_t archFileId) const;
  // Archive files whose keys the service refuses to hand out.
  void WithholdKey(uint32_t archFileId);
  bool KeyAvailable(uint32_t archFileId) const;
  // The secret keys are derived from (a stand-in setting; default fixed).
  void SetSecret(const std::string& secret);

  // The nth call (1-based) of op fails; transient marks a decryption failure
  // as one that may pass when tried again.
  void FailAt(const std::string& op, int n, bool transient = false);
  void FailAlways(const std::string& op, bool on);

  size_t CallCount(const std::string& op) const;
  // Key requests received: archive-file ids per request.
  size_t KeyRequests() const;

  // --- used by the modules ---
  bool ShouldFail(const std::string& op, bool* transient);
  void NoteKeyRequest();

 private:
  PipelineModulesSimulator() = default;
  mutable std::mutex m_mu;
  std::string m_secret = "zr-stand-in-key-service";
  std::set<uint32_t> m_withheld;
  std::map<std::string, std::map<int, bool>> m_failAt;
  std::set<std::string> m_failAlways;
  std::map<std::string, size_t> m_counts;
  size_t m_keyRequests = 0;
};
