// The shared base types: the error value, its builder, the exception, and the
// platform's assert.
#include <climits>

#include <gtest/gtest.h>

#include "platform/base/CKaError.h"
#include "platform/base/ZrException.h"
#include "platform/base/zrassert.h"
#include "platform/log/EvDebug.h"
#include "tests/platform/TempDir.h"

namespace {

// A code and the answer IsError must give for it. The cases sit on both sides of zero and at both
// ends of the 32-bit range.
struct ErrorSenseCase {
  int32_t code;
  bool isError;
};
// googletest finds this by the argument's type and names a failing case by its code instead of
// dumping its bytes.
void PrintTo(const ErrorSenseCase& c, std::ostream* os) { *os << "code " << c.code; }

class ErrorSense : public ::testing::TestWithParam<ErrorSenseCase> {};

TEST_P(ErrorSense, OnlyNegativeCodesAreErrors) {
  // The null details leave the code alone to decide the answer.
  CKaError e(GetParam().code, boost::shared_ptr<FXErrorPrivate>());
  EXPECT_EQ(GetParam().isError, e.IsError()) << "code " << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorSense,
                         ::testing::Values(ErrorSenseCase{0, false}, ErrorSenseCase{1, false},
                                           ErrorSenseCase{INT32_MAX, false}, ErrorSenseCase{-1, true},
                                           ErrorSenseCase{INT32_MIN, true}));

TEST(CKaErrorTest, SuccessHasCodeZeroAndNoDetails) {
  CKaError fresh;
  CKaError success = CKaError::Success();
  // A default-constructed value and Success() must look the same to a caller, so both go through
  // the same checks.
  for (const CKaError* e : {&fresh, &success}) {
    EXPECT_FALSE(e->IsError());
    EXPECT_EQ(0, e->Code());
    EXPECT_FALSE(e->Details());
    EXPECT_EQ("Success", e->AsString());
  }
}

TEST(CKaErrorTest, CopiesShareTheDetailsAndOutliveEachOther) {
  CKaError kept;
  {
    CKaError first = FXErrorUtil::ErrorInt(FX_LOCATION(), 67004, "Empty message %s", "in a call back.");
    // One owner here makes the later counts exact: 2 after the copy, 3 after the assignment to
    // `kept`, and 1 once the inner scope ends.
    ASSERT_EQ(1, first.Details().use_count());
    CKaError copy(first);
    EXPECT_EQ(first.Details().get(), copy.Details().get());
    EXPECT_EQ(2, first.Details().use_count());
    kept = copy;
    EXPECT_EQ(first.Details().get(), kept.Details().get());
    EXPECT_EQ(3, first.Details().use_count());
    EXPECT_EQ(first.Code(), kept.Code());
  }
  // Both others are gone; the details live on in the survivor.
  ASSERT_TRUE(kept.Details());
  EXPECT_EQ(1, kept.Details().use_count());
  EXPECT_TRUE(kept.IsError());
  EXPECT_EQ("Empty message in a call back.", FXErrorUtil::GetText(kept));
  EXPECT_EQ(67004, FXErrorUtil::GetNumber(kept));
}

TEST(CKaErrorTest, PushAddsALocationSeenByEveryCopy) {
  CKaError e = FXErrorUtil::ErrorWin32(FX_LOCATION(), 774, "WriteChangeFile failed.");
  CKaError copy = e;
  // The builder has recorded a location of its own already, so the test counts from what is there.
  size_t before = e.Details()->m_locations.size();
  FXCodeLocation outer("outer.cpp", "void Outer()", 77);
  // The push goes through `copy` and the checks read `e`, which shows that the two share one list
  // of locations. The returned reference is `copy` itself, so calls can be chained.
  CKaError& same = copy.Push(outer);
  EXPECT_EQ(&copy, &same);
  ASSERT_EQ(before + 1, e.Details()->m_locations.size());
  EXPECT_STREQ("outer.cpp", e.Details()->m_locations.back().m_file);
  EXPECT_STREQ("void Outer()", e.Details()->m_locations.back().m_function);
  EXPECT_EQ(77, e.Details()->m_locations.back().m_line);

  std::string text = e.AsString();
  EXPECT_NE(std::string::npos, text.find("774")) << text;
  EXPECT_NE(std::string::npos, text.find("WriteChangeFile failed.")) << text;
  EXPECT_NE(std::string::npos, text.find("outer.cpp:77")) << text;
  // The place where the error was built stays in the text beside the one pushed later.
  EXPECT_NE(std::string::npos, text.find(__FILE__)) << text;
}

TEST(CKaErrorTest, PushOnSuccessChangesNothing) {
  CKaError ok;
  // A success has no details to hold a location, and Push must not make any.
  ok.Push(FX_LOCATION());
  EXPECT_FALSE(ok.IsError());
  EXPECT_FALSE(ok.Details());
}

enum class Builder { kInt, kEventMessage, kMM, kWin32 };

struct BuildCase {
  Builder builder;
  int64_t number;
  // A positive number that fits 32 bits is negated, 67001 to -67001, and a negative one stays, -7
  // to -7. Zero and numbers too large for 32 bits give -1, so the value still counts as an error.
  int32_t code;  // expected code
  // Only kMM numbers come back from GetMM; the cases of the other builders expect 0.
  int64_t mm;    // expected GetMM
};
void PrintTo(const BuildCase& c, std::ostream* os) {
  *os << "builder " << static_cast<int>(c.builder) << ", number " << c.number;
}

class ErrorBuilders : public ::testing::TestWithParam<BuildCase> {};

CKaError Build(Builder b, int64_t number) {
  switch (b) {
    // The cast makes the variadic argument match %lld whatever type int64_t is on the platform.
    case Builder::kInt: return FXErrorUtil::ErrorInt(FX_LOCATION(), number, "number %lld", static_cast<long long>(number));
    case Builder::kEventMessage:
      return FXErrorUtil::ErrorEventMessage(FX_LOCATION(), number, "number %lld", static_cast<long long>(number));
    case Builder::kMM: return FXErrorUtil::ErrorMM(FX_LOCATION(), number, "number %lld", static_cast<long long>(number));
    case Builder::kWin32:
      return FXErrorUtil::ErrorWin32(FX_LOCATION(), number, "number %lld", static_cast<long long>(number));
  }
  // Reached only by a value outside the enum; the success returned then fails the test's IsError
  // check.
  return CKaError();
}

TEST_P(ErrorBuilders, EveryBuiltValueIsAnErrorCarryingItsNumber) {
  const BuildCase& c = GetParam();
  CKaError e = Build(c.builder, c.number);
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(c.code, e.Code());
  // The number is read back unchanged even where the code could not hold it: 0x80000000 has code
  // -1 and number 2147483648.
  EXPECT_EQ(c.number, FXErrorUtil::GetNumber(e));
  EXPECT_EQ(c.mm, FXErrorUtil::GetMM(e));
  EXPECT_EQ("number " + std::to_string(c.number), FXErrorUtil::GetText(e));
  // Fatal on a mismatch, because the next line indexes the list. The file is this one, since
  // FX_LOCATION() is expanded inside Build.
  ASSERT_EQ(1u, e.Details()->m_locations.size());
  EXPECT_STREQ(__FILE__, e.Details()->m_locations[0].m_file);
}

// 0x50000012 is 1342177298, still within a signed 32-bit code, so it is negated; 0x80000000 is one
// past the largest such code and falls to -1.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ErrorBuilders,
    ::testing::Values(BuildCase{Builder::kInt, 67001, -67001, 0}, BuildCase{Builder::kInt, 1, -1, 0},
                      BuildCase{Builder::kInt, 0, -1, 0},  // a zero number still fails
                      BuildCase{Builder::kInt, -7, -7, 0},
                      BuildCase{Builder::kInt, 0x80000000ll, -1, 0},  // beyond 32 bits: kept in the details
                      BuildCase{Builder::kEventMessage, 0x50000012, -0x50000012, 0},
                      BuildCase{Builder::kMM, 44147, -44147, 44147}, BuildCase{Builder::kMM, 1208, -1208, 1208},
                      BuildCase{Builder::kWin32, 774, -774, 0}, BuildCase{Builder::kWin32, 13, -13, 0}));

