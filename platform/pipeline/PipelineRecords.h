// Records a worker hands to a copy pipeline writer: the pipeline set-up
// arguments, the close arguments, and the arguments and result of the raw
// buffer calls. Field order is the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// Set-up of a copy pipeline, 136 bytes. The constructor only constructs the
// two strings; the worker sets every number.
struct SetupCopyPipeArgs_t {
  SetupCopyPipeArgs_t() {}

  uint64_t m_ullWord0;          // 1
  uint32_t m_uOstrCellId;       // of the current chunk
  uint64_t m_ullStoragePolicyId;
  uint64_t m_ullJobId;
  std::string m_strJobToken;
  uint64_t m_ullSrcCopyId;
  uint64_t m_ullDestCopyId;
  std::string m_strXSName;      // the central server
  uint64_t m_ullWord112;        // 0
  uint64_t m_ullWord120;        // 2
  uint64_t m_ullDestStreamNumber;
};

static_assert(std::is_standard_layout<SetupCopyPipeArgs_t>::value, "");
static_assert(sizeof(SetupCopyPipeArgs_t) == 136, "SetupCopyPipeArgs_t size");
static_assert(offsetof(SetupCopyPipeArgs_t, m_uOstrCellId) == 8, "");
static_assert(offsetof(SetupCopyPipeArgs_t, m_ullStoragePolicyId) == 16, "");
static_assert(offsetof(SetupCopyPipeArgs_t, m_strJobToken) == 32, "");
static_assert(offsetof(SetupCopyPipeArgs_t, m_ullSrcCopyId) == 64, "");
static_assert(offsetof(SetupCopyPipeArgs_t, m_ullDestCopyId) == 72, "");
static_assert(offsetof(SetupCopyPipeArgs_t, m_strXSName) == 80, "");
static_assert(offsetof(SetupCopyPipeArgs_t, m_ullDestStreamNumber) == 128, "");

struct ClosePipelineArgs_t {
  uint64_t m_ullWord0 = 4;
  uint64_t m_ullWord8 = 0;
};

static_assert(sizeof(ClosePipelineArgs_t) == 16, "");

// Result of allocateRawBuffer: the size of the buffer handed out.
struct AllocRawBufferRet_t {
  uint32_t m_uSize = 0;
};

// Arguments of writeRawBuffer: a word the worker does not use, and the used
// length of the buffer.
struct WriteRawBufferArgs_t {
  uint32_t m_uWord0 = 0;
  uint32_t m_uUsedLength = 0;
};
