// The rewrite of one container without its holes: header and map checks, the
// merge, the copy into "<container>.compact2" (local or cloud) and the switch.
#include <algorithm>
#include <memory>

#include "AuxCopy/DedupChunksCompactor.h"
#include "platform/base/zrassert.h"
#include "platform/fs/CFSInterface.h"
#include "platform/counters/ZrCounters.h"
#include "platform/crc/KaCRC.h"
#include "platform/fs/CFileInterface.h"
#include "platform/remote/ZRBaseRemoteFile.h"
#include "platform/sis/CSFileCompactionMap.h"
#include "platform/sis/SingleInstancerFS.h"

namespace {
// Shrinks a container by writing its remaining ranges behind a new header and map, then putting
// that copy in the container's place. CompactSFile drives the run: it recovers an unfinished
// earlier one where needed, reads and checks header and map, merges the holes, compares the
// outcome with the file size and the index figures, and then has CreateCompactFile write the copy.
// Local data passes through a buffer piece by piece; cloud data is copied by the remote store,
// with a callback that checks ranges. Copying leaves the original alone; SwitchCompactableFile
// replaces it as the last step.
const char* kTag = "CompactSFile";
// A kept range is copied in pieces of at most this many bytes, so that ranges
// of any length fit the copy buffer and the 32-bit file calls.
const uint64_t kMaxCopyPiece = 64ull << 20;
// Smallest size the copy buffer is given, so that a row of short, slowly growing ranges does not
// resize it again and again.
const uint32_t kMinReadBuffer = 524288;
const int kShortReadMM = 30030;

// A write that moves fewer bytes than asked is a failure: the copy would be
// shorter than its map says.
CKaError WriteAll(CFileInterface* f, const char* data, uint32_t length) {
  uint32_t written = 0;
  CKaError e = f->Write(data, length, &written);
  if (!e.IsError() && written != length)
    e = FXErrorUtil::ErrorMM(FX_LOCATION(), 30031, "Wrote [%u] of [%u] bytes to [%s].", written, length,
                             f->GetPath().c_str());
  return e;
}

double Secs(const CStopWatch& w) { return static_cast<double>(w.TotalMs()) / 1000.0; }

// As the limit for SFileRangeFits it leaves just the test that offset plus length does not wrap.
const uint64_t kNoLimit = ~0ull;

// Offsets and lengths from disk are summed and compared by the merge; none
// may wrap. Extents past the end of the file are left to the merge's size
// check, which reports them as a merge failure.
bool ExtentsFit(const CSFileCompactionMap& map) {
  // Both the original and the current offset are tested. An offset of 2^64 - 10 with length 20
  // would wrap round to 10 and pass for a small, valid end.
  for (const SCompactionMapEntry& e : map.Entries())
    if (!SFileRangeFits(e.ullOrigOffset, e.ullLength, kNoLimit) ||
        !SFileRangeFits(e.ullCurOffset, e.ullLength, kNoLimit))
      return false;
  return true;
}
}  // namespace

void CDedupChunksCompactor::LogHoles(const SCompactSFileArgs& args, int level) {
  for (size_t i = 0; i < args.vHoles.size(); ++i) {
    const SSFileRange& h = args.vHoles[i];
    m_Log.DebugLvl(kTag, level, static_cast<int64_t>(m_ullJobId),
                   "New hole no [%u]. Offset [%llu]. Length [%llu]. StartPos [%lld]. EndPos [%lld].",
                   static_cast<unsigned>(i), static_cast<unsigned long long>(h.ullOffset),
                   static_cast<unsigned long long>(h.ullLength), static_cast<long long>(h.llStartPos),
                   static_cast<long long>(h.llEndPos));
  }
}

