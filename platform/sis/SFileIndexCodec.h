// SFileIndexCodec: the platform's own reader and writer of a chunk's
// container index file "SFILE_CONTAINER.idx" (header "SFILIDX", 56-byte
// big-endian records with CRC-32s, unaligned or in 512-byte blocks). The data
// mover reads index files with it; the sample store writer writes them.
// (The system keeps its own paged, locked index file class; the platform does
// not link the system, so it carries this small codec of whole indexes.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerIndexRecords.h"

namespace SFileIndexCodec {

enum ReadResult {
  kRead = 0,
  kMissing = -1,   // no such file
  kBad = -2,       // unreadable, bad signature, version, size or CRC
  kNotRegular = -3,  // a FIFO, a device or a folder: never read
};

// Reads every record (host order, CRC32 as stored) of the index at `path`,
// counting them as the system's index file does: an aligned file by its
// size (whole records only), an unaligned one by its header, which must
// agree with its size. `why` (optional) receives the reason of a kBad. The
// file is read through a small window, never loaded: memory grows only with
// the records that pass their CRC, whatever size the file has.
int Read(const std::string& path, std::vector<SSfileContainerIndexEntry>* entries, std::string* why);

// The bytes of an index of these records (host order; CRCs are computed):
// version 4 with 512-byte alignment, or version 2 unaligned.
std::vector<char> Encode(const std::vector<SSfileContainerIndexEntry>& entries, bool aligned);

// Writes that index as `path`, under a new name renamed over it
// (ZrReplaceRegularFile): never into a FIFO, a folder or a link that stands
// there. False with errno set on failure (kZrNotRegularFile for those).
bool Write(const std::string& path, const std::vector<SSfileContainerIndexEntry>& entries, bool aligned);

// Byte offset of record `position` for an index of that alignment (0 or 512).
uint64_t RecordOffset(uint32_t alignment, uint64_t position);

}  // namespace SFileIndexCodec
