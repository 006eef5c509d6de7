// Damage placed into a chunk of sample (or any) copy data, as a scenario or
// a test asks for it, to show what a verification finds:
//   "compressed"  the payload of the first compressed, unencrypted tag is
//                 garbled and the tag marked 0x40 (the chunk may be marked
//                 bad when it cannot be decoded);
//   "encrypted"   the same for the first tag that is encrypted and compressed
//                 (a payload that decrypts to garbage fails to decompress);
//   "signature"   the signature of the second tag (the first when there is
//                 one) is broken;
//   "truncated"   CHUNK_DATA is cut at the start of its last tag.
// The damaged chunk is written under a new name and renamed over CHUNK_DATA;
// a CHUNK_DATA that is not a regular file is refused, naming it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SampleDamage {

// Places damage of `kind` into the bytes of a chunk. False, the bytes as they
// were, when the chunk has no tag of the kind or `kind` is unknown.
bool Place(std::vector<unsigned char>* bytes, const std::string& kind);

// 0 on success; -1 with `error` set when the chunk has no tag of the kind or
// cannot be read or written.
int Apply(const std::string& mountPath, uint64_t volumeId, uint64_t chunkId, const std::string& kind,
          std::string* error);

}  // namespace SampleDamage