// Returns 0 when the container was rewritten or had nothing to remove, 1 when it was skipped, and
// -1 or the error's MM code on failure. args must carry the work item, the holes, and the data and
// free sizes from the index. bMergeFailure and bDataGainDetected are set here but not cleared, so
// their starting values are up to the caller.
int CDedupChunksCompactor::CompactSFile(SCompactSFileArgs& args) {
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  SCompactWorkItem& item = *args.pWorkItem;
  const CFSInitParams& params = item.FSInitParams;
  const std::string path = GetSFilePath(args);
  const std::string compactPath = path + SingleInstancer_FS::CompactSuffix();

  if (SingleInstancer_FS::IsSfileHardLink(path)) {
    m_Log.DebugLvl(kTag, 1, job, "%s: Warning: Skipping Sfile [%s] as it is hard link", kTag, path.c_str());
    ++m_uSfileTurnedHardLinkCount;
    return 1;
  }

  // Recovery runs at most once per call. A cloud container gets it up front; any other gets it
  // after its first failed open, and the open is then tried once more.
  bool recovered = false;
  if (params.m_nFSType == CFSInitParams::kFSTypeCloud) {
    CKaError re = SingleInstancer_FS::RecoverCompactableFileByParams(params, path, 0, &m_Log, true);
    if (re.IsError()) {
      m_Log.DebugLvl(kTag, 1, job, "Unable to detect/recover partial Sfile compaction. Sfile [%s]. Err [%s].",
                     path.c_str(), re.AsString().c_str());
      return -1;
    }
    recovered = true;
    std::unique_ptr<ZRBaseRemoteFile> remote(GetZRRemoteFile(params));
    if (!remote) {
      m_Log.DebugLvl(kTag, 1, job, "Unable create zrremotefile handle.");
      return -1;
    }
    uint64_t objects = 0, bytes = 0;
    // Eligibility is judged again, now by the bytes the store really holds. If the store gives no
    // size, or 0, this test is skipped and the run goes on.
    if (remote->GetObjectSize(path + ".FOLDER", objects, bytes) && bytes != 0) {
      // Stored 1000 with 700 of data leaves 300 free, or 30 percent. Stored 600 with 700 of data
      // would wrap in unsigned arithmetic, so it counts as 0 free.
      uint64_t actualFree = bytes > args.ullDataSize ? bytes - args.ullDataSize : 0;
      uint64_t sum = args.ullDataSize + actualFree;
      unsigned frg = sum == 0 ? 0 : static_cast<unsigned>(actualFree * 100 / sum);
      if (!IsSFileEligibleForCompaction(args.ullDataSize, actualFree)) {
        m_Log.DebugLvl(kTag, 1, job,
                       "SFILE [%u] not eligible for compaction. Actual Free space [%llu]. Logical Free space [%llu]. "
                       "Data size [%llu]. Frg [%u%%].",
                       args.uSFileNo, static_cast<unsigned long long>(actualFree),
                       static_cast<unsigned long long>(args.ullFreeSpace),
                       static_cast<unsigned long long>(args.ullDataSize), frg);
        return 1;
      }
      m_Log.DebugLvl(kTag, 1, job,
                     "Sfile [%u] is eligible for compaction. Actual Free space [%llu]. Logical Free space [%llu]. "
                     "Data size [%llu]. Frg [%u%%].",
                     args.uSFileNo, static_cast<unsigned long long>(actualFree),
                     static_cast<unsigned long long>(args.ullFreeSpace),
                     static_cast<unsigned long long>(args.ullDataSize), frg);
    }
  }

  std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(params));
  if (!file) {
    m_Log.DebugLvl(kTag, 1, job, "Unable to create file interface for SFILE [%s].", path.c_str());
    return -1;
  }
  for (;;) {
    CKaError oe = file->Open(path, ZR_O_RDONLY, 0x100, 0);
    if (!oe.IsError()) break;
    m_Log.DebugLvl(kTag, 1, job, "Unable to open handle to SFILE [%s]. Error [%s].", path.c_str(),
                   oe.AsString().c_str());
    if (recovered) return -1;
    CKaError re = SingleInstancer_FS::RecoverCompactableFileByParams(params, path, 0, &m_Log, true);
    if (re.IsError()) {
      m_Log.DebugLvl(kTag, 1, job, "Unable to detect/recover partial Sfile compaction. Sfile [%s]. Err [%s].",
                     path.c_str(), re.AsString().c_str());
      return -1;
    }
    recovered = true;
  }

  SDataFileHeader hdr;
  uint32_t got = 0;
  // From here on the reads follow each other without a seek, so data header, map header and
  // entries must be read in this order. The position reached is later handed to Merge.
  CKaError e = file->Read(&hdr, sizeof(hdr), &got);
  if (!e.IsError() && got != sizeof(hdr))
    e = FXErrorUtil::ErrorMM(FX_LOCATION(), kShortReadMM, "Read [%u] of [%zu] header bytes.", got, sizeof(hdr));
  if (e.IsError()) {
    m_Log.DebugLvl(kTag, 1, job, "Failed to read header from SFILE [%s]. Error [%s].", path.c_str(),
                   e.AsString().c_str());
    return -1;
  }
  hdr.ConvertToHBO();
  if (strncmp(hdr.szSignature, g_szSFileHdrSignature, sizeof(hdr.szSignature)) != 0) {
    // The field need not hold a terminator, so its length is bounded before it is logged as a
    // string.
    std::string sig(hdr.szSignature, strnlen(hdr.szSignature, sizeof(hdr.szSignature)));
    m_Log.DebugLvl(kTag, 1, job, "SFILE [%s] contains invalid header [%s].", path.c_str(), sig.c_str());
    return -1;
  }
  uint64_t fileSize = 0;
  e = file->Size(&fileSize);
  if (e.IsError()) {
    m_Log.DebugLvl(kTag, 1, job, "Unable to get size for SFILE [%s]. Error [%s].", path.c_str(), e.AsString().c_str());
    return -1;
  }

  CSFileCompactionMap map(&m_Log, m_ullJobId);
  SCompactionMapHeader mapHdr;
  if (hdr.uVersion >= 2) {
    e = file->Read(&mapHdr, sizeof(mapHdr), &got);
    if (!e.IsError() && got != sizeof(mapHdr))
      e = FXErrorUtil::ErrorMM(FX_LOCATION(), kShortReadMM, "Read [%u] of [%zu] map header bytes.", got,
                               sizeof(mapHdr));
    if (e.IsError()) {
      m_Log.DebugLvl(kTag, 1, job, "Failed to read compaction map header from SFILE [%s]. Error [%s].", path.c_str(),
                     e.AsString().c_str());
      return -1;
    }
    mapHdr.ConvertToHBO();
    if (strncmp(mapHdr.szSignature, g_szCompactionMapSignature, sizeof(mapHdr.szSignature)) != 0) {
      std::string sig(mapHdr.szSignature, strnlen(mapHdr.szSignature, sizeof(mapHdr.szSignature)));
      m_Log.DebugLvl(kTag, 1, job, "Compaction map in SFILE [%s] contains invalid header [%s].", path.c_str(),
                     sig.c_str());
      return -1;
    }
    if (mapHdr.uEntryCount != 0 && mapHdr.uSizeOnMedia != 0) {
      // Count and size describe the same block and must agree. The return below applies even where
      // the assertion does not stop the process.
      bool sizeOk = sizeof(SCompactionMapEntry) * mapHdr.uEntryCount == mapHdr.uSizeOnMedia;
      zrassert_InTeRnAl(sizeOk, "sizeof (SCompactionMapEntry) * MapHdr.uEntryCount == MapHdr.uSizeOnMedia",
                        __FILE__, __func__, __LINE__);
      if (!sizeOk) return -1;
      // The map is read whole: a header that claims more than the file holds
      // must not size the buffer.
      if (!SFileRangeFits(kSFileV2HeaderSize, mapHdr.uSizeOnMedia, fileSize)) {
        m_Log.DebugLvl(kTag, 1, job,
                       "Compaction map in SFILE [%s] is larger than the file. SizeOnMedia [%u]. SFileSize [%llu].",
                       path.c_str(), mapHdr.uSizeOnMedia, static_cast<unsigned long long>(fileSize));
        return -1;
      }
      std::vector<char> entries(mapHdr.uSizeOnMedia);
      e = file->Read(entries.data(), mapHdr.uSizeOnMedia, &got);
      if (!e.IsError() && got != mapHdr.uSizeOnMedia)
        e = FXErrorUtil::ErrorMM(FX_LOCATION(), kShortReadMM, "Read [%u] of [%u] map bytes.", got,
                                 mapHdr.uSizeOnMedia);
      if (e.IsError()) {
        m_Log.DebugLvl(kTag, 1, job, "Failed to read compaction map from SFILE [%s]. SizeOnMedia [%u]. Error [%s].",
                       path.c_str(), mapHdr.uSizeOnMedia, e.AsString().c_str());
        return -1;
      }
      // Taken over the entries as they are stored, before Unserialize interprets them. The
      // checksum for the new header is likewise taken over serialized bytes, so the two sides
      // agree.
      CKaCRC32 crc;
      crc.UpdateCRC32(entries.data(), entries.size());
      if (crc.GetCRC32() != mapHdr.uCRC32) {
        m_Log.DebugLvl(kTag, 1, job, "CRC32 mismatch between compaction map and header. CRC32 [%u] Header [%u].",
                       crc.GetCRC32(), mapHdr.uCRC32);
        return -1;
      }
      if (!map.Unserialize(entries.data(), mapHdr) || !ExtentsFit(map)) {
        m_Log.DebugLvl(kTag, 1, job, "Compaction map in SFILE [%s] is not well formed.", path.c_str());
        return -1;
      }
    }
  }

  // At least one byte must follow the header: a file exactly as long as its header is refused too.
  if (map.GetSFileHdrSize() >= fileSize) {
    m_Log.DebugLvl(kTag, 1, job,
                   "Cannot proceed as SFile size is smaller than expected. SFileSize [%llu]. SFileHdrSize [%llu].",
                   static_cast<unsigned long long>(fileSize), static_cast<unsigned long long>(map.GetSFileHdrSize()));
    map.Dump(1, "Before Merge");
    return -1;
  }
  int64_t curPos = 0;
  // Moves nothing and just reports the position, which is now right behind the header and map read
  // above.
  e = file->Seek(0, 1, &curPos);
  if (e.IsError()) {
    m_Log.DebugLvl(kTag, 1, job, "Cannot get current position for SFile [%d]. Error [%s].",
                   static_cast<int>(args.uSFileNo), e.AsString().c_str());
    return -1;
  }

  // The holes come from the caller and have not been through ExtentsFit, so they get the same test
  // against wrapping before the merge adds them up.
  for (const SSFileRange& h : args.vHoles) {
    if (!SFileRangeFits(h.ullOffset, h.ullLength, kNoLimit)) {
      m_Log.DebugLvl(kTag, 1, job, "Hole at [%llu] of SFILE [%s] runs past any offset. Len [%llu].",
                     static_cast<unsigned long long>(h.ullOffset), path.c_str(),
                     static_cast<unsigned long long>(h.ullLength));
      return -1;
    }
  }

  m_Log.DebugLvl(kTag, 3, job, "Compacting SFILE [%u].", args.uSFileNo);
  // Merge changes map in place; this copy keeps the earlier state for the dumps.
  CSFileCompactionMap before;
  before = map;
  std::vector<SSFileRange> keep;
  uint64_t mergeData = 0, mergeFreed = 0;
  // Turns map into the map of the new container and yields the ranges to copy, the bytes that stay
  // and the bytes that go. The two checks that follow test these figures before a copy is made
  // from them.
  map.Merge(args.vHoles, curPos, fileSize, keep, mergeData, mergeFreed);
  auto dumpAll = [&](int level) {
    before.Dump(level, "Before Merge");
    LogHoles(args, level);
    map.DumpValidRanges(level, keep);
    map.Dump(level, "After Merge");
  };
  dumpAll(3);

  // Version 0 and 1 containers have no map: their data begins right after
  // the 128-byte data header. Later versions count the entries their map
  // header declares, also when it stores none, so that a header whose count
  // and size disagree fails the size check instead of being taken as empty.
  uint64_t headerBytes = hdr.uVersion <= 1 ? kSFileDataHeaderSize
                                           : kSFileV2HeaderSize + sizeof(SCompactionMapEntry) * mapHdr.uEntryCount;
  // The file must be made up exactly of header, kept and freed bytes. For version 1, 700 kept and
  // 172 freed fit a file of 1000, as 128 + 700 + 172 = 1000; the same figures against a file of
  // 990 are a merge failure.
  if (headerBytes + mergeData + mergeFreed != fileSize) {
    args.bMergeFailure = true;
    m_Log.DebugLvl(kTag, 1, job,
                   "Merge failure. SFileSize [%llu]. SDataFileHeader size [%llu]. SFile version [%u]. "
                   "SCompactionMapHeader size [%llu]. Map header entry count [%u]. DataSize [%llu]. FreedSpace [%llu].",
                   static_cast<unsigned long long>(fileSize), 128ull, hdr.uVersion, 128ull, mapHdr.uEntryCount,
                   static_cast<unsigned long long>(mergeData), static_cast<unsigned long long>(mergeFreed));
    dumpAll(1);
    return -1;
  }
  // Kept bytes must equal the index figure, while freed bytes may be fewer, as after a run that
  // lost its index update. With 700 data and 300 free in the index, 700 and 172 pass, 690 and 182
  // fail, and 710 and 162 fail with bDataGainDetected set.
  if (args.ullDataSize != mergeData || mergeFreed > args.ullFreeSpace) {
    args.bMergeFailure = true;
    if (args.ullDataSize < mergeData) args.bDataGainDetected = true;
    m_Log.DebugLvl(kTag, 1, job,
                   "Merge failure. SFILE.idx: DataSize [%llu]. FreeSpace [%llu]. Merge: DataSize [%llu]. FreeSpace "
                   "[%llu]. SFileSize [%llu]. bDataGainDetected [%s].",
                   static_cast<unsigned long long>(args.ullDataSize), static_cast<unsigned long long>(args.ullFreeSpace),
                   static_cast<unsigned long long>(mergeData), static_cast<unsigned long long>(mergeFreed),
                   static_cast<unsigned long long>(fileSize), args.bDataGainDetected ? "true" : "false");
    dumpAll(1);
    return -1;
  }

  // Nothing left to remove: the holes are gone already (an earlier run
  // switched the container but lost its index update), or nothing would be
  // left. The checks above ran first, so a container that lost live data
  // (truncated) is a merge failure here too, not a container to mark.
  if (keep.empty()) {
    m_Log.DebugLvl(kTag, 3, job, "SFILE [%u] is already compacted. File size [%llu].", args.uSFileNo,
                   static_cast<unsigned long long>(fileSize));
    file->Close();
    return 0;
  }

  const uint32_t n = map.Size();
  // Laid out as data header, map header, then the entries. The zero fill gives a defined value to
  // bytes that nothing below writes.
  std::vector<char> header(kSFileV2HeaderSize + sizeof(SCompactionMapEntry) * n, 0);
  SDataFileHeader newHdr;
  memcpy(newHdr.szSignature, g_szSFileHdrSignature, sizeof(newHdr.szSignature));
  // The copy carries a map, so a container of version 0 or 1 becomes version 2 by being compacted.
  newHdr.uVersion = 2;
  newHdr.ConvertToNBO();
  memcpy(header.data(), &newHdr, sizeof(newHdr));
  // The entries go in before the map header is built, because its checksum is taken over their
  // serialized bytes.
  map.Serialize(header.data() + kSFileV2HeaderSize);
  SCompactionMapHeader newMapHdr;
  memcpy(newMapHdr.szSignature, g_szCompactionMapSignature, sizeof(newMapHdr.szSignature));
  newMapHdr.uEntryCount = n;
  newMapHdr.uSizeOnMedia = static_cast<uint32_t>(sizeof(SCompactionMapEntry) * n);
  CKaCRC32 crc;
  crc.UpdateCRC32(header.data() + kSFileV2HeaderSize, sizeof(SCompactionMapEntry) * n);
  newMapHdr.uCRC32 = crc.GetCRC32();
  // Must follow the last assignment: the fields are converted in place and no longer hold
  // host-order numbers afterwards.
  newMapHdr.ConvertToNBO();
  memcpy(header.data() + sizeof(SDataFileHeader), &newMapHdr, sizeof(newMapHdr));

  uint64_t ioBytes = 0;
  CStopWatch readWatch, writeWatch;
  e = CreateCompactFile(file.get(), compactPath, header, keep, ioBytes, readWatch, writeWatch);
  if (e.IsError()) {
    m_Log.DebugLvl(kTag, 1, job, "Unable to copy valid ranges from original SFILE [%s]. Error [%s].", path.c_str(),
                   e.AsString().c_str());
    // The container stays as it was; the part-written copy would only take
    // room (on a full file system, the room the store needs) until the
    // chunk's next compaction. Its handle is closed by now.
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    // Looked up first, so that a copy that was never created is not logged as a failed deletion.
    // If the deletion fails, that is just logged, and the caller still gets the error of the copy.
    bool exists = false;
    if (fs && !fs->PathExists(compactPath, &exists).IsError() && exists) {
      CKaError de = fs->DeleteFile(compactPath, 0);
      if (de.IsError())
        m_Log.DebugLvl(kTag, 1, job, "Unable to remove part-written SFILE [%s]. Error [%s].", compactPath.c_str(),
                       de.AsString().c_str());
    }
    // 30074 is the code for a kept range that does not begin with the expected tag, and for a
    // remote copy that failed without an error of its own. The maps and ranges are dumped to show
    // what the merge had decided.
    if (FXErrorUtil::GetMM(e) == 30074) {
      before.Dump(1, "Before Merge");
      map.Dump(1, "After Merge");
      map.DumpValidRanges(1, keep);
    }
    int mm = static_cast<int>(FXErrorUtil::GetMM(e));
    return mm != 0 ? mm : -1;
  }
  // Done before the switch, so that the source is not still held open while it is being replaced.
  // It was opened for reading, so a failed close loses no data and is just logged.
  CKaError ce = file->Close();
  if (ce.IsError())
    m_Log.DebugLvl(kTag, 1, job, "Unable to close handle on SFILE [%s]. Error [%s].", path.c_str(),
                   ce.AsString().c_str());
  // The container itself changes here. If this step fails, the function does not delete the copy,
  // unlike after a failed copy above.
  e = SingleInstancer_FS::SwitchCompactableFile(params, path, &m_Log);
  if (e.IsError()) {
    m_Log.DebugLvl(kTag, 1, job, "Failed to switch compactable file [%s]. Error [%s].", path.c_str(),
                   e.AsString().c_str());
    int mm = static_cast<int>(FXErrorUtil::GetMM(e));
    return mm != 0 ? mm : -1;
  }
  m_Log.DebugLvl(kTag, 3, job,
                 "Compacted SFILE [%s]. Freed space [%llu]. IO [%llu]. Read time [%.2f]. Write time [%.2f].",
                 path.c_str(), static_cast<unsigned long long>(mergeFreed), static_cast<unsigned long long>(ioBytes),
                 Secs(readWatch), Secs(writeWatch));
  item.UpdateRWTimeAndBytes(Secs(readWatch), Secs(writeWatch), ioBytes);
  return 0;
}

