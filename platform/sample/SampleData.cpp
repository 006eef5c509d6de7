/*
 * Makes chunks of tagged sample payloads from a seeded random generator and, if asked, writes them
 * to disk. Describe is the core: it draws each payload, has AppendTag code it into a tag, keeps
 * running offsets per archive file and hands each finished chunk to a callback. Generate is
 * Describe with a callback that writes the file. Since one generator serves sizes, contents and
 * the choice of compression, adding, dropping or reordering a draw changes the data that follows
 * for the same seed.
 */
#include "platform/sample/SampleData.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <random>

#include "platform/cipher/ZrStandInCipher.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/storage/ZRChunkStore.h"

namespace {

bool MakeDirs(const std::string& path) {
  // The search starts behind the first character, so a leading slash makes no empty name: "/a/b"
  // tries "/a", then "/a/b". On failure errno still holds mkdir's reason for Generate's message.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string cur = path.substr(0, pos);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Text-like runs with noise: compressible, but not trivially.
void FillPayload(std::mt19937_64& rng, std::vector<unsigned char>* data, uint32_t size) {
  static const char kWords[] = "chunk tag archive copy stream media pipeline reader volume ";
  data->resize(size);
  uint32_t i = 0;
  while (i < size) {
    if (rng() % 4 == 0) {
      const uint32_t n = std::min<uint32_t>(size - i, 1 + static_cast<uint32_t>(rng() % 64));
      for (uint32_t k = 0; k < n; ++k) (*data)[i + k] = static_cast<unsigned char>(rng());
      i += n;
    } else {
      // A run may start in the middle of a word and goes to the end of the text or of the buffer;
      // the terminating zero is left out.
      const uint32_t start = static_cast<uint32_t>(rng() % (sizeof(kWords) - 1));
      for (uint32_t k = start; k < sizeof(kWords) - 1 && i < size; ++k) (*data)[i++] = kWords[k];
    }
  }
}

}  // namespace

uint64_t SampleDataGenerator::SampleKey(uint32_t archFileId) {
  // SplitMix64 of the id: fixed per archive file, so that data written by
  // one run can be read by the next.
  uint64_t z = (uint64_t(archFileId) + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  // Every step can be undone modulo 2^64, so two archive files never share a key.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void SampleDataGenerator::RegisterSampleKey(uint32_t archFileId) {
  ZrCipherKeyStore::Instance().SetKey(archFileId, SampleKey(archFileId));
}

void SampleDataGenerator::AppendTag(std::vector<unsigned char>* out, uint64_t chunkId, uint32_t archFileId,
                                    const unsigned char* data, uint32_t size, bool compress, uint32_t encryption) {
  RegisterSampleKey(archFileId);
  _PIPE_LINE_TAG_HEADER h;
  std::memset(h.bytes, 0, sizeof(h.bytes));
  h.SetSignature();
  h.SetChunkId(chunkId);
  h.SetDataSize(size);
  h.SetArchFileId(archFileId);
  h.SetFlags(_PIPE_LINE_TAG_HEADER::kFlagCrcValid);
  std::vector<unsigned char> packed;
  const unsigned char* payload = data;
  uint32_t length = size;
  // An empty payload stays uncompressed even when compression is asked for, and a zlib failure
  // clears `compress`, so both end in the uncompressed coding below. A compressed result is kept
  // even when it is larger than the data.
  if (compress && size != 0) {
    uLongf n = compressBound(size);
    packed.resize(n);
    if (compress2(packed.data(), &n, data, size, Z_BEST_SPEED) == Z_OK) {
      packed.resize(n);
      payload = packed.data();
      length = static_cast<uint32_t>(n);
      h.SetStoredSize(length);
      h.SetCoding(kCompressionZlib, encryption);
    } else {
      compress = false;
    }
  }
  if (!compress || size == 0) h.SetCoding(_PIPE_LINE_TAG_HEADER::kCompressionNone, encryption);
  std::vector<unsigned char> sealed;
  if (encryption != 0 && length != 0) {
    // Encrypted as the pipeline would, with the archive file's key.
    sealed.resize(length);
    ZrStandInCipher::Apply(SampleKey(archFileId), chunkId, payload, sealed.data(), length);
    payload = sealed.data();
  }
  // Comes after compression and encryption because the CRC covers the payload bytes as stored.
  h.SetCrc(PipeLineTag::ComputeCrc(h, payload, length));
  out->insert(out->end(), h.bytes, h.bytes + sizeof(h.bytes));
  if (length != 0) out->insert(out->end(), payload, payload + length);
}

namespace {
// The largest coded tag, header included: one 64 KiB pipeline buffer.
const size_t kMaxCodedRecord = 65536;
}  // namespace

double SampleDataGenerator::MaxChunkBytes(const SampleDataOptions& o) {
  // With 96-byte headers, the default options give 98304 + 96 = 98400 bytes a tag, and 3 * 8 tags
  // make 2361600 bytes a chunk. Working in double keeps large option values from wrapping in 32
  // bits.
  const double tag = std::max<double>(double(_PIPE_LINE_TAG_HEADER::kSize) + o.maxPayload, double(kMaxCodedRecord));
  return double(o.archFilesPerChunk) * o.tagsPerArchFile * tag;
}

uint64_t SampleDataGenerator::LargestRecord(const SampleDataOptions& o) {
  // The plain record wins for large payloads, as the coded one is capped at 64 KiB; for small ones
  // zlib's bound can exceed the data.
  uint64_t largest = PipeLineTag::RecordSize(o.maxPayload);
  if (o.compressedPercent != 0 && o.maxPayload != 0)
    largest = std::max<uint64_t>(largest, std::min<uint64_t>(PipeLineTag::RecordSize(compressBound(o.maxPayload)),
                                                             kMaxCodedRecord));
  return largest;
}

double SampleDataGenerator::MaxBytes(const SampleDataOptions& o) { return double(o.numChunks) * MaxChunkBytes(o); }

int SampleDataGenerator::Describe(const SampleDataOptions& o, const ChunkSink& each) {
  std::mt19937_64 rng(o.seed);
  const uint32_t edges[] = {0, 1, 8, 65535, 65536, o.maxPayload};
  std::map<uint32_t, std::pair<int64_t, int64_t>> afOffsets;  // physical, logical
  uint32_t nextAf = o.firstArchFileId;
  uint64_t written = 0;
  uint64_t tagNo = 0;
  std::vector<unsigned char> data;
  std::vector<unsigned char> chunkBytes;
  for (uint32_t c = 0; c < o.numChunks || (o.targetBytes != 0 && written < o.targetBytes); ++c) {
    SampleChunk chunk;
    chunk.volumeId = o.volumeId;
    chunk.chunkId = o.firstChunkId + c;
    chunkBytes.clear();
    for (uint32_t a = 0; a < o.archFilesPerChunk; ++a) {
      // The first part of a chunk goes on with the previous chunk's last file.
      uint32_t afId = nextAf;
      // By default the first chunk holds files 100, 101 and 102 and the second 102, 103 and 104.
      // With one file per chunk, every chunk continues the same file.
      if (a == 0 && c != 0 && o.archFileSpansChunks) afId = nextAf - 1;
      else ++nextAf;
      SampleArchFilePart part;
      part.archFileId = afId;
      part.physOffset = afOffsets[afId].first;
      part.logicalOffset = afOffsets[afId].second;
      const size_t before = chunkBytes.size();
      for (uint32_t t = 0; t < o.tagsPerArchFile; ++t, ++tagNo) {
        uint32_t size = o.maxPayload == 0 ? 0 : static_cast<uint32_t>(rng() % (uint64_t(o.maxPayload) + 1));
        if (o.edgeSizes && rng() % 5 == 0) size = std::min(edges[rng() % 6], o.maxPayload);
        FillPayload(rng, &data, size);
        const bool compress = rng() % 100 < o.compressedPercent;
        // tagNo runs on across parts and chunks: with encryptedEvery 4, tags 3, 7 and 11 are
        // picked, counted from 0. A picked tag that is too large once coded is stored plain, and
        // its turn is not passed on.
        const uint32_t enc = (o.encryptedEvery != 0 && tagNo % o.encryptedEvery == o.encryptedEvery - 1) ? 3 : 0;
        const size_t at = chunkBytes.size();
        AppendTag(&chunkBytes, chunk.chunkId, afId, data.data(), size, compress, enc);
        if ((compress || enc != 0) && chunkBytes.size() - at > kMaxCodedRecord) {
          // A coded tag is decoded whole, so a pipeline writes it within one
          // buffer; a larger payload is stored plain (and read in pieces).
          chunkBytes.resize(at);
          AppendTag(&chunkBytes, chunk.chunkId, afId, data.data(), size, false, 0);
        }
        // Logical size counts the header and the uncompressed data, physical size the bytes
        // stored: 1000 bytes compressed to 400 count as 1096 and 496.
        part.logicalSize += static_cast<int64_t>(_PIPE_LINE_TAG_HEADER::kSize) + size;
        ++part.numTags;
      }
      part.physSize = static_cast<int64_t>(chunkBytes.size() - before);
      afOffsets[afId].first += part.physSize;
      afOffsets[afId].second += part.logicalSize;
      chunk.physSize += part.physSize;
      chunk.logicalSize += part.logicalSize;
      chunk.parts.push_back(part);
    }
    // Counted before the callback, which may change the bytes, so targetBytes is measured on what
    // was generated.
    written += chunkBytes.size();
    if (const int r = each(chunk, &chunkBytes); r != 0) return r;
  }
  return 0;
}

int SampleDataGenerator::Generate(const std::string& mountPath, const SampleDataOptions& o,
                                  std::vector<SampleChunk>* chunks, std::string* error, const ChunkWritten& written) {
  if (chunks != nullptr) chunks->clear();
  return Describe(o, [&](const SampleChunk& chunk, std::vector<unsigned char>* bytes) {
    const std::string folder = ZRChunkStore::ChunkFolder(mountPath, chunk.volumeId, chunk.chunkId);
    if (!MakeDirs(folder)) {
      if (error != nullptr) *error = "cannot make " + folder + ": " + std::strerror(errno);
      return -1;
    }
    const std::string path = folder + "/CHUNK_DATA";
    if (!ZrReplaceRegularFile(path, bytes->data(), bytes->size())) {
      if (error != nullptr) *error = "cannot write " + path + ": " + ZrOpenFailureText(errno);
      return -1;
    }
    // Listed before the callback is asked, so a chunk whose callback stops the run is in the list
    // with its file written.
    if (chunks != nullptr) chunks->push_back(chunk);
    if (written && !written(chunk)) return kStopped;
    return 0;
  });
}
