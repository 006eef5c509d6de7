// Small helpers for the words of the host's summaries, so that every count
// reads as a person would write it ("1 chunk", "2 chunks") and every list of
// ids the same way.
#pragma once

#include <cstdint>
#include <string>

// "1 chunk", "0 chunks", "3 chunks"; `many` defaults to `one` + "s".
inline std::string Count(long long n, const std::string& one, const std::string& many = "") {
  return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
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
