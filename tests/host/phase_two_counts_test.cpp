// Phase 2 of a deduplication-database verification tells the bytes of the
// chunks it reads as they stand on disk: its `Data` lines and the bytes its
// streams read count each chunk's container files as the store's mount path
// holds them (none of a missing container file, a compacted one's size after
// compaction), not the sizes the store was generated with.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/util/Words.h"
#include "tests/host/HostProcess.h"
#include "tests/host/ScratchFolder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json Example(const char* name) {
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/examples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The bytes of the container files of the chunks `ids` under `mountPath`.
long long ContainerBytes(const std::string& mountPath, const std::vector<int>& ids) {
  long long bytes = 0;
  for (const auto& volume : fs::directory_iterator(mountPath))
    for (int id : ids) {
      const fs::path chunk = volume.path() / ("CHUNK_" + std::to_string(id));
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(chunk, ec))
        if (f.path().filename().string().rfind("SFILE_CONTAINER_", 0) == 0 && f.is_regular_file())
          bytes += static_cast<long long>(f.file_size());
    }
  return bytes;
}

struct PhaseTwoCase {
  const char* name;
  const char* example;
  std::vector<const char*> before;  // job.phases of runs over the kept store before phase 2
  const char* phases;               // job.phases of the run that ends with phase 2
  int flags;                        // job.flags
};

void PrintTo(const PhaseTwoCase& c, std::ostream* os) { *os << c.name; }

using PhaseTwoBytes = ScratchFolderTest<PhaseTwoCase>;

TEST_P(PhaseTwoBytes, AreTheBytesOnDisk) {
  const PhaseTwoCase& c = GetParam();
  json doc = Example(c.example);
  doc["data"]["dedupStore"]["keep"] = true;
  doc["job"]["flags"] = c.flags;
  const std::string work = m_base + "/work";
  for (const char* phases : c.before) {
    const HostRun r = RunPhases(doc, phases, work);
    ASSERT_EQ(1, r.exitCode) << phases << "\n" << r.output;  // phase 1 finds the damaged chunk bad
  }
  const HostRun r = RunPhases(doc, c.phases, work);
  ASSERT_EQ(1, r.exitCode) << r.output;  // phase 2 finds the damaged chunks bad
  const size_t two = r.output.find("=== Phase 2");
  ASSERT_NE(std::string::npos, two) << r.output;
  const std::string phase2 = r.output.substr(two);
  // The chunks are dealt to the two streams in turn, in id order.
  const std::vector<int> streams[] = {{1, 3, 5, 7}, {2, 4, 6, 8}};
  long long all = 0;
  for (int s = 0; s < 2; ++s) {
    const long long bytes = ContainerBytes(work + "/mp-dedup", streams[s]);
    all += bytes;
    const std::string line =
        "Data       : stream " + std::to_string(s + 1) + ": 4 chunks, " + std::to_string(bytes) + " bytes in copy 1\n";
    EXPECT_NE(std::string::npos, phase2.find(line)) << line << phase2;
    const std::string read = "chunks checked 4/4, " + ByteSize(static_cast<double>(bytes)) + " read";
    EXPECT_NE(std::string::npos, phase2.find(read)) << read << "\n" << phase2;
  }
  const std::string total = "Total      : chunks checked 8/8, " + ByteSize(static_cast<double>(all)) + " read";
  EXPECT_NE(std::string::npos, phase2.find(total)) << total << "\n" << phase2;
}

const PhaseTwoCase kCases[] = {
    // Chunk 7 misses a container file.
    {"AMissingContainer", "ddbverf-phase2.json", {}, "[1, 2]", 0x20},
    // Phase 4 compacted chunks 6 and 7 in an earlier run.
    {"AfterACompaction", "ddbverf-all-phases.json", {"[1, 3, 4]"}, "[2]", 0x8},
};

INSTANTIATE_TEST_SUITE_P(Cases, PhaseTwoBytes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PhaseTwoCase>& info) { return std::string(info.param.name); });

}  // namespace
