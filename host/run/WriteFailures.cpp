#include "host/run/WriteFailures.h"

#include <cerrno>
#include <cstring>

#include "host/util/Words.h"
#include "platform/fs/ZrWriteFailures.h"
#include "platform/storage/ZRChunkStore.h"

namespace {

const size_t kShown = 3;

// The folder a user makes room in: the copy's mount path that holds `path`,
// else the folder of the file.
std::string FolderOf(const Scenario& scenario, const std::string& path) {
  for (const ScenarioCopy& copy : scenario.copies) {
    std::string mountPath;
    if (!ZRChunkStore::Instance().MountPath(copy.id, &mountPath) || mountPath.empty()) continue;
    while (mountPath.size() > 1 && mountPath.back() == '/') mountPath.pop_back();
    if (path.size() > mountPath.size() && path.compare(0, mountPath.size(), mountPath) == 0 &&
        path[mountPath.size()] == '/')
      return mountPath;
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string FullFileSystemNote(int error, const std::string& folder) {
  if (error != ENOSPC) return std::string();
  return " (the file system of " + OneLine(folder) + " is full)";
}

std::vector<std::string> WriteFailureLines(const Scenario& scenario) {
  std::vector<std::string> lines;
  const std::vector<ZrWriteFailure> failures = ZrWriteFailures::Instance().Failures();
  const size_t count = ZrWriteFailures::Instance().Count();
  size_t named = 0;  // the failed writes the lines shown stand for
  for (size_t i = 0; i < failures.size() && i < kShown; ++i) {
    const ZrWriteFailure& f = failures[i];
    named += f.writes;
    std::string line = "Not written: ";
    if (!f.what.empty()) line += f.what + " ";
    line += OneLine(f.path) + ": " + std::strerror(f.error) + FullFileSystemNote(f.error, FolderOf(scenario, f.path));
    lines.push_back(line);
  }
  if (count > named) lines.push_back("  and " + std::to_string(count - named) + " more writes that failed");
  return lines;
}

std::string NotWrittenText() {
  const size_t count = ZrWriteFailures::Instance().Count();
  if (count == 0) return std::string();
  // A line names a file and a cause once, however many writes of it failed
  // so (each line of a log after its disk filled).
  const char* named = count == 1                                        ? "it"
                      : ZrWriteFailures::Instance().Distinct() == count ? "them"
                                                                        : "their files";
  return "the platform could not make " + Count(static_cast<long long>(count), "write") +
         " (the Not written lines name " + named + ")";
}
