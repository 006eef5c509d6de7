// The journal that lets a run's write step be undone. What the step empties
// or replaces is set aside (renamed) into a folder of the work folder, not
// deleted; what it makes is recorded, and the names in the folders it writes
// into are noted, so that anything new there can be removed. Each record is
// written and flushed to disk before the change it records is made, so a
// later run can finish the work of a killed one from the journal alone.
//
// Once the job is submitted the run commits: the set-aside data is removed.
// A run that fails before that rolls back: what was set aside is put back,
// what was made is removed, and the work folder is as it was before the run.
//
// The folder is `<work>/.zr-ods-host-aside` (one of the host's own entries,
// never a mount path), holding the journal and what was set aside. An entry
// on another file system than the work folder's cannot be renamed into it:
// it is set aside in a folder of the same name in the mount-path folder it
// lies in, and that folder is recorded in the journal.
#pragma once

#include <string>
#include <vector>

extern const char kAsideFolder[];  // ".zr-ods-host-aside"

class SetAside {
 public:
  SetAside() = default;
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside();  // closes the journal; neither commits nor rolls back

  // Finishes what a run killed in `work` left: rolls its write step back, or,
  // when its job was submitted, removes what it set aside. Call under the
  // work folder's hold, before the plan. False with `error` set when the
  // journal cannot be read or something cannot be put back, and, touching
  // nothing, when the aside folder or its journal is not this user's own
  // (a link, another owner, writable by others) or the journal is not one
  // the host wrote (an unknown record, a set-aside path outside an aside
  // folder).
  static bool RecoverLeftover(const std::string& work, std::string* error);

  // Starts the journal of a run in `work` (no leftover may stand there).
  bool Begin(const std::string& work, std::string* error);

  // Sets the file or folder `path` aside when it exists (a link is moved as
  // a link); `within` is the folder it lies in that is the run's (the work
  // folder or a mount path), used when it is on another file system. `key`
  // names the path in `error`.
  bool Move(const std::string& path, const std::string& within, const std::string& key, std::string* error);

  // Keeps a copy of the regular file `path`, when it exists, which the write
  // step changes in place; the copy is put back over it on rollback.
  bool Copy(const std::string& path, const std::string& key, std::string* error);

  // Notes that the run makes the folder `path` (it must not exist yet) and
  // below it the mount path `mountPath` (or `path` itself), a folder others
  // may write into too: on rollback what the host names there is removed
  // (see HostNames), then the folders from `mountPath` up to `path` when
  // they are empty again.
  bool Made(const std::string& path, const std::string& mountPath, const std::string& key, std::string* error);

  // Notes the names of every entry below the folder `root` (links are not
  // followed, folders that cannot be read are not entered): on rollback every
  // entry that was not there is removed. With `sizes`, files there that grow
  // are cut back to their present size (logs the run appends to).
  bool Names(const std::string& root, bool sizes, const std::string& key, std::string* error);

  // The same for a mount path outside the work folder, which other programs
  // may write into while the run runs: only entries named as the host and
  // the platform name what they write there are noted, and removed on
  // rollback when new (V_<n>, CHUNK_<n> in it, the chunk's CHUNK_* and
  // SFILE_* files, the store record .zr-ods-store); any other entry, and
  // what lies in it, is never touched. A folder the host names is removed
  // only once empty, so another program's file in it stays.
  bool HostNames(const std::string& root, const std::string& key, std::string* error);

  // The job was submitted: what was set aside is removed for good.
  void Commit();
  // Puts the work folder back as it was before Begin.
  void Rollback();
  bool Open() const { return m_fd >= 0; }

 private:
  bool NoteNames(const std::string& verb, const std::string& root, bool sizes, const std::string& key,
                 std::string* error);
  bool Record(const std::string& verb, const std::string& path, const std::string& arg, const std::string& key,
              std::string* error);
  std::string NextName(const std::string& folder);

  std::string m_folder;                 // <work>/.zr-ods-host-aside
  std::vector<std::string> m_foreign;   // aside folders on other file systems
  int m_fd = -1;                        // the journal
  int m_count = 0;
};
