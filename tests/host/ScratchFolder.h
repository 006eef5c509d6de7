// A folder of a test's own under /tmp: `m_base` is made empty before each
// test (each case of a table of cases, `ScratchFolderTest<Case>`) and
// removed, with all that the test put there, when it ends, however it ended.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

template <typename Base = ::testing::Test>
class ScratchFolderOf : public Base {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-host-case-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_base = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_base, ec);
  }

  std::string m_base;
};

template <typename Case>
using ScratchFolderTest = ScratchFolderOf<::testing::TestWithParam<Case>>;
