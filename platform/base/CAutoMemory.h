// A growable buffer of T. Growth keeps the bytes in use and never zeroes;
// shrinking only lowers the length in use, keeping the buffer and its capacity.
// The owner flag decides whether the destructor frees the buffer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

template <typename T>
class CAutoMemory {
 public:
  explicit CAutoMemory(bool owner = true) : m_ullCapacity(0), m_pBuffer(nullptr), m_ullLength(0), m_bOwner(owner) {}
  ~CAutoMemory() {
    if (m_bOwner) Release();
  }
  CAutoMemory(const CAutoMemory&) = delete;
  CAutoMemory& operator=(const CAutoMemory&) = delete;

  // The buffer when the length in use is not 0, else null.
  T* Ptr() { return m_ullLength != 0 ? m_pBuffer : nullptr; }
  const T* Ptr() const { return m_ullLength != 0 ? m_pBuffer : nullptr; }
  const T* Ptr_const() const { return Ptr(); }

  uint64_t Size() const { return m_ullLength; }
  uint64_t Capacity() const { return m_ullCapacity; }

  // Sets the length in use to n elements, growing the buffer when needed.
  // Returns the buffer, or null for n == 0 and when memory ran out (the buffer
  // is then released).
  T* ReAllocate(uint64_t n) {
    if (n == 0) {
      m_ullLength = 0;
      return nullptr;
    }
    if (m_pBuffer == nullptr || m_ullCapacity < n) {
      if (n > SIZE_MAX / sizeof(T)) {
        Release();
        return nullptr;
      }
      T* fresh = static_cast<T*>(std::malloc(n * sizeof(T)));
      if (fresh == nullptr) {
        Release();
        return nullptr;
      }
      if (m_pBuffer != nullptr && m_ullLength != 0) std::memcpy(fresh, m_pBuffer, m_ullLength * sizeof(T));
      std::free(m_pBuffer);
      m_pBuffer = fresh;
      m_ullCapacity = n;
    }
    m_ullLength = n;
    return m_pBuffer;
  }

  void Release() {
    if (m_pBuffer != nullptr) {
      std::free(m_pBuffer);
      m_pBuffer = nullptr;
      m_ullCapacity = 0;
      m_ullLength = 0;
    }
  }

 private:
  uint64_t m_ullCapacity;
  T* m_pBuffer;
  uint64_t m_ullLength;
  bool m_bOwner;
};