// Callers may use the readers without asking IsError first: a success, which has no details, gives
// zeros and an empty text.
TEST(FXErrorUtilTest, ReadersAnswerNothingForSuccess) {
  CKaError ok;
  EXPECT_EQ(0, FXErrorUtil::GetNumber(ok));
  EXPECT_EQ(0, FXErrorUtil::GetMM(ok));
  EXPECT_EQ("", FXErrorUtil::GetText(ok));
}

TEST(ZrExceptionTest, CarriesItsMessage) {
  try {
    throw ZrException("Cannot open named semaphore");
  } catch (const ZrException& e) {
    EXPECT_STREQ("Cannot open named semaphore", e.getMessage());
    EXPECT_STREQ("Cannot open named semaphore", e.what());
  }
}

TEST(ZrAssertTest, CountsFailuresLogsThemAndContinues) {
  TempDir logs;
  setenv("ZR_LOG_DIR", logs.path().c_str(), 1);
  // The failure count belongs to the process, not to this test, so it is cleared before anything
  // is counted.
  ZrAssert::Reset();
  EvDebugCapture capture;
  int value = 3;
  ZRASSERT(value == 3);
  EXPECT_EQ(0, ZrAssert::Failures());

  // Called directly with a made-up place, so that the log can be searched for the fixed text
  // "caller.cpp:12". With `value` at 3 this check and the next both fail, which makes the count 2.
  zrassert(value == 4, "caller.cpp", "void Caller()", 12);
  ZRASSERT(value > 10);
  EXPECT_EQ(2, ZrAssert::Failures());  // still running: the assert did not end the test
  EXPECT_TRUE(capture.contains("value == 4"));
  EXPECT_TRUE(capture.contains("caller.cpp:12"));
  EXPECT_TRUE(capture.contains("value > 10"));

  // Leaves no counted failures behind for tests that run later in the same process.
  ZrAssert::Reset();
  EXPECT_EQ(0, ZrAssert::Failures());
}

}  // namespace
