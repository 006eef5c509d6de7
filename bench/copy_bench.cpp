// Throughput of an auxiliary copy through a controller and its copy workers
// (data movers reading CHUNK_DATA, tag walk, raw pipeline buffers, writers
// storing destination chunks), with 1 and 4 streams, each as a ratio to a
// plain copy of the same CHUNK_DATA files (read and write whole files) in the
// same run. About 1 GiB of generated tags is copied in each case.
//
// Run: cmake -DZR_BENCH=ON -DCMAKE_BUILD_TYPE=Release ...; ./bench_copy_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/OwnLockFolder.h"
#include "coordination/ZRJobReplController.h"
#include "platform/messages/MediaManagerMsgs.h"
#include "platform/mm/MMSimulator.h"
#include "platform/network/CZrNetwork.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/sample/SampleData.h"
#include "platform/storage/ZRChunkStore.h"
#include "platform/time/ZrTime.h"
#include "service/ZRJobReplJobHandler.h"
#include "service/ZRReplJobCtrlWrapper.h"

namespace {

const uint64_t kTotalBytes = 1ull << 30;
// Source always cuts the data into this many shares, whatever number of streams a run uses, and
// RunJob deals the shares out by s % streams, so streams must be at least 1.
const int kMaxStreams = 4;
const int64_t kJobId = 77;
const char kCoord[] = "coord-host";
const char kMA[] = "ma1";

struct Data {
  std::string root;
  // Per stream (reader 1..4) its share of the chunks.
  std::vector<std::vector<SampleChunk>> perStream;
  uint64_t bytes = 0;
};

// Builds the sample data on the first call and hands out the same object afterwards. Both
// benchmarks call it before they start a clock, so generation is not part of any figure.
Data& Source() {
  static Data* d = nullptr;
  if (d != nullptr) return *d;
  d = new Data();
  char tmpl[] = "/tmp/zr-copy-bench-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why tmpl is a local array and not a
  // pointer to a literal.
  d->root = mkdtemp(tmpl);
  d->perStream.resize(kMaxStreams);
  for (int s = 0; s < kMaxStreams; ++s) {
    SampleDataOptions o;
    o.seed = 100 + static_cast<uint64_t>(s);
    o.volumeId = 1;
    // Each share gets its own id range: share 0 starts at 1, share 1 at 100001, share 3 at 300001.
    // BM_PlainCopy names its output files by chunk id alone, so overlapping ranges would make one
    // chunk overwrite another.
    o.firstChunkId = 1 + static_cast<uint64_t>(s) * 100000;
    o.firstArchFileId = 1 + static_cast<uint32_t>(s) * 100000;
    o.numChunks = 1;
    o.archFilesPerChunk = 2;
    o.tagsPerArchFile = 128;
    o.maxPayload = 128 * 1024;
    o.compressedPercent = 20;
    // 2^30 / 4 = 268435456 bytes asked for per share.
    o.targetBytes = kTotalBytes / kMaxStreams;
    std::string error;
    if (SampleDataGenerator::Generate(d->root + "/src", o, &d->perStream[s], &error) != 0) {
      std::fprintf(stderr, "sample data: %s\n", error.c_str());
      std::abort();
    }
    // Throughput is computed from the physical sizes actually generated, not from the target.
    for (const SampleChunk& c : d->perStream[s]) d->bytes += static_cast<uint64_t>(c.physSize);
  }
  return *d;
}

// The path goes to the shell between single quotes, so it must not contain one itself. A failure
// is only printed and the run goes on.
void RemoveTree(const std::string& path) {
  std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path.c_str());
}

// Seconds of the latest plain copy, written by BM_PlainCopy and read by BM_CopyJob. It stays 0
// when the plain copy was filtered out, and the ratio is then left out.
double g_plainSeconds = 0;

