// Chunk metadata files for a generated deduplicated store, and the media
// manager's volume lists of the store, for reconstruction jobs in tests, the
// host and benchmarks.
//
// For every chunk the database knows (not orphans) whose folder exists, the
// file CHUNK_META_DATA_<chunk> is written from the chunk's primary records
// (DedupChunk::records, the same list the database rows were made of), one
// link per record in record order, in the layout of CLinkReader.h. Each link's
// secondary record carries the record's container number and offset (so a
// test can check it is passed through). Damage for reconstruction is placed
// where the options ask. Each file is written under a new name and renamed
// over its own; a FIFO, folder or link in its place is refused, naming it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mm/MMReconSimulator.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sis/CLinkReader.h"

struct ChunkMetaDataOptions {
  uint32_t headerSize = 512;
  std::vector<uint64_t> missingMetaData;     // chunks whose metadata file is removed
  std::vector<uint64_t> missingChunkFolder;  // chunks whose folder is removed
  // chunk -> index of a link whose tag signature is broken (a bad link)
  std::map<uint64_t, uint32_t> badLink;
};

class ChunkMetaDataGenerator {
 public:
  // The link a primary record is written as (host order).
  static SILinkHdr LinkOf(const CPrimaryRecord& record);
  // 0 on success; else -1 and the reason in *error.
  static int Write(const DedupStore& store, const ChunkMetaDataOptions& options, std::string* error);
  // The volumes of the store as the media manager lists them for
  // reconstruction (chunks in id order, physical sizes from the containers
  // written), every chunk the database knew.
  static std::vector<MMReconVolume> Volumes(const DedupStore& store, uint32_t mountPathId, uint32_t headerSize);
  // The metadata file of a chunk.
  static std::string MetaDataPath(const DedupChunk& chunk);
};
