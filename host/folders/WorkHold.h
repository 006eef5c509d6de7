// One run per work folder. A run holds its work folder from before its plan
// to its end, so that no second run empties or writes the folders the first
// one uses. The hold is an exclusive flock on the folder itself: it makes no
// file in the folder, and the kernel lets it go when the run ends however it
// ends, so a killed run never stops the next one. Child processes forked by
// the run (the phases of job.phases) share its open folder and so run under
// its hold; programs they exec do not inherit it.
//
// Every folder above the work folder is held shared for the whole run too (as
// a run holds those above its mount paths, FolderHolds.h): a run never works
// inside a folder another run holds (its work folder or a mount path it
// writes), and no run takes a folder that holds a running run's work folder
// for its own.
//
// Holding the folder, the run knows it once for all (HeldWork): by the path
// given, resolved, and by the id it keeps, made when it keeps none (WorkId.h)
// once the folder is known to be no other work folder's, once for the whole
// command. A command that ends without having submitted a
// job leaves the folder as it found it: the id file it made goes again,
// unless a journal left in the folder (a run stopped before its job) names
// the id, and a folder it made goes when it holds nothing else.
#pragma once

#include <string>

#include "host/folders/FolderHolds.h"
#include "host/folders/HeldWork.h"

class WorkHold {
 public:
  WorkHold();
  WorkHold(const WorkHold&) = delete;
  WorkHold& operator=(const WorkHold&) = delete;
  ~WorkHold();  // lets the hold go (the folder stays)

  // Takes the hold on the folder `work`, named by `argument` in a refusal,
  // making the folder first when it is missing (then MadeFolder() is true),
  // and reads the id it keeps. False with `error` naming the argument and
  // the folder when another run holds it or a folder above it whole, or a
  // folder above it holds a set-aside that is not its own (NoLeftoverAbove:
  // naming whose it is), or it is missing and would lie in another work
  // folder (nothing is made or changed then), or it cannot be made, opened
  // or its
  // id file read (a folder made is removed again then). The holds above are
  // the process's own (FolderHolds::ShareWithProcess): the run may still
  // write into a folder its work folder lies in.
  bool Take(const std::string& work, const std::string& argument, std::string* error);

  // Gives the held folder an id when it keeps none; called once the folder
  // is known to be no other work folder's (FolderOwners.h), so that a run
  // refused or killed before never leaves an id in a folder that holds or
  // lies in another work folder. False with `error` when it cannot.
  bool KeepId(const std::string& argument, std::string* error);

  // The work folder as the run knows it, once Take succeeded.
  const HeldWork& work() const {
    m_work.idNew = IdMadeUnused();  // a phase's job, submitted in a child process, is seen here too
    return m_work;
  }

  // True when Take made the folder (or a killed run did, whose work was undone: TakeOverMade).
  bool MadeFolder() const { return m_made; }
  void TakeOverMade() { m_made = true; }

  // True when Take made the id (or a killed run did, whose work was undone:
  // TakeOverIdMade) and no job of the command was submitted yet: nothing the
  // command leaves names the id.
  bool IdMadeUnused() const { return m_idMade && !Submitted(); }
  void TakeOverIdMade() { m_idMade = true; }

  // A job of the command was submitted (also in the child process of a
  // phase, which shares this with the command): what it leaves names the id.
  void JobSubmitted();

  // For the command's end: when no job of it was submitted, removes the id
  // file the command made, unless a journal in the folder (a run stopped
  // before its job) still names the id, and the folder when the command
  // made it and it is empty again. A folder that holds anything else stays.
  void LeaveAsFound();

 private:
  // Reads the held folder's id, if it keeps one, and works out the rest of
  // m_work; false (the hold let go, a folder made removed) when it cannot.
  bool Identify(const std::string& argument, std::string* error);
  bool Submitted() const;

  FolderHolds m_above;  // the folders above the work folder, shared
  int m_fd = -1;
  bool m_made = false;
  bool m_idMade = false;
  mutable HeldWork m_work;
  // Set once a job was submitted; shared with the command's child processes
  // (null when it could not be shared: then taken as set, and the id stays).
  int* m_submitted = nullptr;
};