// Leaves the source open, with its position moved. It returns the first error; the target may then
// be incomplete, and removing it is left to the caller. A cloud source is passed on to
// CreateCompactFileCloud before a target is opened.
CKaError CDedupChunksCompactor::CreateCompactFile(CFileInterface* pSFileIfc, const std::string& target,
                                                  const std::vector<char>& header,
                                                  const std::vector<SSFileRange>& ranges, uint64_t& ioBytes,
                                                  CStopWatch& readWatch, CStopWatch& writeWatch) {
  const char* tag = "CreateCompactFile";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  if (pSFileIfc == nullptr) {
    m_Log.DebugLvl(tag, 1, job, "Error: pSFileIfc is NULL.");
    return FXErrorUtil::ErrorMM(FX_LOCATION(), 102, "pSFileIfc is NULL");
  }
  const std::string source = pSFileIfc->GetPath();
  if (pSFileIfc->GetType() == CFSInitParams::kFSTypeCloud)
    return CreateCompactFileCloud(pSFileIfc, target, header, ranges, ioBytes, readWatch, writeWatch);

  std::unique_ptr<CFileInterface> out(CFileInterface::GetFileInterfaceInstance(pSFileIfc->GetInitParams()));
  if (!out) {
    m_Log.DebugLvl(tag, 1, job, "Unable to create file interface for SFILE [%s].", target.c_str());
    return FXErrorUtil::ErrorMM(FX_LOCATION(), 105, "No file interface for [%s]", target.c_str());
  }
  CKaError e = out->Open(target, 0x241, 0x1FF, 0);
  if (e.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Unable to open handle to SFILE [%s]. Error [%s].", target.c_str(),
                   e.AsString().c_str());
    return e;
  }
  // The header goes first and the ranges follow without gaps, so they must be passed in the order
  // in which the map places them in the new file.
  e = WriteAll(out.get(), header.data(), static_cast<uint32_t>(header.size()));
  if (e.IsError()) {
    m_Log.DebugLvl(tag, 1, job, "Unable to write header on SFILE [%s]. Error [%s].", target.c_str(),
                   e.AsString().c_str());
    return e;
  }
  std::vector<char> buf;
  for (const SSFileRange& r : ranges) {
    e = pSFileIfc->Seek(static_cast<int64_t>(r.ullOffset), 0, nullptr);
    if (e.IsError()) {
      m_Log.DebugLvl(tag, 1, job, "Unable to seek to offset [%llu] on SFILE [%s]. Error [%s].",
                     static_cast<unsigned long long>(r.ullOffset), source.c_str(), e.AsString().c_str());
      return e;
    }
    // A range of 150 MiB is copied in pieces of 64, 64 and 22 MiB; a range of length 0 does not
    // enter the loop.
    for (uint64_t done = 0; done < r.ullLength;) {
      const uint32_t want = static_cast<uint32_t>(std::min(kMaxCopyPiece, r.ullLength - done));
      // The buffer grows but does not shrink, and later ranges reuse it: a first range of 1000
      // bytes makes it 524288 bytes, and one of 1 MiB then enlarges it to that size.
      if (buf.size() < want) buf.resize(std::max<size_t>(want, kMinReadBuffer));
      uint32_t got = 0;
      readWatch.Start();
      e = pSFileIfc->Read(buf.data(), want, &got);
      readWatch.Stop();
      if (e.IsError()) {
        m_Log.DebugLvl(tag, 1, job, "Unable to read [%llu] bytes at offset [%llu] from SFILE [%s]. Error [%s].",
                       static_cast<unsigned long long>(want), static_cast<unsigned long long>(r.ullOffset + done),
                       source.c_str(), e.AsString().c_str());
        return e;
      }
      // The rest is not read again. Accepting a partial piece would shift the data behind it
      // against the offsets in the map.
      if (got != want) {
        e = FXErrorUtil::ErrorMM(FX_LOCATION(), kShortReadMM, "Short read of [%s]", source.c_str());
        m_Log.DebugLvl(tag, 1, job, "Unable to read enough data [%llu] bytes from SFILE [%s]. Read [%u] bytes. Error [%s].",
                       static_cast<unsigned long long>(want), source.c_str(), got, e.AsString().c_str());
        return e;
      }
      // Just the first piece is tested, as later ones start in the middle of a range. The test
      // comes before the write, so a range without the tag ends the copy before its data reaches
      // the target.
      if (done == 0 && (got < sizeof(gszTAG_MAGIC_VER_1) ||
                        memcmp(buf.data(), gszTAG_MAGIC_VER_1, sizeof(gszTAG_MAGIC_VER_1)) != 0)) {
        m_Log.DebugLvl(tag, 1, job, "Data at [%llu] isn't valid. Len [%llu].", static_cast<unsigned long long>(r.ullOffset),
                       static_cast<unsigned long long>(r.ullLength));
        return FXErrorUtil::ErrorMM(FX_LOCATION(), 30074, "Data at [%llu] isn't valid.",
                                    static_cast<unsigned long long>(r.ullOffset));
      }
      writeWatch.Start();
      e = WriteAll(out.get(), buf.data(), got);
      writeWatch.Stop();
      if (e.IsError()) {
        m_Log.DebugLvl(tag, 1, job, "Unable to write data [%llu] bytes into SFILE [%s]. Error [%s].",
                       static_cast<unsigned long long>(got), target.c_str(), e.AsString().c_str());
        return e;
      }
      done += got;
    }
    ioBytes += r.ullLength;
  }
  writeWatch.Start();
  // Flush and close are both checked, because buffered data can fail to reach the file as late as
  // this. An error from either goes to the caller, which then does not switch to the copy.
  e = out->Flush();
  if (e.IsError()) {
    writeWatch.Stop();
    m_Log.DebugLvl(tag, 1, job, "Unable to flush SFILE [%s]. Line [%d], Error [%s].", target.c_str(), __LINE__,
                   e.AsString().c_str());
    return e;
  }
  e = out->Close();
  writeWatch.Stop();
  if (e.IsError())
    m_Log.DebugLvl(tag, 1, job, "Unable to close handle on SFILE [%s]. Error [%s].", target.c_str(),
                   e.AsString().c_str());
  return e;
}

