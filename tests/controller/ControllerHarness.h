// A controller under test, with the coordinator played by the test on the far
// end of a loopback session, the media manager and job manager simulated, and
// scripted workers made through the virtual-tape plug-in.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "coordination/ZRJobReplController.h"
#include "platform/jm/JMSimulator.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/mm/MMSimulator.h"
#include "platform/network/CZrNetwork.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/time/ZrTime.h"
#include "replicators/ReplicatorBase.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace ctltest {

const char kCoordHost[] = "coord-host";
const char kMAHost[] = "ma1";

// What the test tells a scripted worker to do with one chunk.
struct ChunkScript {
  int openErrorClass = 0;   // non-zero: the open fails with this read-error class
  bool processFails = false;
  bool blockInProcess = false;  // wait in ProcessData until Release()
  bool failSpecific = false;    // GetNextChunkSpecific refuses the chunk
};

// Process-wide script and journal of the scripted workers.
class Script {
 public:
  static Script& Get() {
    static Script* s = new Script();
    return *s;
  }
  // Forgets the script of earlier tests (a test program may run many in one
  // process). Called when no scripted worker runs.
  void Reset() {
    std::lock_guard<std::mutex> l(mu);
    chunks.clear();
    processed.clear();
    blocked = 0;
    released = false;
    reportThroughController = false;
    lastStatusTime = 0;
  }
  void Set(uint64_t chunkId, const ChunkScript& c) {
    std::lock_guard<std::mutex> l(mu);
    chunks[chunkId] = c;
  }
  ChunkScript For(uint64_t chunkId) {
    std::lock_guard<std::mutex> l(mu);
    auto it = chunks.find(chunkId);
    return it == chunks.end() ? ChunkScript() : it->second;
  }
  void Processed(int reader, uint64_t chunkId) {
    std::lock_guard<std::mutex> l(mu);
    processed[reader].push_back(chunkId);
    cv.notify_all();
  }
  std::vector<uint64_t> ProcessedBy(int reader) {
    std::lock_guard<std::mutex> l(mu);
    return processed[reader];
  }
  void Blocked() {
    std::lock_guard<std::mutex> l(mu);
    ++blocked;
    cv.notify_all();
  }
  bool WaitBlocked(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return blocked >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
  // Bounded: a test that fails before it releases still ends.
  void WaitReleased() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return released; });
  }
  // Verification workers hand each chunk's status to the controller.
  bool reportThroughController = false;
  // GetLastStatusUpdateTime answers this when not 0.
  time_t lastStatusTime = 0;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ChunkScript> chunks;
  std::map<int, std::vector<uint64_t>> processed;
  int blocked = 0;
  bool released = false;
};

// A worker whose source steps follow the script.
class ScriptedWorker : public ReplicatorBase {
 public:
  ScriptedWorker(CZRJobReplicatorController* c, CZRRepJobCtrlWrapper* w) : ReplicatorBase(c, w) {}

  static ReplicatorBase* Make(CZRJobReplicatorController* c, CZRRepJobCtrlWrapper* w) {
    return new ScriptedWorker(c, w);
  }

 protected:
  bool SetupEncryptionKeys() override { return true; }
  bool OpenSourceArchiveFile() override {
    ChunkScript s = Script::Get().For(Current());
    if (s.openErrorClass == 0) return true;
    SetError(s.openErrorClass, 9000 + s.openErrorClass, "scripted read error");
    m_bContinueOnError = s.openErrorClass == 6 || s.openErrorClass == 16;
    return false;
  }
  int ProcessData() override {
    const uint64_t chunk = Current();
    ChunkScript s = Script::Get().For(chunk);
    if (s.blockInProcess) {
      Script::Get().Blocked();
      Script::Get().WaitReleased();
    }
    if (s.processFails) return 1;
    Script::Get().Processed(GetWorkerId(), chunk);
    if (Script::Get().reportThroughController) {
      AM_ChunkHandler_VolChunkMsg status;
      status.chunkId = chunk;
      status.chunkOstrCellId = m_ThreadArgs.m_pReplChunkMsg->m_ullOstrCellId;
      m_pController->ReportStatus(status, this);
    }
    return 0;
  }
  bool GetNextChunkSpecific() override { return !Script::Get().For(Current()).failSpecific; }
  time_t GetLastStatusUpdateTime() override {
    time_t t = Script::Get().lastStatusTime;
    return t != 0 ? t : ReplicatorBase::GetLastStatusUpdateTime();
  }

