// The record, in a folder outside the work folder that runs generate into
// (an absolute mount path), of which work folder's runs made each entry they
// generated there: a source's chunk folders (V_<vol>/CHUNK_<id>), a store's
// chunk folders and its `.zr-ods-store`. Such a folder holds the output of
// one work folder: a run never replaces what a run of another work folder
// made there, and replaces its own as an earlier run of it left it.
//
// A work folder is known by the id it keeps (HeldWork.h: the same through a
// link, a relative path, after a rename or a move and on a remount), with its
// resolved path beside it for messages. Entries a record names by this work
// folder's id of the old form (written before work folders kept ids) are
// its own too, and named by its kept id when the run writes the record
// (unless the record names by that id the path of another folder keeping it,
// a copy of one of them: then they are that folder's, and the run generates
// nothing there). An
// entry the record does not give to this work folder is never the run's to
// replace: one it gives to no work folder is a person's (or came without its
// record: copied by hand, on a disk moved from elsewhere, or made before
// records were kept), refused as another work folder's output is.
//
// The plan reads the record (Load), checks every entry the run replaces
// (Allows) and claims those it generates (Claim); the write step sets the old
// record aside and writes Text() before it generates anything there. The
// record is a small text file of the host's own name; a link, a FIFO or text
// the host does not write is refused, never read through.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/folders/HeldWork.h"

extern const char kOutputRecord[];  // ".zr-ods-host-output"

// A chunk folder `V_<n>/CHUNK_<id>` as the record names it: relative to its
// mount path.
std::string RecordEntryOf(const std::string& chunkFolder);

class OutputRecord {
 public:
  // Reads the record of `folder` for a run of the work folder `work`, given
  // by the scenario's `key`. No record: no entry is any work folder's.
  // Entries that no longer stand in `folder` are forgotten. False with
  // `error` naming the key and the record when it is not a regular file,
  // cannot be read, or holds text zr-ods-host does not write: then the first
  // line at fault is named, with how to mend it so that every other entry
  // stays its work folder's (a record removed whole gives every entry to
  // nobody). With `tell` (the plan's read, before the job) it says how far
  // its look at which entries still stand got whenever a line is due
  // (LastLine.h): a record of 100,000 entries takes seconds on a busy disk.
  bool Load(const std::string& folder, const HeldWork& work, const std::string& key, std::string* error,
            bool tell = false);

  // The id of the work folder whose output stands at `entry` (relative to
  // the folder) or inside it, when that is another work folder's; else
  // empty. Looked up, not searched for: the plan asks once for each of a
  // store's chunk folders, which may be hundreds of thousands.
  std::string OtherMaker(const std::string& entry) const;

  // True when the record, as Load read it, gives `entry` to this run's work
  // folder: an earlier run of it generated what stands there.
  bool Own(const std::string& entry) const { return m_own.count(entry) != 0; }

  // "the work folder <path>" of the work folder `id` as the record names it
  // (with what stands at the path now, when that is not it), and what a
  // user can do about its output: run the scenario in it, while a work
  // folder of that id stands at its path (one deleted, moved away, or made
  // anew there, is another work folder), and the `rest` of the advice.
  std::string Maker(const std::string& id) const;
  std::string Advice(const std::string& id, const std::string& rest) const;

  // Notes that the run, given by `key`, replaces `entry`: false when that is
  // another work folder's output (OtherMaker), or stands there and the
  // record gives it to no work folder, which Allows then refuses, with
  // every other such entry noted. A volume folder is judged by the chunk
  // folders in it.
  bool Replaces(const std::string& entry, const std::string& key);

  // False with `error` naming the key, the folder, the entries noted by
  // Replaces that are another work folder's (how many, and the first few),
  // that work folder, and what the user can do; else, for entries the
  // record gives to no work folder, the same and how to hand them over
  // (remove or move them).
  bool Allows(std::string* error) const;

  // Records `entry` as the output of this run's work folder.
  void Claim(const std::string& entry) {
    m_entries[entry] = m_id;
    Note(entry, m_id);
    m_claimed = true;
  }

  // Drops `entry`, which the run removes (a chunk a stopped run left
  // part-made), from the record the write step writes.
  void Forget(const std::string& entry) {
    m_entries.erase(entry);
    m_others.erase(entry);
    m_own.erase(entry);
  }

  // The run's copies store chunks in the folder (a destination): the write
  // step writes the record before the job, each chunk folder they make is
  // added at its end as it is made (CopyChunkLog.h), and the record is
  // written whole again once the job has ended (CopyChunkRecord.h).
  void ClaimCopies() { m_copies = true; }
  bool Copies() const { return m_copies; }

  // The record the write step writes: the entries of other work folders
  // that still stand, then this work folder's and what the run claimed, last
  // (its `work` line stands there also without entries when its copies
  // store chunks in the folder), so that an entry added at the end is this
  // work folder's.
  std::string Text() const;

  // True when the run generates into the folder (it claimed an entry): then,
  // and when its copies store chunks there, the write step writes the
  // record.
  bool Claimed() const { return m_claimed; }

  // True when the record in the folder is still the one Load read (another
  // run may have written it between the plan and the write step's hold).
  bool Unchanged() const;

  const std::string& folder() const { return m_folder; }
  const std::string& key() const { return m_key; }
  std::string Path() const;

 private:
  // "<entry> there is" or "<n> entries there (<the first few>) are".
  static std::string Few(const std::vector<std::pair<std::string, std::string>>& entries);

  // False with `why` naming the first line at fault and how to mend it.
  bool Parse(const std::string& text, std::string* why);

  // Keeps m_others in step with m_entries for the entry `entry` of `maker`.
  void Note(const std::string& entry, const std::string& maker);

  std::string m_folder, m_key;
  std::string m_id;                                // this run's work folder
  std::map<std::string, std::string> m_makers;     // work folder id -> its path, for messages
  std::map<std::string, std::string> m_entries;    // entry -> work folder id
  // The entries OtherMaker answers with (those of other work folders; all
  // of them when the record's entries of this id are a twin's), in path
  // order, so that what lies inside an entry is found by its prefix.
  std::map<std::string, std::string> m_others;
  bool m_found = false;                            // a record stood there
  bool m_claimed = false;
  bool m_copies = false;                           // the run's copies store chunks here
  std::set<std::string> m_own;                     // entries the record gave this work folder when read
  std::vector<std::pair<std::string, std::string>> m_refused;  // key, entry: another work folder's
  std::vector<std::pair<std::string, std::string>> m_unnamed;  // key, entry: standing, no work folder's
  std::string m_text;                              // as read
  std::string m_twin;  // another folder keeping this work folder's id, whose output the record names by it
};
