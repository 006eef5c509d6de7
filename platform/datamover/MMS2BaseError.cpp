#include "platform/datamover/MMS2BaseError.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace {

std::mutex g_mu;
std::set<int>& BadMedia() {
  static std::set<int>* s = new std::set<int>{kMMS2ErrBadMedia};
  return *s;
}
// A bad link in a chunk metadata file (framing, CRC, nothing after it) is
// bad data in that one chunk: the rest of its volume is still readable.
// So is a chunk file that is not a regular file (it is never read: a FIFO
// would block its reader), and one that is gone.
std::set<int> BadDataDefault() {
  return {kMMS2ErrBadDataOnMedia, kMMS2ErrNotRegularFile, kMMS2ErrChunkFileMissing, 30017, 30074, 1204};
}
std::set<int>& BadData() {
  static std::set<int>* s = new std::set<int>(BadDataDefault());
  return *s;
}

const char* Describe(int code) {
  switch (code) {
    case 0: return "Success";
    case kMMS2ErrReadFailed: return "Failed to read from the media";
    case kMMS2ErrBadMedia: return "The media is bad";
    case kMMS2ErrBadDataOnMedia: return "Bad data was found on the media";
    case kMMS2ErrChunkNotFound: return "The chunk was not found on the mount path";
    case kMMS2ErrNotRegularFile: return "A file of the chunk is not a regular file";
    case kMMS2ErrChunkFileMissing: return "A file of the chunk is missing";
    case kMMS2ErrMediaOutsideLibrary: return "The media is outside the library";
    default: return "Media error";
  }
}

}  // namespace

char* MMS2BaseError::getErrorStringForCode(int code, char* buffer, size_t size, int) {
  if (buffer == nullptr || size == 0) return buffer;
  std::snprintf(buffer, size, "[%d] %s", code, Describe(code));
  return buffer;
}

bool MMS2BaseError::IsErrorBadMedia(int code, bool) {
  std::lock_guard<std::mutex> l(g_mu);
  return BadMedia().count(code) != 0;
}

bool MMS2BaseError::IsErrorBadDataOnMedia(int code, bool) {
  std::lock_guard<std::mutex> l(g_mu);
  return BadData().count(code) != 0;
}

void MMS2BaseError::AddBadMediaCode(int code) {
  std::lock_guard<std::mutex> l(g_mu);
  BadMedia().insert(code);
}

void MMS2BaseError::AddBadDataOnMediaCode(int code) {
  std::lock_guard<std::mutex> l(g_mu);
  BadData().insert(code);
}

void MMS2BaseError::ResetCodes() {
  std::lock_guard<std::mutex> l(g_mu);
  BadMedia() = {kMMS2ErrBadMedia};
  BadData() = BadDataDefault();
}
