// Records a worker fills for a data mover: the initialisation record
// DMInitParams, the chunk open record DmAuxCopyOpenChunkArgs and the read
// parameters DmReadParams. Layouts are fixed by the data mover library
// (host byte order); the static_asserts pin every offset the system sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// The initialisation record of a data mover, 440 bytes. The constructor sets
// every field to 0 or false except the bools at 48 and 424, which it sets true.
struct DMInitParams {
  DMInitParams() {
    m_b48 = true;
    m_b424 = true;
  }

  uint32_t m_uMediaGroupId = 0;   // 0
  uint32_t m_uPad4 = 0;
  uint64_t m_ullOstrCellId = 0;   // 8
  uint64_t m_ullWord16 = 0;       // 16
  uint32_t m_uRCId = 0;           // 24
  uint32_t m_uPad28 = 0;
  uint64_t m_ullWord32 = 0;       // 32
  uint32_t m_uCopyId = 0;         // 40: the source copy
  uint32_t m_uWord44 = 0;         // 44: 0xFFFFFFFF for verification, or the single dedup destination
  bool m_b48 = false;             // 48
  bool m_b49 = false;             // 49
  unsigned char m_pad50[6] = {};
  uint64_t m_ullJobId = 0;        // 56
  bool m_b64 = false;             // 64
  bool m_b65 = false;             // 65
  bool m_b66 = false;             // 66
  unsigned char m_pad67[63] = {};
  bool m_b130 = false;            // 130
  unsigned char m_pad131[5] = {};
  uint64_t m_ullWord136 = 0;      // 136
  char m_szClientName[257] = {};  // 144: the local client name
  unsigned char m_pad401[7] = {};
  uint64_t m_ullWord408 = 0;      // 408
  uint64_t m_ullWord416 = 0;      // 416
  bool m_b424 = false;            // 424
  unsigned char m_pad425[3] = {};
  uint32_t m_uReaderId = 0;       // 428
  uint32_t m_uWord432 = 0;        // 432
  bool m_b436 = false;            // 436
  unsigned char m_pad437[3] = {};
};

static_assert(std::is_standard_layout<DMInitParams>::value, "");
static_assert(sizeof(DMInitParams) == 440, "DMInitParams size");
static_assert(offsetof(DMInitParams, m_ullOstrCellId) == 8, "");
static_assert(offsetof(DMInitParams, m_ullWord16) == 16, "");
static_assert(offsetof(DMInitParams, m_uRCId) == 24, "");
static_assert(offsetof(DMInitParams, m_ullWord32) == 32, "");
static_assert(offsetof(DMInitParams, m_uCopyId) == 40, "");
static_assert(offsetof(DMInitParams, m_uWord44) == 44, "");
static_assert(offsetof(DMInitParams, m_b48) == 48, "");
static_assert(offsetof(DMInitParams, m_b49) == 49, "");
static_assert(offsetof(DMInitParams, m_ullJobId) == 56, "");
static_assert(offsetof(DMInitParams, m_b64) == 64, "");
static_assert(offsetof(DMInitParams, m_b65) == 65, "");
static_assert(offsetof(DMInitParams, m_b66) == 66, "");
static_assert(offsetof(DMInitParams, m_b130) == 130, "");
static_assert(offsetof(DMInitParams, m_ullWord136) == 136, "");
static_assert(offsetof(DMInitParams, m_szClientName) == 144, "");
static_assert(offsetof(DMInitParams, m_ullWord408) == 408, "");
static_assert(offsetof(DMInitParams, m_ullWord416) == 416, "");
static_assert(offsetof(DMInitParams, m_b424) == 424, "");
static_assert(offsetof(DMInitParams, m_uReaderId) == 428, "");
static_assert(offsetof(DMInitParams, m_uWord432) == 432, "");
static_assert(offsetof(DMInitParams, m_b436) == 436, "");

// The chunk open record, 104 bytes. The constructor builds only the string and
// the vector; the worker sets every number.
struct DmAuxCopyOpenChunkArgs {
  DmAuxCopyOpenChunkArgs() {}

  uint64_t m_ullChunkId;          // 0
  uint64_t m_ullVolumeId;         // 8
  uint64_t m_ullFileMarker;       // 16
  uint64_t m_ullOpenWord;         // 24: the chunk record's word at 40
  int64_t m_llPhysicalSize;       // 32
  int64_t m_llLogicalSize;        // 40
  std::string m_strText;          // 48: the chunk record's text
  std::vector<int> m_vDestValues; // 80: low 32 bits of each destination's field #14 that is not 0
};

static_assert(std::is_standard_layout<DmAuxCopyOpenChunkArgs>::value, "");
static_assert(sizeof(DmAuxCopyOpenChunkArgs) == 104, "DmAuxCopyOpenChunkArgs size");
static_assert(offsetof(DmAuxCopyOpenChunkArgs, m_llLogicalSize) == 40, "");
static_assert(offsetof(DmAuxCopyOpenChunkArgs, m_strText) == 48, "");
static_assert(offsetof(DmAuxCopyOpenChunkArgs, m_vDestValues) == 80, "");

// Parameters of one read: how many bytes are asked for, how many physical
// bytes were read (out), and whether a tag header is being read.
struct DmReadParams {
  uint32_t requestedSize = 0;
  uint32_t physicalBytesRead = 0;
  bool header = false;
};

// Job modes of a data mover.
enum DataMoverJobMode : int {
  DM_JOB_MODE_NONE = 0,
  DM_JOB_MODE_DATA_VERIFICATION = 1,
  DM_JOB_MODE_DDB_VERIFICATION = 2,
};

// The read-parameter record of a verification read (20 bytes): bytes placed
// in the buffer, physical bytes read, two words the caller zeroes, and a flag
// byte the caller sets to 1 before the first read of a chunk.
struct DmVerifyReadParams {
  uint32_t bytesInBuffer = 0;
  uint32_t physicalBytesRead = 0;
  uint32_t m_uWord8 = 0;
  uint32_t m_uWord12 = 0;
  uint8_t m_byFirstRead = 0;
  uint8_t m_abyPad17[3] = {};
};
static_assert(sizeof(DmVerifyReadParams) == 20, "DmVerifyReadParams size");
static_assert(offsetof(DmVerifyReadParams, m_byFirstRead) == 16, "");

// The primary-validation callback of a deduplication-database verification
// read: the context given with the read, the primary record, whether the
// record is complete (no fetch of it is needed) and a word the callback does
// not use. 0 when the primary is valid, else the reason's error number.
struct CPrimaryRecord;
typedef int (*DmPrimaryValidateFn)(void* context, const CPrimaryRecord& record, bool complete, unsigned long long);
// One primary placed in a buffer by a deduplicated verification read (16
// bytes): its id and the byte size of its tags in the buffer.
struct ReadPrimary {
  ReadPrimary() : m_ullPrimaryId(0), m_nSize(0), m_uReserved(0) {}
  ReadPrimary(uint64_t id, int32_t size) : m_ullPrimaryId(id), m_nSize(size), m_uReserved(0) {}
  uint64_t m_ullPrimaryId;
  int32_t m_nSize;
  uint32_t m_uReserved;
};

static_assert(std::is_standard_layout<ReadPrimary>::value, "ReadPrimary layout");
static_assert(sizeof(ReadPrimary) == 16, "ReadPrimary size");
static_assert(offsetof(ReadPrimary, m_ullPrimaryId) == 0, "");
static_assert(offsetof(ReadPrimary, m_nSize) == 8, "");
