// A real controller running real copy workers: the coordinator is played by
// the test on the far end of a loopback session, the media manager answers
// chunk lists that the test builds from generated sample data, and the data
// movers, pipeline writers and NAS library are the platform stand-ins on
// folders under a temporary directory.
//
// Copies: 1 is the source (mount path src/), 2 and 3 the destinations
// (dst2/, dst3/). Each destination's stream has RC id 100 + copy id.
//
// The checks of what a destination holds do not trust the writer: they walk
// the CHUNK_DATA files under both mount paths themselves.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coordination/ZRJobReplController.h"
#include "platform/base/zrassert.h"
#include "platform/counters/ZrCounters.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/datamover/MMS2BaseError.h"
#include "platform/jm/JMSimulator.h"
#include "platform/jm/ZRJobPerfManager.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/mm/MMSimulator.h"
#include "platform/nas/NasAuxCopy.h"
#include "platform/network/CZrNetwork.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"
#include "platform/time/ZrTime.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace copytest {

const char kCoordHost[] = "coord-host";
const char kMAHost[] = "ma1";
const uint64_t kSrcCopy = 1;
const int64_t kJobId = 4711;
const int kReader = 1;
// A stream's final status as the controller sends it to the coordinator.
const int64_t kCompleted = 4;
const int64_t kFailed = 5;

// One tag as found on disk: its header bytes and payload.
struct Tag {
  std::vector<unsigned char> header;
  std::vector<unsigned char> payload;
  int64_t afOffset = 0;  // archive-file offset of the header (source only)
  uint32_t archFileId = 0;
};

// The tags of one CHUNK_DATA file, walked by header and payload length only.
// `parts` (archive file id, offset, size) gives archive-file offsets.
inline std::vector<Tag> ReadTags(const std::string& path, const std::vector<SampleArchFilePart>& parts = {}) {
  std::vector<Tag> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int64_t pos = 0;
  size_t part = 0;
  int64_t partStart = 0;
  for (;;) {
    Tag t;
    t.header.resize(96);
    if (std::fread(t.header.data(), 1, 96, f) != 96) break;
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(t.header.data());
    t.archFileId = h.ArchFileId();
    t.payload.resize(h.PayloadLength());
    if (!t.payload.empty() && std::fread(t.payload.data(), 1, t.payload.size(), f) != t.payload.size()) break;
    while (part < parts.size() && pos >= partStart + parts[part].physSize) {
      partStart += parts[part].physSize;
      ++part;
    }
    if (part < parts.size()) t.afOffset = parts[part].physOffset + (pos - partStart);
    pos += 96 + static_cast<int64_t>(t.payload.size());
    out.push_back(std::move(t));
  }
  std::fclose(f);
  return out;
}

// Every CHUNK_DATA under a mount path, ordered by chunk id.
inline std::vector<std::string> ChunkFiles(const std::string& mountPath) {
  std::vector<std::pair<uint64_t, std::string>> found;
  DIR* top = opendir(mountPath.c_str());
  if (top == nullptr) return {};
  while (dirent* v = readdir(top)) {
    if (std::strncmp(v->d_name, "V_", 2) != 0) continue;
    const std::string vol = mountPath + "/" + v->d_name;
    DIR* d = opendir(vol.c_str());
    if (d == nullptr) continue;
    while (dirent* c = readdir(d)) {
      if (std::strncmp(c->d_name, "CHUNK_", 6) != 0) continue;
      found.emplace_back(std::strtoull(c->d_name + 6, nullptr, 10), vol + "/" + c->d_name + "/CHUNK_DATA");
    }
    closedir(d);
  }
  closedir(top);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& p : found) out.push_back(p.second);
  return out;
}

// Two tags are the same copy but for the next-header word.
inline bool SameTag(const Tag& a, const Tag& b) {
  if (a.header.size() != 96 || b.header.size() != 96 || a.payload != b.payload) return false;
  return std::memcmp(a.header.data(), b.header.data(), 56) == 0 &&
         std::memcmp(a.header.data() + 60, b.header.data() + 60, 36) == 0;
}

