/*
 * Builds a synthetic deduplicated store from options and a seed: container files made of tags, an
 * index per chunk and the matching database rows, with the requested damage worked in. Generate
 * checks the options, plans the chunks with Layout, then makes each chunk's containers, index,
 * primary records and chunk row in that order; missing volumes are removed at the end and Announce
 * registers the result. A single random generator supplies keys, sizes and payloads, so the order
 * of draws decides the bytes. Without the write option the same description is computed, but no
 * file or row is stored.
 */
#include "platform/sample/DedupStoreGenerator.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <utility>

#include "platform/cipher/ZrStandInCipher.h"
#include "platform/crc/KaCRC.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/mm/MMSimulator.h"
#include "platform/mountpaths/ZRPI_FileSystemAgent.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "platform/sis/SFileIndexCodec.h"
#include "platform/sis/SingleInstancerFS.h"
#include "platform/storage/ZRChunkStore.h"

namespace {

typedef std::vector<unsigned char> Bytes;

constexpr uint32_t kTagTypeData = 0x20;
constexpr uint32_t kCompressionZlib = 1;
constexpr uint32_t kEncryptionStandIn = 3;
constexpr uint32_t kIndexFlagInUse = 0x1;
const char kContainerSignature[8] = {'S', 'F', 'I', 'L', 'H', 'D', 'R', '\0'};

// Matches one block exactly. Containers count from 1 and blocks from 0, as in Generate's loops.
bool Has(const std::vector<DedupDamage>& list, DedupDamageKind kind, uint64_t chunk, uint32_t container,
         uint32_t block) {
  for (const DedupDamage& d : list)
    if (d.kind == kind && d.chunkId == chunk && d.container == container && d.block == block) return true;
  return false;
}

bool HasChunkDamage(const std::vector<DedupDamage>& list, DedupDamageKind kind, uint64_t chunk) {
  for (const DedupDamage& d : list)
    if (d.kind == kind && d.chunkId == chunk) return true;
  return false;
}

// Damage to a whole container: its block field does not matter.
bool HasContainerDamage(const std::vector<DedupDamage>& list, DedupDamageKind kind, uint64_t chunk,
                        uint32_t container) {
  for (const DedupDamage& d : list)
    if (d.kind == kind && d.chunkId == chunk && d.container == container) return true;
  return false;
}

// Indexed by the enum's value, so the order must follow the enum. The assertion below compares
// only the number of names and would not notice two that were swapped.
const char* const kDamageKindNames[] = {
    "badCrc",           "badSignature",      "undecodablePayload", "unknownPrimary",
    "idleBlock",        "missingContainer",  "unreadableContainer", "missingIndex",
    "unreadableIndex",  "checksumMismatch",  "orphanChunkFolder",   "missingVolumeFolder",
};
static_assert(sizeof(kDamageKindNames) / sizeof(kDamageKindNames[0]) ==
                  static_cast<size_t>(DedupDamageKind::kMissingVolumeFolder) + 1,
              "a name for every damage kind");

// The chunk ids the options give the store's chunks: [first, end).
uint64_t EndOfChunks(const DedupStoreOptions& o) {
  // The cast makes the product 64 bits wide. With first id 100, two volumes and 50 chunks per
  // volume the end is 200, so the store's ids run from 100 to 199.
  return o.firstChunkId + uint64_t(o.volumeIds.size()) * o.chunksPerVolume;
}

// Every damage must name a place of the store: damage asked for and
// silently left out would make a damaged run look like a clean one. An
// orphan folder must not take the place of a chunk of the store. False with
// the reason and the index of the damage at fault.
bool CheckDamage(const DedupStoreOptions& o, size_t* at, std::string* why) {
  typedef DedupDamageKind K;
  const uint64_t end = EndOfChunks(o);
  auto known = [&](uint64_t chunk) { return chunk >= o.firstChunkId && chunk < end; };
  // Orphan ids are gathered before the main loop so that damage inside an orphan folder may be
  // listed ahead of the entry that creates the folder.
  std::set<uint64_t> orphans;
  for (const DedupDamage& d : o.damage)
    if (d.kind == K::kOrphanChunkFolder) orphans.insert(d.chunkId);
  const std::string range = "the store's chunks are " + std::to_string(o.firstChunkId) + " to " +
                            std::to_string(end - 1);
  std::set<uint64_t> placed;
  // The output parameter is itself the loop counter, so on an early return it already holds the
  // index of the entry at fault.
  for (*at = 0; *at < o.damage.size(); ++*at) {
    const DedupDamage& d = o.damage[*at];
    const std::string where = std::string(DedupDamageKindName(d.kind)) + " at chunk " + std::to_string(d.chunkId);
    switch (d.kind) {
      case K::kOrphanChunkFolder:
        // The insert fails for an id seen before, which rejects a second orphan folder with the
        // same chunk id. Volume 0 stands for the first volume of the options, hence the demand
        // that there be one.
        if (d.chunkId == 0 || known(d.chunkId) || !placed.insert(d.chunkId).second ||
            (d.volumeId == 0 && o.volumeIds.empty())) {
          *why = where + ": an orphan folder needs a chunk id the store does not use (" + range +
                 "), one per folder, and a volume";
          return false;
        }
        // Leaves the switch and the container and block check below it, because this kind uses
        // neither field. Kinds that break out of the switch go on to that check.
        continue;
      case K::kMissingVolumeFolder:
        if (std::find(o.volumeIds.begin(), o.volumeIds.end(), d.volumeId) == o.volumeIds.end()) {
          *why = "missingVolumeFolder names volume " + std::to_string(d.volumeId) +
                 ", which the store does not have";
          return false;
        }
        continue;
      // These two kinds change what the database holds about a chunk. An orphan has no rows there,
      // so its id is refused here, while the default case accepts it.
      case K::kChecksumMismatch:
      case K::kUnknownPrimary:
        if (!known(d.chunkId)) {
          *why = where + ": the database does not know that chunk (" + range + ")";
          return false;
        }
        break;
      default:
        if (!known(d.chunkId) && orphans.count(d.chunkId) == 0) {
          *why = where + ": no such chunk (" + range + ")";
          return false;
        }
        break;
    }
    // Kinds aimed at the index or the checksum concern the whole chunk, so their container and
    // block are not checked. With 4 containers of 8 blocks, containers 1 to 4 and blocks 0 to 7
    // pass; container 0 or block 8 is refused.
    const bool perContainer = d.kind != K::kMissingIndex && d.kind != K::kUnreadableIndex &&
                              d.kind != K::kChecksumMismatch;
    const bool perBlock = perContainer && d.kind != K::kMissingContainer && d.kind != K::kUnreadableContainer;
    if ((perContainer && (d.container < 1 || d.container > o.containersPerChunk)) ||
        (perBlock && d.block >= o.blocksPerContainer)) {
      *why = where + ": no container " + std::to_string(d.container) + (perBlock ? " block " + std::to_string(d.block) : "") +
             " (containers 1 to " + std::to_string(o.containersPerChunk) + ", blocks 0 to " +
             std::to_string(o.blocksPerContainer - 1) + ")";
      return false;
    }
  }
  return true;
}

// Text-like runs with noise: compressible, but not trivially.
void FillPayload(std::mt19937_64& rng, Bytes* data, uint32_t size) {
  static const char kWords[] = "block primary container chunk store signature index volume ";
  data->resize(size);
  uint32_t i = 0;
  while (i < size) {
    // One run in four is noise of 1 to 32 bytes, cut to the space left. The others copy the word
    // list from a random position to its end; sizeof minus 1 leaves out the terminating zero.
    if (rng() % 4 == 0) {
      const uint32_t n = std::min<uint32_t>(size - i, 1 + static_cast<uint32_t>(rng() % 32));
      for (uint32_t k = 0; k < n; ++k) (*data)[i + k] = static_cast<unsigned char>(rng());
      i += n;
    } else {
      const uint32_t start = static_cast<uint32_t>(rng() % (sizeof(kWords) - 1));
      for (uint32_t k = start; k < sizeof(kWords) - 1 && i < size; ++k) (*data)[i++] = kWords[k];
    }
  }
}

struct TagPlan {
  uint64_t chunkId;
  uint32_t archFileId;
  uint32_t type;
  bool compress;
  bool encrypt;
  uint64_t key;
};

// Appends one tag to `out`: header and payload as stored.
void AppendTag(const TagPlan& p, const Bytes& plain, Bytes* out) {
  _PIPE_LINE_TAG_HEADER h;
  std::memset(h.bytes, 0, sizeof(h.bytes));
  h.SetSignature();
  h.SetChunkId(p.chunkId);
  h.SetBufType(p.type);
  h.SetDataSize(static_cast<uint32_t>(plain.size()));
  h.SetArchFileId(p.archFileId);
  h.SetFlags(_PIPE_LINE_TAG_HEADER::kFlagCrcValid | _PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure);
  Bytes stored = plain;
  uint32_t compression = _PIPE_LINE_TAG_HEADER::kCompressionNone;
  if (p.compress && !plain.empty()) {
    // compressBound gives zlib's worst-case size, and n then becomes the real one. Packed data is
    // kept only if it is smaller than the plain data; otherwise the tag stays uncompressed and its
    // coding says so.
    uLongf n = compressBound(static_cast<uLong>(plain.size()));
    Bytes packed(n);
    if (compress2(packed.data(), &n, plain.data(), static_cast<uLong>(plain.size()), Z_BEST_SPEED) == Z_OK &&
        n < plain.size()) {
      packed.resize(n);
      stored.swap(packed);
      compression = kCompressionZlib;
      h.SetStoredSize(static_cast<uint32_t>(stored.size()));
    }
  }
  h.SetCoding(compression, p.encrypt ? kEncryptionStandIn : 0);
  // Encryption works on the bytes after compression, since encrypted data would hardly shrink. A
  // reader has to decrypt first and then decompress.
  if (p.encrypt) ZrStandInCipher::Apply(p.key, p.chunkId, stored.data(), stored.data(), stored.size());
  // The CRC comes last, once the sizes, flags and coding are set and the payload is in its stored
  // form. A header field set after this would no longer match it.
  h.SetCrc(PipeLineTag::ComputeCrc(h, stored.data(), stored.size()));
  out->insert(out->end(), h.bytes, h.bytes + sizeof(h.bytes));
  out->insert(out->end(), stored.begin(), stored.end());
}

// A tag that claims zlib data it does not hold, with no CRC to trust, so a
// reader must decompress it and fails.
void AppendUndecodableTag(const TagPlan& p, std::mt19937_64& rng, Bytes* out) {
  _PIPE_LINE_TAG_HEADER h;
  std::memset(h.bytes, 0, sizeof(h.bytes));
  h.SetSignature();
  h.SetChunkId(p.chunkId);
  h.SetBufType(p.type);
  Bytes garbage(64);
  for (unsigned char& c : garbage) c = static_cast<unsigned char>(rng());
  // The low four bits of a zlib stream's first byte name the method and must be 8. Here they are
  // 15, so decompression fails at the header whatever the random bytes after it are.
  garbage[0] = 0xFF;  // never a zlib stream header
  h.SetDataSize(1024);
  h.SetStoredSize(static_cast<uint32_t>(garbage.size()));
  h.SetArchFileId(p.archFileId);
  h.SetFlags(_PIPE_LINE_TAG_HEADER::kFlagBadChunkOnDecodeFailure);
  h.SetCoding(kCompressionZlib, 0);
  out->insert(out->end(), h.bytes, h.bytes + sizeof(h.bytes));
  out->insert(out->end(), garbage.begin(), garbage.end());
}

int Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return -1;
}

}  // namespace