// Reads every CHUNK_DATA file and writes it to a destination folder.
void BM_PlainCopy(benchmark::State& state) {
  Data& d = Source();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    const std::string dst = d.root + "/plain";
    mkdir(dst.c_str(), 0755);
    // The clock starts after the folder is made and is read again before RemoveTree, so only
    // opening, copying and closing count.
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& stream : d.perStream) {
      for (const SampleChunk& c : stream) {
        FILE* in = std::fopen(ZRChunkStore::ChunkDataPath(d.root + "/src", c.volumeId, c.chunkId).c_str(), "rb");
        FILE* out = std::fopen((dst + "/" + std::to_string(c.chunkId)).c_str(), "wb");
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) std::fwrite(buf.data(), 1, n, out);
        std::fclose(in);
        // Closing flushes what stdio still buffers, so that write belongs to the measured time.
        std::fclose(out);
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    g_plainSeconds = s;
    RemoveTree(dst);
  }
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
}

MediaManager::JobReplCopyStreamInfo Stream(uint64_t copyId, int reader, uint64_t rcId) {
  MediaManager::JobReplCopyStreamInfo s;
  using Csi = MediaManager::JobReplCopyStreamInfo;
  s.setstring(Csi::kMAName, kMA);
  s.setint64(Csi::kCopyId, static_cast<int64_t>(copyId));
  s.setint64(Csi::kStreamNumber, reader);
  s.setint64(Csi::kDrivePoolId, 7);
  s.setint64(Csi::kDrivePoolType, 1);
  s.setint64(Csi::kRCId, static_cast<int64_t>(rcId));
  s.setstring(Csi::kCopyName, "copy" + std::to_string(copyId));
  return s;
}

// Turns generated chunks into the list the media manager simulator hands out. The order of the
// chunks matters, because the numbering below follows it.
MMChunkList ListOf(const std::vector<SampleChunk>& chunks) {
  MMChunkList list;
  list.srcDrivePoolType = 1;
  list.destDrivePoolTypes = {1};
  std::map<uint32_t, uint64_t> numbers;
  for (const SampleChunk& c : chunks) {
    MMChunk m;
    m.chunkId = c.chunkId;
    m.volumeId = c.volumeId;
    m.ostrCellId = 5;
    m.physSize = c.physSize;
    for (const SampleArchFilePart& p : c.parts) {
      MMArchFile af;
      af.archFileId = p.archFileId;
      // A new map entry starts at 0, so numbering begins at 1 for each archive file: one that has
      // parts in three chunks gets 1, 2 and 3.
      af.chunkNumber = ++numbers[p.archFileId];
      af.physOffset = p.physOffset;
      af.physSize = p.physSize;
      af.targets.push_back(MMTargetCopy{2, 0, p.physOffset, 0});
      m.archFiles.push_back(af);
    }
    list.chunks.push_back(m);
  }
  return list;
}