 private:
  uint64_t Current() const {
    return m_ThreadArgs.m_pReplChunkMsg != nullptr ? m_ThreadArgs.m_pReplChunkMsg->m_ullChunkId : 0;
  }
};

// Releases the scripted workers when it goes, so that a test that fails while
// a worker is held leaves nothing waiting behind.
struct ReleaseOnExit {
  ~ReleaseOnExit() { Script::Get().Release(); }
};

// The test's side of the coordinator session: what the controller sent.
struct SentMsg {
  long tag;
  int64_t reader;
  int64_t status;
};

class Peer {
 public:
  void Add(const SentMsg& m) {
    std::lock_guard<std::mutex> l(mu);
    msgs.push_back(m);
    cv.notify_all();
  }
  std::vector<SentMsg> All() {
    std::lock_guard<std::mutex> l(mu);
    return msgs;
  }
  // The stream statuses sent for a reader.
  std::vector<int64_t> StatusesOf(int64_t reader) {
    std::vector<int64_t> out;
    for (const SentMsg& m : All())
      if (m.tag == MediaManager::JobReplStreamStatusReq::kTagId && m.reader == reader) out.push_back(m.status);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    msgs.clear();
  }
  size_t Count(long tag) {
    size_t n = 0;
    for (const SentMsg& m : All()) n += m.tag == tag ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SentMsg> msgs;
};

typedef void (*ScriptPlugin_t)(bool, bool, bool, GetIBMVTLAuxCopyReplicator_t);

inline ScriptPlugin_t PluginScript() {
  std::string path = std::string(ZR_TEST_PLUGIN_DIR) + "/libZrIBMTape.so";
  void* h = dlopen(path.c_str(), RTLD_NOW);
  return h != nullptr ? reinterpret_cast<ScriptPlugin_t>(dlsym(h, "ZrIBMTapeScript")) : nullptr;
}

struct StreamSpec {
  int reader = 1;
  uint64_t srcPoolType = 1;
  uint64_t srcPoolId = 7;
  std::vector<uint64_t> destPoolTypes{1};
};

inline MediaManager::JobReplCopyStreamInfo MakeStream(uint64_t copyId, uint64_t stream, uint64_t poolType,
                                                      uint64_t poolId) {
  MediaManager::JobReplCopyStreamInfo s;
  using Csi = MediaManager::JobReplCopyStreamInfo;
  s.setstring(Csi::kMAName, kMAHost);
  s.setint64(Csi::kCopyId, static_cast<int64_t>(copyId));
  s.setint64(Csi::kStreamNumber, static_cast<int64_t>(stream));
  s.setint64(Csi::kDrivePoolId, static_cast<int64_t>(poolId));
  s.setint64(Csi::kDrivePoolType, static_cast<int64_t>(poolType));
  s.setint64(Csi::kRCId, static_cast<int64_t>(100 + copyId));
  s.setstring(Csi::kCopyName, "copy" + std::to_string(copyId));
  return s;
}

inline MediaManager::JobReplAssignStreamReq* MakeAssign(const StreamSpec& spec) {
  auto* req = new MediaManager::JobReplAssignStreamReq();
  using Assign = MediaManager::JobReplAssignStreamReq;
  req->setint64(Assign::kReaderId, spec.reader);
  req->setObjectAccessor(MakeStream(1, spec.reader, spec.srcPoolType, spec.srcPoolId), Assign::kSrcStream);
  for (size_t i = 0; i < spec.destPoolTypes.size(); ++i)
    req->appendlistobject(MakeStream(2 + i, spec.reader, spec.destPoolTypes[i], 8), Assign::kDestStreams);
  return req;
}

// A chunk list of `n` chunks from `firstId`, one archive file each, in
// sequence for the destination copies 2 and up.
inline MMChunkList Chunks(uint64_t firstId, int n, uint64_t srcType = 1, std::vector<uint64_t> destTypes = {1}) {
  MMChunkList list;
  list.srcDrivePoolType = srcType;
  list.destDrivePoolTypes = destTypes;
  for (int i = 0; i < n; ++i) {
    MMChunk c;
    c.chunkId = firstId + static_cast<uint64_t>(i);
    c.ostrCellId = 5;
    MMArchFile af;
    af.archFileId = 1000 + c.chunkId;
    af.chunkNumber = 1;
    af.physSize = 100;
    for (size_t d = 0; d < destTypes.size(); ++d) af.targets.push_back(MMTargetCopy{2 + d, 0, 0, 0});
    c.archFiles.push_back(af);
    list.chunks.push_back(c);
  }
  return list;
}

class ControllerTest : public ::testing::Test {
 protected:
  static const int64_t kJobId = 4711;