// Uses the database's own routine, so the sums put into generated chunk rows are formed the same
// way as the store forms them.
void DedupStoreGenerator::Checksum(const std::vector<uint64_t>& ids, uint32_t* count, uint64_t words[4]) {
  SIDBStore::Checksum(ids, count, words);
}

const char* DedupDamageKindName(DedupDamageKind kind) {
  const size_t i = static_cast<size_t>(kind);
  return i < sizeof(kDamageKindNames) / sizeof(kDamageKindNames[0]) ? kDamageKindNames[i] : "unknown";
}

bool DedupDamageKindByName(const std::string& name, DedupDamageKind* kind) {
  // Names must match exactly, including case. When none does, *kind is left as the caller set it.
  for (size_t i = 0; i < sizeof(kDamageKindNames) / sizeof(kDamageKindNames[0]); ++i)
    if (name == kDamageKindNames[i]) {
      *kind = static_cast<DedupDamageKind>(i);
      return true;
    }
  return false;
}

std::vector<std::string> DedupDamageKindNames() {
  return std::vector<std::string>(std::begin(kDamageKindNames), std::end(kDamageKindNames));
}

bool DedupStoreGenerator::CheckOptions(const DedupStoreOptions& o, size_t* damage, std::string* why) {
  *damage = SIZE_MAX;
  // Computed in double because a 32-bit product could wrap: 65,536 chunks of 65,536 containers
  // would come to 0 and pass the limit. A refusal here leaves *damage at SIZE_MAX, which tells the
  // caller that no single damage entry is at fault.
  const double blocks = double(o.volumeIds.size()) * o.chunksPerVolume * o.containersPerChunk * o.blocksPerContainer;
  if (blocks > double(kMaxBlocks)) {
    *why = "the store would hold " + std::to_string(static_cast<unsigned long long>(blocks)) +
           " blocks (volumes x chunks x containers x blocks), and it holds at most " + std::to_string(kMaxBlocks);
    return false;
  }
  size_t at = 0;
  if (CheckDamage(o, &at, why)) return true;
  *damage = at;
  return false;
}

