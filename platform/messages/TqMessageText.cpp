/*
 * Checks, escapes and parses message text byte by byte, without using the locale or an XML
 * library. One UTF-8 decoder serves both the check for plain XML text and the attribute writer, so
 * they agree on what XML can carry. The append functions add to the caller's string, while the
 * parsers write their output only on success.
 */
#include "platform/messages/TqMessageText.h"

#include <cerrno>
#include <cstdlib>

namespace TqMessageText {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length (0 when invalid)
// and the code point.
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t len;
  uint32_t v;
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts with v = 2, then gives 130, then 0x20AC.
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80 and so should have
  // been one byte.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool IsXmlChar(uint32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool IsXmlText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0 || !IsXmlChar(cp)) return false;
    i += n;
  }
  return true;
}

void AppendEscapedText(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // An XML parser turns a raw carriage return into a line feed, so only a reference brings it
      // back unchanged.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

void AppendEscapedAttribute(std::string& out, const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(text, i, &cp);
    if (n == 0 || !IsXmlChar(cp)) {
      out += '?';
      // An undecodable byte is skipped alone, so decoding resumes at the next one; a decoded but
      // forbidden character is skipped whole. The bytes ED A0 80, a surrogate, give three question
      // marks, while U+FFFE gives one.
      i += n == 0 ? 1 : n;
      continue;
    }
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Raw tabs and line breaks in an attribute value are read back as spaces, hence the
      // references.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.append(text, i, n);
    }
    i += n;
  }
}

void AppendHex(std::string& out, const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (char c : bytes) {
    // Without the unsigned cast a byte from 0x80 up could be negative, and its shift would index
    // before the digit table.
    const unsigned char b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

bool DecodeHex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  std::string result;
  result.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    result += static_cast<char>((hi << 4) | lo);
  }
  bytes->swap(result);
  return true;
}

bool ParseInt64(const std::string& text, bool trim, int64_t* value) {
  size_t begin = 0;
  size_t end = text.size();
  if (trim) {
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
  }
  size_t i = begin;
  if (i < end && text[i] == '-') ++i;
  if (i == end) return false;
  // Checked before strtoll because that function would also accept leading white space and a plus
  // sign.
  for (size_t k = i; k < end; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  const std::string digits = text.substr(begin, end - begin);
  errno = 0;
  char* stop = nullptr;
  long long v = std::strtoll(digits.c_str(), &stop, 10);
  // Overflow is reported only through errno, which is why it is cleared before the call:
  // 9223372036854775808 is refused, while -9223372036854775808 still fits.
  if (errno == ERANGE || stop != digits.c_str() + digits.size()) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

}  // namespace TqMessageText
