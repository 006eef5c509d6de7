// The stand-in cipher of archive-file payloads, and the key store that
// hands out one key per archive file.
//
// The cipher is a keyed stream: the payload is XORed with a SplitMix64
// stream seeded from the archive file's key and the tag's chunk id, so the
// same call encrypts and decrypts. It stands for the product's cipher in
// tests and sample stores; it is not meant to protect anything.
//
// Keys are registered by whoever writes encrypted data (the sample store
// writer, tests); a reader gets a key only for a registered archive file.
// Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace ZrStandInCipher {
// Encrypts or decrypts `n` bytes of `in` into `out` (may be the same buffer).
void Apply(uint64_t key, uint64_t chunkId, const unsigned char* in, unsigned char* out, size_t n);
}  // namespace ZrStandInCipher

class ZrCipherKeyStore {
 public:
  static ZrCipherKeyStore& Instance();
  void SetKey(uint32_t archFileId, uint64_t key);
  bool GetKey(uint32_t archFileId, uint64_t* key) const;
  void Reset();

 private:
  ZrCipherKeyStore() {}
  mutable std::mutex m_mu;
  std::map<uint32_t, uint64_t> m_keys;
};
