// The pipeline modules a content checker decodes tags with: decompression
// (CZRUncompressionModule, zlib; CZRCompressModule::Startup loads the
// libraries), decryption (CZRDecryptionModule, the stand-in cipher with one
// key per archive file) and the tag CRC check CalcAndCheckCrc32.
//
// Decryption works only for archive files whose keys this module object
// requested with AddAfIdForCI; CryptData of any other tag fails (not
// transient). A key request fails for an archive file the key store does not
// know. Every operation returns true on success.
//
// Failures can be injected through DecodeModuleFaults: the nth call of an
// operation (counted over every module object since Reset) fails once or
// persistently, transient or not; IsErrorTransient tells the kind of the
// module's last failure. One module object is used by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/pipeline/PipeLineTagHeader.h"
#include "service/ZRSharedRecords.h"

class DecodeModuleFaults {
 public:
  enum Op { kStartup, kInitUncompress, kProcessTag, kInitDecrypt, kAddAfId, kCryptData, kNumOps };
  static DecodeModuleFaults& Instance();
  void Reset();
  // The nth call (1-based, counted from now) of `op` fails; with
  // `persistent` every later call as well.
  void FailAt(Op op, int nth, bool transient, bool persistent = false);
  int Calls(Op op) const;
  // Key requests seen: the archive-file ids asked for, in order.
  std::vector<uint32_t> KeyRequests() const;

  // Used by the modules: counts the call; true when it is to fail.
  bool ShouldFail(Op op, bool* transient);
  void KeyRequested(uint32_t archFileId);

 private:
  struct Fault {
    int nth;
    bool transient;
    bool persistent;
    int seen;
  };
  DecodeModuleFaults() {}
  mutable std::mutex m_mu;
  // Calls are counted without the lock, and the lock is taken only while a
  // failure is set up: every tag of every reader goes through here.
  std::atomic<int> m_calls[kNumOps] = {};
  std::atomic<bool> m_armed{false};
  std::map<int, std::vector<Fault>> m_faults;
  std::vector<uint32_t> m_keyRequests;
};

class CZRCompressModule {
 public:
  static bool Startup();
};

class CZRUncompressionModule {
 public:
  // zlib-compressed tags carry this compression type.
  static constexpr uint32_t kCompressionZlib = 1;

  bool InitializeForCI();
  // True when the tag's payload is compressed.
  bool ShouldTagBeProcessed(const _PIPE_LINE_TAG_HEADER* header) const;
  // Decompresses `inLength` bytes into `out`, which holds the header's data
  // size; *outLength receives the decompressed length.
  bool ProcessTag(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in, unsigned char* out,
                  uint32_t inLength, uint32_t* outLength);
};

class CZRDecryptionModule {
 public:
  CZRDecryptionModule() : m_llJobId(0), m_bInitialized(false), m_bTransient(false) {}
  bool InitializeForCI(long long jobId);
  // Fetches the keys of the archive files listed in the record.
  bool AddAfIdForCI(SetEncryptArgs_t& args);
  bool ShouldCryptDataBeCalled(const _PIPE_LINE_TAG_HEADER* header) const;
  bool CryptData(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* in, unsigned char* out, uint32_t length,
                 uint32_t* outLength);
  // Whether the last failure may go away when tried again.
  bool IsErrorTransient() const { return m_bTransient; }

 private:
  long long m_llJobId;
  bool m_bInitialized;
  bool m_bTransient;
  std::map<uint32_t, uint64_t> m_keys;  // requested archive files
};

// 0 when the tag's CRC matches its header and payload (as stored), else 1.
int CalcAndCheckCrc32(const _PIPE_LINE_TAG_HEADER* header, const unsigned char* data, bool);
