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

// One line per file and cause the platform recorded failed writes of
// (ZrWriteFailures, the first few, then how many more writes failed):
// "Not written: FILE: REASON", with the note
// above naming the mount path of the scenario's copy that holds the file, or
// else the file's folder (a store's database: the work folder's sidb).
// Empty when every write was made.
std::vector<std::string> WriteFailureLines(const Scenario& scenario);

// What the Result line says of the writes the platform could not make ("the
// platform could not make 2 writes (the Not written lines name them)"): every
// write call that failed counts, each line of a log lost among them ("...
// name their files" where a file failed more than one); empty when every
// write was made. A write not made is work the job did not do.
std::string NotWrittenText();
