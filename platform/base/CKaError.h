// The one error type of the platform and the system.
//
// A CKaError is a signed 32-bit code with shared details. Code 0 is success,
// every failure has a negative code; positive codes are not errors. Copies share
// the details object (nothing is deep-copied). Failures are built only through
// FXErrorUtil, which records the number, the kind of number, a text and the code
// location of the failing function.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Where an error was built: static texts only, so the record is trivially copied.
struct FXCodeLocation {
  FXCodeLocation(const char* file, const char* function, int line)
      : m_file(file), m_function(function), m_line(line) {}
  const char* m_file;
  const char* m_function;
  int m_line;
};

#define FX_LOCATION() FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

// The details of one failure, shared by every copy of the CKaError carrying it.
class FXErrorPrivate {
 public:
  enum Kind { kInt = 0, kEventMessage = 1, kMediaManager = 2, kWin32 = 3 };

  FXErrorPrivate(Kind kind, int64_t number, std::string text)
      : m_kind(kind), m_number(number), m_text(std::move(text)) {}

  Kind m_kind;
  int64_t m_number;
  std::string m_text;
  std::vector<FXCodeLocation> m_locations;
};

class CKaError {
 public:
  CKaError() : m_code(0) {}
  CKaError(int32_t code, boost::shared_ptr<FXErrorPrivate> details)
      : m_code(code), m_details(std::move(details)) {}

  static CKaError Success() { return CKaError(); }

  // True exactly when the code is negative.
  bool IsError() const { return m_code < 0; }

  int32_t Code() const { return m_code; }
  const boost::shared_ptr<FXErrorPrivate>& Details() const { return m_details; }

  // "[number] text (file:line)" for a failure, "Success" otherwise.
  std::string AsString() const;

  // Adds a code location to the shared details; returns this error.
  CKaError& Push(const FXCodeLocation& location);

 private:
  int32_t m_code;
  boost::shared_ptr<FXErrorPrivate> m_details;
};

static_assert(sizeof(CKaError) == 24, "CKaError is {int32 code; shared_ptr details}");

// Builds failures. Every value built here answers true to IsError().
class FXErrorUtil {
 public:
  // A plain integer code with a printf-style text.
  static CKaError ErrorInt(const FXCodeLocation& loc, int64_t number, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // An event-message code.
  static CKaError ErrorEventMessage(const FXCodeLocation& loc, int64_t number, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // A media-manager error number.
  static CKaError ErrorMM(const FXCodeLocation& loc, int64_t number, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // A system-error code of Win32 numbering (774, 13, 87); an errno goes only in the text.
  static CKaError ErrorWin32(const FXCodeLocation& loc, int64_t number, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // The number a failure carries (0 for success).
  static int64_t GetNumber(const CKaError& error);
  // The media-manager error number a failure carries: its number when it was
  // built with ErrorMM, else 0.
  static int64_t GetMM(const CKaError& error);
  // The failure's text without locations ("" for success).
  static std::string GetText(const CKaError& error);
};
