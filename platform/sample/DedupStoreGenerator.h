// DedupStoreGenerator: writes a deduplicated store onto a mount path, with
// the matching deduplication-database rows and media-manager knowledge, for
// tests, benchmarks and the host. Deterministic for a given seed.
//
// On disk, per chunk: V_<volume>/CHUNK_<chunk>/ holding container files
// SFILE_CONTAINER_%03u (128-byte "SFILHDR" version-1 header, then the blocks
// back to back) and the index SFILE_CONTAINER.idx (one 56-byte record per
// block in object-number order; flag 0x1 on blocks still referenced). Each
// block is one primary: one or more pipeline tags (96-byte big-endian header
// and payload, unpadded), the last of type 0x8F. Tags carry a valid CRC over
// their payload as stored (flag 0x2) and flag 0x40; some payloads are
// zlib-compressed (compression type 1), some encrypted with the stand-in
// cipher (encryption type 3 in the coding's high half, one key per archive
// file, registered in ZrCipherKeyStore).
// Every file is written under a new name and renamed over its own
// (ZrReplaceRegularFile): one the generation stops in is never left half
// written under its name, and a FIFO, folder or link where a file goes ends
// the generation at once with an error naming the file.
//
// In the store's database (SIDBStore, through SIDBSimulator): one chunk row
// per chunk (mount path, volume, group) with its stored checksum (count, sum
// and square sum of the primary ids the database holds for it, as DVCheckSum
// builds them) and compaction hints (0x4 when some blocks are no longer
// referenced, 0x8 when none is); one primary record per referenced block (link = container <<
// 32 | offset; signature from the block's bytes with its CRC-64).
//
// A written generation registers the mount path under its id
// (ZRPI_FileSystemAgent); with a copy id the media manager learns every chunk
// of the store (MMSimulator::RecordStoredChunk) and the copy's mount path and
// its id (ZRChunkStore). One worked out in memory tells nobody (Announce).
//
// Damage is placed where the options ask (DedupDamage); the description
// returned tells where each block, primary and damage is, so a test can find
// it independently. Damage that names no place of the store (an unknown
// chunk, container, block or volume; an orphan folder on a chunk id of the
// store) fails the generation, as does a missing volume folder that
// holds anything but the store's chunk folders: it stays, with what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/ZRSharedRecords.h"

enum class DedupDamageKind {
  kBadCrc,               // a block's first tag fails its CRC
  kBadSignature,         // a block's first tag has no "TAGHD01" signature
  kUndecodablePayload,   // a block's first tag claims zlib data that is not (no CRC flag)
  kUnknownPrimary,       // a referenced block whose primary the database does not know
  kIdleBlock,            // a block no longer referenced (its container becomes compactable)
  kMissingContainer,     // a container file is removed
  kUnreadableContainer,  // a container file's header is not a container header
  kMissingIndex,         // the chunk's index file is removed
  kUnreadableIndex,      // the chunk's index header fails its CRC
  kChecksumMismatch,     // the database's stored checksum disagrees with the disk
  kOrphanChunkFolder,    // a chunk folder neither the database nor the media manager knows
  kMissingVolumeFolder,  // a volume folder is removed (the store's chunk folders in it, then the folder,
                         // which must then be empty); database and media manager still know it
};

// The name a scenario gives a damage kind ("badCrc", ...), and the kind of
// a name (false for a name that is no kind); the names in enum order.
const char* DedupDamageKindName(DedupDamageKind kind);
bool DedupDamageKindByName(const std::string& name, DedupDamageKind* kind);
std::vector<std::string> DedupDamageKindNames();

// Where a damage goes: chunk (its id; for an orphan folder the new chunk's
// id and volume), container number (from 1) and block index within it. The
// container damages ignore the block; the chunk damages (index, checksum)
// the container as well; a missing volume folder names only its volume.
struct DedupDamage {
  DedupDamageKind kind = DedupDamageKind::kBadCrc;
  uint64_t chunkId = 0;
  uint32_t container = 1;
  uint32_t block = 0;
  uint32_t volumeId = 0;
};

