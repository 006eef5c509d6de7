#include "host/folders/FolderOwners.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/folders/WorkFolder.h"
#include "host/folders/WorkId.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"

namespace fs = std::filesystem;

namespace {

const char kOneOwner[] = "a folder inside a work folder belongs to that work folder's runs alone";

// `name` is `prefix` followed by a number, as the host names volume and
// chunk folders.
bool Numbered(const std::string& name, const std::string& prefix) {
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

bool IsFolderEntry(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// The lines of a look through a folder tree for other work folders: a
// store of tens of thousands of chunk folders takes seconds to look
// through, told whenever a line is due as its generation is.
class LookLines {
 public:
  explicit LookLines(const fs::path& root) : m_root(root.string()) {}
  // One more entry looked at.
  void Looked() {
    ++m_looked;
    if (!LastLine::Due()) return;
    std::printf("Planning   : looking through %s for other work folders: %s so far\n", OneLine(m_root).c_str(),
                Count(static_cast<long long>(m_looked), "entry", "entries").c_str());
    LastLine::Said();
  }
  // About to look into the `n`th of the `total` chunk folders of the
  // volume folder `volume`, once it is listed: one look at the disk each,
  // which takes as long again as the listing on a busy disk.
  void LookingInto(size_t n, size_t total, const fs::path& volume) {
    if (!LastLine::Due()) return;
    std::printf("Planning   : looking through %s for other work folders: %zu of the %s in %s looked into\n",
                OneLine(m_root).c_str(), n, Count(static_cast<long long>(total), "chunk folder").c_str(),
                OneLine(volume.string()).c_str());
    LastLine::Said();
  }

 private:
  std::string m_root;
  size_t m_looked = 0;
};

// "the work folder F (it keeps F/.zr-ods-host-id)": why the host takes F
// for one, so that a person can tell.
std::string Named(const std::string& folder) {
  return "the work folder " + folder + " (it keeps " + folder + "/" + kWorkIdFile + ")";
}

}  // namespace

bool SameFolder(const std::string& a, const std::string& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool OwnWorkFolder(const std::string& folder, const HeldWork& work) {
  // The folder itself, however it is reached (a link, a bind mount): a copy
  // of it (cp -a) keeps the same id but is another work folder.
  return SameFolder(folder, work.real.string());
}

bool KeepsWorkId(const std::string& folder) {
  // Whatever stands at the id file's name, a good id or not; a folder that
  // cannot be searched is passed over, as one that cannot be listed is.
  struct stat st;
  return ::lstat((folder + "/" + kWorkIdFile).c_str(), &st) == 0;
}

namespace {

// WorkFolderAround, telling in `own` whether `folder` is `work` or lies in it.
std::string WorkFolderAround(const std::string& folder, const HeldWork& work, bool* own) {
  *own = false;
  for (fs::path p = ResolvedFolder(folder); !p.empty(); p = p.parent_path()) {
    if (KeepsWorkId(p.string())) {
      *own = OwnWorkFolder(p.string(), work);
      return *own ? "" : p.string();
    }
    if (p == p.root_path()) break;
  }
  return "";
}

}  // namespace

std::string WorkFolderAround(const std::string& folder, const HeldWork& work) {
  bool own = false;
  return WorkFolderAround(folder, work, &own);
}

std::string WorkFolderBelow(const std::string& folder, const HeldWork& work) {
  const fs::path root = ResolvedFolder(folder);
  std::vector<fs::path> pending = {root};
  LookLines lines(root);
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    std::vector<fs::path> inside;
    bool keepsId = false;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      lines.Looked();
      if (it->path().filename() == kWorkIdFile)
        keepsId = true;
      else if (IsFolderEntry(*it))
        inside.push_back(it->path());
    }
    // What lies in a work folder is that work folder's: another one is not
    // entered, and this run's own holds only its own.
    if (keepsId && dir != root) {
      if (!OwnWorkFolder(dir.string(), work)) return dir.string();
      continue;
    }
    const bool volume = Numbered(dir.filename().string(), "V_");
    std::vector<const fs::path*> chunks;
    for (const fs::path& p : inside) {
      if (volume && Numbered(p.filename().string(), "CHUNK_"))
        chunks.push_back(&p);
      else
        pending.push_back(p);
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
      lines.LookingInto(i, chunks.size(), dir);
      const std::string chunk = chunks[i]->string();
      if (KeepsWorkId(chunk) && !OwnWorkFolder(chunk, work)) return chunk;
    }
  }
  return "";
}

std::string WorkFolderWithin(const std::string& folder) {
  if (KeepsWorkId(folder)) return folder;
  std::error_code ec;
  LookLines lines(folder);
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    lines.Looked();
    if (IsFolderEntry(*it) && KeepsWorkId(it->path().string())) return it->path().string();
  }
  return "";
}

bool CheckWorkFolderOwner(const HeldWork& work, const std::string& argument, std::string* error) {
  const std::string around = WorkFolderAround(work.real.parent_path().string(), work);
  if (!around.empty()) {
    *error = argument + " " + work.path + ": it lies in " + Named(around) + ", and " + kOneOwner +
             "; name a work folder outside it";
    return false;
  }
  const std::string below = WorkFolderBelow(work.real.string(), work);
  if (!below.empty()) {
    *error = argument + " " + work.path + ": it holds " + Named(below) + ", and " + kOneOwner +
             "; move that work folder out of it, or name another work folder";
    return false;
  }
  return true;
}

bool CheckMountPathOwner(const std::string& path, const HeldWork& work, const std::string& key,
                         const std::string& text, std::string* error) {
  bool own = false;
  const std::string around = WorkFolderAround(path, work, &own);
  if (!around.empty()) {
    const bool is = ResolvedFolder(path).string() == around;
    *error = key + " " + text + ": it " + (is ? "is " : "lies in ") + Named(around) + ", and " + kOneOwner +
             "; name a folder outside it";
    return false;
  }
  // The work folder's own check looked through all that lies in it, before
  // the plan: a relative mount path's 100,000 chunk folders are not looked
  // into twice.
  const std::string below = own ? "" : WorkFolderBelow(path, work);
  if (!below.empty()) {
    *error = key + " " + text + ": it holds " + Named(below) + ", and " + kOneOwner +
             "; move that work folder out of it, or name another folder";
    return false;
  }
  return true;
}
