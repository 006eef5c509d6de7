#include "host/folders/UnfinishedMark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "host/folders/FolderHolds.h"
#include "host/folders/FolderOwners.h"
#include "host/folders/SetAside.h"
#include "host/folders/WorkFolder.h"
#include "host/folders/WorkId.h"
#include "platform/fs/ZrRegularFile.h"

const char kUnfinishedMark[] = ".zr-ods-host-unfinished";

namespace {

const char kFirstLine[] = "The next run of zr-ods-host in this work folder puts this folder back as it was:\n";
const char kIdWords[] = "work folder id ";

std::string MarkPath(const std::string& folder) { return folder + "/" + kUnfinishedMark; }

}  // namespace

MarkOwner MarkOwnerOf(const HeldWork& work) { return {work.real.string(), work.id, work.oldId}; }

bool WriteUnfinishedMark(const std::string& folder, const MarkOwner& owner) {
  return ZrWriteRegularFileAtomically(MarkPath(folder), kFirstLine + owner.path + "\n" + kIdWords + owner.id + "\n");
}

MarkState ReadUnfinishedMark(const std::string& folder, const MarkOwner& owner, std::string* other,
                             std::string* otherId) {
  const std::string path = MarkPath(folder);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return MarkState::kNone;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *other = "it is not a regular file";  // a link is never read through
    return MarkState::kBad;
  }
  std::string text;
  if (!ZrReadRegularFile(path, &text, 8192)) {
    *other = ZrOpenFailureText(errno);
    return MarkState::kBad;
  }
  const std::string first = kFirstLine;
  // The work folder's path on a line of its own, then its id on one, unless
  // the mark was written before marks carried ids.
  const size_t end = text.find('\n', first.size());
  bool ok = text.compare(0, first.size(), first) == 0 && end != std::string::npos && end > first.size() &&
            text[first.size()] == '/';
  std::string id;
  if (ok && end + 1 < text.size()) {
    const std::string line = text.substr(end + 1);
    const size_t words = sizeof(kIdWords) - 1;
    ok = line.compare(0, words, kIdWords) == 0 && line.back() == '\n' && line.size() > words + 1 &&
         IsWorkIdOfEitherForm(id = line.substr(words, line.size() - words - 1));
  }
  if (!ok) {
    *other = "it is not a mark zr-ods-host writes";
    return MarkState::kBad;
  }
  *other = text.substr(first.size(), end - first.size());
  if (otherId != nullptr) *otherId = id;
  bool mine = id.empty() ? *other == owner.path : id == owner.id || (!owner.oldId.empty() && id == owner.oldId);
  // A copy of the work folder (cp -a) keeps its id but is another work
  // folder: a mark naming a folder that keeps the id and is not this one is
  // that folder's, whose recovery needs it.
  if (mine && IsKeptWorkId(id) && *other != owner.path && WorkFolderStandsAt(*other, id) && !SameFolder(*other, owner.path))
    mine = false;
  return mine ? MarkState::kMine : MarkState::kOther;
}

void RemoveUnfinishedMark(const std::string& folder, const MarkOwner& owner) {
  std::string other;
  if (ReadUnfinishedMark(folder, owner, &other) == MarkState::kMine) ::unlink(MarkPath(folder).c_str());
}

namespace {

// What another run holds `folder` whole as.
std::string UsedAs(const std::string& folder) {
  return KeepsWorkId(folder) ? "as its work folder" : "as a folder it writes";
}

}  // namespace

std::string HeldFolderRefusal(const std::string& key, const std::string& text, const std::string& folder,
                              const HeldWork& work) {
  const std::string wait = "; wait for it to end or name another folder";
  const std::string held = FolderHolds::HeldWhole(folder, work.real.string());
  if (held.empty()) return key + " " + text + ": another run of zr-ods-host holds this folder or uses a folder in it" + wait;
  if (held == folder)
    return key + " " + text + ": another run of zr-ods-host holds this folder: it uses it " + UsedAs(held) + wait;
  return key + " " + text + ": another run of zr-ods-host uses " + held + ", which lies in this folder, " +
         UsedAs(held) + ", and holds this folder while it runs" + wait;
}

std::string HeldAboveRefusal(const std::string& key, const std::string& text, const std::string& above) {
  return key + " " + text + ": it lies in " + above + ", which another run of zr-ods-host holds (it uses it " +
         UsedAs(above) + "); wait for it to end or name another folder";
}