namespace {

// The chunks a generation writes: the store's and the orphan folders.
double ChunksWritten(const DedupStoreOptions& o) {
  size_t orphans = 0;
  for (const DedupDamage& d : o.damage) orphans += d.kind == DedupDamageKind::kOrphanChunkFolder ? 1 : 0;
  return double(o.volumeIds.size()) * o.chunksPerVolume + double(orphans);
}

}  // namespace

// With 2 tags per block and payloads up to 1000 bytes, a block counts 2 * (96 + 1000 + 64) + 56 =
// 2376 bytes. Ten such blocks make a container of 23,888, and three containers make a chunk of
// 4096 + 71,664 = 75,760. Orphan folders count as well, since their files are written too.
double DedupStoreGenerator::MaxFileBytes(const DedupStoreOptions& o) {
  // A block: its tags (header, payload, what zlib may add) and its index
  // record; a container its header; a chunk its folder and index header.
  const double block = double(std::max<uint32_t>(1, o.maxTagsPerBlock)) * (96.0 + o.maxTagPayload + 64.0) + 56.0;
  const double container = 128.0 + double(o.blocksPerContainer) * block;
  return ChunksWritten(o) * (4096.0 + double(o.containersPerChunk) * container);
}

// Four containers of 8 blocks give 4096 + 32 * 512 = 20,480 bytes per chunk. Orphans are included
// although they get no rows, which only raises the estimate.
double DedupStoreGenerator::MaxDatabaseBytes(const DedupStoreOptions& o) {
  // A block's row with its index entries, and a chunk's row.
  return ChunksWritten(o) * (4096.0 + double(o.containersPerChunk) * o.blocksPerContainer * 512.0);
}

