// The work folder as the host finds it, read only: whether it can hold a run,
// the host's own entries in it, folders compared as folders, and the small
// files the host reads there. Nothing here makes, empties or writes anything.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The entries the host keeps in the work folder itself: its log folder, the
// stores' databases, the named locks, the registry file, the folder a run
// sets aside what it replaces in (SetAside.h) and the file that keeps the
// work folder's id (WorkId.h). No copy's mount path may be one of them or
// lie inside one.
const std::vector<std::string>& HostEntries();

// True when `text` holds a NUL or another control character.
bool HasControlCharacter(const std::string& text);

// `path` as one folder is named whatever its spelling: absolute, links
// resolved as far as the path exists, "." and ".." taken out, and no
// trailing separator, whether or not the folder exists yet.
std::filesystem::path ResolvedFolder(const std::string& path);

// The id the work folder `work` had in the old form, before work folders
// kept ids of their own (WorkId.h), as runs then recorded it: its inode and
// birth time ("<inode>.<birth ns>"; where the file system keeps no birth
// time, "<inode>.0.<device>"). Only read back, to know what earlier runs
// recorded (HeldWork.h): a remount, a copy or a file system without birth
// times changes it. Empty when `work` cannot be looked at.
std::string WorkFolderId(const std::string& work);

// True when `id` is written as WorkFolderId writes an id (a record read back).
// The kept form is IsKeptWorkId's; either form: IsWorkIdOfEitherForm.
bool IsWorkFolderId(const std::string& id);

// True when `child` lies inside `parent` (not the folder itself). Both are
// resolved folders.
bool FolderInside(const std::filesystem::path& child, const std::filesystem::path& parent);

// True when every path the run writes below the folder `path` (chunk
// folders and files, databases, logs: at most 128 characters more) stays
// within the system's limit on a path's length.
bool RoomForNames(const std::string& path);

// True when the folder `path` exists and a file can be made in it, or it can
// be made: a folder can be made in the nearest folder above it that exists,
// and no link on the way leads nowhere. Both are tried (an unnamed file made
// in the folder, or where the file system has none a file or folder of a
// name of its own made and removed at once), since only an attempt shows a
// read-only mount or a file system that holds no files (/proc, /sys). False
// with `why` saying what is in the way otherwise.
bool FolderWritable(const std::string& path, std::string* why);

// True when the folder that would hold the work folder `work` (its name
// with the last part taken off) does not exist, with `error` naming it for
// `argument`, and the first folder missing on the way to it when that is
// another. The host makes the work folder but not the folders above it: a
// run that fails removes the work folder it made and left empty, and folders
// above it would stay behind.
bool WorkParentMissing(const std::string& work, const std::string& argument, std::string* error);

// Checks the work folder `work`, given as `argument` (the option that named
// it): a name without control characters, not too long (RoomForNames), a
// folder that is writable or can be made in a parent folder that exists
// (WorkParentMissing), and the host's own entries in it
// of the kind the host makes (the registry file and the id file regular
// files, the other entries folders) and its own: none of them, nor anything in them, is a
// link, a file with a second name (a hard link) or a file that is not
// regular, since the run writes there. False with `error` naming the
// argument and the entry otherwise.
bool CheckWorkFolder(const std::string& work, const std::string& argument, std::string* error);

// Reads the small file `path` without blocking: only a regular file is read,
// and of it no more than a little over 32 MiB (twice what a scenario may hold).
// False with `error` set when it exists and is not a regular file or cannot
// be read; `*present` says whether it exists.
bool ReadRegularFile(const std::string& path, std::string* text, bool* present, std::string* error);