bool MarkAllowsWrite(const std::string& folder, const HeldWork& work, const std::string& key,
                     const std::string& text, std::string* error) {
  std::string other, otherId;
  const MarkOwner owner = MarkOwnerOf(work);
  switch (ReadUnfinishedMark(folder, owner, &other, &otherId)) {
    case MarkState::kNone:
    case MarkState::kMine:
      return true;
    case MarkState::kOther: {
      const std::string left = " was stopped before its job and left this folder to be put back (" +
                               MarkPath(folder) + "); ";
      // A mark without an id is judged by its path: the folder there is its.
      struct stat st;
      const bool stands =
          otherId.empty() ? ::stat(other.c_str(), &st) == 0 && S_ISDIR(st.st_mode) : WorkFolderStandsAt(other, otherId);
      if (stands) {
        *error = key + " " + text + ": a run of zr-ods-host in the work folder " + other + left +
                 "run zr-ods-host in " + other + " first";
        return false;
      }
      // The work folder is not at its old path: moved, renamed or deleted.
      // What it set aside there may still stand where it is now, and only a
      // run in it puts it back: the mark is to be removed only once the work
      // folder is deleted, its set-aside with it.
      const std::string there = other == owner.path ? "the folder there now is another one"
                                : ::lstat(other.c_str(), &st) == 0 ? "the folder at " + other + " now is another one"
                                                                   : "no folder stands at " + other + " now";
      *error = key + " " + text + ": a run of zr-ods-host in a work folder that was at " + other + left + there +
               (otherId.empty()
                    ? ": move that work folder back to " + other + " and run zr-ods-host in it to put this folder "
                      "back; remove that file only if that work folder was deleted"
                    : ": that work folder may have been moved or renamed (it is known by its id " + otherId +
                          ", which it keeps in its " + kWorkIdFile + "): running zr-ods-host in it wherever it "
                          "stands now puts this folder back; remove that file only if that work folder was deleted");
      return false;
    }
    case MarkState::kBad:
      *error = key + " " + text + ": " + MarkPath(folder) + " cannot be read as the mark of an unfinished run (" +
               other + "); look at it and remove it";
      return false;
  }
  return true;
}

MarkState ReadAsideOwner(const std::string& aside, const HeldWork& work, std::string* whose, std::string* advice) {
  std::string path, id;
  const MarkState state = ReadUnfinishedMark(aside, MarkOwnerOf(work), &path, &id);
  if (state != MarkState::kOther) return state == MarkState::kBad ? MarkState::kNone : state;
  *whose = "the work folder " + path + (id.empty() ? std::string() : " (known by its id " + id + ")");
  if (advice == nullptr) return state;
  // A note without an id is judged by its path: the folder there is its.
  struct stat st;
  const bool stands =
      id.empty() ? ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) : WorkFolderStandsAt(path, id);
  if (stands) {
    // Where that work folder's journal left it, the disk never moved: its
    // run puts it back.
    *advice = SetAside::LeftAsideAt(path, aside)
                  ? "run zr-ods-host in " + path + " first: it puts back what its run set aside here"
                  : "mount the disk that holds it back where " + *whose + " expects it (the mount path it was set "
                    "aside from) and run zr-ods-host in that work folder to put it back";
    return state;
  }
  // That work folder is not at its path: moved, renamed or deleted. One made
  // anew there keeps another id and is another work folder, which would
  // take nothing of it for its own; nor would mounting the disk back there,
  // where it may stand already, put anything back.
  const std::string there = KeepsWorkId(path) ? "the work folder at " + path + " now keeps another id: it is another "
                                                "work folder, made anew there"
                            : ::lstat(path.c_str(), &st) == 0 ? "the folder at " + path + " now is another one"
                                                              : "no folder stands at " + path + " now";
  *advice = "that work folder is no longer there (" + there + "); if it was moved or renamed, mount the disk that "
            "holds it on that work folder's mount path where the work folder stands now and run zr-ods-host in it "
            "to put it back; if it was deleted, nothing will put it back: move back by hand what is wanted from " +
            aside + " (under numbered names), then remove " + aside;
  return state;
}

namespace {

// True when `folder` is a work folder whose own set-aside stands in it: it
// keeps an id, or the set-aside holds its journal.
bool OwnAsideOfWorkFolder(const std::string& folder) {
  struct stat st;
  return ::lstat((folder + "/" + kWorkIdFile).c_str(), &st) == 0 ||
         ::lstat((folder + "/" + kAsideFolder + "/journal").c_str(), &st) == 0;
}

}  // namespace

std::string FirstAsideEntry(const std::string& aside) {
  std::string first;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(aside, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kUnfinishedMark && (first.empty() || name < first)) first = name;
  }
  return first.empty() ? "" : aside + "/" + first;
}

