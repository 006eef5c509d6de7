// Construction and copy behaviour of the shared fixed-layout records. Sizes
// and offsets are pinned by static_asserts in the headers themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "service/ZRMMRecords.h"
#include "service/ZRSharedRecords.h"

namespace {

// Constructs a T over bytes that are not zero, so that a field the constructor
// forgets shows up, and counts the bytes that differ from a value-initialised
// T (every record below has explicit padding, so that is all zeros). The fill
// goes through a volatile pointer: a plain fill before the construction is a
// dead store that an optimising compiler removes, which would hide the fault.
template <typename T>
size_t BytesUnlikeValueInitialised() {
  static const T zero{};
  alignas(T) unsigned char storage[sizeof(T)];
  volatile unsigned char* fill = storage;
  for (size_t i = 0; i < sizeof(T); ++i) fill[i] = 0xAB;
  T* record = new (storage) T;
  unsigned char expected[sizeof(T)];
  std::memcpy(expected, static_cast<const void*>(&zero), sizeof(T));
  size_t unlike = 0;
  for (size_t i = 0; i < sizeof(T); ++i) unlike += (storage[i] != expected[i]);
  record->~T();
  return unlike;
}

// A record whose constructor forgets a field: the check must see it.
struct ForgetfulRecord {
  ForgetfulRecord() : m_uSet(0) {}
  uint32_t m_uSet;
  uint32_t m_uForgotten;
};

template <typename T>
class ZeroedRecordTest : public ::testing::Test {};

using ZeroedRecords =
    ::testing::Types<MMSRequestHdr, MMSResponseHdr, AM_ChunkHandler_ChunkReportStatus,
                     AM_ChunkHandler_CopyStreamReport110Msg, AM_ChunkHandler_CopyStreamInfoMsg,
                     AM_ChunkHandler_ReportStatus110Req, AM_ChunkHandler_ReportStatus110Resp,
                     AM_ChunkHandler_VolChunkMsg, CPrimaryRecord>;
TYPED_TEST_SUITE(ZeroedRecordTest, ZeroedRecords);

TYPED_TEST(ZeroedRecordTest, EveryByteIsZeroAfterConstruction) {
  EXPECT_EQ(BytesUnlikeValueInitialised<TypeParam>(), 0u);
}

TEST(ZeroedRecordCheckTest, SeesAForgottenField) { EXPECT_EQ(BytesUnlikeValueInitialised<ForgetfulRecord>(), 4u); }

// The id words are left as they were; reading them would read an indeterminate
// value, so only the six set words are checked.
TEST(SetEncryptArgsTest, FlagsOneThenFiveZeros) {
  alignas(SetEncryptArgs_t) unsigned char storage[sizeof(SetEncryptArgs_t)];
  std::memset(storage, 0xAB, sizeof(storage));
  SetEncryptArgs_t* args = new (storage) SetEncryptArgs_t;
  EXPECT_EQ(args->m_uFlags, 1u);
  EXPECT_EQ(args->m_uOstrCellId, 0u);
  EXPECT_EQ(args->m_uCopyId, 0u);
  EXPECT_EQ(args->m_uSrcCopyId, 0u);
  EXPECT_EQ(args->m_uType, 0u);
  EXPECT_EQ(args->m_uNumAfIds, 0u);
}

TEST(SetEncryptArgsTest, CreateMakesRoomForEveryId) {
  for (uint32_t n : {0u, 1u, 5u}) {
    SetEncryptArgs_t* args = SetEncryptArgs_t::Create(n);
    EXPECT_EQ(args->m_uFlags, 1u);
    uint32_t room = n == 0 ? 1 : n;
    args->m_uNumAfIds = room;
    for (uint32_t i = 0; i < room; ++i) args->AfIds()[i] = 100 + i;  // ASan catches a short allocation
    EXPECT_EQ(args->AfIds()[room - 1], 100 + room - 1);
    SetEncryptArgs_t::Destroy(args);
  }
  SetEncryptArgs_t::Destroy(nullptr);
}

TEST(NasCopyThreadArgsTest, WordsZeroTokenEmptyAndTokenFreed) {
  alignas(NasCopyThreadArgs_t) unsigned char storage[sizeof(NasCopyThreadArgs_t)];
  std::memset(storage, 0xAB, sizeof(storage));
  NasCopyThreadArgs_t* args = new (storage) NasCopyThreadArgs_t;
  for (size_t offset = 0; offset < sizeof(NasCopyThreadArgs_t); offset += 8) {
    if (offset >= 112 && offset < 144) continue;  // the job token object
    uint64_t word;
    std::memcpy(&word, storage + offset, sizeof(word));
    EXPECT_EQ(word, 0u) << "word at offset " << offset;
  }
  EXPECT_TRUE(args->m_strJobToken.empty());
  // A token longer than the string's inline buffer must be freed by the
  // destructor (the leak checker watches).
  args->m_strJobToken = std::string(200, 't');
  args->~NasCopyThreadArgs_t();
}

TEST(CFSInitParamsTest, ConstructedWithSubtypeMinusOneAndEverythingElseEmpty) {
  CFSInitParams p;
  EXPECT_EQ(p.m_nFSType, 0);
  EXPECT_EQ(p.m_nSubType, -1);
  EXPECT_EQ(p.m_ullJobId, 0u);
  EXPECT_EQ(p.m_nReserved1, 0);
  EXPECT_EQ(p.m_host.m_nNumber, 0);
  EXPECT_TRUE(p.m_host.m_strDataServerPart.empty());
  EXPECT_TRUE(p.m_host.m_strPath.empty());
  EXPECT_TRUE(p.m_host.m_strExtra.empty());
  EXPECT_TRUE(p.m_user.m_strUserName.empty());
  EXPECT_TRUE(p.m_user.m_strStoredPassword.empty());
  EXPECT_EQ(p.m_user.m_ullReserved, 0u);
  EXPECT_TRUE(p.m_strPhysicalMachine.empty());
  EXPECT_EQ(p.m_nMountPathId, 0);
  EXPECT_EQ(p.m_nCacheMountPathId, 0);
  EXPECT_TRUE(p.m_strReserved.empty());
  EXPECT_EQ(p.m_nReserved2, 0);
}

TEST(CFSInitParamsTest, CloudAndHybridCloudTypes) {
  struct Case {
    int32_t type;
    bool cloud;
    bool hybrid;
  };
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, false}, {3, false, false},
                        {4, true, true},   {5, false, false}, {6, true, true},   {-1, false, false}};
  for (const Case& c : cases) {
    CFSInitParams p;
    p.m_nFSType = c.type;
    EXPECT_EQ(p.IsFSTypeCloud(), c.cloud) << "type " << c.type;
    EXPECT_EQ(p.IsFSTypeHybridCloud(), c.hybrid) << "type " << c.type;
  }
}

