// Bounded copy and formatting into plain character buffers. Sizes are in bytes
// and include the terminating zero; every function that writes always leaves
// the destination terminated within its size. Results are 32-bit status codes:
// ZR_S_OK, ZR_E_INVALIDARG (nothing written) or ZR_E_INSUFFICIENT_BUFFER (the
// text was cut to size - 1 characters).
//
// Header-inline so that the platform stand-in and the system share one copy.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint32_t ZR_S_OK = 0;
constexpr uint32_t ZR_E_INVALIDARG = 0x80070057;
constexpr uint32_t ZR_E_INSUFFICIENT_BUFFER = 0x8007007A;
// Largest destination size the Cb functions accept.
constexpr size_t ZR_STRSAFE_MAX_CCH = 0x7FFFFFFF;

// ZR_E_INVALIDARG when size is 0 or above max, else ZR_S_OK.
inline uint32_t StringValidateDestA(char* /*dest*/, size_t size, size_t max) {
  return (size == 0 || size > max) ? ZR_E_INVALIDARG : ZR_S_OK;
}

// Copies src into dest while room remains, the copy limit is not used up and
// src has not ended. When the room ran out the last copied character gives way
// to the terminating zero and the result is ZR_E_INSUFFICIENT_BUFFER. A size of
// 0 leaves no room even for the zero: ZR_E_INVALIDARG, nothing written.
// `copied`, when given, receives the number of characters left in dest.
inline uint32_t StringCopyWorkerA(char* dest, size_t size, size_t* copied, const char* src, size_t limit) {
  if (size == 0) {
    if (copied != nullptr) *copied = 0;
    return ZR_E_INVALIDARG;
  }
  size_t n = 0;
  while (n < size && limit != 0 && src[n] != '\0') {
    dest[n] = src[n];
    ++n;
    --limit;
  }
  uint32_t result = ZR_S_OK;
  if (n == size) {
    --n;
    result = ZR_E_INSUFFICIENT_BUFFER;
  }
  dest[n] = '\0';
  if (copied != nullptr) *copied = n;
  return result;
}

// Validates the size, then copies the whole of src as far as it fits.
inline uint32_t StringCbCopyA(char* dest, size_t size, const char* src) {
  uint32_t result = StringValidateDestA(dest, size, ZR_STRSAFE_MAX_CCH);
  if (result != ZR_S_OK) return result;
  return StringCopyWorkerA(dest, size, nullptr, src, ZR_STRSAFE_MAX_CCH - 1);
}

// Formats into dest. A text of up to size - 1 characters is written whole
// (ZR_S_OK, `length` = its length); a longer one is cut to size - 1 characters
// (ZR_E_INSUFFICIENT_BUFFER, `length` = the full length it needed). A
// formatting failure zeroes the last byte of dest and returns 1 with length 0.
// A size of 0 gives ZR_E_INVALIDARG and writes nothing.
__attribute__((format(printf, 4, 0))) inline uint32_t StringVPrintfWorkerA(char* dest, size_t size, size_t* length,
                                                                          const char* format, va_list args) {
  if (length != nullptr) *length = 0;
  if (size == 0) return ZR_E_INVALIDARG;
  int needed = std::vsnprintf(dest, size, format, args);
  if (needed < 0) {
    dest[size - 1] = '\0';
    return 1;
  }
  if (length != nullptr) *length = static_cast<size_t>(needed);
  return static_cast<size_t>(needed) <= size - 1 ? ZR_S_OK : ZR_E_INSUFFICIENT_BUFFER;
}

// Validates the size, then formats with StringVPrintfWorkerA.
__attribute__((format(printf, 3, 4))) inline uint32_t StringCbPrintfA(char* dest, size_t size, const char* format,
                                                                     ...) {
  uint32_t result = StringValidateDestA(dest, size, ZR_STRSAFE_MAX_CCH);
  if (result != ZR_S_OK) return result;
  va_list args;
  va_start(args, format);
  result = StringVPrintfWorkerA(dest, size, nullptr, format, args);
  va_end(args);
  return result;
}
