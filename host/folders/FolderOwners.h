// Every folder has one owner: a folder inside a work folder belongs to that
// work folder's runs alone, since they empty its copy folders and replace
// what they generated there. So no run uses a folder inside another work
// folder as a mount path or as its work folder, nor one that holds another
// work folder, whether that work folder's run is running or not. A folder
// is a work folder when it keeps an id file (WorkId.h); something of that
// name that is not a good id counts too: refusing is safer than emptying a
// work folder whose id was damaged.
//
// Reading only: the plan refuses before anything is written.
#pragma once

#include <string>

#include "host/folders/HeldWork.h"

// True when the paths `a` and `b` name one folder, however each is reached
// (a link, a bind mount): its device and inode, now that both are mounted.
bool SameFolder(const std::string& a, const std::string& b);

// True when the folder `folder` is the work folder `work` of this run, however
// it is reached; a copy of it, which keeps the same id, is not.
bool OwnWorkFolder(const std::string& folder, const HeldWork& work);

// True when the folder `folder` keeps a work folder's id file (good or not).
bool KeepsWorkId(const std::string& folder);

// The work folder, other than `work`, that is the folder `folder` or that it
// lies in; empty when there is none. The folders above `work` are not
// looked at for a folder inside `work` (the work folder's own check does).
std::string WorkFolderAround(const std::string& folder, const HeldWork& work);

// The first work folder, other than `work`, found below the folder `folder`
// (not `folder` itself); empty when there is none. Links are not followed,
// folders that cannot be read are passed over, `work` is not entered, and
// a chunk folder (V_<n>/CHUNK_<m>, which holds only a chunk's files) is
// looked at without being listed, so that a large disk library costs one
// look per chunk. A look through many entries says every 5 s how far it got,
// in the listing and in the looks into its chunk folders.
std::string WorkFolderBelow(const std::string& folder, const HeldWork& work);

// The first folder keeping a work folder's id file (good or not) that is
// `folder` or lies below it, this run's own work folder too; empty when
// there is none. Links are not followed; chunk folders are listed. A look
// through many entries says every 5 s how far it got.
std::string WorkFolderWithin(const std::string& folder);

// The plan's check of the work folder `work`, given by `argument`: false
// with `error` naming the argument, the folder and the other work folder
// when it lies in another work folder or holds one.
bool CheckWorkFolderOwner(const HeldWork& work, const std::string& argument, std::string* error);

// The plan's check of a copy's mount path `path` (as the host uses it),
// given by the scenario's `key` as `text`, for a run in `work`: false with
// `error` naming the key, the folder and the other work folder when the
// folder is another work folder, lies in one or holds one. A mount path may
// hold this run's own work folder. One that is `work` or lies in it is not
// looked through: the work folder's own check (CheckWorkFolderOwner, made
// before the plan) looked through all below it.
bool CheckMountPathOwner(const std::string& path, const HeldWork& work, const std::string& key,
                         const std::string& text, std::string* error);