bool NoLeftoverAbove(const std::string& folder, const HeldWork& work, const std::string& key,
                     const std::string& text, std::string* error, bool isWork) {
  const std::filesystem::path& own = work.real;
  const std::filesystem::path path(folder);
  for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    const std::string aside = (p / kAsideFolder).string();
    struct stat st;
    std::string whose, advice;
    // Only the work folder whose run set it aside can put it back: a run
    // of any other takes nothing there for its own, and the advice names
    // the one that can.
    const bool stands = p != own && ::lstat(aside.c_str(), &st) == 0;
    const MarkState owner = stands ? ReadAsideOwner(aside, work, &whose, &advice) : MarkState::kNone;
    if (stands && !(isWork && owner == MarkState::kMine)) {
      *error = key + " " + text + ": it lies in " + p.string() +
               ", where a run of zr-ods-host was stopped before its job and left what it set aside (" + aside + "); ";
      if (owner == MarkState::kOther)
        *error += "it is what a run in " + whose + " set aside from a disk on one of its mount paths, now "
                  "mounted here: " + advice;
      else if (OwnAsideOfWorkFolder(p.string()))
        *error += "run zr-ods-host with the work folder " + p.string() + " first";
      else
        *error += "whose it is cannot be told (no work folder keeps it): if a disk was moved here from a work "
                  "folder's mount path, mount it back there and run zr-ods-host in that work folder; else move back "
                  "by hand what is wanted, then remove " + aside;
      return false;
    }
    if (p == p.root_path()) break;
  }
  return true;
}

bool NoUnclaimedAside(const std::string& folder, const HeldWork& work, const std::string& key,
                      const std::string& text, std::string* error) {
  const std::string aside = folder + "/" + kAsideFolder;
  struct stat st;
  std::string other;
  if (::lstat(aside.c_str(), &st) != 0 || SetAsideTakenAsMade(aside)) return true;
  const MarkState mark = ReadUnfinishedMark(folder, MarkOwnerOf(work), &other);
  if (mark == MarkState::kOther || mark == MarkState::kBad) return true;  // MarkAllowsWrite refuses it
  // This work folder's own mark: a run here is past its recovery, so no
  // journal of it names that folder any more (its disk was away, or another
  // disk stood at its path, when the killed run was finished).
  if (mark == MarkState::kMine) {
    *error = key + " " + text + ": " + aside + " holds what an earlier run of zr-ods-host in this work folder set " +
             "aside from this folder (under numbered names), and no journal of this work folder names it any more: " +
             "that run was finished while another disk, or none, stood at this path; move back by hand what is " +
             "wanted, then remove " + aside + " and " + MarkPath(folder);
    return false;
  }
  std::string whose, advice;
  const MarkState note = ReadAsideOwner(aside, work, &whose, &advice);
  // This work folder's own note, and no mark: its run there was put back or
  // finished, and its recovery left the folder only because something else
  // stands in it, which no run made there.
  if (note == MarkState::kMine) {
    const std::string first = FirstAsideEntry(aside);
    *error = key + " " + text + ": " + aside + " holds " + (first.empty() ? std::string("entries") : first) +
             " beside the note of this work folder's (" + kUnfinishedMark + "): an earlier run of zr-ods-host in " +
             "this work folder set entries aside there and was put back or finished since, so nothing there is " +
             "its any more, and what stands there now is a person's or left over from that run; move back by hand " +
             "what is wanted, then remove " + aside;
    return false;
  }
  if (note == MarkState::kOther) {
    *error = key + " " + text + ": " + aside + " holds what a run in " + whose + ", stopped before its job, set " +
             "aside from a disk on one of its mount paths (under numbered names), and that disk is mounted here "
             "now: " + advice;
    return false;
  }
  *error = key + " " + text + ": " + aside + " holds what a run of zr-ods-host stopped before its job set aside " +
           "from this folder (under numbered names), and no mark of a run claims it (" + kUnfinishedMark +
           "): if " + folder + " is that run's work folder, run zr-ods-host there to put it back; else its " +
           "work folder is gone: move back by hand what is wanted, then remove " + aside;
  return false;
}

bool CheckOutsideFolder(const std::string& folder, const HeldWork& work, bool writes, const std::string& key,
                        const std::string& text, std::string* error) {
  FolderHolds probe;
  std::string why, busy;
  if (probe.TakeAbove(folder, &busy, &why) == FolderHolds::Result::kBusy) {
    *error = HeldAboveRefusal(key, text, busy);
    return false;
  }
  if (!NoLeftoverAbove(folder, work, key, text, error)) return false;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;  // made by the run
  if (probe.Take(folder, !writes, &why) == FolderHolds::Result::kBusy) {
    *error = HeldFolderRefusal(key, text, folder, work);
    return false;
  }
  return MarkAllowsWrite(folder, work, key, text, error) && NoUnclaimedAside(folder, work, key, text, error);
}
