// Argument and parameter records shared by several subsystems and handed to
// platform libraries: the NAS copy library's argument record, the encryption
// arguments of pipeline writers and decryption modules, the file-system
// parameters of one mount path, a parsed data-server mount path, and the
// deduplication database's primary record.
//
// Records that a platform library reads by address keep the exact layout it
// expects; their sizes and offsets are checked at compile time below. Every
// constructor sets the values listed in its comment and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <new>
#include <string>
#include <type_traits>

class EvEvent;
struct AuxCopyDataInfo;

// Argument record of the NAS copy library's copy and validation calls
// (168 bytes): fourteen 64-bit words, the job token, three 64-bit words. The
// constructor zeroes every word and leaves the job token empty.
struct NasCopyThreadArgs_t {
  NasCopyThreadArgs_t()
      : m_pEvEvent(nullptr),
        m_ullStoragePolicyId(0),
        m_ullOstrCellId(0),
        m_ullJobId(0),
        m_ullFileMarker(0),
        m_ullSrcVolumeId(0),
        m_ullSrcDrivePoolId(0),
        m_ullChunkId(0),
        m_pAuxCopyDataInfoList(nullptr),
        m_ullDestMediaGroupId(0),
        m_ullDestCopyId(0),
        m_ullDestDrivePoolId(0),
        m_ullDestStreamNumber(0),
        m_ullSrcCopyId(0),
        m_strJobToken(),
        m_ullDestRCId(0),
        m_ullSequenceNumber(0),
        m_ullSrcRCId(0) {}

  EvEvent* m_pEvEvent;                                // caller's event log
  uint64_t m_ullStoragePolicyId;
  uint64_t m_ullOstrCellId;                           // of the chunk
  uint64_t m_ullJobId;
  uint64_t m_ullFileMarker;                           // file marker number of the chunk
  uint64_t m_ullSrcVolumeId;
  uint64_t m_ullSrcDrivePoolId;
  uint64_t m_ullChunkId;
  std::list<AuxCopyDataInfo>* m_pAuxCopyDataInfoList; // caller's archive-file list
  uint64_t m_ullDestMediaGroupId;
  uint64_t m_ullDestCopyId;
  uint64_t m_ullDestDrivePoolId;
  uint64_t m_ullDestStreamNumber;
  uint64_t m_ullSrcCopyId;
  std::string m_strJobToken;
  uint64_t m_ullDestRCId;
  uint64_t m_ullSequenceNumber;                       // of the chunk request
  uint64_t m_ullSrcRCId;
};

static_assert(std::is_standard_layout<NasCopyThreadArgs_t>::value, "NasCopyThreadArgs_t layout");
static_assert(sizeof(std::string) == 32, "the NAS copy library expects a 32-byte string object");
static_assert(sizeof(NasCopyThreadArgs_t) == 168, "NasCopyThreadArgs_t size");
static_assert(offsetof(NasCopyThreadArgs_t, m_pEvEvent) == 0, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullStoragePolicyId) == 8, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullOstrCellId) == 16, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullJobId) == 24, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullFileMarker) == 32, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullSrcVolumeId) == 40, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullSrcDrivePoolId) == 48, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullChunkId) == 56, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_pAuxCopyDataInfoList) == 64, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullDestMediaGroupId) == 72, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullDestCopyId) == 80, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullDestDrivePoolId) == 88, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullDestStreamNumber) == 96, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullSrcCopyId) == 104, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_strJobToken) == 112, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullDestRCId) == 144, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullSequenceNumber) == 152, "");
static_assert(offsetof(NasCopyThreadArgs_t, m_ullSrcRCId) == 160, "");

// Encryption arguments for a pipeline writer (type 6) or a decryption module
// (type 12): six 32-bit words followed by as many archive-file ids as
// m_uNumAfIds says. The record as declared holds one id; a caller with more
// ids uses Create(n), which allocates room for 6 + n words, and Destroy().
// The constructor sets the flags to 1 and the next five words to 0; the id
// words are left as they are.
struct SetEncryptArgs_t {
  SetEncryptArgs_t()
      : m_uFlags(1), m_uOstrCellId(0), m_uCopyId(0), m_uSrcCopyId(0), m_uType(0), m_uNumAfIds(0) {}

  // A record with room for n archive-file ids (at least one), constructed in
  // place. Release it with Destroy().
  static SetEncryptArgs_t* Create(uint32_t n) {
    size_t words = 6 + static_cast<size_t>(n == 0 ? 1 : n);
    uint32_t* storage = new uint32_t[words]();
    return new (storage) SetEncryptArgs_t();
  }
  static void Destroy(SetEncryptArgs_t* args) {
    if (args == nullptr) return;
    args->~SetEncryptArgs_t();
    delete[] reinterpret_cast<uint32_t*>(args);
  }