struct DedupStoreOptions {
  uint64_t seed = 1;
  int storeId = 1;
  uint32_t mountPathId = 1;
  uint64_t copyId = 0;  // 0: the media manager is not told
  std::vector<uint32_t> volumeIds{1};
  uint32_t chunksPerVolume = 2;
  uint64_t firstChunkId = 1;
  uint32_t containersPerChunk = 3;
  uint32_t blocksPerContainer = 5;
  uint32_t maxTagsPerBlock = 3;
  uint32_t maxTagPayload = 4096;
  uint32_t compressedPercent = 50;
  uint32_t encryptedPercent = 30;
  uint32_t archFilesPerChunk = 2;
  uint32_t firstArchFileId = 700;
  bool alignedIndex = true;
  uint32_t group = 0;  // database group of every chunk
  std::vector<DedupDamage> damage;
  // False: only work the store out (the same store, for the same options),
  // writing no file and no database row and telling the platform nothing
  // (Announce does that); for a store an earlier run generated and later
  // jobs changed.
  bool write = true;
};

struct DedupBlock {
  uint64_t primaryId = 0;
  uint32_t container = 0;
  uint64_t offset = 0;  // in the container file
  uint64_t size = 0;
  uint32_t tags = 0;
  bool referenced = true;   // flag 0x1 in the index
  bool inDatabase = true;   // a primary record exists
  bool damaged = false;     // its tags do not verify
};

struct DedupChunk {
  uint32_t volumeId = 0;
  uint64_t chunkId = 0;
  std::string folder;
  uint32_t containers = 0;
  std::vector<uint32_t> archFiles;  // the archive files its tags belong to
  std::vector<DedupBlock> blocks;  // index order
  bool inDatabase = true;
  // The checksum the database stores: count, sum low/high, square sum low/high.
  uint32_t storedCount = 0;
  uint64_t stored[4] = {0, 0, 0, 0};
  std::vector<DedupDamage> damage;
  // The primary records written to the database for this chunk, in order.
  std::vector<CPrimaryRecord> records;
  uint64_t physSize = 0;  // the bytes of its container files
};

struct DedupStore {
  std::string mountPath;
  std::vector<DedupChunk> chunks;
  std::map<uint32_t, uint64_t> keys;  // archive file -> cipher key
  const DedupChunk* Find(uint64_t chunkId) const {
    for (const DedupChunk& c : chunks)
      if (c.chunkId == chunkId) return &c;
    return nullptr;
  }
};

class DedupStoreGenerator {
 public:
  // Whether the options describe a store that can be generated, checked
  // without writing anything: its blocks fit the primary ids' numbering and
  // every damage names a place of the store. False with the reason in *why
  // and, when a damage is at fault, its index in *damage (else SIZE_MAX).
  static bool CheckOptions(const DedupStoreOptions& options, size_t* damage, std::string* why);
  // At most how many bytes a generation writes: its files on the mount path,
  // and its rows in the store's database (which lies elsewhere).
  static double MaxFileBytes(const DedupStoreOptions& options);
  static double MaxDatabaseBytes(const DedupStoreOptions& options);
  // The most blocks a store holds: a primary id keeps a block's serial
  // number in its low 24 bits, under the chunk id.
  static constexpr uint64_t kMaxBlocks = (uint64_t(1) << 24) - 1;

  // Called after each chunk a generation made (written, or worked out):
  // the chunks made so far, of how many, and the bytes of their container
  // files; false stops the generation there (a person asked to stop).
  using ChunkMade = std::function<bool(size_t made, size_t total, uint64_t bytes)>;

  // What Generate returns when `progress` stopped it: the chunks and rows
  // written so far stay, for the caller to remove or put back.
  static constexpr int kStopped = 1;

  // 0 on success; kStopped; else -1 and the reason in *error. The options
  // are checked (CheckOptions) before anything is written. `progress`, when
  // given, is told of every chunk made.
  static int Generate(const std::string& mountPath, const DedupStoreOptions& options, DedupStore* store,
                      std::string* error, const ChunkMade& progress = nullptr);

  // Where a generation of `options` puts its chunks, worked out at once
  // without making their contents: the chunks of Generate's store (the
  // store's, then the orphan folders) with their volume, id, folder,
  // container count and whether the database knows them, and nothing of
  // their blocks. For what is named where, before a store is written.
  static std::vector<DedupChunk> Layout(const std::string& mountPath, const DedupStoreOptions& options);

  // Tells the platform what a written generation of `store` (made from
  // `options`) tells it: the mount path under its id, the copy's mount path,
  // the archive files' keys and, with a copy id, each chunk the database
  // knows to the media manager. Generate calls it when it writes; a store
  // worked out in memory is announced once, by whoever uses it.
  static void Announce(const DedupStoreOptions& options, const DedupStore& store);

  // The checksum of a set of primary ids as the database stores it: count,
  // 128-bit sum of the ids, 128-bit sum of the squares of their low 60 bits.
  static void Checksum(const std::vector<uint64_t>& ids, uint32_t* count, uint64_t words[4]);
};
