// The id a work folder keeps inside itself: made once at random, at the
// first run that holds the folder, and written into the file
// ".zr-ods-host-id" there, as a database keeps an identity file. Where the
// folder stands, what it is called and what the file system says of it
// (inode, device, birth time: a remount, a copy or a file system without
// birth times changes them) are not part of it, so the id stays the same
// through a link, a rename, a move and a remount, and differs for a folder
// made anew at the same path.
//
// A folder that keeps an id is a work folder: what lies inside it belongs to
// its runs alone.
#pragma once

#include <string>

extern const char kWorkIdFile[];  // ".zr-ods-host-id"

// True when `id` is written as MakeWorkId writes one: "w" and 32 lowercase
// hexadecimal digits.
bool IsKeptWorkId(const std::string& id);

enum class KeptWorkId {
  kNone,  // the folder keeps no id (nothing of the file's name stands there)
  kRead,  // `*id` is the folder's id
  kBad,   // something of the file's name that zr-ods-host did not write (`*why` says what)
};

// Reads the id the folder `folder` keeps, without following a link or
// blocking on a FIFO.
KeptWorkId ReadKeptWorkId(const std::string& folder, std::string* id, std::string* why);

// What a person can do about the work folder `folder` whose id file holds
// text that is not an id as KeepWorkId writes it, for a refusal: write the
// id back (the one `recorded`, which a run stopped before its job in the
// folder recorded, when it is a kept id; else the one the text seems to
// hold), or remove the file so that the next run makes a new id. Empty when
// the file cannot be read as text.
std::string BadWorkIdAdvice(const std::string& folder, const std::string& recorded);

// Gives the folder `folder`, which the caller holds, an id when it keeps
// none, and reads it: true with `*id` set (and `*made` saying whether this
// call wrote it). The file is made whole or not at all (written beside and
// put in place without replacing anything, so two runs that race each keep
// the one that stood first); what a run killed meanwhile left beside it goes
// first. False with `error` saying why when the file system refuses or
// something else of the file's name stands there.
bool KeepWorkId(const std::string& folder, std::string* id, bool* made, std::string* error);
