#include "host/folders/TreeRemoval.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/folders/MountBoundary.h"

namespace fs = std::filesystem;

namespace {

struct Listed {
  fs::path path;
  bool folder;
};

// `root` and every entry below it, each folder before what it holds (so
// after it once reversed); links are listed as links, never entered. A
// folder another mount is mounted on is neither listed nor entered: what
// that file system holds is not the run's (the first such is noted in
// `mounted`), and the folders above it stay.
void List(const std::string& root, std::vector<Listed>* out, RemovalProgress* progress, std::string* mounted) {
  std::error_code ec;
  const fs::file_status top = fs::symlink_status(root, ec);
  if (ec || !fs::exists(top)) return;
  // A root that a file system is mounted on (mounted there since it was set
  // aside) is that file system's, whole: nothing of it is listed.
  if (fs::is_directory(top) && OnOtherMount(MountOf(fs::path(root).parent_path().string()), root)) {
    if (mounted->empty()) *mounted = root;
    return;
  }
  out->push_back({root, fs::is_directory(top)});
  if (!fs::is_directory(top)) return;
  const auto mount = MountOf(root);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type;
    const bool folder = fs::is_directory(it->symlink_status(type));
    if (folder && OnOtherMount(mount, it->path().string())) {
      it.disable_recursion_pending();
      if (mounted->empty()) *mounted = it->path().string();
      continue;
    }
    out->push_back({it->path(), folder});
    progress->Listed(out->size());
  }
}

}  // namespace

std::string RemoveTrees(const std::vector<std::string>& roots, RemovalProgress* progress) {
  std::vector<Listed> listed;
  std::string mounted;
  for (const std::string& root : roots) {
    const size_t first = listed.size();
    List(root, &listed, progress, &mounted);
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
  if (!mounted.empty())
    return "cannot remove " + mounted + ": it is a mount point (another file system, or a bind mount, is mounted "
           "there), and a removal never crosses one: unmount it, then remove what is left of it by hand";
  return failure;
}