// Hands the whole copy, header included, to the remote store in one call instead of moving the
// data through a buffer here. The handle is made from the source's own parameters.
CKaError CDedupChunksCompactor::CreateCompactFileCloud(CFileInterface* pSFileIfc, const std::string& target,
                                                       const std::vector<char>& header,
                                                       const std::vector<SSFileRange>& ranges, uint64_t& ioBytes,
                                                       CStopWatch& readWatch, CStopWatch& writeWatch) {
  const char* tag = "CreateCompactFileCloud";
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  if (pSFileIfc == nullptr) {
    m_Log.DebugLvl(tag, 1, job, "Error: pSFileIfc is NULL.");
    return FXErrorUtil::ErrorMM(FX_LOCATION(), 102, "pSFileIfc is NULL");
  }
  std::unique_ptr<ZRBaseRemoteFile> remote(GetZRRemoteFile(pSFileIfc->GetInitParams()));
  if (!remote) {
    m_Log.DebugLvl(tag, 1, job, "Unable create zrremotefile handle.");
    return FXErrorUtil::ErrorMM(FX_LOCATION(), 105, "No remote-file handle");
  }
  std::vector<ZRRFRange> rfRanges;
  for (const SSFileRange& r : ranges) {
    rfRanges.push_back(ZRRFRange(r.ullOffset, r.ullLength));
    // Added up before the copy is made, so the figure is meaningful only when the function
    // succeeds.
    ioBytes += r.ullLength;
  }
  // One call covers both reading and writing, so each watch shows its full duration; their sum
  // would count that time twice.
  readWatch.Start();
  writeWatch.Start();
  bool ok = remote->CopyRanges(pSFileIfc->GetPath(), target, rfRanges, header.data(), header.size(),
                               &CDedupChunksCompactor::IsRFRangeTagHeaderStatic, this);
  readWatch.Stop();
  writeWatch.Stop();
  if (ok) return CKaError::Success();
  CKaError e = remote->GetLastError();
  m_Log.DebugLvl(tag, 1, job, "Unable to copy valid ranges into [%s]. Error [%s].", target.c_str(),
                 e.AsString().c_str());
  // Keeps a false result from being returned as success when the remote file has recorded no
  // error.
  return e.IsError() ? e : FXErrorUtil::ErrorMM(FX_LOCATION(), 30074, "Remote copy failed");
}

