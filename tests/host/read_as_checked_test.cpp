// What the host checks before a run is what the run then uses: the library
// file it checked is the one it loads, and a registry setting it checks is
// read as the platform reads it. Each case is a run the check lets through
// and that then succeeds (the refusals are in refused_run_test.cpp and
// refused_input_test.cpp).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/EarlierRun.h"

namespace {

using earlier_run::Edit;
using earlier_run::Edited;
using earlier_run::Example;
using earlier_run::RunHostArgs;
namespace fs = std::filesystem;

class ReadAsChecked : public earlier_run::ScratchTest {
 protected:
  // Runs `example` with `edits` in the folder m_base/cwd, the work folder
  // beside it; `library` is given by the host's arguments (`--lib ...`)
  // and environment.
  HostRun Run(const char* example, const std::vector<Edit>& edits, const std::vector<std::string>& libArgs,
              const std::vector<std::string>& env) {
    const std::string scenario = m_base + "/scenario.json";
    std::ofstream(scenario) << Edited(Example(example), edits).dump(2);
    std::vector<std::string> args = {"run", scenario, "--work", m_base + "/work"};
    args.insert(args.end(), libArgs.begin(), libArgs.end());
    return RunHostArgs(args, env, m_base + "/cwd");
  }
};

// A library named without a slash, by --lib or by the variable, is the file
// of that name in the current folder: here a link to the build's library
// under a name that none of dlopen's search folders holds.
TEST_F(ReadAsChecked, ALibraryNamedWithoutASlashIsTheFileInTheCurrentFolder) {
  ASSERT_EQ(0, ::symlink(ZR_SYSTEM_LIBRARY, (m_base + "/cwd/replicator-under-test.so").c_str()));
  struct Case {
    const char* name;
    std::vector<std::string> libArgs, env;
  };
  const Case cases[] = {
      {"--lib", {"--lib", "replicator-under-test.so"}, {}},
      {"ZR_SYSTEM_LIBRARY", {}, {"ZR_SYSTEM_LIBRARY=replicator-under-test.so"}},
  };
  for (const Case& c : cases) {
    const HostRun r = Run("auxcopy.json", {}, c.libArgs, c.env);
    EXPECT_EQ(0, r.exitCode) << c.name << "\n" << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Result     : job succeeded")) << c.name << "\n" << r.output;
  }
}

// Phase 1 reads a container's blocks into a buffer of the registry's
// DataVerfMaxDedupBlkSizeInMB MiB, read with spaces around it dropped; the
// host's check reads it the same way, so that a store the buffer holds is
// not refused (as if the setting were absent and the buffer the default
// 3 MiB, which holds at most 250 of these blocks) and its phase 1 succeeds.
TEST_F(ReadAsChecked, AReadBufferSettingWithSpacesAroundItIsTheBufferPhaseOneUses) {
  const HostRun r = Run("ddbverf-phase1.json",
                        {{"/data/dedupStore/chunksPerVolume", "1"},
                         {"/data/dedupStore/containersPerChunk", "1"},
                         {"/data/dedupStore/blocksPerContainer", "300"},
                         {"/data/dedupStore/damage", ""},
                         {"/registry/DataVerfMaxDedupBlkSizeInMB", "\" 4 \""}},
                        {"--lib", ZR_SYSTEM_LIBRARY}, {});
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Verified   : 2 chunks, 0 found bad")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Phase      : SUCCESS")) << r.output;
}

}  // namespace
