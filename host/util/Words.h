// Small helpers for the words of the host's summaries, so that every count
// reads as a person would write it ("1 chunk", "2 chunks"), every list of
// ids the same way, and a text the scenario gave stays on its line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// "1 chunk", "0 chunks", "3 chunks"; `many` defaults to `one` + "s".
inline std::string Count(long long n, const std::string& one, const std::string& many = "") {
  return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

// A size as a person reads it, in powers of 1024: "512 B", "4.0 KiB",
// "79.7 MiB", "1.2 GiB".
inline std::string ByteSize(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024.0 && u < 4) {
    n /= 1024.0;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof(text), u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return text;
}

// Ids separated by spaces, "none" when there are none; past `limit` ids the
// rest is counted ("... and 12 more") so that a long job keeps its lines short.
template <typename Ids>
std::string IdList(const Ids& ids, size_t limit = 20) {
  std::string s;
  size_t n = 0;
  for (uint64_t id : ids) {
    if (n++ == limit) {
      s += " ... and " + std::to_string(ids.size() - limit) + " more";
      break;
    }
    s += (s.empty() ? "" : " ") + std::to_string(id);
  }
  return s.empty() ? "none" : s;
}

// A text of the scenario or of a report as it can stand inside one line of
// the host's: control characters are shown, not obeyed ("\n", "\t", "\r",
// "\x1B" for the others, "\u0085" for those of the UTF-8 range
// U+0080..U+009F), so that no text can start a line that looks like one of
// the host's own or move the terminal's cursor. Everything else is kept.
inline std::string OneLine(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      s += std::string("\\x") + hex[c >> 4] + hex[c & 0xF];
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      s += std::string("\\u00") + hex[next >> 4] + hex[next & 0xF];
      ++i;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0
// when the byte there begins none (a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF, or one cut short).
inline size_t Utf8SequenceAt(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned c = at(0);
  const auto tail = [&](size_t k) { return at(k) >= 0x80 && at(k) <= 0xBF; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// `text` with every byte that is not part of well-formed UTF-8 shown as
// "\xNN": a text quoted from a file that need not be UTF-8 (a scenario the
// parser refused) then prints as what it holds, not as whatever a terminal
// makes of the bytes. Control characters are OneLine's to show.
inline std::string ShownAsUtf8(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      s += std::string("\\x") + hex[c >> 4] + hex[c & 0xF];
    } else {
      s.append(text, i, n);
      i += n;
    }
  }
  return s;
}
