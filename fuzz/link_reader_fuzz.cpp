// Fuzz target: a chunk metadata file read link by link as reconstruction
// reads it, skipping bad links by scanning for the next tag. Input: one byte
// of options (bit 0: media CRC checks), a big-endian u16 chunk header size,
// then the file. Every walk must end within one step per byte of the file.
// Written to memory (/dev/shm) so that the runs are not bound by the disk.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sis/CLinkReader.h"

namespace {

std::string ScratchFile() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/dev/shm/zr-link-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path = std::string(made != nullptr ? made : "/tmp") + "/CHUNK_META_DATA_1";
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool mediaCrc = (data[0] & 1) != 0;
  const unsigned int headerSize = (unsigned(data[1]) << 8) | data[2];
  const std::string path = ScratchFile();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 3) fwrite(data + 3, 1, size - 3, f);
  fclose(f);

  CFSInitParams params;
  CLinkReader reader(params, nullptr, mediaCrc);
  reader.SetChunkHeaderSize(headerSize);
  if (reader.Open(path, 0, 0) != 0) return 0;
  const size_t bound = size + 2;
  size_t steps = 0;
  for (;;) {
    if (++steps > bound) __builtin_trap();  // the walk does not end
    SILinkHdr* link = nullptr;
    const int ret = reader.GetNextLink(link);
    // A file that ends inside its header never reads as a file without links.
    if (steps == 1 && ret == 1 && size - 3 < headerSize) __builtin_trap();
    if (ret == 1) break;
    if (ret == 0) {
      if (link == nullptr) __builtin_trap();
      SILinkHdr host;
      std::memcpy(&host, link, sizeof(host));
      ConvertByteOrder(&host);
      _PIPE_LINE_TAG_HEADER tag;
      if (convertFromntohTagHeader(&tag, reader.GetTagHdr()) == 0) continue;
    } else {
      const int code = reader.GetLastMMErrorCode();
      if (code != kLinkErrBadLink && code != kLinkErrBadCrc) break;
    }
    if (reader.ScanForNextTagHdr() != 0) break;
  }
  reader.Close();
  return 0;
}
