// MMS2BaseError: the media layer's error number of an object (a data mover)
// and the platform's classification of media error numbers.
//
// Which numbers count as bad media or as bad data on media is the platform's:
// the stand-in starts with the numbers below and lets a test add more.
// getErrorStringForCode writes a text for any number. Thread safe.
#pragma once

#include <cstddef>

// Media error numbers the stand-in data movers use.
enum : int {
  kMMS2ErrReadFailed = 2100,        // any other read failure
  kMMS2ErrBadMedia = 2110,          // the media cannot be read
  kMMS2ErrBadDataOnMedia = 2120,    // the data read is not what was written
  kMMS2ErrChunkNotFound = 2130,     // no such chunk on the mount path
  kMMS2ErrNotRegularFile = 2140,    // a chunk's file is a FIFO, a device or a folder
  kMMS2ErrChunkFileMissing = 2150,  // a chunk's folder is there, its data file is gone
  kMMS2ErrMediaOutsideLibrary = 273,
};

class MMS2BaseError {
 public:
  MMS2BaseError() : m_nErrorCode(0) {}
  virtual ~MMS2BaseError() {}

  int getErrorCode() const { return m_nErrorCode; }
  void setErrorCode(int code) { m_nErrorCode = code; }
  void resetErrorCode() { m_nErrorCode = 0; }

  // Writes the text of `code` into buffer (bounded, always terminated) and
  // returns buffer.
  static char* getErrorStringForCode(int code, char* buffer, size_t size, int flags);
  // `onCloudLibrary` is true for a source of drive-pool type 10001.
  static bool IsErrorBadMedia(int code, bool onCloudLibrary);
  static bool IsErrorBadDataOnMedia(int code, bool onCloudLibrary);

  // Test surface: classify more numbers; Reset forgets what was added.
  static void AddBadMediaCode(int code);
  static void AddBadDataOnMediaCode(int code);
  static void ResetCodes();

 private:
  int m_nErrorCode;
};
