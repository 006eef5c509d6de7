// A scenario: what zr-ods-host plays for one job (media servers, copies, job,
// streams, data, registry values, job-manager answers), read from JSON. The
// format is documented in the README.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ScenarioCopy {
  uint64_t id = 0;
  std::string name;
  std::string mountPath;  // relative to the work folder unless absolute
  int64_t drivePoolType = 0;
  std::string mediaServer;
};

struct ScenarioStream {
  uint64_t reader = 0;
  uint64_t source = 0;
  std::vector<uint64_t> destinations;
};

struct ScenarioJob {
  int64_t id = 0;
  int64_t type = 0;
  std::string token;
  uint64_t storagePolicyId = 0;
  std::string storagePolicyName;
  int64_t storeId = 0;
};

struct Scenario {
  std::string description;
  std::vector<std::string> mediaServers;
  std::vector<ScenarioCopy> copies;
  ScenarioJob job;
  std::vector<ScenarioStream> streams;
  std::map<std::string, std::string> registry;  // key -> value in section RovarUreru
  std::string rawJson;                          // the whole file, for parts read later

  // Reads and checks a scenario; false with `error` set when it is not usable.
  static bool Load(const std::string& path, Scenario* out, std::string* error);
};
