// What the platform could not write for the job, and why, as the summary
// names it: the system's own failure texts carry a result code or a count of
// bytes; these lines add the file and the cause (a full file system named by
// its folder).
#pragma once

#include <string>
#include <vector>

#include "host/scenario/Scenario.h"

// " (the file system of FOLDER is full)" for ENOSPC, else "".
std::string FullFileSystemNote(int error, const std::string& folder);

// One line per write the platform recorded failed (ZrWriteFailures, the
// first few, then how many more): "Not written: FILE: REASON", with the note
// above naming the mount path of the scenario's copy that holds the file, or
// else the file's folder (a store's database: the work folder's sidb).
// Empty when every write was made.
std::vector<std::string> WriteFailureLines(const Scenario& scenario);

// What the Result line says of the writes the platform could not make ("the
// platform could not make 2 writes (the Not written lines name them)"); empty
// when every write was made. A write not made is work the job did not do.
std::string NotWrittenText();