  void SetUp() override {
    TqMessageBase::ResetKeyMismatchCount();
    setenv("ZR_PLUGIN_DIR", ZR_TEST_PLUGIN_DIR, 1);
    ZrTime::SetScale(100000);
    Script::Get().Reset();
    MMSimulator::Instance().Reset();
    JMSimulator::Instance().Reset();
    ZRPlatformInfo::ClearOverrides();
    CZrNetworkServer::Instance().Reset();
    plugin = PluginScript();
    ASSERT_NE(plugin, nullptr);
    plugin(true, true, false, &ScriptedWorker::Make);
    auto pair = CZrNetworkServer::Instance().CreateSessionPair(kCoordHost, kMAHost);
    coordEnd = pair.first;
    controllerEnd = pair.second;
    CZrNetworkServer::Receiver r;
    r.onXml = [this](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer*, ZrnHandle_t,
                     TqMessageBase* m) -> CKaError {
      if (m != nullptr) {
        SentMsg s{m->getTagID(), 0, 0};
        if (s.tag == MediaManager::JobReplStreamStatusReq::kTagId) {
          s.reader = m->getint64(MediaManager::JobReplStreamStatusReq::kReaderId);
          s.status = m->getint64(MediaManager::JobReplStreamStatusReq::kStatus);
        } else if (s.tag == MediaManager::JobReplAssignStreamResp::kTagId) {
          s.reader = m->getint64(MediaManager::JobReplAssignStreamResp::kReaderId);
          s.status = m->getint64(MediaManager::JobReplAssignStreamResp::kStatus);
        }
        peer.Add(s);
      }
      CZrNetworkServer::CleanXmlBuffer(m);
      return CKaError::Success();
    };
    CZrNetworkServer::Instance().SetHostReceiver(kCoordHost, r);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::vector<std::string> lines = capture.lines();
      size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("flag is set") == std::string::npos && lines[i].find("ChunkIndex") == std::string::npos)
          std::fprintf(stderr, "%s\n", lines[i].c_str());
      (void)from;
    }
    if (controller != nullptr) Stop();
    CZrNetworkServer::Instance().WaitIdle(60000);
    CZrNetworkServer::Instance().Reset();
    EXPECT_EQ(0, TqMessageBase::KeyMismatchCount()) << "a message field was read or written with the wrong tag or key";
  }

  // A controller of a job of `jobType`, initialised and started by the
  // coordinator's agent-start request.
  void Make(int jobType, int storeId = 0, const std::string& token = "4711:1:1",
            CZRJobReplicatorController* c = nullptr) {
    wrapper.reset(new CZRRepJobCtrlWrapper());
    wrapper->setNonCtrlMonitor();
    wrapper->setJobId(CKaString(std::to_string(kJobId)));
    wrapper->setJobToken(token.c_str());
    wrapper->setJobType(jobType);
    wrapper->setLocalClientName(kMAHost);
    wrapper->setRIZIStoreId(storeId);
    ASSERT_TRUE(wrapper->init("xs"));
    controller = c != nullptr ? c : new CZRJobReplicatorController();
    ASSERT_TRUE(controller->Initialize(wrapper.get(), 0, "", token));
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

  void Assign(const StreamSpec& spec) { Deliver(MakeAssign(spec)); }

  // Runs idle steps until `done` holds or `steps` ran; true when it held.
  template <class F>
  bool RunUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      controller->OnIdle();
      if (controller->CheckQuitFlag() && controller->GetState() != CZRJobReplicatorController::kStateStopping)
        controller->OnIdle();  // the running step de-initialises
    }
    return done();
  }

  // The job handler's end: the controller stops and is deleted.
  void Stop() {
    controller->SetQuitFlag();
    controller->WaitForControllerQuit();
    delete controller;
    controller = nullptr;
  }

  bool StreamEnded(int reader) { return !peer.StatusesOf(reader).empty(); }
  // The stream's state reached the coordinator and the controller collected
  // every worker (a worker reports its last chunk status after its state).
  bool StreamDone(int reader) { return StreamEnded(reader) && controller->GetWorkerCount() == 0; }

  EvDebugCapture capture;  // shown when a test fails
  ScriptPlugin_t plugin = nullptr;
  ZrnHandle_t coordEnd = 0;
  ZrnHandle_t controllerEnd = 0;
  Peer peer;
  std::unique_ptr<CZRRepJobCtrlWrapper> wrapper;
  CZRJobReplicatorController* controller = nullptr;
};

}  // namespace ctltest
