// The journal that lets a run's write step be undone. What the step empties
// or replaces is set aside (renamed) into a folder of the work folder, not
// deleted; what it makes is recorded before it is made, and each record is
// written and flushed to disk before the change it records, so a later run
// can finish the work of a killed one from the journal alone.
//
// A rollback removes only what the journal names as the run's own: an entry
// it recorded before making it, a folder it recorded before making it (with
// what the run writes there, named as the run names it, OwnNames.h), and, in
// a folder whose names it noted, the entries new since then that are named as
// the run's writes are named. A folder is removed only once nothing but the
// run's own stands in it; any other entry, made by a person or another run
// at any time, stays. Outside the work folder the run holds every folder it
// writes (FolderHolds.h) and marks it (UnfinishedMark.h) before its first
// write there: a rollback acts on such a folder only while it holds that
// run's mark and no other run holds it.
//
// Once the job is submitted the run commits: the set-aside data and the
// marks are removed. Removals of many entries, there and in a rollback or a
// recovery, say what they remove and how far they got (RemovalProgress.h). A run that fails before that rolls back: what was set
// aside is put back, what was made is removed, and the folders are as they
// were before the run.
//
// The folder is `<work>/.zr-ods-host-aside` (one of the host's own entries,
// never a mount path), holding the journal and what was set aside. An entry
// under another mount than the work folder's cannot be renamed into it (nor
// can one on a second mount of the same file system, a bind mount): it is
// set aside in a folder of the same name in the mount-path folder it lies
// in, and that folder is recorded in the journal.
//
// The journal names what lies in the work folder relative to it, and what
// lies outside it by its resolved path, so that a leftover is put back
// however the work folder is reached (a link, a relative path) and after it
// was renamed or moved. It records the work folder's id (HeldWork.h) when
// it begins, and the recovery judges the marks by that id; and, when the
// command made the id and no job of it was submitted yet, that it did, so
// that a recovery that undoes the run knows nothing else names the id.
// Beside the journal the run notes where the work folder stands, so that a
// copy of it (cp -a, which keeps the id and the journal) never acts on the
// original's folders outside it, and its process, which names the new
// files of its whole-file writes: only those are taken for its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/folders/FolderHolds.h"
#include "host/folders/HeldWork.h"
#include "host/folders/LeftoverRecovery.h"
#include "host/folders/OwnNames.h"
#include "host/folders/UnfinishedMark.h"

extern const char kAsideFolder[];  // ".zr-ods-host-aside"

// True when `aside`, an aside folder in a folder outside the work folder, is
// empty, this user's and writable by no other: what a run killed between
// making it and recording it left (the folder was held). A run takes it as
// one it made.
bool SetAsideTakenAsMade(const std::string& aside);

class SetAside {
 public:
  SetAside() = default;
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside();  // closes the journal and lets the holds go; neither commits nor rolls back

  // Finishes what a run killed in `work` left: rolls its write step back, or,
  // when its job was submitted, removes what it set aside and its marks.
  // Call under the work folder's hold, before the plan. False with `error`
  // set when the journal cannot be read or something cannot be put back (a
  // folder outside the work folder that another run holds now among them),
  // and, touching nothing, when the aside folder or its journal is not this
  // user's own (a link, another owner, writable by others) or the journal is
  // not one the host wrote (an unknown record, a set-aside path outside an
  // aside folder, an entry made in the work folder named outside it, a
  // relative name that climbs out of the work folder); such a refusal says
  // what the folder holds and how to put it back. Everything is put back or
  // nothing: when a folder outside the work folder that the run marked, or
  // an aside folder it made there, is not where the run left it (nothing
  // there, no mark of the run, another run's mark: the disk is not mounted
  // at that path), nothing is undone and no mark removed, and `error` names
  // the folder and says to mount it there again (mounted read-only: to mount
  // it writable); so too when an aside folder it made holds a numbered entry
  // it did not set aside there (disks swapped or moved between mount paths),
  // and `error` names the paths to mount each disk back at. So too when the job was submitted: what was set aside is
  // removed only once every folder the run marked is where it left it. A
  // copy of the work folder refuses the journal of a run of the original
  // that acted outside it, naming the original. From an aside folder at a
  // mount path's root only what the run set aside there goes: anything
  // else stays, told. An entry that cannot be put back (a person's entry
  // stands in its place) stays set aside while the others are put back, and
  // `error` says how many were; a later recovery, or one run again after it
  // was killed, puts back what is still set aside and removes nothing an
  // earlier one put back.
  // `*workMade` says whether the killed run, undone, had made `work` itself,
  // `*idMade` whether it had made its id (and nothing else names it);
  // `recovery`, when given, what was found and put back.
  static bool RecoverLeftover(const HeldWork& work, bool* workMade, bool* idMade, std::string* error,
                              LeftoverRecovery* recovery = nullptr);

