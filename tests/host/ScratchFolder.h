// A folder of a test's own under /tmp: `m_base` is made empty before each
// test (each case of a table of cases, `ScratchFolderTest<Case>`) and
// removed, with all that the test put there, when it ends, however it ended.
// RunPhases runs one of a series of runs over a store kept in one work
// folder, each naming the phases it runs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostProcess.h"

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

  // Sets `doc`'s job.phases to `phases` (JSON), writes it as the scenario
  // file in `m_base` and runs it in the work folder `work`.
  HostRun RunPhases(nlohmann::json& doc, const char* phases, const std::string& work) {
    doc["job"]["phases"] = nlohmann::json::parse(phases);
    const std::string scenario = m_base + "/scenario.json";
    std::ofstream(scenario) << doc.dump(2);
    return RunHost(scenario, work);
  }

  std::string m_base;
};

template <typename Case>
using ScratchFolderTest = ScratchFolderOf<::testing::TestWithParam<Case>>;