std::vector<DedupChunk> DedupStoreGenerator::Layout(const std::string& mountPath, const DedupStoreOptions& o) {
  // Every (volume, chunk) of the options, then the orphans.
  std::vector<DedupChunk> chunks;
  auto add = [&](uint32_t volumeId, uint64_t chunkId, bool orphan) {
    DedupChunk c;
    c.volumeId = volumeId;
    c.chunkId = chunkId;
    c.inDatabase = !orphan;
    c.containers = o.containersPerChunk;
    c.folder = mountPath + "/" + SingleInstancer_FS::GetVolumeDirName(volumeId) + "/" +
               SingleInstancer_FS::GetChunkDirName(chunkId);
    chunks.push_back(c);
  };
  // Ids run on from one volume to the next: first id 100 and three chunks per volume give 100 to
  // 102 in the first volume and 103 to 105 in the second. This must agree with EndOfChunks, which
  // the damage check relies on.
  uint64_t nextChunk = o.firstChunkId;
  for (uint32_t v : o.volumeIds)
    for (uint32_t c = 0; c < o.chunksPerVolume; ++c) add(v, nextChunk++, false);
  // Taking the first volume for an orphan without one needs a non-empty volume list. CheckDamage
  // ensures that, and Generate runs it before coming here; another caller must check the options
  // first.
  for (const DedupDamage& d : o.damage)
    if (d.kind == DedupDamageKind::kOrphanChunkFolder)
      add(d.volumeId != 0 ? d.volumeId : o.volumeIds.front(), d.chunkId, true);
  return chunks;
}

