// Fuzz target: a chunk metadata file read link by link as reconstruction
// reads it, skipping bad links by scanning for the next tag. Input: one byte
// of options (bit 0: media CRC checks; bit 1: the file starts with a whole
// header written here, made from the next four bytes as its link count), a
// big-endian u16 chunk header size, then the file (after the written header
// when bit 1 is set). Every walk must end within one step per byte of the
// file, and a walk that ends without a bad link has read exactly the links
// the header promised. Written to memory (/dev/shm) so that the runs are not
// bound by the disk.
#include <endian.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/ScratchFolder.h"
#include <vector>

#include "platform/crc/KaCRC.h"
#include "platform/sis/CLinkReader.h"

namespace {

std::string ScratchFile() {
  static ScratchFolder folder("/dev/shm/zr-link-fuzz-XXXXXX");
  return folder.path() + "/CHUNK_META_DATA_1";
}

// A header of `headerSize` bytes promising `count` links, as the writer makes it.
std::vector<unsigned char> Header(unsigned int headerSize, uint32_t count) {
  const std::string path = ScratchFile();
  std::vector<unsigned char> out;
  if (WriteChunkMetaDataFile(path, 1, headerSize, {}) != 0) return out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  out.resize(headerSize);
  const size_t got = fread(out.data(), 1, out.size(), f);
  fclose(f);
  if (got != out.size()) return {};
  // The written header promises no link: make it promise `count` with its CRC.
  const uint32_t be = htobe32(count);
  std::memcpy(out.data() + 8, &be, sizeof(be));
  CKaCRC64 crc;
  crc.UpdateCRC64(out.data(), 48);
  const uint64_t sum = htobe64(crc.GetCRC64());
  std::memcpy(out.data() + 48, &sum, sizeof(sum));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool mediaCrc = (data[0] & 1) != 0;
  const bool whole = (data[0] & 2) != 0;
  const unsigned int headerSize = (unsigned(data[1]) << 8) | data[2];
  size_t at = 3;
  std::vector<unsigned char> header;
  if (whole) {
    if (size < 7 || headerSize < kChunkMetaHeaderFields) return 0;
    uint32_t count = 0;
    std::memcpy(&count, data + 3, sizeof(count));
    at = 7;
    header = Header(headerSize, count % 64);
    if (header.empty()) return 0;
  }
  const std::string path = ScratchFile();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (!header.empty()) fwrite(header.data(), 1, header.size(), f);
  if (size > at) fwrite(data + at, 1, size - at, f);
  fclose(f);
  const size_t fileSize = header.size() + (size - at);

  CFSInitParams params;
  CLinkReader reader(params, nullptr, mediaCrc);
  reader.SetChunkHeaderSize(headerSize);
  if (reader.Open(path, 0, 0) != 0) return 0;
  // A file that ends inside its header is never opened.
  if (fileSize < headerSize) __builtin_trap();
  const size_t bound = fileSize + 2;
  size_t steps = 0, good = 0;
  bool anyBad = false, ended = false;
  for (;;) {
    if (++steps > bound) __builtin_trap();  // the walk does not end
    SILinkHdr* link = nullptr;
    const int ret = reader.GetNextLink(link);
    if (ret == 1) {
      ended = true;
      break;
    }
    if (ret == 0) {
      if (link == nullptr) __builtin_trap();
      SILinkHdr host;
      std::memcpy(&host, link, sizeof(host));
      ConvertByteOrder(&host);
      _PIPE_LINE_TAG_HEADER tag;
      if (convertFromntohTagHeader(&tag, reader.GetTagHdr()) == 0) {
        ++good;
        continue;
      }
    } else {
      const int code = reader.GetLastMMErrorCode();
      if (code != kLinkErrBadLink && code != kLinkErrBadCrc) break;
    }
    anyBad = true;
    if (reader.ScanForNextTagHdr() != 0) break;
  }
  // A file read to its end without a bad link holds what its header says.
  if (ended && !anyBad && good != reader.Summary().linkCount) __builtin_trap();
  reader.Close();
  return 0;
}