  // The id of the work folder `work` as the journal of a run stopped before
  // its job there recorded it, for advice when the folder's id file was
  // damaged since; empty when there is no such journal or it names none.
  static std::string RecordedWorkId(const std::filesystem::path& work);

  // True when a journal of a run stopped before its job stands in `work`
  // and records something (or cannot be read): one that records nothing
  // claims nothing, as none.
  static bool JournalRecords(const std::filesystem::path& work);

  // True when the journal of a run stopped before its job in `work` names
  // `aside` as an aside folder it made outside the work folder: the disk
  // that holds it is where that run left it, and a run in `work` puts back
  // what stands in it.
  static bool LeftAsideAt(const std::filesystem::path& work, const std::string& aside);

  // Starts the journal of a run in `work` (no leftover may stand there);
  // `workMade`: the command made the folder `work`; `idMade`: it made the
  // folder's id, which nothing names yet.
  bool Begin(const HeldWork& work, bool workMade, bool idMade, std::string* error);

  // Sets the file or folder `path` aside when it exists (a link is moved as
  // a link); `within` is the folder it lies in that is the run's (the work
  // folder or a mount path), used when it lies under another mount. `key`
  // names the path in `error`. On rollback what stands at `path` then is
  // cleared as the run's (a file; a folder of the kind its name says, when
  // nothing but the run's own stands in it) and the set-aside entry is put
  // back.
  // `mountPath`: the folder is a copy's mount path (else its name says its
  // kind); one that a disk or a bind mount is mounted on, which cannot be
  // renamed, has its entries set aside one by one in an aside folder in it,
  // and its names noted (Names): it stays, emptied.
  bool Move(const std::string& path, const std::string& within, const std::string& key, std::string* error,
            bool mountPath = false);

  // Keeps a copy of the regular file `path`, when it exists, which the write
  // step changes in place; the copy is put back over it on rollback. A file
  // that does not exist is recorded as New.
  bool Copy(const std::string& path, const std::string& key, std::string* error);

  // Records that the run makes `path` in the work folder, which does not
  // exist now: a file (kFile) or a folder of `kind`. On rollback a file is
  // removed with what the run left of writing it; a folder loses what is the
  // run's own in it and goes once empty.
  bool New(const std::string& path, OwnKind kind, const std::string& key, std::string* error);

  // Notes the names of every entry below the folder `root`, of `kind`
  // (links are not followed, folders that cannot be read are not entered):
  // on rollback the entries new since then that are named as the run's are
  // removed. With `sizes`, the files there named as the run's (its logs)
  // are cut back to their present size if they grow; other files there are
  // a person's, never changed.
  bool Names(const std::string& root, OwnKind kind, bool sizes, const std::string& key, std::string* error);

  // Takes a copy's folder `folder` outside the work folder, which the run
  // writes, for the whole run: makes it when absent (recorded: on rollback
  // the folders made go again once empty), holds it, refuses it when another
  // run holds it or a run of another work folder left it to be put back (or
  // it holds a set-aside folder no mark claims: NoUnclaimedAside), and
  // marks it before anything is written there; an existing folder's names
  // are noted (Names, kMount). An existing folder the run only reads
  // (`writes` false: a source of existing data) is held, not marked. False
  // with `error` naming `key` and `folder`.
  bool Outside(const std::string& folder, const std::string& key, bool writes, std::string* error);

  // The job was submitted: what was set aside, and the marks, are removed for
  // good; while a folder the run marked is not where it left it, they stay
  // with the journal for the next run in the work folder to remove. False,
  // told on stderr with what stays where, when something could not be
  // removed (a mount on an entry of it, say): then it was not, and the
  // journal stays for the next run in the work folder to finish it.
  bool Commit();
  // Puts the work folder and the folders outside it back as they were before Begin.
  void Rollback();
  bool Open() const { return m_fd >= 0; }

 private:
  bool NoteNames(const std::string& verb, OwnKind kind, const std::string& root, bool sizes, const std::string& key,
                 std::string* error);
  // How the journal names `path`: relative to the work folder when it lies
  // in it ("." for the folder itself), else by its resolved path.
  std::string JournalName(const std::string& path) const;
  bool Record(const std::string& verb, const std::string& path, const std::string& arg, const std::string& key,
              std::string* error);
  std::string NextName(const std::string& folder);

  HeldWork m_work;                      // the work folder
  std::filesystem::path m_real;         // the work folder, resolved
  MarkOwner m_owner;                    // the work folder as its marks name it
  std::string m_folder;                 // <resolved work>/.zr-ods-host-aside
  std::vector<std::string> m_foreign;   // aside folders under other mounts
  FolderHolds m_holds;                  // the folders outside the work folder the run writes
  int m_fd = -1;                        // the journal
  int m_count = 0;
};
