/*
 * Fills digits / 2 bytes from getrandom, going on after short reads and interrupted calls, then
 * writes each byte as two digits, high half first: 0xA7 gives "a7".
 */
#include "host/util/RandomHex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

bool RandomHex(size_t digits, std::string* hex) {
  std::vector<unsigned char> bytes(digits / 2);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // The caller's text is still untouched here.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned char b : bytes) {
    hex->push_back(kHex[b >> 4]);
    hex->push_back(kHex[b & 15]);
  }
  return true;
}
