// Holds on folders outside the work folder that a run writes into (a copy's
// absolute mount path, a store on one), as the work folder itself is held
// (WorkHold.h): an exclusive, non-blocking flock on the folder, which makes no
// file in it and ends with the process however it ends. A second run that
// would write the same folder, from any work folder, finds it held and is
// refused; a rollback that finds a folder held leaves it alone, since what is
// in it may be the holder's. A run that only reads a folder holds it shared,
// so that readers do not refuse each other; and a run holds every folder
// above the ones it uses shared, so that a run that holds one of those
// folders (a work folder, a mount path of its own) and a run that uses a
// folder inside it refuse each other.
#pragma once

#include <map>
#include <string>

class FolderHolds {
 public:
  enum class Result { kHeld, kBusy, kFailed };

  FolderHolds() = default;
  FolderHolds(const FolderHolds&) = delete;
  FolderHolds& operator=(const FolderHolds&) = delete;
  ~FolderHolds();  // lets every hold go

  // Takes the hold on the folder `folder` (named as the system finds it:
  // ResolvedFolder) until this object goes. kHeld also when this object
  // holds it already; kBusy when another process holds it; kFailed with
  // `why` set when it cannot be opened or locked.
  // With `shared`, a shared hold, which other shared holds do not refuse.
  Result Take(const std::string& folder, bool shared, std::string* why);

  // Takes a shared hold on every existing folder above `folder` (those this
  // user cannot open are passed over). kBusy with `*busy` naming the folder
  // when another process holds one of them whole.
  Result TakeAbove(const std::string& folder, std::string* busy, std::string* why);

  // For a folder another process holds (a Take of it gave kBusy): the
  // folder that process holds whole, `folder` itself or one inside it (whose
  // folders above it holds shared), found by looking into held folders only.
  // The folder `except` (this run's own work folder, which the process holds
  // whole) is passed over. Empty when none is found (the holder let go
  // meanwhile, or this user cannot open its folder).
  static std::string HeldWhole(const std::string& folder, const std::string& except);

  // True when this object holds `folder`.
  bool Holds(const std::string& folder) const { return m_fds.count(folder) != 0; }

  // Makes this object's holds the process's own, until it goes: a Take by
  // another FolderHolds of this process, or of a child forked from it (which
  // shares its open folders, as the phases of job.phases do), of one of these
  // folders goes through the same open folder. Two opens of one folder are
  // two holders to flock, so a run would otherwise refuse itself where it
  // writes into a folder that its work folder lies in (WorkHold.h). An
  // exclusive Take of such a folder turns the shared hold exclusive (kBusy,
  // the hold shared again, when another process holds it too); it is not
  // turned back.
  void ShareWithProcess();

 private:
  // Takes the hold through the process's own open folder `fd`.
  Result TakeThroughProcess(int fd, bool shared, std::string* why);

  std::map<std::string, int> m_fds;  // -1: held through the process's own open folder
  bool m_process = false;            // ShareWithProcess was called
};