  // The id words, m_uNumAfIds of them (bounded by what the record was made for).
  uint32_t* AfIds() { return m_uAfIds; }
  const uint32_t* AfIds() const { return m_uAfIds; }

  uint32_t m_uFlags;
  uint32_t m_uOstrCellId;
  uint32_t m_uCopyId;      // the copy whose keys are meant
  uint32_t m_uSrcCopyId;
  uint32_t m_uType;        // 6 pipeline writer, 12 decryption module
  uint32_t m_uNumAfIds;
  uint32_t m_uAfIds[1];
};

static_assert(std::is_standard_layout<SetEncryptArgs_t>::value, "SetEncryptArgs_t layout");
static_assert(sizeof(SetEncryptArgs_t) == 28, "SetEncryptArgs_t size");
static_assert(offsetof(SetEncryptArgs_t, m_uFlags) == 0, "");
static_assert(offsetof(SetEncryptArgs_t, m_uOstrCellId) == 4, "");
static_assert(offsetof(SetEncryptArgs_t, m_uCopyId) == 8, "");
static_assert(offsetof(SetEncryptArgs_t, m_uSrcCopyId) == 12, "");
static_assert(offsetof(SetEncryptArgs_t, m_uType) == 16, "");
static_assert(offsetof(SetEncryptArgs_t, m_uNumAfIds) == 20, "");
static_assert(offsetof(SetEncryptArgs_t, m_uAfIds) == 24, "");

// Host part of a mount path's file-system parameters: a number (used by
// data-server type 3), the data-server part of a data-server mount path, the
// mount path (its root directory), and an extra data-server text.
struct CFSHost {
  CFSHost() : m_nNumber(0) {}

  int32_t m_nNumber;
  std::string m_strDataServerPart;
  std::string m_strPath;
  std::string m_strExtra;
};

// User part of a mount path's file-system parameters. The password text is
// the mount-path configuration's stored form, handed on unchanged to the
// platform's file-system layer; it is never written to a log.
struct CFSUser {
  CFSUser() : m_ullReserved(0) {}

  std::string m_strUserName;
  std::string m_strStoredPassword;
  uint64_t m_ullReserved;
};

// File-system parameters of one mount path, as the platform's file-system
// layer takes them. File-system types: 0 local disk, 1 cloud, 2 data server,
// 4 and 6 hybrid cloud, 5 local cache of a hybrid-cloud volume. The
// constructor leaves the type 0 (whoever fills the record sets it), the
// subtype -1 and every other number 0 and text empty. Copies copy every field.
struct CFSInitParams {
  enum : int32_t {
    kFSTypeLocal = 0,
    kFSTypeCloud = 1,
    kFSTypeDataServer = 2,
    kFSTypeHybridCloud = 4,
    kFSTypeHybridCloudCache = 5,
    kFSTypeHybridCloud2 = 6,
  };

  CFSInitParams()
      : m_nFSType(0),
        m_nSubType(-1),
        m_ullJobId(0),
        m_nReserved1(0),
        m_nMountPathId(0),
        m_nCacheMountPathId(0),
        m_nReserved2(0) {}
  CFSInitParams(const CFSInitParams&) = default;
  CFSInitParams& operator=(const CFSInitParams&) = default;

  bool IsFSTypeHybridCloud() const { return m_nFSType == kFSTypeHybridCloud || m_nFSType == kFSTypeHybridCloud2; }
  bool IsFSTypeCloud() const { return m_nFSType == kFSTypeCloud || IsFSTypeHybridCloud(); }

  int32_t m_nFSType;
  int32_t m_nSubType;            // cloud device type, or the data-server type
  uint64_t m_ullJobId;           // handed to the remote-file factory
  int32_t m_nReserved1;
  CFSHost m_host;
  CFSUser m_user;
  std::string m_strPhysicalMachine;
  int32_t m_nMountPathId;
  int32_t m_nCacheMountPathId;   // set with type 5
  std::string m_strReserved;
  int32_t m_nReserved2;
};

// A data-server mount path as the platform's parser returns it (192 bytes).
// Constructed unparsed: data-server type -1, other numbers 0, texts empty.
// For data-server type 3 the host number and the extra host text are filled
// too and go to the matching fields of CFSHost.
struct DataServerMountPathInfo {
  DataServerMountPathInfo()
      : m_bParsed(false),
        m_nDataServerType(-1),
        m_nHostNumber(0),
        m_nReserved1(0),
        m_nReserved2(0),
        m_nReserved3(0),
        m_nReserved4(0) {}