// One auxiliary copy of the first `streams` streams' data to copy 2; returns
// the seconds from the assignment to the last stream's final state.
double RunJob(int streams) {
  Data& d = Source();
  ZrTime::SetScale(100000);
  // These singletons outlive a run, so they are reset before this run sets its mount paths and
  // sessions.
  MMSimulator::Instance().Reset();
  PipelineSimulator::Instance().Reset();
  ZRChunkStore::Instance().Reset();
  CZrNetworkServer::Instance().Reset();
  ZRChunkStore::Instance().SetCopyMountPath(1, d.root + "/src");
  ZRChunkStore::Instance().SetCopyMountPath(2, d.root + "/dst");
  // Guards finished, which the receiver below increments and the wait loop reads.
  std::mutex mu;
  int finished = 0;
  auto pair = CZrNetworkServer::Instance().CreateSessionPair(kCoord, kMA);
  CZrNetworkServer::Receiver r;
  // Each stream status request counts as one finished stream. The lambda refers to the locals mu
  // and finished, so it must not be called after RunJob returns.
  r.onXml = [&](CZrNetworkServer::ZrnCallback_e, CZrNetworkServer*, ZrnHandle_t, TqMessageBase* m) -> CKaError {
    if (m != nullptr && m->getTagID() == MediaManager::JobReplStreamStatusReq::kTagId) {
      std::lock_guard<std::mutex> l(mu);
      ++finished;
    }
    CZrNetworkServer::CleanXmlBuffer(m);
    return CKaError::Success();
  };
  CZrNetworkServer::Instance().SetHostReceiver(kCoord, r);

  // The controller is given only the raw pointer, so the wrapper has to outlive it; the controller
  // is deleted explicitly before this goes out of scope.
  std::unique_ptr<CZRRepJobCtrlWrapper> wrapper(new CZRRepJobCtrlWrapper());
  wrapper->setNonCtrlMonitor();
  wrapper->setJobId(CKaString(std::to_string(kJobId)));
  wrapper->setJobToken("77:1:1");
  wrapper->setJobType(ZR_JOBTYPE_AUXCOPY);
  wrapper->setLocalClientName(kMA);
  wrapper->init("xs");
  CZRJobReplicatorController* controller = new CZRJobReplicatorController();
  controller->Initialize(wrapper.get(), 0, "", "77:1:1");
  // Passes a message directly to the controller on the calling thread, filled in as if it had been
  // received from the coordinator.
  auto deliver = [&](TqMessageBase* m) {
    JobReplMsg* e = new JobReplMsg();
    e->m_nCallbackType = CZrNetworkServer::RECEIVE;
    e->m_hSession = pair.second;
    e->m_pServer = &CZrNetworkServer::Instance();
    e->m_pMsg = m;
    e->m_strRemoteClientName = kCoord;
    controller->OnMsgReceived(e);
  };
  deliver(new MediaManager::JobReplAgentStartReq());
  // The streams share the data: with fewer streams each takes more chunks.
  std::vector<std::vector<SampleChunk>> lists(streams);
  // With 1 stream all four shares land in lists[0]; with 4, each list gets one share.
  for (int s = 0; s < kMaxStreams; ++s)
    for (const SampleChunk& c : d.perStream[s]) lists[s % streams].push_back(c);
  for (int s = 0; s < streams; ++s) {
    // Each stream's chunks as their own sequence (archive files never cross streams).
    MMSimulator::Instance().QueueChunkList(kJobId, static_cast<uint64_t>(s + 1), ListOf(lists[s]));
  }
  // Chunk lists are built and queued before this point, so only the assignments and the copy
  // itself are timed.
  const auto t0 = std::chrono::steady_clock::now();
  for (int s = 0; s < streams; ++s) {
    auto* req = new MediaManager::JobReplAssignStreamReq();
    using Assign = MediaManager::JobReplAssignStreamReq;
    // Reader ids start at 1 and match the number each chunk list was queued under.
    req->setint64(Assign::kReaderId, s + 1);
    req->setObjectAccessor(Stream(1, s + 1, 50), Assign::kSrcStream);
    // The source stream uses id 50 for every reader, while the destination ids differ: 100 for the
    // first stream, 103 for the fourth.
    req->appendlistobject(Stream(2, s + 1, 100 + static_cast<uint64_t>(s)), Assign::kDestStreams);
    deliver(req);
  }
  // This thread drives the controller until every stream has reported. The lock is released before
  // OnIdle, so the receiver can take it meanwhile.
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (finished >= streams) break;
    }
    controller->OnIdle();
  }
  // Taken before the shutdown below, which is therefore not counted.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  controller->SetQuitFlag();
  controller->WaitForControllerQuit();
  delete controller;
  // The server is given time to go idle and is then reset while mu and finished still exist, since
  // the receiver refers to them.
  CZrNetworkServer::Instance().WaitIdle(5000);
  CZrNetworkServer::Instance().Reset();
  // Each run thus begins without the destination chunks of the one before.
  RemoveTree(d.root + "/dst");
  return seconds;
}

void BM_CopyJob(benchmark::State& state) {
  Data& d = Source();
  const int streams = static_cast<int>(state.range(0));
  double last = 0;
  for (auto _ : state) {
    last = RunJob(streams);
    state.SetIterationTime(last);
  }
  state.SetBytesProcessed(static_cast<int64_t>(d.bytes) * state.iterations());
  // Throughput relative to the plain copy: 1.0 is as fast as copying the files.
  if (g_plainSeconds > 0 && last > 0) state.counters["ratio_to_plain"] = g_plainSeconds / last;
  state.counters["GiB"] = static_cast<double>(d.bytes) / (1 << 30);
}

// Registered before the copy job because benchmarks run in registration order and the ratio needs
// g_plainSeconds. With manual time, the reported figure is what SetIterationTime receives.
BENCHMARK(BM_PlainCopy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyJob)->Arg(1)->Arg(4)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both benchmarks read from this folder, so it goes only after they have all run.
  RemoveTree(Source().root);
  return 0;
}
