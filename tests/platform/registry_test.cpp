// The registry: an INI file named by ZR_REGISTRY plus in-process overrides.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/registry/ZRPlatformInfo.h"
#include "tests/platform/TempDir.h"

namespace {

// Looks up numbers and strings by section and key, where an override set in the process comes
// before the INI file and a miss leaves the caller's variable alone. Each test writes its own file
// through the fixture and reloads before reading. Overrides are process-wide, so the fixture
// clears them on both sides of a test. The last test reads from several threads while overrides
// and reloads change the data underneath.
const char* kSection = "RovarUreru";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ZRPlatformInfo::ClearOverrides(); }
  void TearDown() override { ZRPlatformInfo::ClearOverrides(); }

  // Replaces the registry file, points ZR_REGISTRY at it and only then reloads, so the reload
  // finds both the path and the new text. A test may call it again to change the file midway.
  void Use(const std::string& text) {
    m_dir.write("registry.ini", text);
    setenv("ZR_REGISTRY", m_dir.file("registry.ini").c_str(), 1);
    ZRPlatformInfo::Reload();
  }

  TempDir m_dir;
};

TEST_F(RegistryTest, MissingKeyLeavesTheCallersValueWhileZeroIsAnAnswer) {
  Use("[RovarUreru]\nZRJobReplicator_MAXTHREADCOUNT=0\n");

  // The preset 100 tells a stored zero from a variable that was never written.
  unsigned int count = 100;
  EXPECT_NE(0, ZRPlatformInfo::getNumber(kSection, "ZRJobReplicator_MAXTHREADCOUNT", &count));
  EXPECT_EQ(0u, count);

  unsigned int missing = 100;
  EXPECT_EQ(0, ZRPlatformInfo::getNumber(kSection, "ZRJobReplicator_NoSuchKey", &missing));
  EXPECT_EQ(100u, missing);

  unsigned long wide = 7;
  EXPECT_EQ(0, ZRPlatformInfo::getNumber(kSection, "ZRJobReplicator_NoSuchKey", &wide));
  EXPECT_EQ(7ul, wide);
  EXPECT_EQ(0, ZRPlatformInfo::getNumber("OtherSection", "ZRJobReplicator_MAXTHREADCOUNT", &wide));
}

TEST_F(RegistryTest, ThirtyTwoBitReadKeepsTheLowBits) {
  Use("[RovarUreru]\nBig=4294967301\nAllOnes=4294967295\n");  // 2^32 + 5, 2^32 - 1

  unsigned int narrow = 1;
  EXPECT_NE(0, ZRPlatformInfo::getNumber(kSection, "Big", &narrow));
  // 4294967301 modulo 2^32 is 5: a value too wide for the variable is cut down, not refused or
  // clamped.
  EXPECT_EQ(5u, narrow);
  unsigned long wide = 0;
  EXPECT_NE(0, ZRPlatformInfo::getNumber(kSection, "Big", &wide));
  EXPECT_EQ(4294967301ul, wide);
  EXPECT_NE(0, ZRPlatformInfo::getNumber(kSection, "AllOnes", &narrow));
  EXPECT_EQ(0xFFFFFFFFu, narrow);
}

// For a text that is no number, the expected value is 12345, the preset of the test, which proves
// that the variable was left untouched.
struct ValueCase {
  const char* text;
  bool found;
  unsigned long value;
};
// GoogleTest finds this overload by the argument's type and uses it to show the parameter. Going
// through std::string prints the text in quotes, so an empty one stays visible.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class RegistryValues : public RegistryTest, public ::testing::WithParamInterface<ValueCase> {};

// Each text is read from the file and by the parser that a check made ahead
// of the platform uses, given the value as it stands after the '=': both
// read it alike.
TEST_P(RegistryValues, NumbersAreReadOrReportedAbsent) {
  // Blanks on both sides must be dropped before parsing; for the empty case nothing else is left
  // and the key counts as absent.
  const std::string written = std::string(" \t") + GetParam().text + "  ";
  Use("[RovarUreru]\nKey =" + written + "\n");
  unsigned long v = 12345;
  EXPECT_EQ(GetParam().found, ZRPlatformInfo::getNumber(kSection, "Key", &v) != 0) << GetParam().text;
  EXPECT_EQ(GetParam().value, v) << GetParam().text;
  unsigned long parsed = 12345;
  EXPECT_EQ(GetParam().found, ZRPlatformInfo::ParseNumber(written, &parsed)) << GetParam().text;
  EXPECT_EQ(GetParam().value, parsed) << GetParam().text;
}

// A minus sign wraps, so -1 becomes 2^64 - 1. That is also the largest number accepted; 2^64
// itself is reported absent, not clamped. Text left over after the digits, a bare "0x" or a blank
// inside the number makes the whole value absent.
INSTANTIATE_TEST_SUITE_P(Texts, RegistryValues,
                         ::testing::Values(ValueCase{"42", true, 42}, ValueCase{"0x1F", true, 31},
                                           ValueCase{"010", true, 10},  // decimal, not octal
                                           ValueCase{"-1", true, 0xFFFFFFFFFFFFFFFFul},
                                           ValueCase{"18446744073709551615", true, 0xFFFFFFFFFFFFFFFFul},
                                           ValueCase{"18446744073709551616", false, 12345},  // too big
                                           ValueCase{"abc", false, 12345}, ValueCase{"12abc", false, 12345},
                                           ValueCase{"", false, 12345}, ValueCase{"0x", false, 12345},
                                           ValueCase{"0", true, 0}, ValueCase{"1 2", false, 12345},
                                           ValueCase{"- 1", false, 12345}));

