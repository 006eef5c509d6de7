// Bounded copy and formatting, the growable buffer, the platform string's
// empty text, and the width casts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/base/CAutoMemory.h"
#include "platform/base/CKaString.h"
#include "service/ZRStringUtils.h"
#include "service/zrcast.h"

namespace {

// A destination with guard bytes after it, so that a write past `size` shows.
struct Dest {
  // Larger than every size in the tables that may be written to (16 at most), so an overrun of a
  // few bytes stays inside the array and can be counted.
  static constexpr size_t kCapacity = 64;
  char bytes[kCapacity];
  // No source text contains '#', so a byte that differs was written by the call under test. The
  // fill also has no terminator: the string comparisons depend on the callee writing one.
  Dest() { std::memset(bytes, '#', sizeof(bytes)); }
  // Bytes from `from` on that were touched.
  size_t TouchedFrom(size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < kCapacity; ++i) n += bytes[i] != '#';
    return n;
  }
};

// One row of the copy table. The size is in bytes and includes the terminator, so size 8 holds
// seven characters.
struct CopyCase {
  const char* name;
  size_t size;
  const char* src;
  uint32_t result;
  const char* expected;  // null: nothing may be written
};

// A source that does not fit is cut, terminated and reported as an error, so the destination is
// still a valid string. Sizes of 0 or above the maximum are refused before anything is written.
TEST(StringCbCopyATest, Table) {
  const CopyCase cases[] = {
      {"ten chars into 8", 8, "0123456789", ZR_E_INSUFFICIENT_BUFFER, "0123456"},
      {"seven chars into 8", 8, "0123456", ZR_S_OK, "0123456"},
      {"eight chars into 8", 8, "01234567", ZR_E_INSUFFICIENT_BUFFER, "0123456"},
      {"empty source", 8, "", ZR_S_OK, ""},
      {"size 1", 1, "abc", ZR_E_INSUFFICIENT_BUFFER, ""},
      {"size 1 empty source", 1, "", ZR_S_OK, ""},
      {"size 0", 0, "abc", ZR_E_INVALIDARG, nullptr},
      {"size above the maximum", 0x80000000u, "abc", ZR_E_INVALIDARG, nullptr},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Dest d;
    EXPECT_EQ(StringCbCopyA(d.bytes, c.size, c.src), c.result);
    if (c.expected == nullptr) {
      // A refused size must leave even the first byte alone, so the destination is not a string
      // here and must not be compared as one.
      EXPECT_EQ(d.TouchedFrom(0), 0u);
      continue;
    }
    EXPECT_STREQ(d.bytes, c.expected);
    // The + 1 skips the terminator: for "0123456" the check starts at byte 8. It also shows that
    // unused room is not padded with zeros.
    EXPECT_EQ(d.TouchedFrom(std::strlen(c.expected) + 1), 0u);
  }
}

