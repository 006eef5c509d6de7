// The chunks a stopped run's copies left part-made in the destinations this
// run writes. A copy's chunk gets its CHUNK_DATA only when its writer
// finishes it whole (ZRStoredChunkWriter), and a run whose job ended finished
// every chunk whose write did not fail; a writer whose job was asked to quit
// finishes none it was writing: a chunk folder of this work folder's that
// holds no CHUNK_DATA (its part file only, or nothing) is what a run stopped
// while its job wrote (Ctrl-C, a kill, a time-out), or a write that failed
// (a full disk), left of a chunk. The plan finds them (RunPlan.cpp); the write
// step sets them aside (RunPlan::replaced, removed once the job is
// submitted), writes the destination's record without them, and says so, one
// line per destination.
//
// Whose a chunk folder is: on an absolute mount path, also one that leads
// inside the work folder, the folder's record says (OutputRecord.h); one the
// record gives to another work folder is that work folder's, and one it
// names for none a person's or unknown: both stay as they are. A relative
// mount path is the work folder's alone, and the host keeps no record there,
// so only a folder holding a writer's part file is told to be the stopped
// run's; an empty one may be a person's as well, and stays uncounted. One
// the run empties (unless it is a source of existing data) goes whole,
// whatever it holds: its part-made chunks go with it, and are told of. One
// it does not empty (such a source) has them removed as an absolute one
// has, and a person's entry beside one refused.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/folders/OutputRecord.h"
#include "host/plan/RunPlan.h"

// The chunk folders V_<n>/CHUNK_<m> of the mount path `mountPath` that hold
// no CHUNK_DATA, only the part file or nothing, and that `record` gives to
// this run's work folder, by path. When one holds the part file and anything
// else (a person's notes, a link under the part file's name), `*other` names
// the first such entry (its path), and the search stops there. A folder
// without the part file that is not empty is not what a writer leaves: it
// stays. With `record` null (a relative mount path), only
// those holding no CHUNK_DATA and the part file as a plain file; when the
// run empties the mount path (`emptied`), whatever else they hold, and
// `*other` is left as it is. Reads only; links are never followed.
// `looked`, when set, is called before each chunk folder is looked at, with
// how many were looked at so far (a caller tells how far it got); false
// from it ends the listing there (a stopped run), with what it found so far.
std::vector<std::string> ListPartMadeChunks(const std::string& mountPath, const OutputRecord* record, bool emptied,
                                            std::string* other,
                                            const std::function<bool(size_t looked)>& looked = nullptr);

// "Removed    : 2 chunks the earlier run left part-made in DEST": a run that
// was stopped, or one whose write failed (a full disk), leaves them alike.
std::string PartMadeLine(const PartMadeChunks& made);