TEST_F(RegistryTest, CommentsSectionsAndSpacesAreUnderstood) {
  // The section appears twice and both parts count as one. Blanks around the header, inside its
  // brackets and around key and value are ignored.
  Use("; a comment\n# another\nLoose=1\n[Other]\nKey=1\n  [ RovarUreru ]  \n  Key  =  2  \n[RovarUreru]\nKey=3\n");
  unsigned long v = 0;
  EXPECT_EQ(0, ZRPlatformInfo::getNumber(kSection, "Loose", &v));  // outside any section
  ASSERT_NE(0, ZRPlatformInfo::getNumber(kSection, "Key", &v));
  EXPECT_EQ(3ul, v);  // the later line wins
  ASSERT_NE(0, ZRPlatformInfo::getNumber("Other", "Key", &v));
  EXPECT_EQ(1ul, v);
  std::string text;
  EXPECT_EQ(0, ZRPlatformInfo::getString(kSection, "key", &text));  // names are exact
}

TEST_F(RegistryTest, OverridesWinAndTheirRemovalUncoversTheFile) {
  Use("[RovarUreru]\nInterval=30\n");
  unsigned int v = 0;
  ZRPlatformInfo::SetOverride(kSection, "Interval", uint64_t{5});
  ZRPlatformInfo::SetOverride(kSection, "OnlyOverride", std::string("0x10"));
  ASSERT_NE(0, ZRPlatformInfo::getNumber(kSection, "Interval", &v));
  EXPECT_EQ(5u, v);
  ASSERT_NE(0, ZRPlatformInfo::getNumber(kSection, "OnlyOverride", &v));
  // An override given as text goes through the same number rules as the file, so "0x10" reads as
  // 16.
  EXPECT_EQ(16u, v);

  ZRPlatformInfo::RemoveOverride(kSection, "Interval");
  ASSERT_NE(0, ZRPlatformInfo::getNumber(kSection, "Interval", &v));
  EXPECT_EQ(30u, v);

  ZRPlatformInfo::ClearOverrides();
  // The variable still holds 30 from the read before, so a fresh value is needed to show that the
  // miss writes nothing.
  v = 99;
  EXPECT_EQ(0, ZRPlatformInfo::getNumber(kSection, "OnlyOverride", &v));
  EXPECT_EQ(99u, v);
}

TEST_F(RegistryTest, ReloadReadsTheFileAgain) {
  Use("[RovarUreru]\nKey=1\n");
  unsigned long v = 0;
  ASSERT_NE(0, ZRPlatformInfo::getNumber(kSection, "Key", &v));
  Use("[RovarUreru]\nKey=2\n");
  ASSERT_NE(0, ZRPlatformInfo::getNumber(kSection, "Key", &v));
  EXPECT_EQ(2ul, v);

  // With the variable gone, a reload must also drop the keys read earlier.
  unsetenv("ZR_REGISTRY");
  ZRPlatformInfo::Reload();
  EXPECT_EQ(0, ZRPlatformInfo::getNumber(kSection, "Key", &v));
}

TEST_F(RegistryTest, SubsectionsAreListedInOrderWithTheirValues) {
  // Only a whole number after the slash makes a subsection: "x", an empty name and the longer
  // section name RovarUreruX are all left out.
  Use("[RovarUreru]\nKey=1\n[RovarUreru/10]\nPath=/mnt/ten\nMPType=1\n[RovarUreru/2]\nPath=/mnt/two\n"
      "[RovarUreru/x]\nPath=/bad\n[RovarUreru/]\nPath=/bad\n[RovarUreruX/3]\nPath=/bad\n");
  ZRPlatformInfo::SetOverride("RovarUreru/7", "Path", std::string("/mnt/seven"));
  // The order is numeric, as text would put 10 before 2 and the file lists 10 first. Section 7
  // exists only as an override and is listed all the same.
  EXPECT_EQ((std::vector<int>{2, 7, 10}), ZRPlatformInfo::getSubsections(kSection));

  std::string path;
  ASSERT_NE(0, ZRPlatformInfo::getString("RovarUreru/2", "Path", &path));
  EXPECT_EQ("/mnt/two", path);
  ASSERT_NE(0, ZRPlatformInfo::getString("RovarUreru/7", "Path", &path));
  EXPECT_EQ("/mnt/seven", path);
  unsigned int type = 0;
  ASSERT_NE(0, ZRPlatformInfo::getNumber("RovarUreru/10", "MPType", &type));
  EXPECT_EQ(1u, type);
}

TEST_F(RegistryTest, ReadsAndOverridesFromManyThreads) {
  Use("[RovarUreru]\nKey=1\n");
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // The check comes last, so every reader makes at least one pass even if the writer has
      // already finished.
      do {
        unsigned int v = 0;
        // The key is always there, from the file or from an override.
        if (ZRPlatformInfo::getNumber(kSection, "Key", &v) == 0 || (v != 1 && v != 2)) ++bad;
        // The result is not used; the call is there to walk the sections while the loop below adds
        // to them.
        ZRPlatformInfo::getSubsections(kSection);
      } while (!stop);
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Readers see 2 while the override stands and the file's 1 after its removal. The numbered
    // sections repeat after 50, so i = 51 sets section 1 again.
    ZRPlatformInfo::SetOverride(kSection, "Key", uint64_t{2});
    ZRPlatformInfo::SetOverride("RovarUreru/" + std::to_string(i % 50), "Path", std::string("/p"));
    ZRPlatformInfo::RemoveOverride(kSection, "Key");
    // Runs four times, at 0, 500, 1000 and 1500. A reload that let the key vanish for a moment
    // would be counted as bad by a reader.
    if (i % 500 == 0) ZRPlatformInfo::Reload();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
}

}  // namespace