// Two bounds compete. Reaching the limit ends the copy with success even if source text remains,
// while running out of room is an error: size 4 stores "abc" of "abcdef" and fails, but limit 3
// with size 10 stores the same text and succeeds.
TEST(StringCopyWorkerATest, CopyLimitAndCountOut) {
  struct Case {
    const char* name;
    size_t size;
    size_t limit;
    const char* src;
    uint32_t result;
    const char* expected;
  } cases[] = {
      {"limit stops the copy with room left", 10, 3, "abcdef", ZR_S_OK, "abc"},
      {"source ends first", 10, 100, "ab", ZR_S_OK, "ab"},
      {"room runs out first", 4, 100, "abcdef", ZR_E_INSUFFICIENT_BUFFER, "abc"},
      {"limit 0", 4, 0, "abc", ZR_S_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dest d;
    size_t copied = 999;
    EXPECT_EQ(StringCopyWorkerA(d.bytes, c.size, &copied, c.src, c.limit), c.result);
    EXPECT_STREQ(d.bytes, c.expected);
    // The count leaves out the terminator and is set on truncation too.
    EXPECT_EQ(copied, std::strlen(c.expected));
    EXPECT_EQ(d.TouchedFrom(std::strlen(c.expected) + 1), 0u);
  }
}

TEST(StringCopyWorkerATest, SizeZeroWritesNothing) {
  Dest d;
  size_t copied = 999;
  // Starting one byte in keeps the byte before the destination inside the array, so a terminator
  // written at size - 1 with size 0 would be seen.
  EXPECT_EQ(StringCopyWorkerA(d.bytes + 1, 0, &copied, "abc", 100), ZR_E_INVALIDARG);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(d.TouchedFrom(0), 0u);
}

struct PrintfCase {
  const char* name;
  size_t size;
  const char* text;  // printed through "%s"
  uint32_t result;
  const char* expected;  // null: nothing may be written
};

// The same size rules as for the copy: 15 characters and a terminator fill 16 bytes exactly, and a
// sixteenth character is cut and reported.
TEST(StringCbPrintfATest, Table) {
  const PrintfCase cases[] = {
      {"15 chars into 16", 16, "abcdefghijklmno", ZR_S_OK, "abcdefghijklmno"},
      {"16 chars into 16", 16, "abcdefghijklmnop", ZR_E_INSUFFICIENT_BUFFER, "abcdefghijklmno"},
      {"size 1", 1, "abc", ZR_E_INSUFFICIENT_BUFFER, ""},
      {"size 1 empty text", 1, "", ZR_S_OK, ""},
      {"size 0", 0, "abc", ZR_E_INVALIDARG, nullptr},
      {"size above the maximum", 0x80000000u, "abc", ZR_E_INVALIDARG, nullptr},
  };
  for (const PrintfCase& c : cases) {
    SCOPED_TRACE(c.name);
    Dest d;
    EXPECT_EQ(StringCbPrintfA(d.bytes, c.size, "%s", c.text), c.result);
    if (c.expected == nullptr) {
      EXPECT_EQ(d.TouchedFrom(0), 0u);
      continue;
    }
    EXPECT_STREQ(d.bytes, c.expected);
    EXPECT_EQ(d.TouchedFrom(std::strlen(c.expected) + 1), 0u);
  }
}

TEST(StringCbPrintfATest, FormatsArguments) {
  char buf[32];
  EXPECT_EQ(StringCbPrintfA(buf, sizeof(buf), "Chunk [%llu] type [%s]", 42ull, "FAIL"), ZR_S_OK);
  EXPECT_STREQ(buf, "Chunk [42] type [FAIL]");
}

// The attribute has the compiler check the arguments from the fifth on against the format, the
// fourth parameter.
uint32_t VPrintf(char* dest, size_t size, size_t* length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Turns variable arguments into the va_list that the worker takes. The result is held in a local
// so that va_end runs before the return.
uint32_t VPrintf(char* dest, size_t size, size_t* length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t r = StringVPrintfWorkerA(dest, size, length, format, args);
  va_end(args);
  return r;
}

// The reported length can exceed what was stored: ten digits into 8 bytes leave seven characters
// and a length of 10. It must not be used as an index into the buffer without checking the result.
TEST(StringVPrintfWorkerATest, LengthIsTheFullLengthEvenWhenCut) {
  char buf[8];
  size_t length = 999;
  EXPECT_EQ(VPrintf(buf, sizeof(buf), &length, "%s", "abc"), ZR_S_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(VPrintf(buf, sizeof(buf), &length, "%d", 1234567890), ZR_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(length, 10u);
}

TEST(StringVPrintfWorkerATest, FormattingFailureZeroesTheLastByte) {
  // A wide character that the "C" locale cannot encode makes the formatter fail.
  char buf[8];
  // With no zero in the buffer beforehand, the one found in the last byte must come from the call.
  std::memset(buf, '#', sizeof(buf));
  size_t length = 999;
  const wchar_t unencodable[] = {static_cast<wchar_t>(0x20AC), 0};
  EXPECT_EQ(VPrintf(buf, sizeof(buf), &length, "%ls", unencodable), 1u);
  EXPECT_EQ(buf[7], '\0');
  EXPECT_EQ(length, 0u);
}

// Size and capacity are separate: shrinking from 32 to 8 lowers only the size.
TEST(CAutoMemoryTest, ShrinkKeepsBufferAndGrowthWithinCapacityAllocatesNothing) {
  CAutoMemory<char> m(true);
  EXPECT_EQ(m.Ptr(), nullptr);
  char* first = m.ReAllocate(32);
  ASSERT_NE(first, nullptr);
  std::memcpy(first, "0123456789", 10);

  EXPECT_EQ(m.ReAllocate(8), first);
  EXPECT_EQ(m.Capacity(), 32u);
  EXPECT_EQ(m.Size(), 8u);

  EXPECT_EQ(m.ReAllocate(32), first);
  // Ten bytes are compared though only 8 were in use after the shrink, so growing back neither
  // moves nor clears the old contents.
  EXPECT_EQ(std::memcmp(first, "0123456789", 10), 0);
}

// A null Ptr does not mean that nothing is held: the 16 bytes remain and the next non-zero request
// gets them back.
TEST(CAutoMemoryTest, ZeroLengthKeepsTheBufferButHidesIt) {
  CAutoMemory<char> m(true);
  char* first = m.ReAllocate(16);
  EXPECT_EQ(m.ReAllocate(0), nullptr);
  EXPECT_EQ(m.Ptr(), nullptr);
  EXPECT_EQ(m.Capacity(), 16u);
  EXPECT_EQ(m.ReAllocate(4), first);
  EXPECT_EQ(m.Ptr(), first);
}

TEST(CAutoMemoryTest, GrowthKeepsTheBytesInUse) {
  CAutoMemory<char> m(true);
  std::memcpy(m.ReAllocate(4), "abcd", 4);
  // Growth beyond the capacity may move the buffer, so only the returned pointer is used
  // afterwards.
  char* grown = m.ReAllocate(4096);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "abcd", 4), 0);
  EXPECT_EQ(m.Capacity(), 4096u);
  EXPECT_EQ(m.Size(), 4096u);
  // Unlike a request for length 0, Release gives up the capacity as well.
  m.Release();
  EXPECT_EQ(m.Ptr(), nullptr);
  EXPECT_EQ(m.Capacity(), 0u);
  EXPECT_EQ(m.ReAllocate(0), nullptr);
}

TEST(CAutoMemoryTest, NonOwnerLeavesTheBufferAlive) {
  // Created on the heap so that the destructor runs before the buffer is read. Without ownership
  // the caller must free the buffer, here with std::free.
  auto* m = new CAutoMemory<char>(false);
  char* p = m->ReAllocate(16);
  std::memcpy(p, "kept", 5);
  delete m;
  EXPECT_STREQ(p, "kept");  // ASan reports a use after free if the buffer went
  std::free(p);
}

// Covers three ways to have no text: default construction, assignment of an empty string and
// construction from null.
TEST(CKaStringTest, EmptyTextIsNeverNull) {
  CKaString none;
  ASSERT_NE(none.c_str(), nullptr);
  EXPECT_STREQ(none.c_str(), "");
  CKaString emptied("abc");
  emptied = "";
  ASSERT_NE(static_cast<const char*>(emptied), nullptr);
  EXPECT_STREQ(emptied.c_str(), "");
  CKaString fromNull(static_cast<const char*>(nullptr));
  ASSERT_NE(fromNull.c_str(), nullptr);
}

TEST(ZrcastTest, Table) {
  // Pins the result types at compile time, since a wrong width would not match the printf
  // conversion it is passed to.
  static_assert(std::is_same<decltype(zrcast::lu<int>(0)), unsigned long>::value, "");
  static_assert(std::is_same<decltype(zrcast::u<unsigned long>(0)), unsigned int>::value, "");
  static_assert(std::is_same<decltype(zrcast::lld<unsigned long>(0)), long long>::value, "");
  static_assert(std::is_same<decltype(zrcast::llu<long>(0)), unsigned long long>::value, "");

  // An int goes through its 32-bit unsigned form before it is widened, so -1 gives 4294967295 and
  // not the largest 64-bit value.
  EXPECT_EQ(zrcast::lu<int>(-1), 4294967295ul);
  EXPECT_EQ(zrcast::lu<int>(INT_MIN), 0x80000000ul);
  EXPECT_EQ(zrcast::lu<int>(7), 7ul);
  // Narrowing keeps the low 32 bits: 4294967296 + 5 becomes 5.
  EXPECT_EQ(zrcast::u<unsigned long>((1ul << 32) + 5), 5u);
  EXPECT_EQ(zrcast::u<unsigned long>(ULONG_MAX), 0xFFFFFFFFu);
  EXPECT_EQ(zrcast::lld<unsigned long>(ULONG_MAX), -1ll);
  EXPECT_EQ(zrcast::lld<unsigned long>(1ul << 40), 1ll << 40);
  EXPECT_EQ(zrcast::lld<long>(-5), -5ll);
  EXPECT_EQ(zrcast::llu<unsigned long>(ULONG_MAX), ULLONG_MAX);
  EXPECT_EQ(zrcast::llu<unsigned long long>(ULLONG_MAX - 1), ULLONG_MAX - 1);
  // A long already has 64 bits here, so -1 turns into all ones over the full width.
  EXPECT_EQ(zrcast::llu<long>(-1), ULLONG_MAX);
  EXPECT_EQ(zrcast::llu<long>(LONG_MIN), 0x8000000000000000ull);
}

}  // namespace
