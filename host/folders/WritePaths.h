// What stands where the write step of a run will make or write something,
// looked at by the plan, reading only. The write step makes folders, writes
// regular files and empties trees; what the plan passes here it can do, for
// the user the host runs as (access() answers for that user, and for a
// read-only file system even to root), so that a run is refused before it
// writes rather than failing half-way.
#pragma once

#include <functional>
#include <string>

enum class WriteKind {
  kFolder,  // made when absent, written into
  kFile,    // written (new, replaced, or changed in place)
};

// True when the write step can put a `kind` at `path`: nothing stands there
// and its nearest existing folder above can be written into, or a folder
// stands there (kFolder) that can be written into and searched, or a regular
// file with no second name (kFile) that can be written, in a folder that
// can be written into. A link, a FIFO, a socket, a device, a file where a
// folder goes or a folder where a file goes is refused. False with `why`
// saying what is in the way.
bool CanWriteAt(const std::string& path, WriteKind kind, std::string* why);

// True when the folder tree `path` can be emptied by the user the host runs
// as: every folder in it (links are not followed: they go as entries) can be
// written into and searched. False with `why` naming the first folder that
// cannot, or the first folder in it that another mount is mounted on
// (MountBoundary.h), which the run never removes across. Its file system's
// lost+found (LostAndFound.h), which emptying leaves alone, is not looked
// into. A look through many entries says every 5 s how far it got, and
// ends, false, once `stop` (asked at each entry) says the run was stopped.
bool CanEmpty(const std::string& path, std::string* why, const std::function<bool()>& stop = nullptr);

// True when the write step can set aside (rename, later remove) what
// stands at `path`, when anything does: its folder can be written into, and
// where that folder has the sticky bit (as /tmp has), the entry or the
// folder is the user's own, or the user is root. False with `why` naming the
// entry's owner and what the user can do.
bool CanSetAside(const std::string& path, std::string* why);

// True when `path`, with every link on it followed as far as it exists,
// stays inside the folder `root` (also resolved) or is `root` itself.
bool StaysInside(const std::string& path, const std::string& root);

// Whether the database file `path` (a regular file) holds no store's tables:
// it is empty (0 bytes), or an SQLite database whose schema lists no chunks
// table (none at all, or another program's). Read without blocking and
// without changing it. A file that does not exist, or that cannot be read,
// holds "some" (the caller's other checks speak of it), as does one whose
// write-ahead log holds what the file does not show yet.
bool DatabaseHoldsNoStore(const std::string& path);
