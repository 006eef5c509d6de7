#include "host/folders/MountMarker.h"

#include <sys/stat.h>

#include <cerrno>

#include "host/folders/FolderOwners.h"
#include "host/folders/WorkId.h"
#include "platform/fs/ZrRegularFile.h"

const char kMountMarker[] = ".zr-ods-host";

namespace {

// What hosts wrote before markers named their work folder.
const char kNamelessText[] = "Made by zr-ods-host, which empties it before each run.\n";
const char kFirstLine[] = "Made by zr-ods-host, which empties it before each run of the work folder:\n";
const char kIdWords[] = "work folder id ";

std::string MarkerPath(const std::string& folder) { return folder + "/" + kMountMarker; }

}  // namespace

bool WriteMountMarker(const std::string& folder, const HeldWork& work) {
  return ZrWriteRegularFileAtomically(MarkerPath(folder),
                                      kFirstLine + work.real.string() + "\n" + kIdWords + work.id + "\n");
}

MountMarker ReadMountMarker(const std::string& folder, const HeldWork& work, bool earlierRuns, std::string* other,
                            std::string* otherId) {
  const std::string path = MarkerPath(folder);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return MountMarker::kNone;
    *other = ZrOpenFailureText(errno);
    return MountMarker::kBad;
  }
  if (!S_ISREG(st.st_mode)) {
    *other = "it is not a regular file";  // a link is never read through
    return MountMarker::kBad;
  }
  std::string text;
  if (!ZrReadRegularFile(path, &text, 8192)) {
    *other = ZrOpenFailureText(errno);
    return MountMarker::kBad;
  }
  if (text == kNamelessText) return MountMarker::kNameless;
  // The work folder's path on a line of its own, then its id on one.
  const std::string first = kFirstLine;
  const std::string words = kIdWords;
  const size_t end = text.find('\n', first.size());
  std::string id;
  const bool ok = text.compare(0, first.size(), first) == 0 && end != std::string::npos && end > first.size() &&
                  text[first.size()] == '/' && text.compare(end + 1, words.size(), words) == 0 &&
                  text.back() == '\n' && text.size() > end + 1 + words.size() + 1 &&
                  IsKeptWorkId(id = text.substr(end + 1 + words.size(), text.size() - end - words.size() - 2));
  if (!ok) {
    *other = "it holds what zr-ods-host does not write there";
    return MountMarker::kBad;
  }
  *other = text.substr(first.size(), end - first.size());
  *otherId = id;
  // By the id: a folder inside a work folder is that work folder's, so in a
  // copy of a whole work folder (cp -a), which keeps the id, the copied
  // mount paths are the copy's to empty.
  if (id == work.id) return MountMarker::kMine;
  // A work folder whose id file went (removed by hand, as a refusal of a
  // damaged one advises) gets a new id at its next run: its earlier runs'
  // markers name the id it kept before, and this very folder by its path.
  // A new work folder at the path another one was renamed away from names
  // that path too, but had no runs: the markers are the renamed one's.
  if (work.idNew && earlierRuns && SameFolder(*other, work.real.string())) return MountMarker::kMine;
  return MountMarker::kOther;
}
