// A whole job in one process, driven as a host and the job manager would:
// the service object serves the sessions of every simulated media server,
// the coordinator's launch request arrives over a session from the job
// manager, the media manager hands out chunk lists of generated sample data,
// the job manager answers reservations from the streams' progress, and the
// test waits (bounded) for the idle signal.
//
// Copies: 1 is the source (src/), destinations are dst<copy>/ under a
// temporary folder. Stream `reader` reads volume 100 + reader; its source
// resource id is reader * 1000, destination copy c's reader * 1000 + c.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DataPipe/Shared/ZROnDemandSvcInterface.h"
#include "coordination/CopyStreamPair.h"
#include "host/run/ServiceReceiver.h"
#include "platform/clients/ZRClient.h"
#include "platform/datamover/ArchiveManagerDS.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/jm/JMSimulator.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/XMLDecoder.h"
#include "platform/mm/MMSimulator.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/nas/NasAuxCopy.h"
#include "platform/network/CZrNetwork.h"
#include "platform/ods/ZROnDemandSvcClient.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"
#include "platform/sys/ZrNamedSemaphore.h"
#include "platform/time/ZrTime.h"
#include "service/ZRStringUtils.h"
#include "tests/service/StopService.h"

namespace e2e {

const int64_t kJobId = 5150;
const uint64_t kSource = 1;

struct StreamSpec {
  int reader;
  std::string host;
  std::vector<uint64_t> destinations;
  uint32_t chunks;
  uint64_t destPoolType = 0;  // drive-pool type of every destination (3: NAS)
};

class WholeCopyJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TqMessageBase::ResetKeyMismatchCount();
    XMLDecoder::InitializeXml();
    ZrTime::SetScale(200);
    CZrNetworkServer::Instance().Reset();
    JMSimulator::Instance().Reset();
    MMSimulator::Instance().Reset();
    ZRClientDirectory::Instance().Reset();
    ZROnDemandLauncher::Instance().Reset();
    DataMoverSimulator::Instance().Reset();
    PipelineSimulator::Instance().Reset();
    NasSimulator::Instance().Reset();
    ZRChunkStore::Instance().Reset();
    ZRPlatformInfo::ClearOverrides();
    char tmpl[] = "/tmp/zr-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    // Named locks (chunk locks among them) are per test: tests running side
    // by side generate stores with the same chunk ids.
    setenv("ZR_LOCK_DIR", (m_root + "/locks").c_str(), 1);
    m_idleName = "zr-e2e-idle-" + std::to_string(getpid());
    ZrNamedSemaphore::Unlink(m_idleName);
    m_idle.reset(new ZrNamedSemaphore(m_idleName, 0, nullptr, false));