CFSInitParams FilledParams() {
  CFSInitParams p;
  p.m_nFSType = 2;
  p.m_nSubType = 4;
  p.m_ullJobId = 0x1122334455667788ull;
  p.m_nReserved1 = 9;
  p.m_host.m_nNumber = 3;
  p.m_host.m_strDataServerPart = "ds-host:port";
  p.m_host.m_strPath = "/mnt/mp1";
  p.m_host.m_strExtra = "extra";
  p.m_user.m_strUserName = "user";
  p.m_user.m_strStoredPassword = "stored";
  p.m_user.m_ullReserved = 11;
  p.m_strPhysicalMachine = "machine";
  p.m_nMountPathId = 17;
  p.m_nCacheMountPathId = 18;
  p.m_strReserved = "reserved";
  p.m_nReserved2 = 19;
  return p;
}

void ExpectSameParams(const CFSInitParams& a, const CFSInitParams& b) {
  EXPECT_EQ(a.m_nFSType, b.m_nFSType);
  EXPECT_EQ(a.m_nSubType, b.m_nSubType);
  EXPECT_EQ(a.m_ullJobId, b.m_ullJobId);
  EXPECT_EQ(a.m_nReserved1, b.m_nReserved1);
  EXPECT_EQ(a.m_host.m_nNumber, b.m_host.m_nNumber);
  EXPECT_EQ(a.m_host.m_strDataServerPart, b.m_host.m_strDataServerPart);
  EXPECT_EQ(a.m_host.m_strPath, b.m_host.m_strPath);
  EXPECT_EQ(a.m_host.m_strExtra, b.m_host.m_strExtra);
  EXPECT_EQ(a.m_user.m_strUserName, b.m_user.m_strUserName);
  EXPECT_EQ(a.m_user.m_strStoredPassword, b.m_user.m_strStoredPassword);
  EXPECT_EQ(a.m_user.m_ullReserved, b.m_user.m_ullReserved);
  EXPECT_EQ(a.m_strPhysicalMachine, b.m_strPhysicalMachine);
  EXPECT_EQ(a.m_nMountPathId, b.m_nMountPathId);
  EXPECT_EQ(a.m_nCacheMountPathId, b.m_nCacheMountPathId);
  EXPECT_EQ(a.m_strReserved, b.m_strReserved);
  EXPECT_EQ(a.m_nReserved2, b.m_nReserved2);
}

TEST(CFSInitParamsTest, CopyAndAssignmentCopyEveryField) {
  const CFSInitParams source = FilledParams();
  CFSInitParams copied(source);
  ExpectSameParams(copied, source);

  CFSInitParams a, b;
  (a = b) = source;  // assignment returns the object itself
  ExpectSameParams(a, source);
}

TEST(DataServerMountPathInfoTest, ConstructedUnparsed) {
  DataServerMountPathInfo info;
  EXPECT_FALSE(info.m_bParsed);
  EXPECT_EQ(info.m_nDataServerType, -1);
  EXPECT_EQ(info.m_nHostNumber, 0);
  EXPECT_EQ(info.m_nReserved1, 0);
  EXPECT_EQ(info.m_nReserved2, 0);
  EXPECT_EQ(info.m_nReserved3, 0);
  EXPECT_EQ(info.m_nReserved4, 0);
  EXPECT_TRUE(info.m_strHostPart.empty());
  EXPECT_TRUE(info.m_strHostExtra.empty());
  EXPECT_TRUE(info.m_strPath.empty());
  EXPECT_TRUE(info.m_strReserved1.empty());
  EXPECT_TRUE(info.m_strReserved2.empty());
}

}  // namespace
