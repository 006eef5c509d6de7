// CRC accumulators. The state starts at all ones; the update is the platform's
// (ISA-L, reflected CRC-32 of gzip and reflected CRC-64 of ECMA-182, without
// pre/post inversion); the result is the inverted state.
#pragma once

#include <cstddef>
#include <cstdint>

// Raw updates: no inversion on entry or exit.
uint32_t ZrCRC32Update(uint32_t state, const void* data, size_t length);
uint64_t ZrCRC64Update(uint64_t state, const void* data, size_t length);

class CKaCRC32 {
 public:
  CKaCRC32() : m_state(0xFFFFFFFFu) {}
  void Reset() { m_state = 0xFFFFFFFFu; }
  void UpdateCRC32(const void* data, size_t length) { m_state = ZrCRC32Update(m_state, data, length); }
  uint32_t GetCRC32() const { return ~m_state; }

 private:
  uint32_t m_state;
};

class CKaCRC64 {
 public:
  CKaCRC64() : m_state(~0ull) {}
  void Reset() { m_state = ~0ull; }
  void UpdateCRC64(const void* data, size_t length) { m_state = ZrCRC64Update(m_state, data, length); }
  uint64_t GetCRC64() const { return ~m_state; }

 private:
  uint64_t m_state;
};