    m_service = static_cast<IOnDemandSvcInterface*>(GetOnDemandSvcLibInstance());
    m_table = IOnDemandSvcApp();
    m_table.pfnRegisterSession = &CZrNetworkServer::RegisterSessionEntry;
    char arg0[] = "host", arg1[] = "-cn", arg2[] = "ma-one";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    int hostValue = 0;
    ASSERT_FALSE(m_service->Initialize(3, argv, m_idleName, hostValue, &m_table).IsError());
    CZrNetworkServer::Instance().SetReceiver(ServiceReceiver(m_service));
    CZrNetworkServer::Instance().SetHostReceiver("jobmanager", CZrNetworkServer::Receiver());
    JMSimulator::Instance().SetLastError(2);
  }

  void TearDown() override {
    CZrNetworkServer::Instance().WaitIdle(60000);
    EXPECT_TRUE(StopService(static_cast<CZRJobReplicatorApp*>(m_service)));
    CZrNetworkServer::Instance().Reset();
    m_idle.reset();
    ZrNamedSemaphore::Unlink(m_idleName);
    EXPECT_EQ(0, TqMessageBase::KeyMismatchCount()) << "a message field was read or written with the wrong tag or key";
    std::string cmd = "rm -rf '" + m_root + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_root;
  }

  std::string MountPath(uint64_t copy) const {
    return m_root + (copy == kSource ? "/src" : "/dst" + std::to_string(copy));
  }
  static uint64_t SourceRc(int reader) { return uint64_t(reader) * 1000; }
  static uint64_t DestRc(int reader, uint64_t copy) { return uint64_t(reader) * 1000 + copy; }

  static AM_ChunkHandler_CopyStreamInfoMsg Info(uint64_t copy, const std::string& host, int reader, uint64_t rc,
                                                uint64_t poolType = 0) {
    AM_ChunkHandler_CopyStreamInfoMsg s;
    StringCbCopyA(s.m_szMAName, sizeof(s.m_szMAName), host.c_str());
    StringCbCopyA(s.m_szCopyName, sizeof(s.m_szCopyName), ("copy" + std::to_string(copy)).c_str());
    s.m_ullCopyId = copy;
    s.m_ullStreamNumber = uint64_t(reader);
    s.m_ullRCId = rc;
    s.m_ullDrivePoolType = poolType;
    return s;
  }

  // Generates each stream's data and scripts the media manager: streams as
  // allocated, chunk lists of two chunks each.
  void Prepare(const std::vector<StreamSpec>& streams) {
    m_streams = streams;
    std::set<uint64_t> copies{kSource};
    for (const StreamSpec& s : streams) copies.insert(s.destinations.begin(), s.destinations.end());
    for (uint64_t c : copies) ZRChunkStore::Instance().SetCopyMountPath(c, MountPath(c));
    std::list<CopyStreamPair> allocated;
    for (const StreamSpec& s : streams) {
      SampleDataOptions o;
      o.seed = 17 + uint64_t(s.reader);
      o.volumeId = 100 + uint64_t(s.reader);
      o.firstChunkId = uint64_t(s.reader) * 10000 + 1;
      o.firstArchFileId = uint32_t(s.reader) * 1000 + 1;
      o.numChunks = s.chunks;
      o.encryptedEvery = m_encryptedEvery;
      if (m_maxPayload != 0) o.maxPayload = m_maxPayload;
      if (m_compressedPercent >= 0) o.compressedPercent = static_cast<uint32_t>(m_compressedPercent);
      std::vector<SampleChunk> chunks;
      std::string error;
      ASSERT_EQ(0, SampleDataGenerator::Generate(MountPath(kSource), o, &chunks, &error)) << error;
      std::map<uint32_t, uint64_t> numbers;
      for (size_t i = 0; i < chunks.size(); i += 2) {
        MMChunkList list;
        list.destDrivePoolTypes.assign(s.destinations.size(), s.destPoolType);
        for (size_t k = i; k < chunks.size() && k < i + 2; ++k) {
          MMChunk m;
          m.chunkId = chunks[k].chunkId;
          m.volumeId = chunks[k].volumeId;
          m.ostrCellId = 1;
          m.physSize = chunks[k].physSize;
          m.logicalSize = chunks[k].logicalSize;
          for (const SampleArchFilePart& p : chunks[k].parts) {
            MMArchFile af;
            af.archFileId = p.archFileId;
            af.chunkNumber = ++numbers[p.archFileId];
            af.physOffset = p.physOffset;
            af.physSize = p.physSize;
            af.logicalOffset = p.logicalOffset;
            af.logicalSize = p.logicalSize;
            // A verification has no destination: its chunks name the copy read.
            const std::vector<uint64_t> targets = s.destinations.empty() ? std::vector<uint64_t>{kSource} : s.destinations;
            for (uint64_t d : targets) {
              MMTargetCopy t;
              t.copyId = d;
              t.physReadStart = p.physOffset;
              t.logicalReadStart = p.logicalOffset;
              af.targets.push_back(t);
            }
            m.archFiles.push_back(af);
          }
          list.chunks.push_back(m);
        }
        MMSimulator::Instance().QueueChunkList(kJobId, uint64_t(s.reader), list);
      }
      CopyStreamPair pair;
      pair.iReaderId = s.reader;
      pair.srcStream = Info(kSource, s.host, s.reader, SourceRc(s.reader));
      for (uint64_t d : s.destinations) pair.destStreams.push_back(Info(d, s.host, s.reader, DestRc(s.reader, d), s.destPoolType));
      allocated.push_back(pair);
    }
    MMSimulator::Instance().SetAllocatedStreams(kJobId, allocated);
  }

  // A deduplicated store `storeId` generated on the source copy's mount path
  // (id 1), which is then read through the deduplicated data mover; the
  // media manager knows the store's volumes.
  void GenerateSourceStore(int storeId, DedupStoreOptions o, DedupStore* store) {
    ZRChunkStore::Instance().SetCopyMountPath(kSource, MountPath(kSource));
    DataMoverSimulator::Instance().SetTypeFlags(kSource, DM_TYPE_ZR_SINGLE_INSTANCE);
    o.storeId = storeId;
    o.mountPathId = 1;
    o.copyId = kSource;
    std::string error;
    ASSERT_EQ(0, DedupStoreGenerator::Generate(MountPath(kSource), o, store, &error)) << error;
    for (uint32_t v : o.volumeIds) StoreInfoSimulator::Instance().AddStoreVolume(storeId, 1, static_cast<int32_t>(v));
  }

  // The job manager's launch of the coordinator on the local media server,
  // with the job's subclient when one is given.
  void Launch(int jobType, const TqMessageBase* subClient = nullptr) {
    using Req = JobManager::VeskReplicatorLaunchCoordinatorReq;
    Req req;
    req.setint64(Req::kJobId, kJobId);
    req.setstring(Req::kJobToken, std::to_string(kJobId) + ":1:1");
    req.setint64(Req::kJobType, jobType);
    req.setstring(Req::kClientName, "ma-one");
    req.setint64(Req::kCoordinator, 1);
    if (subClient != nullptr) req.setObjectAccessor(*subClient, Req::kSubClient);
    SendLaunch(req);
  }

  // Sends a launch request as the job manager does, on a session of its own
  // to the local media server.
  static void SendLaunch(JobManager::VeskReplicatorLaunchCoordinatorReq& req) {
    CZrNetworkServer& server = CZrNetworkServer::Instance();
    const ZrnHandle_t jm = server.CreateSessionPair("jobmanager", "ma-one").first;
    CZrNetwork* net = nullptr;
    ASSERT_FALSE(server.AcquireSession(jm, &net).IsError());
    bool flag = false;
    EXPECT_FALSE(net->SendXMLMessage(&req, 0, -1, flag).IsError());
    EXPECT_FALSE(flag);
    server.ReleaseSession(jm);
  }

  std::map<int64_t, int64_t> StreamCompletes() {
    std::map<int64_t, int64_t> out;
    for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "streamComplete")) out[c.args[0]] = c.args[1];
    return out;
  }

  // Chunks the media manager was told failed, with the copies they failed for.
  std::map<uint64_t, std::set<uint64_t>> FailedChunks() {
    std::map<uint64_t, std::set<uint64_t>> out;
    for (const MMReportStatusCall& call : MMSimulator::Instance().ReportStatusCalls())
      for (const MMReportedEntry& e : call.entries)
        for (const AM_ChunkHandler_CopyStreamReport110Msg& r : e.copyReports)
          if (r.m_ullError != 0) out[e.entry.m_ullChunkId].insert(r.m_ullCopyId);
    return out;
  }

  // Plays the job manager until the idle signal (bounded): "no new readers"
  // while a stream is out, then success when every destination stream
  // completed and no chunk failed, else "more data to copy" (the phase
  // fails).
  bool RunToIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (m_idle->wait(static_cast<unsigned long>(100 * ZrTime::Scale()))) return true;
      std::set<int64_t> freed;
      for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "freeStreams")) freed.insert(c.args[0]);
      bool out = false;
      for (const StreamSpec& s : m_streams) out = out || freed.count(int64_t(SourceRc(s.reader))) == 0;
      if (out) continue;
      bool allDone = FailedChunks().empty();
      std::map<int64_t, int64_t> completes = StreamCompletes();
      for (const StreamSpec& s : m_streams)
        for (uint64_t d : s.destinations) {
          auto it = completes.find(int64_t(DestRc(s.reader, d)));
          allDone = allDone && it != completes.end() && it->second == 7;
        }
      JMSimulator::Instance().SetLastError(allDone ? 4 : 12);
    }
    return false;
  }

  // The phase results sent to the job manager.
  std::vector<int64_t> PhaseResults() {
    std::vector<int64_t> out;
    for (const JMCall& c : JMSimulator::Instance().Calls(kJobId, "sendCompleteToJM")) out.push_back(c.args[0]);
    return out;
  }

  std::string m_root;
  std::string m_idleName;
  std::unique_ptr<ZrNamedSemaphore> m_idle;
  IOnDemandSvcInterface* m_service = nullptr;
  IOnDemandSvcApp m_table;
  std::vector<StreamSpec> m_streams;
  uint32_t m_encryptedEvery = 0;  // sample data: every nth tag encrypted
  uint32_t m_maxPayload = 0;      // sample data: largest payload (0: the generator's)
  int m_compressedPercent = -1;   // sample data: share of compressed tags (-1: the generator's)
};

}  // namespace e2e
