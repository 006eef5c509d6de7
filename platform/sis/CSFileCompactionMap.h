// The compaction map of a container file: where the bytes of the container as
// first written live in the current, compacted file.
//
// Entry format (24 bytes, three big-endian u64, stored behind the map header):
//   { ullOrigOffset, ullCurOffset, ullLength }
// One entry per kept extent: bytes [orig, orig + length) of the container as
// first written are at [cur, cur + length) of the current file. Entries ascend
// in both offsets; the first entry's cur is the file's header size (256 + 24 n)
// and every later cur follows the previous extent with no gap. Original bytes
// that no entry covers were removed by a compaction. An empty map means the
// file was never compacted: offsets are the same in both views.
//
// Merge rule: the current extents (from the entries, or one extent from the
// data start to the end of the file for an empty map) minus the new holes,
// given in original offsets, are the bytes to keep. Parts of holes that were
// already removed are ignored, so holes found again after an interrupted index
// update free nothing twice. The kept extents become the new entries, packed
// behind the new header; the ranges to copy come out in offsets of the current
// file, adjacent ones joined. data + freed always equals the bytes the current
// extents cover, so header + data + freed equals the file size of any file
// this map describes. When nothing new is freed, or nothing would be left, no
// range comes out and the map is unchanged; in the second case every byte
// counts as freed (data 0), so that the sizes still say what the holes cover.
#pragma once

#include <cstdint>
#include <vector>

#include "AuxCopy/SFileContainerRecords.h"

class EvDebug;

class CSFileCompactionMap {
 public:
  CSFileCompactionMap() : m_pLog(nullptr), m_ullJobId(0) {}
  CSFileCompactionMap(EvDebug* log, uint64_t jobId) : m_pLog(log), m_ullJobId(jobId) {}

  // Loads the entries stored behind `hdr` (host order). False, with the map
  // left empty, when they are not a well-formed map.
  bool Unserialize(const char* entries, const SCompactionMapHeader& hdr);
  // Writes Size() entries (24 bytes each, big-endian) to `dest`.
  void Serialize(char* dest) const;

  void Merge(const std::vector<SSFileRange>& holes, int64_t dataStart, uint64_t fileSize,
             std::vector<SSFileRange>& keep, uint64_t& dataSize, uint64_t& freedSpace);

  // The offset in the current file of original offset `orig`; false when the
  // byte was removed.
  bool Translate(uint64_t orig, uint64_t* cur) const;

  void Dump(int level, const char* title) const;
  void DumpValidRanges(int level, const std::vector<SSFileRange>& ranges) const;

  bool Empty() const { return m_entries.empty(); }
  uint32_t Size() const { return static_cast<uint32_t>(m_entries.size()); }
  uint64_t GetSFileHdrSize() const { return m_entries.empty() ? kSFileDataHeaderSize : m_entries[0].ullCurOffset; }
  const std::vector<SCompactionMapEntry>& Entries() const { return m_entries; }

 private:
  EvDebug* m_pLog;
  uint64_t m_ullJobId;
  std::vector<SCompactionMapEntry> m_entries;  // host order
};
