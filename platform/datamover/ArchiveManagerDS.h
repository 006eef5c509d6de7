// ArchiveManagerDS: the archive manager's answer to which data-mover kind a
// copy's storage needs. The stand-in answers the flags that
// DataMoverSimulator::SetTypeFlags set for the copy id of the query (0 when
// none), and fails when the simulator says so (kDMOpGetType); the error number
// is then getErrorCode().
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Data-mover type flags.
enum : uint64_t {
  DM_TYPE_SINGLE_INSTANCE = 0x10,
  DM_TYPE_ZR_SINGLE_INSTANCE = 0x20,
  DM_TYPE_EXTERNAL_REMOTE_HOST = 0x40,
  DM_TYPE_EXTERNAL_REMOTE_HOST_SINGLE_INSTANCE = 0x80,
  DM_TYPE_HP_STOREONCE = 0x100,
};

// The type query, 32 bytes.
struct GetDatamoverTypeArgsDS_t {
  uint64_t m_ullOstrCellId = 2;
  uint64_t m_ullCopyId = 0;
  int64_t m_llArchFileId = 0;
  uint64_t m_ullJobId = 0;
};

static_assert(std::is_standard_layout<GetDatamoverTypeArgsDS_t>::value, "");
static_assert(sizeof(GetDatamoverTypeArgsDS_t) == 32, "");
static_assert(offsetof(GetDatamoverTypeArgsDS_t, m_ullCopyId) == 8, "");
static_assert(offsetof(GetDatamoverTypeArgsDS_t, m_llArchFileId) == 16, "");
static_assert(offsetof(GetDatamoverTypeArgsDS_t, m_ullJobId) == 24, "");

// The answer: the type flags in the first word.
struct GetDatamoverTypeRetDS_t {
  uint64_t m_ullTypeFlags = 0;
  uint64_t m_ullWord8 = 0;
};

static_assert(offsetof(GetDatamoverTypeRetDS_t, m_ullTypeFlags) == 0, "");

class ArchBaseError {
 public:
  ArchBaseError() : m_nError(0) {}
  int getErrorCode() const { return m_nError; }

 protected:
  int m_nError;
};

class ArchiveManagerDS : public ArchBaseError {
 public:
  // 0 on success.
  int getDatamoverType(GetDatamoverTypeArgsDS_t* args, GetDatamoverTypeRetDS_t* ret);
};
