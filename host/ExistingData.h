// Chunks that already lie on a source copy's mount path, described as the
// media manager would list them: each V_<volume>/CHUNK_<id>/CHUNK_DATA is
// walked tag by tag, runs of tags of one archive file become that archive
// file's part in the chunk, and part offsets run on per archive file across
// the chunks of a volume in chunk-id order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sample/SampleData.h"

// The chunks of every volume under `mountPath`, by volume id, each volume's
// in chunk-id order. False with `error` set when a chunk file is not a clean
// run of tags.
bool ReadExistingChunks(const std::string& mountPath, std::map<uint64_t, std::vector<SampleChunk>>* volumes,
                        std::string* error);