  bool m_bParsed;
  int32_t m_nDataServerType;
  int32_t m_nHostNumber;
  int32_t m_nReserved1;
  std::string m_strHostPart;     // goes to CFSHost::m_strDataServerPart
  std::string m_strHostExtra;    // goes to CFSHost::m_strExtra (type 3)
  int32_t m_nReserved2;
  std::string m_strPath;
  int32_t m_nReserved3;
  int32_t m_nReserved4;
  std::string m_strReserved1;
  std::string m_strReserved2;
};

static_assert(std::is_standard_layout<DataServerMountPathInfo>::value, "DataServerMountPathInfo layout");
static_assert(sizeof(DataServerMountPathInfo) == 192, "DataServerMountPathInfo size");
static_assert(offsetof(DataServerMountPathInfo, m_bParsed) == 0, "");
static_assert(offsetof(DataServerMountPathInfo, m_nDataServerType) == 4, "");
static_assert(offsetof(DataServerMountPathInfo, m_nHostNumber) == 8, "");
static_assert(offsetof(DataServerMountPathInfo, m_nReserved1) == 12, "");
static_assert(offsetof(DataServerMountPathInfo, m_strHostPart) == 16, "");
static_assert(offsetof(DataServerMountPathInfo, m_strHostExtra) == 48, "");
static_assert(offsetof(DataServerMountPathInfo, m_nReserved2) == 80, "");
static_assert(offsetof(DataServerMountPathInfo, m_strPath) == 88, "");
static_assert(offsetof(DataServerMountPathInfo, m_nReserved3) == 120, "");
static_assert(offsetof(DataServerMountPathInfo, m_nReserved4) == 124, "");
static_assert(offsetof(DataServerMountPathInfo, m_strReserved1) == 128, "");
static_assert(offsetof(DataServerMountPathInfo, m_strReserved2) == 160, "");

// The deduplication database's primary (block) record, 152 bytes. The
// constructor zeroes every field. The top 4 bits of the primary id name the
// database split; the link is (container-file number << 32 | offset).
struct CPrimaryRecord {
  // The block is good inside a partly corrupted container file.
  static constexpr uint32_t kFlagGoodInCorruptContainer = 0x400;
  // Cleared by reconstruction.
  static constexpr uint32_t kFlagReconClear = 0x10;

  CPrimaryRecord()
      : m_uReserved0(0),
        m_uFlags(0),
        m_uVolumeId(0),
        m_uReserved1(0),
        m_bySignature{},
        m_uMountPathId(0),
        m_uReserved2{},
        m_ullPrimaryId(0),
        m_ullReserved3(0),
        m_ullChunkId(0),
        m_ullReserved4(0),
        m_ullLink(0),
        m_ullSignatureCRC64(0) {}

  uint32_t SplitOfPrimaryId() const { return static_cast<uint32_t>(m_ullPrimaryId >> 60); }

  uint32_t m_uReserved0;
  uint32_t m_uFlags;
  uint32_t m_uVolumeId;
  uint32_t m_uReserved1;
  unsigned char m_bySignature[64];  // block signature
  uint32_t m_uMountPathId;
  uint32_t m_uReserved2[5];
  uint64_t m_ullPrimaryId;
  uint64_t m_ullReserved3;
  uint64_t m_ullChunkId;
  uint64_t m_ullReserved4;
  uint64_t m_ullLink;
  uint64_t m_ullSignatureCRC64;     // CRC-64 of the block signature
};

static_assert(std::is_standard_layout<CPrimaryRecord>::value, "CPrimaryRecord layout");
static_assert(sizeof(CPrimaryRecord) == 152, "CPrimaryRecord size");
static_assert(offsetof(CPrimaryRecord, m_uReserved0) == 0, "");
static_assert(offsetof(CPrimaryRecord, m_uFlags) == 4, "");
static_assert(offsetof(CPrimaryRecord, m_uVolumeId) == 8, "");
static_assert(offsetof(CPrimaryRecord, m_uReserved1) == 12, "");
static_assert(offsetof(CPrimaryRecord, m_bySignature) == 16, "");
static_assert(offsetof(CPrimaryRecord, m_uMountPathId) == 80, "");
static_assert(offsetof(CPrimaryRecord, m_uReserved2) == 84, "");
static_assert(offsetof(CPrimaryRecord, m_ullPrimaryId) == 104, "");
static_assert(offsetof(CPrimaryRecord, m_ullReserved3) == 112, "");
static_assert(offsetof(CPrimaryRecord, m_ullChunkId) == 120, "");
static_assert(offsetof(CPrimaryRecord, m_ullReserved4) == 128, "");
static_assert(offsetof(CPrimaryRecord, m_ullLink) == 136, "");
static_assert(offsetof(CPrimaryRecord, m_ullSignatureCRC64) == 144, "");