// CopyRanges is given a plain function, so this forwards to the member. The context must be the
// compactor that was passed as this.
bool CDedupChunksCompactor::IsRFRangeTagHeaderStatic(void* context, const char* data, long long size,
                                                     const ZRRFRange& range) {
  return static_cast<CDedupChunksCompactor*>(context)->IsRFRangeTagHeader(data, size, range);
}

// Cloud counterpart of the tag test in CreateCompactFile: false for data that is too short or does
// not begin with the tag.
bool CDedupChunksCompactor::IsRFRangeTagHeader(const char* data, long long size, const ZRRFRange& range) {
  const int64_t job = static_cast<int64_t>(m_ullJobId);
  // Casting sizeof to the signed type makes a negative size fail too; as an unsigned comparison it
  // would count as huge, and memcmp would read data that is not there.
  if (size < static_cast<long long>(sizeof(gszTAG_MAGIC_VER_1))) {
    m_Log.DebugLvl("IsRFRangeTagHeader", 1, job, "Invalid size [%lld] for valid range at [%llu]. Len [%llu].", size,
                   static_cast<unsigned long long>(range.ullOffset), static_cast<unsigned long long>(range.ullLength));
    return false;
  }
  if (memcmp(data, gszTAG_MAGIC_VER_1, sizeof(gszTAG_MAGIC_VER_1)) == 0) return true;
  m_Log.DebugLvl("IsRFRangeTagHeader", 1, job, "Data at [%llu] isn't valid. Len [%llu].",
                 static_cast<unsigned long long>(range.ullOffset), static_cast<unsigned long long>(range.ullLength));
  return false;
}