int DedupStoreGenerator::Generate(const std::string& mountPath, const DedupStoreOptions& o, DedupStore* out,
                                  std::string* error, const ChunkMade& progress) {
  size_t badDamage = 0;
  std::string why;
  if (!CheckOptions(o, &badDamage, &why)) return Fail(error, why);
  std::mt19937_64 rng(o.seed);
  DedupStore store;
  store.mountPath = mountPath;
  int code = 0;
  std::shared_ptr<SIDBStore> db;
  if (o.write) db = SIDBSimulator::Instance().OpenStore(o.storeId, &code);
  if (o.write && !db) return Fail(error, "cannot open the database of store " + std::to_string(o.storeId));

  const std::vector<DedupChunk> layout = Layout(mountPath, o);
  // The primary serial and the archive file number are declared outside the chunk loop so that
  // they keep counting from one chunk to the next.
  uint64_t primarySerial = 1;
  uint32_t nextArchFile = o.firstArchFileId;
  uint64_t madeBytes = 0;
  for (const DedupChunk& planned : layout) {
    DedupChunk chunk = planned;
    for (const DedupDamage& d : o.damage)
      if (d.chunkId == chunk.chunkId) chunk.damage.push_back(d);
    std::error_code ec;
    if (o.write) std::filesystem::create_directories(chunk.folder, ec);
    if (ec) return Fail(error, "cannot make " + chunk.folder + ": " + ec.message());

    std::vector<uint32_t> archFiles;
    // A chunk gets at least one archive file even if the options say 0, because each tag picks one
    // by a remainder on the list's size.
    for (uint32_t a = 0; a < std::max<uint32_t>(1, o.archFilesPerChunk); ++a) {
      const uint32_t af = nextArchFile++;
      const uint64_t key = rng();
      archFiles.push_back(af);
      chunk.archFiles.push_back(af);
      store.keys[af] = key;
    }

    std::vector<SSfileContainerIndexEntry> index;
    std::vector<CPrimaryRecord> primaries;
    uint64_t object = 1;
    uint64_t physSize = 0;
    bool idle = false;
    for (uint32_t c = 1; c <= o.containersPerChunk; ++c) {
      Bytes file(128, 0);
      std::memcpy(file.data(), kContainerSignature, sizeof(kContainerSignature));
      _PIPE_LINE_TAG_HEADER::PutBE32(file.data() + 8, 1);
      for (uint32_t b = 0; b < o.blocksPerContainer; ++b) {
        DedupBlock blk;
        blk.container = c;
        // Taken before the block is appended, so it is where the block begins. The first block of
        // a container is at 128, just behind the header.
        blk.offset = file.size();
        const uint64_t split = rng() % 3;  // a few database splits in the top 4 bits
        // Split 1, chunk 5 and serial 7 give 0x1000000005000007: the split from bit 60, the chunk
        // id from bit 24 and the serial below.
        blk.primaryId = (split << 60) | (chunk.chunkId << 24) | primarySerial++;
        blk.referenced = !Has(o.damage, DedupDamageKind::kIdleBlock, chunk.chunkId, c, b);
        // An idle block is written and indexed but has no primary record. An unknown primary lacks
        // the record too, yet its index entry still says in use. Blocks of orphan chunks have no
        // record in any case.
        blk.inDatabase = chunk.inDatabase && blk.referenced &&
                         !Has(o.damage, DedupDamageKind::kUnknownPrimary, chunk.chunkId, c, b);
        blk.tags = 1 + static_cast<uint32_t>(rng() % std::max<uint32_t>(1, o.maxTagsPerBlock));
        const bool badCrc = Has(o.damage, DedupDamageKind::kBadCrc, chunk.chunkId, c, b);
        const bool badSig = Has(o.damage, DedupDamageKind::kBadSignature, chunk.chunkId, c, b);
        const bool undecodable = Has(o.damage, DedupDamageKind::kUndecodablePayload, chunk.chunkId, c, b);
        blk.damaged = badCrc || badSig || undecodable;
        Bytes bytes;
        Bytes plain;
        for (uint32_t t = 0; t < blk.tags; ++t) {
          TagPlan tp;
          tp.chunkId = chunk.chunkId;
          tp.archFileId = archFiles[rng() % archFiles.size()];
          // The final tag has the type that closes the block, so a block of one tag consists of
          // that type alone.
          tp.type = t + 1 == blk.tags ? _PIPE_LINE_TAG_HEADER::kBufTypePrimaryLast : kTagTypeData;
          tp.compress = rng() % 100 < o.compressedPercent;
          tp.encrypt = rng() % 100 < o.encryptedPercent;
          tp.key = store.keys[tp.archFileId];
          // The draw includes maxTagPayload itself. Adding 1 in 64 bits keeps the divisor from
          // wrapping to 0 when the option is the largest 32-bit value.
          uint32_t size = static_cast<uint32_t>(rng() % (uint64_t(o.maxTagPayload) + 1));
          if (t == 0 && size == 0) size = 1;  // room for a damaged byte
          FillPayload(rng, &plain, size);
          // An undecodable tag draws 64 more random values, so what follows differs from an
          // undamaged store of the same seed. Damage to the CRC or the signature draws none and
          // leaves the rest of the store as it was.
          if (t == 0 && undecodable) AppendUndecodableTag(tp, rng, &bytes);
          else AppendTag(tp, plain, &bytes);
        }
        // Done after AppendTag has computed the CRC, or the CRC would simply cover the changed
        // byte. Offsets 20 and 0 lie in the header of the block's first tag.
        if (badCrc) bytes[20] ^= 0x5A;  // a header byte the CRC covers and nothing else reads
        if (badSig) bytes[0] = 'X';
        blk.size = bytes.size();
        file.insert(file.end(), bytes.begin(), bytes.end());
        if (!blk.referenced) idle = true;

        SSfileContainerIndexEntry e;
        e.ObjectNumber = object++;
        e.DataFileOffset = blk.offset;
        e.Size = blk.size;
        e.PrimaryId = blk.primaryId;
        e.SFileNumber = c;
        e.Flags = blk.referenced ? kIndexFlagInUse : 0;
        index.push_back(e);

        if (blk.inDatabase) {
          CPrimaryRecord rec;
          rec.m_uVolumeId = chunk.volumeId;
          rec.m_uMountPathId = o.mountPathId;
          rec.m_ullPrimaryId = blk.primaryId;
          rec.m_ullChunkId = chunk.chunkId;
          // Container 3 at offset 512 becomes 0x0000000300000200. ChunkMetaDataGenerator::LinkOf
          // takes the two halves apart again.
          rec.m_ullLink = (uint64_t(c) << 32) | (blk.offset & 0xFFFFFFFFull);
          // The signature stands for a digest of the block: its CRC-64 spread out.
          CKaCRC64 crc;
          // Covers the block's bytes as they now stand, damage included.
          crc.UpdateCRC64(bytes.data(), bytes.size());
          uint64_t s = crc.GetCRC64();
          for (size_t i = 0; i < sizeof(rec.m_bySignature); ++i) {
            // Steps a linear sequence modulo 2^64 and uses its top byte, since the low bits of
            // such a sequence repeat after few steps.
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            rec.m_bySignature[i] = static_cast<unsigned char>(s >> 56);
          }
          CKaCRC64 sigCrc;
          sigCrc.UpdateCRC64(rec.m_bySignature, sizeof(rec.m_bySignature));
          rec.m_ullSignatureCRC64 = sigCrc.GetCRC64();
          primaries.push_back(rec);
        }
        chunk.blocks.push_back(blk);
      }
      const std::string path = chunk.folder + "/" + SingleInstancer_FS::GetSFileContainerName(c);
      // The replacement text with its terminating zero is 8 bytes, just the length of the
      // signature. Offsets and sizes therefore stay true for the blocks behind it.
      if (HasContainerDamage(o.damage, DedupDamageKind::kUnreadableContainer, chunk.chunkId, c))
        std::memcpy(file.data(), "NOTSFIL", 8);
      // Counted before the write option is looked at, so a run without writing reports the same
      // sizes. A container removed as damage below still counts.
      physSize += file.size();
      if (!o.write) continue;
      if (!ZrReplaceRegularFile(path, file.data(), file.size()))
        return Fail(error, "cannot write " + path + ": " + ZrOpenFailureText(errno));
      if (HasContainerDamage(o.damage, DedupDamageKind::kMissingContainer, chunk.chunkId, c))
        std::filesystem::remove(path, ec);
    }
    const std::string indexPath = chunk.folder + "/SFILE_CONTAINER.idx";
    if (o.write) {
      std::vector<char> indexBytes = SFileIndexCodec::Encode(index, o.alignedIndex);
      if (HasChunkDamage(o.damage, DedupDamageKind::kUnreadableIndex, chunk.chunkId))
        indexBytes[60] = '\x7F';  // an unused header byte under the header CRC
      if (!ZrReplaceRegularFile(indexPath, indexBytes.data(), indexBytes.size()))
        return Fail(error, "cannot write " + indexPath + ": " + ZrOpenFailureText(errno));
    }
    if (o.write && HasChunkDamage(o.damage, DedupDamageKind::kMissingIndex, chunk.chunkId))
      std::filesystem::remove(indexPath, ec);

    if (o.write && db->PutPrimaries(primaries) != 0) return Fail(error, "cannot store the primaries of a chunk");
    chunk.records = primaries;
    if (chunk.inDatabase) {
      // Idle blocks and unknown primaries are left out, so the chunk's count and sums describe
      // just the primary records stored above. Only the checksum damage below makes the row
      // disagree with them.
      std::vector<uint64_t> known;
      for (const DedupBlock& b : chunk.blocks)
        if (b.inDatabase) known.push_back(b.primaryId);
      Checksum(known, &chunk.storedCount, chunk.stored);
      if (HasChunkDamage(o.damage, DedupDamageKind::kChecksumMismatch, chunk.chunkId)) chunk.stored[0] += 1;
      SIDBChunkRow row;
      row.chunkId = chunk.chunkId;
      row.mountPathId = o.mountPathId;
      row.volumeId = chunk.volumeId;
      row.group = o.group;
      // Compaction hints: every block idle makes an orphan chunk, some idle
      // blocks a chunk with orphan blocks.
      bool anyReferenced = false;
      for (const DedupBlock& b : chunk.blocks) anyReferenced = anyReferenced || b.referenced;
      row.hints = !idle ? 0 : anyReferenced ? SDedupChunkRecordCore::kHintOrphanBlocks
                                            : SDedupChunkRecordCore::kHintOrphanChunk;
      row.blockCount = chunk.storedCount;
      row.sumLow = chunk.stored[0];
      row.sumHigh = chunk.stored[1];
      row.squareLow = chunk.stored[2];
      row.squareHigh = chunk.stored[3];
      if (o.write && db->PutChunk(row) != 0) return Fail(error, "cannot store chunk " + std::to_string(chunk.chunkId));
    }
    chunk.physSize = physSize;
    store.chunks.push_back(std::move(chunk));
    madeBytes += physSize;
    // The counts include the chunk just finished, so the last call reports the full number. A stop
    // returns before Announce and leaves *out untouched, while the files and rows made so far
    // remain.
    if (progress && !progress(store.chunks.size(), layout.size(), madeBytes)) return kStopped;
  }
  // A missing volume folder takes the chunk folders this generation made in
  // it, then the folder, which must then be empty: what else stands there
  // is not the store's to remove.
  for (const DedupDamage& d : o.damage) {
    if (!o.write || d.kind != DedupDamageKind::kMissingVolumeFolder) continue;
    std::error_code ec;
    // remove_all returns the largest value on failure and 0 when the folder is already gone, so
    // only a real error ends the run.
    for (const DedupChunk& c : store.chunks)
      if (c.volumeId == d.volumeId && std::filesystem::remove_all(c.folder, ec) == static_cast<std::uintmax_t>(-1))
        return Fail(error, "cannot remove " + c.folder + ": " + ec.message());
    const std::string volume = mountPath + "/" + SingleInstancer_FS::GetVolumeDirName(d.volumeId);
    // remove also returns false for a path that does not exist, but without an error. Naming the
    // same volume twice is therefore no failure.
    if (!std::filesystem::remove(volume, ec) && ec)
      return Fail(error, "cannot remove " + volume + ": " + ec.message());
  }
  // Comes after the steps that can fail, so a failed or stopped run registers no mount path, keys
  // or stored chunks. It must also precede the move below, which empties the store.
  if (o.write) Announce(o, store);
  if (out != nullptr) *out = std::move(store);  // 100,000 chunks take seconds to copy
  return 0;
}

