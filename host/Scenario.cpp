#include "host/Scenario.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

}  // namespace

bool Scenario::Load(const std::string& path, Scenario* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  out->rawJson = buffer.str();
  try {
    json doc = json::parse(out->rawJson);
    out->description = doc.value("description", "");
    for (const auto& ms : doc.at("mediaServers")) out->mediaServers.push_back(ms.get<std::string>());
    if (out->mediaServers.empty()) {
      *error = "a scenario names at least one media server";
      return false;
    }
    for (const auto& c : doc.value("copies", json::array())) {
      ScenarioCopy copy;
      copy.id = c.at("id").get<uint64_t>();
      copy.name = c.value("name", "");
      copy.mountPath = c.value("mountPath", "");
      copy.drivePoolType = c.value("drivePoolType", 0);
      copy.mediaServer = c.value("mediaServer", out->mediaServers.front());
      out->copies.push_back(copy);
    }
    const json& j = doc.at("job");
    out->job.id = j.at("id").get<int64_t>();
    out->job.type = j.at("type").get<int64_t>();
    out->job.token = j.value("token", std::to_string(out->job.id) + ":1:1");
    if (j.contains("storagePolicy")) {
      out->job.storagePolicyId = j["storagePolicy"].value("id", 0);
      out->job.storagePolicyName = j["storagePolicy"].value("name", "");
    }
    out->job.storeId = j.value("storeId", 0);
    for (const auto& s : doc.value("streams", json::array())) {
      ScenarioStream stream;
      stream.reader = s.at("reader").get<uint64_t>();
      stream.source = s.at("source").get<uint64_t>();
      for (const auto& d : s.value("destinations", json::array())) stream.destinations.push_back(d.get<uint64_t>());
      out->streams.push_back(stream);
    }
    const json registry = doc.value("registry", json::object());
    for (const auto& kv : registry.items()) out->registry[kv.key()] = ValueText(kv.value());
  } catch (const std::exception& e) {
    *error = std::string("bad scenario: ") + e.what();
    return false;
  }
  return true;
}
