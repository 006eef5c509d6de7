// SampleDataGenerator: writes chunks of generated pipeline tags onto a mount
// path, as a source copy holds them, for tests, benchmarks and the host.
//
// Each chunk is V_<volumeId>/CHUNK_<chunkId>/CHUNK_DATA: several archive
// files' parts back to back, each a run of tags (96-byte header and payload).
// Payloads are real bytes (text-like runs and noise); sizes are drawn from 0
// up to maxPayload, with the edge sizes 0, 1, 8, 65535, 65536 and maxPayload
// mixed in. A share of the tags is zlib-compressed (stored size set, coding
// kCompressionZlib); every tag carries a valid CRC (flag 0x2). A coded
// (compressed or encrypted) tag is decoded whole, so, as a backup pipeline
// does, it is written within one 64 KiB buffer, header included: one whose
// payload would not fit is stored plain. With
// archFileSpansChunks the last archive file of a chunk goes on in the next
// chunk, so archive-file offsets run across chunks as on real media.
//
// The returned SampleChunk list is what a chunk list needs: per chunk its ids
// and per archive-file part its id, physical offset (archive-file offset of
// the part's first byte) and size. Deterministic for a given seed.
//
// Every file is written under a new name and renamed over its own
// (ZrReplaceRegularFile): one the generation stops in is never left half
// written under its name, and a FIFO, folder or link where a file goes ends
// the generation at once with an error naming the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SampleDataOptions {
  uint64_t seed = 1;
  uint64_t volumeId = 1;
  uint64_t firstChunkId = 1;
  uint32_t numChunks = 4;
  uint32_t archFilesPerChunk = 3;
  uint32_t tagsPerArchFile = 8;
  uint32_t firstArchFileId = 100;
  bool archFileSpansChunks = true;
  uint32_t maxPayload = 96 * 1024;
  bool edgeSizes = true;
  // Share of tags stored compressed, in percent (of those that fit one
  // buffer coded).
  uint32_t compressedPercent = 50;
  // When not 0, every nth tag that fits one buffer coded is encrypted with
  // its archive file's sample key (SampleKey, registered with the key store
  // for every archive file written) and marked so in its coding's high half.
  uint32_t encryptedEvery = 0;
  // When not 0, chunks are added until at least this many bytes are written
  // (numChunks is then a minimum).
  uint64_t targetBytes = 0;
};

struct SampleArchFilePart {
  uint32_t archFileId = 0;
  int64_t physOffset = 0;
  int64_t physSize = 0;
  int64_t logicalOffset = 0;
  int64_t logicalSize = 0;
  uint32_t numTags = 0;
};

struct SampleChunk {
  uint64_t volumeId = 0;
  uint64_t chunkId = 0;
  int64_t physSize = 0;
  int64_t logicalSize = 0;
  std::vector<SampleArchFilePart> parts;
};

class SampleDataGenerator {
 public:
  // Compression type of zlib-compressed tags.
  static constexpr uint32_t kCompressionZlib = 1;

  // At most how many bytes of chunk files a generation writes (targetBytes
  // aside): every tag at its largest, a coded one within its buffer.
  static double MaxBytes(const SampleDataOptions& options);
  // At most how many bytes one chunk takes; a chunk is made in memory
  // before it is written.
  static double MaxChunkBytes(const SampleDataOptions& options);
  // The largest record (header and stored payload, padded to 8 bytes) a
  // tag of this data takes in a raw pipeline buffer: a plain tag of
  // maxPayload bytes, or a compressed one, whose stored payload may pass its
  // data by zlib's bound (at most 64 KiB with its header).
  static uint64_t LargestRecord(const SampleDataOptions& options);

  // Called after each chunk a generation wrote, with that chunk; false
  // stops the generation there (a person asked the host to stop).
  using ChunkWritten = std::function<bool(const SampleChunk&)>;

  // What Generate returns when `written` stopped it: the chunks written so
  // far stay, whole, for the caller to remove.
  static constexpr int kStopped = 1;

  // 0 on success; kStopped; else -1 and the reason in *error. `written`,
  // when given, is told of every chunk once its file is written.
  static int Generate(const std::string& mountPath, const SampleDataOptions& options,
                      std::vector<SampleChunk>* chunks, std::string* error, const ChunkWritten& written = nullptr);

  // What Generate writes, chunk by chunk, writing nothing: `each` is called
  // with every chunk and its bytes (which it may change), and a value other
  // than 0 it returns stops the generation with that value.
  using ChunkSink = std::function<int(const SampleChunk&, std::vector<unsigned char>*)>;
  static int Describe(const SampleDataOptions& options, const ChunkSink& each);

  // The stand-in key of an archive file of sample data, the same in every
  // run; RegisterSampleKey hands it to the key store (ZrCipherKeyStore).
  static uint64_t SampleKey(uint32_t archFileId);
  static void RegisterSampleKey(uint32_t archFileId);

  // Appends one tag (header and payload) to out. With compress, the data is
  // stored zlib-compressed. encryption goes into the coding's high half.
  static void AppendTag(std::vector<unsigned char>* out, uint64_t chunkId, uint32_t archFileId,
                        const unsigned char* data, uint32_t size, bool compress, uint32_t encryption);
};
