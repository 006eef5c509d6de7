#include "host/folders/TreeRemoval.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

struct Listed {
  fs::path path;
  bool folder;
};

// `root` and every entry below it, each folder before what it holds (so
// after it once reversed); links are listed as links, never entered.
void List(const std::string& root, std::vector<Listed>* out, RemovalProgress* progress) {
  std::error_code ec;
  const fs::file_status top = fs::symlink_status(root, ec);
  if (ec || !fs::exists(top)) return;
  out->push_back({root, fs::is_directory(top)});
  if (!fs::is_directory(top)) return;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type;
    out->push_back({it->path(), fs::is_directory(it->symlink_status(type))});
    progress->Listed(out->size());
  }
}

}  // namespace

std::string RemoveTrees(const std::vector<std::string>& roots, RemovalProgress* progress) {
  std::vector<Listed> listed;
  for (const std::string& root : roots) {
    const size_t first = listed.size();
    List(root, &listed, progress);
    std::reverse(listed.begin() + first, listed.end());
  }
  progress->Starts(listed.size());
  size_t removed = 0;
  std::string failure;
  for (const Listed& l : listed) {
    // A folder that still holds something (made since it was listed, or
    // what could not be removed) stays, and so does what is above it.
    if ((l.folder ? ::rmdir(l.path.c_str()) : ::unlink(l.path.c_str())) == 0)
      ++removed;
    else if (errno != ENOENT && failure.empty())
      failure = "cannot remove " + l.path.string() + ": " + std::strerror(errno);
    progress->Removed(removed, listed.size());
  }
  return failure;
}