void DedupStoreGenerator::Announce(const DedupStoreOptions& o, const DedupStore& store) {
  ZRMagneticMountPathRecord mp;
  mp.strPath = store.mountPath;
  mp.uMountPathType = 4;
  ZRPI_FileSystemAgent::SetMountPath(o.mountPathId, mp);
  // Copy id 0 means the store belongs to no copy: the mount path and the keys are still
  // registered, but no chunk is recorded.
  if (o.copyId != 0) {
    ZRChunkStore::Instance().SetCopyMountPath(o.copyId, store.mountPath);
    ZRChunkStore::Instance().SetCopyMountPathId(o.copyId, o.mountPathId);
  }
  for (const auto& k : store.keys) ZrCipherKeyStore::Instance().SetKey(k.first, k.second);
  if (o.copyId == 0) return;
  for (const DedupChunk& c : store.chunks) {
    // Orphan folders stay unknown to the media manager as they are to the database. Chunks whose
    // files were removed as damage are still recorded, with the size they were generated at.
    if (!c.inDatabase) continue;
    MMStoredChunk known;
    known.copyId = o.copyId;
    known.volumeId = c.volumeId;
    known.chunkId = c.chunkId;
    known.mountPath = store.mountPath;
    known.physSize = static_cast<int64_t>(c.physSize);
    MMSimulator::Instance().RecordStoredChunk(known);
  }
}
