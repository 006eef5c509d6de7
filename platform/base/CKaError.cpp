/*
 * Turns a number, a printf-style text and a code location into a CKaError, and reads them back.
 * The four Error functions differ only in the kind they hand to Build, which formats the text,
 * starts the shared details with the first location and derives the negative code. The getters
 * prefer the details to the code, as the code cannot hold every number.
 */
#include "platform/base/CKaError.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string VFormat(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list copy;
  va_copy(copy, args);
  // This pass only measures; it uses up its va_list, hence the copy, which leaves args fresh for
  // the second pass.
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // One byte more for the zero vsnprintf writes, cut off again below: "disk" needs 5 bytes and
  // ends as 4.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

CKaError Build(FXErrorPrivate::Kind kind, const FXCodeLocation& loc, int64_t number,
               const char* format, va_list args) {
  boost::shared_ptr<FXErrorPrivate> details(new FXErrorPrivate(kind, number, VFormat(format, args)));
  details->m_locations.push_back(loc);
  // Every failure has a negative code whatever its number: the number itself
  // stays in the details.
  int32_t code = -1;
  // Both 5 and -5 give code -5; 0 and numbers beyond 32 bits, such as 3000000000, keep -1.
  if (number > 0 && number <= INT32_MAX) code = -static_cast<int32_t>(number);
  else if (number < 0 && number >= INT32_MIN) code = static_cast<int32_t>(number);
  return CKaError(code, details);
}

}  // namespace

std::string CKaError::AsString() const {
  if (!IsError()) return "Success";
  if (!m_details) return "Error " + std::to_string(m_code);
  std::string s = "[" + std::to_string(m_details->m_number) + "] " + m_details->m_text;
  for (const FXCodeLocation& loc : m_details->m_locations) {
    s += " (";
    s += loc.m_file ? loc.m_file : "?";
    s += ":" + std::to_string(loc.m_line) + ")";
  }
  return s;
}

CKaError& CKaError::Push(const FXCodeLocation& location) {
  // Copies share the details, so the new location shows in all of them.
  if (m_details) m_details->m_locations.push_back(location);
  return *this;
}

// A macro, because va_start must run in the variadic function itself; it uses that function's loc,
// number and format.
#define ZR_BUILD_ERROR(kind)                                   \
  va_list args;                                                \
  va_start(args, format);                                      \
  CKaError e = Build(kind, loc, number, format, args);         \
  va_end(args);                                                \
  return e

CKaError FXErrorUtil::ErrorInt(const FXCodeLocation& loc, int64_t number, const char* format, ...) {
  ZR_BUILD_ERROR(FXErrorPrivate::kInt);
}
CKaError FXErrorUtil::ErrorEventMessage(const FXCodeLocation& loc, int64_t number, const char* format, ...) {
  ZR_BUILD_ERROR(FXErrorPrivate::kEventMessage);
}
CKaError FXErrorUtil::ErrorMM(const FXCodeLocation& loc, int64_t number, const char* format, ...) {
  ZR_BUILD_ERROR(FXErrorPrivate::kMediaManager);
}
CKaError FXErrorUtil::ErrorWin32(const FXCodeLocation& loc, int64_t number, const char* format, ...) {
  ZR_BUILD_ERROR(FXErrorPrivate::kWin32);
}

int64_t FXErrorUtil::GetNumber(const CKaError& error) {
  if (!error.IsError()) return 0;
  return error.Details() ? error.Details()->m_number : error.Code();
}

int64_t FXErrorUtil::GetMM(const CKaError& error) {
  if (!error.IsError() || !error.Details()) return 0;
  return error.Details()->m_kind == FXErrorPrivate::kMediaManager ? error.Details()->m_number : 0;
}

std::string FXErrorUtil::GetText(const CKaError& error) {
  if (!error.IsError() || !error.Details()) return std::string();
  return error.Details()->m_text;
}
