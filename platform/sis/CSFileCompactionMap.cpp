/*
 * Carries the mapping from a container's original offsets to its current ones through repeated
 * compactions. Unserialize loads stored entries; Merge subtracts new holes from them, reports
 * which ranges of the current file to copy and replaces the entries with the new layout, which
 * Serialize writes out. Translate and Dump read whatever entries are held, so once Merge has
 * changed them they describe the file still to be written, not the one being copied from.
 */
#include "platform/sis/CSFileCompactionMap.h"

#include <algorithm>

#include "platform/log/EvDebug.h"

namespace {

uint64_t ToBE64(uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

}  // namespace

bool CSFileCompactionMap::Unserialize(const char* entries, const SCompactionMapHeader& hdr) {
  m_entries.clear();
  if (hdr.uSizeOnMedia != hdr.uEntryCount * sizeof(SCompactionMapEntry)) return false;
  std::vector<SCompactionMapEntry> loaded(hdr.uEntryCount);
  for (uint32_t i = 0; i < hdr.uEntryCount; ++i) {
    uint64_t v[3];
    memcpy(v, entries + i * sizeof(SCompactionMapEntry), sizeof(v));
    loaded[i] = SCompactionMapEntry{ToBE64(v[0]), ToBE64(v[1]), ToBE64(v[2])};
  }
  // The binary search in Translate relies on ascending, non-overlapping original extents. A
  // rejected map stays empty, and an empty map translates every offset to itself, so callers must
  // check the result.
  for (size_t i = 1; i < loaded.size(); ++i) {
    const SCompactionMapEntry& p = loaded[i - 1];
    if (loaded[i].ullOrigOffset < p.ullOrigOffset + p.ullLength) return false;
    if (loaded[i].ullCurOffset != p.ullCurOffset + p.ullLength) return false;
  }
  m_entries.swap(loaded);
  return true;
}

void CSFileCompactionMap::Serialize(char* dest) const {
  for (size_t i = 0; i < m_entries.size(); ++i) {
    uint64_t v[3] = {ToBE64(m_entries[i].ullOrigOffset), ToBE64(m_entries[i].ullCurOffset),
                     ToBE64(m_entries[i].ullLength)};
    memcpy(dest + i * sizeof(SCompactionMapEntry), v, sizeof(v));
  }
}

void CSFileCompactionMap::Merge(const std::vector<SSFileRange>& holes, int64_t dataStart, uint64_t fileSize,
                                std::vector<SSFileRange>& keep, uint64_t& dataSize, uint64_t& freedSpace) {
  keep.clear();
  dataSize = 0;
  freedSpace = 0;

  // Works on a copy, so the early returns below leave the entries as they were.
  std::vector<SCompactionMapEntry> current = m_entries;
  if (current.empty()) {
    uint64_t start = dataStart < 0 ? 0 : static_cast<uint64_t>(dataStart);
    if (fileSize > start) current.push_back(SCompactionMapEntry{start, start, fileSize - start});
  }
  std::vector<SSFileRange> sorted(holes);
  std::sort(sorted.begin(), sorted.end(),
            [](const SSFileRange& a, const SSFileRange& b) { return a.ullOffset < b.ullOffset; });
  uint32_t sfileNo = holes.empty() ? 0 : holes[0].uSFileNo;

  // Kept pieces, in original offsets, with the current offset they come from.
  std::vector<SCompactionMapEntry> pieces;
  uint64_t total = 0;
  for (const SCompactionMapEntry& ext : current) {
    total += ext.ullLength;
    uint64_t pos = ext.ullOrigOffset;
    const uint64_t end = ext.ullOrigOffset + ext.ullLength;
    for (const SSFileRange& h : sorted) {
      uint64_t hs = h.ullOffset, he = h.ullOffset + h.ullLength;
      // With holes sorted by start, pos is the first byte not yet decided; a hole nested in an
      // earlier one ends at or before it and is skipped.
      if (he <= pos || hs >= end) continue;
      if (hs > pos) pieces.push_back(SCompactionMapEntry{pos, ext.ullCurOffset + (pos - ext.ullOrigOffset), hs - pos});
      pos = std::max(pos, std::min(he, end));
    }
    if (pos < end) pieces.push_back(SCompactionMapEntry{pos, ext.ullCurOffset + (pos - ext.ullOrigOffset), end - pos});
  }
  // Example: an empty map, data start 256, file size 1256 and a hole of 100 at 356 give pieces of
  // 100 at 256 and 800 at 456, so 900 bytes are kept and 100 freed.
  uint64_t kept = 0;
  for (const SCompactionMapEntry& p : pieces) kept += p.ullLength;

  // Tested before the empty case, so a file without data reports zero for both sizes.
  if (kept == total) {
    dataSize = total;
    return;
  }
  if (pieces.empty()) {
    freedSpace = total;
    return;
  }
  dataSize = kept;
  freedSpace = total - kept;

  for (const SCompactionMapEntry& p : pieces) {
    // Extents apart in the original can touch in the current file; one copy range then covers
    // both, while each keeps its own entry.
    if (!keep.empty() && keep.back().ullOffset + keep.back().ullLength == p.ullCurOffset) {
      keep.back().ullLength += p.ullLength;
      continue;
    }
    SSFileRange r;
    r.uSFileNo = sfileNo;
    r.ullOffset = p.ullCurOffset;
    r.ullLength = p.ullLength;
    keep.push_back(r);
  }

  // The header grows with each piece, so new offsets can be given only once all pieces are known.
  // The example's two pieces go to 256 + 2 * 24 = 304 and 404.
  uint64_t cur = kSFileV2HeaderSize + pieces.size() * sizeof(SCompactionMapEntry);
  m_entries.clear();
  for (const SCompactionMapEntry& p : pieces) {
    m_entries.push_back(SCompactionMapEntry{p.ullOrigOffset, cur, p.ullLength});
    cur += p.ullLength;
  }
}

bool CSFileCompactionMap::Translate(uint64_t orig, uint64_t* cur) const {
  if (m_entries.empty()) {
    *cur = orig;
    return true;
  }
  // The only candidate is the last extent starting at or before orig. With the example's entries,
  // 500 becomes 404 + 44 = 448, while 400 lies past the first extent's end at 356 and fails.
  auto it = std::upper_bound(m_entries.begin(), m_entries.end(), orig,
                             [](uint64_t v, const SCompactionMapEntry& e) { return v < e.ullOrigOffset; });
  if (it == m_entries.begin()) return false;
  --it;
  if (orig >= it->ullOrigOffset + it->ullLength) return false;
  *cur = it->ullCurOffset + (orig - it->ullOrigOffset);
  return true;
}

void CSFileCompactionMap::Dump(int level, const char* title) const {
  if (m_pLog == nullptr) return;
  m_pLog->DebugLvl("CmpctMap", level, static_cast<int64_t>(m_ullJobId), "%s: entries [%zu]", title,
                   m_entries.size());
  for (size_t i = 0; i < m_entries.size(); ++i)
    m_pLog->DebugLvl("CmpctMap", level, static_cast<int64_t>(m_ullJobId),
                     "%s: [%zu] Orig [%llu]. Cur [%llu]. Len [%llu].", title, i,
                     static_cast<unsigned long long>(m_entries[i].ullOrigOffset),
                     static_cast<unsigned long long>(m_entries[i].ullCurOffset),
                     static_cast<unsigned long long>(m_entries[i].ullLength));
}

// Prints offsets as given; the ranges from Merge are in current-file offsets, unlike the holes
// passed to it.
void CSFileCompactionMap::DumpValidRanges(int level, const std::vector<SSFileRange>& ranges) const {
  if (m_pLog == nullptr) return;
  for (size_t i = 0; i < ranges.size(); ++i)
    m_pLog->DebugLvl("CmpctMap", level, static_cast<int64_t>(m_ullJobId), "Valid range [%zu]. Offset [%llu]. Len [%llu].",
                     i, static_cast<unsigned long long>(ranges[i].ullOffset),
                     static_cast<unsigned long long>(ranges[i].ullLength));
}
