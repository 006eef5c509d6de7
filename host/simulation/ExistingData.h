// Chunks that already lie on a source copy's mount path, described as the
// media manager would list them: each V_<volume>/CHUNK_<id>/CHUNK_DATA is
// walked tag by tag, runs of tags of one archive file become that archive
// file's part in the chunk, and part offsets run on per archive file across
// the chunks of a volume in chunk-id order.
//
// A copy may be damaged, and finding the damage is the job's: a chunk is
// listed with its file's size whatever its tags hold. Bytes after the last
// whole tag (a broken header, a payload cut by the file's end) belong to the
// last part; a chunk of which no tag can be read, or whose file cannot be
// read at all or is missing, is one part of the archive file its volume runs
// on around it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sample/SampleData.h"

// The number of a folder named `prefix` and a number exactly as the host and
// the platform write one (decimal, no sign, no leading zero, within 64
// bits): another spelling would be read as some other folder's number.
// `name` starts with `prefix`.
bool IdOfName(const std::string& name, const char* prefix, uint64_t* id);

// Whether `name` is `prefix` and a number as IdOfName reads one (the number
// in `id`): a folder of another spelling is another folder, which no id of
// the platform's ever reaches.
bool NumberedName(const std::string& name, const char* prefix, uint64_t* id);

// The chunks of every volume under `mountPath`, by volume id, each volume's
// in chunk-id order. Whatever stands at a CHUNK_DATA (a folder, a link
// leading nowhere) is a chunk, and so is a chunk folder (named as the
// platform names one) whose CHUNK_DATA is missing or cannot be reached (a
// folder the user cannot search). A chunk folder holding CHUNK_DATA.part
// and no CHUNK_DATA is what a copy's writer stopped before the chunk was
// whole left (ZRChunkStore.h), never a stored chunk: it is left out. `notes`
// receives one line per chunk file that is not a clean run of tags and per
// chunk left out. False with `error` set when the mount path or
// a volume folder cannot be listed, a CHUNK_DATA is a FIFO, a device or a
// socket, a folder V_... or CHUNK_... (holding a CHUNK_DATA) is not named
// with its number as the platform writes it (V_101, CHUNK_10001): read
// loosely it would pass for another volume or chunk, or two volumes hold a
// chunk folder of one id (the error names both).
bool ReadExistingChunks(const std::string& mountPath, std::map<uint64_t, std::vector<SampleChunk>>* volumes,
                        std::vector<std::string>* notes, std::string* error);