// What the test coordinator received.
struct Sent {
  long tag;
  int64_t reader;
  int64_t value2;  // status, or copy id of a freed stream
  int64_t value4;  // RC id of a freed stream
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TqMessageBase::ResetKeyMismatchCount();
    unsetenv("ZR_PLUGIN_DIR");
    ZrTime::SetScale(100000);
    MMSimulator::Instance().Reset();
    JMSimulator::Instance().Reset();
    DataMoverSimulator::Instance().Reset();
    PipelineSimulator::Instance().Reset();
    NasSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    ZRJobPerfManager::Reset();
    MMS2BaseError::ResetCodes();
    CStopWatch::ResetAbandonedSamples();
    ZRPlatformInfo::ClearOverrides();
    // At this clock scale the stuck-reader limit is a few real milliseconds:
    // a busy machine would fail a healthy stream. No copy test is about it.
    ZRPlatformInfo::SetOverride("RovarUreru", "ZRJobReplicator_READERSTUCKTIMEINTERVAL", uint64_t(1000000000));
    CZrNetworkServer::Instance().Reset();
    ZrAssert::Reset();
    char tmpl[] = "/tmp/zr-copytest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (uint64_t copy : {uint64_t(1), uint64_t(2), uint64_t(3)})
      ZRChunkStore::Instance().SetCopyMountPath(copy, MountPath(copy));
    auto pair = CZrNetworkServer::Instance().CreateSessionPair(kCoordHost, kMAHost);
    controllerEnd = pair.second;
    CZrNetworkServer::Receiver r;
    r.onXml = [this](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer*, ZrnHandle_t, TqMessageBase* m) -> CKaError {
      if (m != nullptr) {
        Sent s{m->getTagID(), 0, 0, 0};
        if (s.tag == MediaManager::JobReplStreamStatusReq::kTagId) {
          s.reader = m->getint64(MediaManager::JobReplStreamStatusReq::kReaderId);
          s.value2 = m->getint64(MediaManager::JobReplStreamStatusReq::kStatus);
        } else if (s.tag == MediaManager::JobReplFreeCopyStreamReq::kTagId) {
          s.reader = m->getint64(MediaManager::JobReplFreeCopyStreamReq::kReaderId);
          s.value2 = m->getint64(MediaManager::JobReplFreeCopyStreamReq::kCopyId);
          s.value4 = m->getint64(MediaManager::JobReplFreeCopyStreamReq::kRCId);
        }
        std::lock_guard<std::mutex> l(sentMu);
        sent.push_back(s);
      }
      CZrNetworkServer::CleanXmlBuffer(m);
      return CKaError::Success();
    };
    CZrNetworkServer::Instance().SetHostReceiver(kCoordHost, r);
  }

  void TearDown() override {
    if (controller != nullptr) Stop();
    CZrNetworkServer::Instance().WaitIdle(60000);
    CZrNetworkServer::Instance().Reset();
    EXPECT_EQ(0, TqMessageBase::KeyMismatchCount()) << "a message field was read or written with the wrong tag or key";
    if (HasFailure()) {
      std::vector<std::string> lines = capture.lines();
      size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
      for (size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
    }
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
  }

  std::string MountPath(uint64_t copy) const { return root + (copy == kSrcCopy ? "/src" : "/dst" + std::to_string(copy)); }

  // Generates source data; the chunks are kept in `chunks`.
  void Generate(const SampleDataOptions& o) {
    std::string error;
    ASSERT_EQ(SampleDataGenerator::Generate(MountPath(kSrcCopy), o, &chunks, &error), 0) << error;
  }

  // A chunk list of the given sample chunks for the destination copies,
  // each archive file targeting every copy from its start unless `readStart`
  // (copy, archive file) says otherwise. Chunk numbers follow the parts of
  // each archive file.
  MMChunkList ListOf(const std::vector<SampleChunk>& list, const std::vector<uint64_t>& dests,
                     const std::map<std::pair<uint64_t, uint32_t>, int64_t>& readStart = {},
                     uint64_t afFlags = 0, uint64_t srcType = 1, std::vector<uint64_t> destTypes = {}) {
    MMChunkList out;
    out.srcDrivePoolType = srcType;
    out.destDrivePoolTypes = destTypes.empty() ? std::vector<uint64_t>(dests.size(), 1) : destTypes;
    for (const SampleChunk& c : list) {
      MMChunk m;
      m.chunkId = c.chunkId;
      m.volumeId = c.volumeId;
      m.ostrCellId = 5;
      m.physSize = c.physSize;
      m.logicalSize = c.logicalSize;
      for (const SampleArchFilePart& p : c.parts) {
        MMArchFile af;
        af.archFileId = p.archFileId;
        af.chunkNumber = ++chunkNumbers[p.archFileId];
        af.physOffset = p.physOffset;
        af.physSize = p.physSize;
        af.logicalOffset = p.logicalOffset;
        af.logicalSize = p.logicalSize;
        af.flags = afFlags;
        for (uint64_t d : dests) {
          MMTargetCopy t;
          t.copyId = d;
          auto it = readStart.find(std::make_pair(d, p.archFileId));
          t.physReadStart = it != readStart.end() ? it->second : p.physOffset;
          af.targets.push_back(t);
        }
        m.archFiles.push_back(af);
      }
      out.chunks.push_back(m);
    }
    return out;
  }

  // Copy 3 (the last target of each archive file) gets nothing of the
  // archive files at `positions` of every chunk: their copy-3 targets go,
  // and `readStart` says so for Expected.
  void DropCopy3From(MMChunkList& list, const std::vector<size_t>& positions,
                     std::map<std::pair<uint64_t, uint32_t>, int64_t>& readStart) {
    for (size_t c = 0; c < list.chunks.size(); ++c) {
      for (size_t p : positions) {
        MMArchFile& af = list.chunks[c].archFiles[p];
        readStart[std::make_pair(uint64_t(3), static_cast<uint32_t>(af.archFileId))] = LLONG_MAX;
        af.targets.pop_back();
      }
    }
  }

  void Queue(const MMChunkList& list) { MMSimulator::Instance().QueueChunkList(kJobId, kReader, list); }

  // A controller of an auxiliary copy, started by the coordinator.
  void MakeController(int jobType = ZR_JOBTYPE_AUXCOPY) {
    wrapper.reset(new CZRRepJobCtrlWrapper());
    wrapper->setNonCtrlMonitor();
    wrapper->setJobId(CKaString(std::to_string(kJobId)));
    wrapper->setJobToken("4711:1:1");
    wrapper->setJobType(jobType);
    wrapper->setLocalClientName(kMAHost);
    ASSERT_TRUE(wrapper->init("xs"));
    controller = new CZRJobReplicatorController();
    ASSERT_TRUE(controller->Initialize(wrapper.get(), 0, "", "4711:1:1"));
    Deliver(new MediaManager::JobReplAgentStartReq());
  }

  void Deliver(TqMessageBase* m) {
    JobReplMsg* e = new JobReplMsg();
    e->m_nCallbackType = CZrNetworkServer::RECEIVE;
    e->m_hSession = controllerEnd;
    e->m_pServer = &CZrNetworkServer::Instance();
    e->m_pMsg = m;
    e->m_strRemoteClientName = kCoordHost;
    controller->OnMsgReceived(e);
  }

  static MediaManager::JobReplCopyStreamInfo Stream(uint64_t copyId, uint64_t poolType, uint64_t rcId) {
    MediaManager::JobReplCopyStreamInfo s;
    using Csi = MediaManager::JobReplCopyStreamInfo;
    s.setstring(Csi::kMAName, kMAHost);
    s.setint64(Csi::kCopyId, static_cast<int64_t>(copyId));
    s.setint64(Csi::kStreamNumber, kReader);
    s.setint64(Csi::kDrivePoolId, 7);
    s.setint64(Csi::kDrivePoolType, static_cast<int64_t>(poolType));
    s.setint64(Csi::kRCId, static_cast<int64_t>(rcId));
    s.setstring(Csi::kCopyName, "copy" + std::to_string(copyId));
    return s;
  }

  // Assigns the stream: source copy 1 to the destinations (with their drive
  // pool types), and runs the job until the stream's state reached the
  // coordinator. Returns that state (-1 when it never came). `onTick` runs
  // on the controller's thread before each of its idle steps.
  int64_t Run(const std::vector<uint64_t>& dests, uint64_t srcType = 1, std::vector<uint64_t> destTypes = {},
              const std::function<void()>& onTick = nullptr) {
    if (controller == nullptr) MakeController();
    auto* req = new MediaManager::JobReplAssignStreamReq();
    using Assign = MediaManager::JobReplAssignStreamReq;
    req->setint64(Assign::kReaderId, kReader);
    req->setObjectAccessor(Stream(kSrcCopy, srcType, 50), Assign::kSrcStream);
    for (size_t i = 0; i < dests.size(); ++i)
      req->appendlistobject(Stream(dests[i], destTypes.empty() ? 1 : destTypes[i], 100 + dests[i]), Assign::kDestStreams);
    Deliver(req);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int64_t s = StreamState();
      if (s >= 0) {
        Stop();
        return s;
      }
      if (onTick) onTick();
      controller->OnIdle();
    }
    return -1;
  }

  void Stop() {
    controller->SetQuitFlag();
    controller->WaitForControllerQuit();
    delete controller;
    controller = nullptr;
  }

  int64_t StreamState() {
    std::lock_guard<std::mutex> l(sentMu);
    for (const Sent& s : sent)
      if (s.tag == MediaManager::JobReplStreamStatusReq::kTagId && s.reader == kReader) return s.value2;
    return -1;
  }

  std::vector<Sent> FreedStreams() {
    std::lock_guard<std::mutex> l(sentMu);
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.tag == MediaManager::JobReplFreeCopyStreamReq::kTagId) out.push_back(s);
    return out;
  }

  // The source tags a destination copy should hold: those of the given chunks
  // whose archive file targets it, from its read-start offset on, in order.
  std::vector<Tag> Expected(const std::vector<SampleChunk>& list, uint64_t copy,
                            const std::map<std::pair<uint64_t, uint32_t>, int64_t>& readStart = {}) {
    std::vector<Tag> out;
    for (const SampleChunk& c : list) {
      for (Tag& t : ReadTags(ZRChunkStore::ChunkDataPath(MountPath(kSrcCopy), c.volumeId, c.chunkId), c.parts)) {
        auto it = readStart.find(std::make_pair(copy, t.archFileId));
        if (it != readStart.end() && t.afOffset < it->second) continue;
        out.push_back(std::move(t));
      }
    }
    return out;
  }

  // Every tag under a destination's mount path, in chunk order.
  std::vector<Tag> Held(uint64_t copy) {
    std::vector<Tag> out;
    for (const std::string& f : ChunkFiles(MountPath(copy)))
      for (Tag& t : ReadTags(f)) out.push_back(std::move(t));
    return out;
  }

  // Compares what a destination holds with what it should hold.
  void ExpectHolds(uint64_t copy, const std::vector<Tag>& expected) {
    std::vector<Tag> held = Held(copy);
    ASSERT_EQ(held.size(), expected.size()) << "copy " << copy;
    for (size_t i = 0; i < held.size(); ++i) {
      ASSERT_TRUE(SameTag(held[i], expected[i])) << "copy " << copy << " tag " << i;
      const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(held[i].header.data());
      ASSERT_TRUE(PipeLineTag::CheckCrc(h, held[i].payload.data(), held[i].payload.size())) << "tag " << i;
    }
  }

  // The copy reports the media manager received with an error, as
  // (chunk id, error class, mm error, text).
  struct ReportedError {
    uint64_t chunkId;
    uint64_t copyId;
    uint64_t errorClass;
    uint64_t mmError;
    std::string text;
  };
  std::vector<ReportedError> ReportedErrors() {
    std::vector<ReportedError> out;
    for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
      for (const MMReportedEntry& e : call.entries)
        for (const AM_ChunkHandler_CopyStreamReport110Msg& r : e.copyReports)
          if (r.m_ullError != 0)
            out.push_back(ReportedError{e.entry.m_ullChunkId, r.m_ullCopyId, r.m_ullError, r.m_ullMMErrorCode,
                                        r.m_szErrorString});
    return out;
  }

  bool Reported(uint64_t errorClass, uint64_t mmError, const std::string& text) {
    for (const ReportedError& e : ReportedErrors())
      if (e.errorClass == errorClass && e.mmError == mmError && e.text.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<uint64_t> WriteLengths(uint64_t copy) {
    std::vector<uint64_t> out;
    for (const PLCall& c : PipelineSimulator::Instance().Calls())
      if (c.op == kPLOpWrite && c.copyId == copy && c.result == 0) out.push_back(c.value);
    return out;
  }

  EvDebugCapture capture;
  std::string root;
  std::vector<SampleChunk> chunks;
  std::map<uint32_t, uint64_t> chunkNumbers;
  ZrnHandle_t controllerEnd = 0;
  std::unique_ptr<CZRRepJobCtrlWrapper> wrapper;
  CZRJobReplicatorController* controller = nullptr;
  std::mutex sentMu;
  std::vector<Sent> sent;
};

}  // namespace copytest
