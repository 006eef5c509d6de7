// The index of sample data, as a backup would have left it: every tag of
// every archive-file part of the chunks is one object of its archive file
// (offset: the tag's archive-file offset; name "<archive file>/item<n>";
// further value: the tag's data size). Fills IndexSimulator with the objects
// and RestoreSimulator with where each part lies, so that a synthetic full
// can browse and restore them.
#pragma once

#include <string>
#include <vector>

#include "platform/sample/SampleData.h"

// 0 on success; -1 with `error` set when a chunk file cannot be walked.
// Walks as SampleChunksIndexable does, but walks past a header whose
// signature is broken by its lengths: generated data's "signature" damage
// breaks no more than that, and meeting it is the job's.
int IndexSampleChunks(const std::string& mountPath, const std::vector<SampleChunk>& chunks, uint32_t ostrCellId,
                      std::string* error);

// Whether the index of `chunks` can be made: every chunk file can be read,
// and each part holds a whole tag header, signed as a tag's, wherever one of
// its tags starts: past a header that is not a tag's, its lengths would
// name objects the chunk does not hold. False with `error` set ("<path>
// cannot be read: ...", "<path> holds no whole tag header at byte N",
// "<path> holds no tag header at byte N"). Reads only.
bool SampleChunksIndexable(const std::string& mountPath, const std::vector<SampleChunk>& chunks, std::string* error);
