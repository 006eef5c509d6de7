// The platform string: a growable character buffer and a word that is 0 while
// the string holds nothing. c_str() never returns null.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/CAutoMemory.h"

class CKaString {
 public:
  CKaString() : m_buffer(true), m_ullLength(0) {}
  CKaString(const char* text) : CKaString() { assign(text); }  // NOLINT: implicit by design
  CKaString(const std::string& text) : CKaString() { assign(text.c_str(), text.size()); }  // NOLINT
  CKaString(const CKaString& other) : CKaString() { assign(other.c_str(), other.length()); }
  CKaString& operator=(const CKaString& other) {
    if (this != &other) assign(other.c_str(), other.length());
    return *this;
  }
  CKaString& operator=(const char* text) {
    assign(text);
    return *this;
  }
  CKaString& operator=(const std::string& text) {
    assign(text.c_str(), text.size());
    return *this;
  }

  // A static empty text while the string holds nothing, else the buffer.
  const char* c_str() const {
    if (m_ullLength == 0) return "";
    return m_buffer.Ptr_const();
  }
  operator const char*() const { return c_str(); }

  uint64_t length() const { return m_ullLength; }
  bool empty() const { return m_ullLength == 0; }
  std::string str() const { return std::string(c_str(), m_ullLength); }

 private:
  void assign(const char* text) { assign(text, text != nullptr ? std::strlen(text) : 0); }
  void assign(const char* text, uint64_t n) {
    if (text == nullptr || n == 0) {
      m_buffer.ReAllocate(0);
      m_ullLength = 0;
      return;
    }
    // Copy first: `text` may point into our own buffer.
    std::string copy(text, n);
    char* p = m_buffer.ReAllocate(n + 1);
    if (p == nullptr) {
      m_ullLength = 0;
      return;
    }
    std::memcpy(p, copy.data(), n);
    p[n] = '\0';
    m_ullLength = n;
  }

  CAutoMemory<char> m_buffer;
  uint64_t m_ullLength;
};
