// The mark a run leaves in a folder outside its work folder while it has
// something there to undo: from before its first write into the folder until
// its job is submitted or its write step is undone. A run killed in between
// leaves the mark, which names its work folder: the next run there puts the
// folder back and removes the mark, and until then a run from another work
// folder that would write the folder is refused, so that a recovery never
// meets another run's work in it (nor removes it).
//
// A mark names its work folder twice: by the path it had (for people and
// refusals) and by the id it keeps (HeldWork.h), which stays the same however
// the folder is reached, after it is renamed or moved and on a remount. A
// mark is judged by its id (one of the old form, written before work folders
// kept ids, is still its work folder's); one without (written before marks
// carried ids) by its path. A copy of a work folder keeps its id: a mark
// whose path names a folder keeping the id, other than this one, is that
// folder's.
#pragma once

#include <string>

#include "host/folders/HeldWork.h"

extern const char kUnfinishedMark[];  // ".zr-ods-host-unfinished"

// A work folder as a mark names it: its resolved path and its id, with the
// id it had in the old form (read, never written).
struct MarkOwner {
  std::string path;
  std::string id;
  std::string oldId;
};

// The work folder `work` as its marks name it.
MarkOwner MarkOwnerOf(const HeldWork& work);

// Writes the mark of `owner` into `folder`; false with errno set.
bool WriteUnfinishedMark(const std::string& folder, const MarkOwner& owner);

// Whether `folder` holds a mark, and whose.
enum class MarkState {
  kNone,   // no mark
  kMine,   // a mark of `owner`
  kOther,  // a mark of another work folder (`*other` names it by its path, `*otherId` by its id, if any)
  kBad,    // something of the mark's name that is not a mark zr-ods-host wrote (`*other` says why)
};
MarkState ReadUnfinishedMark(const std::string& folder, const MarkOwner& owner, std::string* other,
                             std::string* otherId = nullptr);

// Removes the mark from `folder` when it is `owner`'s.
void RemoveUnfinishedMark(const std::string& folder, const MarkOwner& owner);

// The refusal of the folder `folder` (resolved) that another run holds,
// given by the scenario's `key` as `text`, for a run in `work`: it names the
// folder the other run uses, this one or one inside it, and whether as its
// work folder or as a folder it writes. And the refusal of one inside the
// folder `above` that another run holds whole, said the same way.
std::string HeldFolderRefusal(const std::string& key, const std::string& text, const std::string& folder,
                              const HeldWork& work);
std::string HeldAboveRefusal(const std::string& key, const std::string& text, const std::string& above);

// False with `error` naming `key`, `text` and the other work folder when
// `folder` holds a mark of a work folder other than `work`, or something of
// the mark's name that is not a mark. When no folder keeping the mark's id
// stands at the mark's path any more, the refusal says the work folder may
// have been moved or renamed, names its id, and that a run in it wherever it
// stands puts the folder back; it advises removing the mark only for a work
// folder that was deleted, whose set-aside went with it.
bool MarkAllowsWrite(const std::string& folder, const HeldWork& work, const std::string& key,
                     const std::string& text, std::string* error);

// Whose the set-aside folder `aside` outside a work folder is, by the note a
// run keeps in it (the mark's file, naming its work folder as a mark does):
// a set-aside moves with its disk, and only the work folder that made it
// can put it back. kOther sets `*whose` to "the work folder <path> (known
// by its id <id>)" and `*advice` (when given) to the step that puts it back
// safely: while that work folder stands at its path, a run there when its
// journal left the set-aside at this path (the disk never moved), else
// mounting the disk back where it expects it and a run there; once it is
// gone from there (moved, renamed, or deleted and maybe made anew, with
// another id), a run in it
// where it stands now after mounting the disk on its mount path, or, for
// one deleted, moving back by hand what is wanted. kNone when no note tells
// (one of an earlier host).
MarkState ReadAsideOwner(const std::string& aside, const HeldWork& work, std::string* whose,
                         std::string* advice = nullptr);

// The first entry of the set-aside folder `aside` by name (its path), leaving
// out the note of whose it is: what a person finds there first, and what
// stands in the way of its removal. Empty when none.
std::string FirstAsideEntry(const std::string& aside);

// False with `error` naming `key`, `text` and the folder when a folder above
// `folder`, other than the work folder `work`, holds a set-aside folder: a
// work folder whose run was stopped before its job, whose next run may put
// back or remove what stands in it, or a disk moved from a work folder's
// mount path, holding what a run of that work folder set aside there. The
// advice is the step that puts it back: a run in the folder when it is a
// work folder, else in the work folder the set-aside names. With
// `isWork` (`folder` is the work folder `work` itself, checked before it is
// made or taken) a set-aside whose note names `work` is passed over: its own
// killed run's, on a mount path it lies in, which its recovery finishes.
bool NoLeftoverAbove(const std::string& folder, const HeldWork& work, const std::string& key,
                     const std::string& text, std::string* error, bool isWork = false);

// False with `error` naming `key`, `text` and the folder when `folder` holds
// a set-aside folder (kAsideFolder) that no mark claims: what a run stopped
// before its job set aside from `folder` when it lies under another mount
// than that run's work folder, whose mark was removed since (its work folder
// gone), or the leftover of a run whose work folder `folder` is. Nothing may
// be written there before a person has looked at it. So too for one under
// this work folder's own mark, which no journal names once the run is past
// its recovery (that run was finished while its disk was away). An empty one
// of this user's (SetAsideTakenAsMade) is taken over by the run instead.
bool NoUnclaimedAside(const std::string& folder, const HeldWork& work, const std::string& key,
                      const std::string& text, std::string* error);

// The plan's check of a folder outside the work folder `work` that the run
// uses (`writes` it, or only reads it), given by the scenario's `key` as
// `text`: refused with `error` naming the key and the folder when another
// run of zr-ods-host holds it now (or a folder above it), or when a run of
// another work folder was stopped before its job and left it to be put back
// (naming that work folder; also one it lies in: NoLeftoverAbove), or when it
// holds something of the mark's name that is not a mark, or a set-aside
// folder no mark claims (NoUnclaimedAside).
bool CheckOutsideFolder(const std::string& folder, const HeldWork& work, bool writes, const std::string& key,
                        const std::string& text, std::string* error);
