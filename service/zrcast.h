// Width casts for formatted output: each returns its argument converted to the
// type that a printf conversion expects, so that a value always matches its
// format (zrcast::lu for %lu, zrcast::llu for %llu, ...). Signed sources are
// reinterpreted through the unsigned type of the same width, so -1 as an int
// gives 4294967295 under lu and llu; narrowing casts keep the low bits.
#pragma once

#include <type_traits>

namespace zrcast {

template <typename T>
using UnsignedOf = typename std::make_unsigned<T>::type;

// %lu: the bit pattern of the source, zero-extended.
template <typename T>
inline unsigned long lu(T value) {
  static_assert(std::is_integral<T>::value, "zrcast::lu takes an integer");
  return static_cast<unsigned long>(static_cast<UnsignedOf<T>>(value));
}

// %u: the low 32 bits.
template <typename T>
inline unsigned int u(T value) {
  static_assert(std::is_integral<T>::value, "zrcast::u takes an integer");
  return static_cast<unsigned int>(value);
}

// %lld: the same bits as a signed 64-bit value (unchanged for signed sources).
template <typename T>
inline long long lld(T value) {
  static_assert(std::is_integral<T>::value, "zrcast::lld takes an integer");
  return static_cast<long long>(value);
}

// %llu: the bit pattern of the source, zero-extended.
template <typename T>
inline unsigned long long llu(T value) {
  static_assert(std::is_integral<T>::value, "zrcast::llu takes an integer");
  return static_cast<unsigned long long>(static_cast<UnsignedOf<T>>(value));
}

}  // namespace zrcast
