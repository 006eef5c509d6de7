/*
 * XORs data with a key stream made eight bytes at a time, and keeps the keys in one locked map by
 * archive file id.
 */
#include "platform/cipher/ZrStandInCipher.h"

namespace ZrStandInCipher {

void Apply(uint64_t key, uint64_t chunkId, const unsigned char* in, unsigned char* out, size_t n) {
  // The multiplier is odd, so under one key different chunk ids start from different states.
  uint64_t state = key ^ (chunkId * 0x9E3779B97F4A7C15ull);
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      state += 0x9E3779B97F4A7C15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    // Takes the word's lowest byte first: i = 9 uses bits 8 to 15 of the second word.
    out[i] = static_cast<unsigned char>(in[i] ^ static_cast<unsigned char>(word >> (8 * (i % 8))));
  }
}

}  // namespace ZrStandInCipher

ZrCipherKeyStore& ZrCipherKeyStore::Instance() {
  // Never deleted, so it stays usable during process exit.
  static ZrCipherKeyStore* instance = new ZrCipherKeyStore();
  return *instance;
}

void ZrCipherKeyStore::SetKey(uint32_t archFileId, uint64_t key) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_keys[archFileId] = key;
}

bool ZrCipherKeyStore::GetKey(uint32_t archFileId, uint64_t* key) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_keys.find(archFileId);
  if (it == m_keys.end()) return false;
  *key = it->second;
  return true;
}

void ZrCipherKeyStore::Reset() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_keys.clear();
}
