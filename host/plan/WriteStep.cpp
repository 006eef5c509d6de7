#include "host/plan/WriteStep.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <set>

#include "coordination/CopyStreamPair.h"
#include "host/plan/GenerationProgress.h"
#include "host/plan/RegistryFile.h"
#include "host/scenario/ScenarioFacts.h"
#include "host/scenario/StoreChecks.h"
#include "host/simulation/KeptStore.h"
#include "host/simulation/ReconSetup.h"
#include "host/simulation/StoreChunkLists.h"
#include "host/simulation/Verification.h"
#include "host/util/LastLine.h"
#include "host/util/Words.h"
#include "platform/datamover/ArchiveManagerDS.h"
#include "platform/datamover/DataMoverSimulator.h"
#include "platform/fs/ZrRegularFile.h"
#include "platform/index/IdxBrowseClient.h"
#include "platform/jm/JMSimulator.h"
#include "platform/mm/MMSimulator.h"
#include "platform/mm/ZRMMIdxRIZIStoreInfo.h"
#include "platform/pipeline/PipelineSimulator.h"
#include "platform/registry/ZRPlatformInfo.h"
#include "platform/restore/ZRRestoreFiles.h"
#include "platform/storage/ZRChunkStore.h"

namespace fs = std::filesystem;

namespace {

void CopyText(char* to, size_t size, const std::string& from) {
  size_t n = from.size() < size - 1 ? from.size() : size - 1;
  from.copy(to, n);
  to[n] = '\0';
}

AM_ChunkHandler_CopyStreamInfoMsg StreamInfo(const ScenarioCopy& copy, const std::string& mediaServer, uint64_t reader,
                                             uint64_t rc) {
  AM_ChunkHandler_CopyStreamInfoMsg s;
  CopyText(s.m_szMAName, sizeof(s.m_szMAName), mediaServer);
  CopyText(s.m_szCopyName, sizeof(s.m_szCopyName), copy.name);
  s.m_ullCopyId = copy.id;
  s.m_ullStreamNumber = reader;
  s.m_ullDrivePoolId = copy.id;
  s.m_ullDrivePoolType = static_cast<uint64_t>(copy.drivePoolType);
  s.m_ullRCId = rc;
  return s;
}

// The chunk lists of one stream: `perList` chunks in each, every archive file
// part targeting every destination from its first byte. Chunk numbers count
// the parts of each archive file, as the media manager numbers them.
std::vector<MMChunkList> ChunkLists(const Scenario& scenario, const PlannedStream& planned, uint32_t perList) {
  std::vector<MMChunkList> lists;
  std::map<uint32_t, uint64_t> chunkNumbers;
  const ScenarioStream& st = planned.stream;
  for (size_t i = 0; i < planned.chunks.size(); ++i) {
    if (i % perList == 0) {
      lists.emplace_back();
      MMChunkList& l = lists.back();
      l.srcDrivePoolType = static_cast<uint64_t>(scenario.Copy(st.source)->drivePoolType);
      for (uint64_t d : st.destinations)
        l.destDrivePoolTypes.push_back(static_cast<uint64_t>(scenario.Copy(d)->drivePoolType));
    }
    const SampleChunk& c = planned.chunks[i];
    MMChunk m;
    if (scenario.IsSynthFull()) m.text = kSynthFullSubclient;
    m.chunkId = c.chunkId;
    m.volumeId = c.volumeId;
    m.ostrCellId = 1;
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
      af.backupJobId = SnapshotJobOf(scenario, st, p.archFileId);
      if (scenario.IsSynthFull()) {
        // The restart object number, and what the restore needs to know. The
        // worker restores an archive file whole where it first meets it; the
        // media manager, which hears of every object restored, hands out the
        // later parts of one that runs on into the next chunk with the number
        // past its last object, so that they restore nothing again.
        af.logicalOffset =
            af.chunkNumber == 1 ? 0 : static_cast<int64_t>(IndexSimulator::Instance().ObjectCount(p.archFileId));
        af.appId = kSynthFullDataType;
        af.dataAgentType = kSynthFullDataType;
      }
      // Raw-format data: a NAS drive pool copies or validates it itself.
      const uint32_t raw = scenario.data.rawFormatEvery;
      if (raw != 0 && i % raw == raw - 1) af.flags |= 0x80;
      // A verification has no destination: its chunks name the copy read.
      const std::vector<uint64_t> targets = st.destinations.empty() ? std::vector<uint64_t>{st.source} : st.destinations;
      for (uint64_t d : targets) {
        MMTargetCopy t;
        t.copyId = d;
        t.physReadStart = p.physOffset;
        t.logicalReadStart = p.logicalOffset;
        af.targets.push_back(t);
      }
      m.archFiles.push_back(af);
    }
    lists.back().chunks.push_back(m);
  }
  return lists;
}

void InjectFaults(const Scenario& scenario) {
  for (const ScenarioFault& f : scenario.faults) {
    if (!f.holdUntil.empty() && f.area == "datamover")
      DataMoverSimulator::Instance().HoldAt(f.op, f.call, f.holdUntil);
    else if (!f.holdUntil.empty())
      RestoreSimulator::Instance().HoldAt(f.op, f.call, f.holdUntil);
    else if (f.area == "restore")
      RestoreSimulator::Instance().FailAt(f.op, f.call);
    else if (f.area == "pipeline")
      PipelineSimulator::Instance().FailAt(f.op, f.copy, f.call);
    else if (f.area == "datamover")
      DataMoverSimulator::Instance().FailAt(f.op, f.call, f.errorCode);
    else
      MMSimulator::Instance().FailAt(f.op, f.call);
  }
}

}  // namespace

bool PrepareWorkFolder(const Scenario& scenario, const RunPlan& run, const std::string& workArgument, SetAside* aside,
                       JobPlan* plan, std::string* error) {
  const std::string& work = run.work.path;
  plan->work = work;
  plan->storeKept = run.store == StoreSource::kReuse;
  const std::string named = workArgument + " " + work + ": ";
  std::error_code ec;
  fs::create_directories(work + "/logs", ec);
  if (ec) {
    *error = named + "cannot make " + work + "/logs: " + ec.message();
    return false;
  }
  const std::string registry = work + "/" + kRegistryFile;
  // The registry file an earlier run left was set aside before this step.
  if (!ZrWriteRegularFileAtomically(registry, RegistryText(scenario.registry))) {
    *error = named + "cannot write " + registry + ": " + ZrOpenFailureText(errno);
    return false;
  }
  setenv("ZR_REGISTRY", registry.c_str(), 1);
  setenv("ZR_LOG_DIR", (work + "/logs").c_str(), 1);
  // Deduplication databases: one file per store, kept with the run. A store
  // generated afresh replaces what an earlier run left, which was set aside
  // before this step; a kept store stays on its mount path.
  fs::create_directories(work + "/sidb", ec);
  if (ec) {
    *error = named + "cannot make " + work + "/sidb: " + ec.message();
    return false;
  }
  setenv("ZR_SIDB_DIR", (work + "/sidb").c_str(), 1);
  // Named locks guard a store's chunks: they belong with the work folder
  // that holds the store, so that runs in other work folders never hold
  // this run's chunks. The environment's folder wins.
  if (std::getenv("ZR_LOCK_DIR") == nullptr) setenv("ZR_LOCK_DIR", (work + "/locks").c_str(), 1);
  ZRPlatformInfo::Reload();
  for (const PlannedMountPath& p : run.mountPaths)
    if (!PrepareMountPath(p, run.work, aside, error)) return false;
  return true;
}

// The store of the plan: a kept one as the plan worked it out, announced to
// the platform; else generated afresh.
static bool GenerateDedupStore(const Scenario& scenario, const RunPlan& run, bool kept, DedupStore* store,
                               std::string* error, const std::function<bool()>& stop) {
  const ScenarioDedupStore& d = scenario.dedupStore;
  const std::string& work = run.work.path;
  // The database of a store generated afresh went with PrepareWorkFolder.
  const DedupStoreOptions o = DedupStoreOptionsOf(scenario);
  // A verification job reads the store's copy through the deduplicated data mover.
  if (scenario.job.type == 106) DataMoverSimulator::Instance().SetTypeFlags(d.copy, DM_TYPE_ZR_SINGLE_INSTANCE);
  const std::string mp = CopyMountPath(scenario, work, d.copy);
  if (kept) {
    *store = run.keptStore;
    DedupStoreGenerator::Announce(o, *store);
  } else {
    // Generating a store takes seconds: said before it starts.
    std::printf("Generating : store %d on copy %llu: %s of %s, %s of %s each\n", d.storeId,
                static_cast<unsigned long long>(d.copy), Count(static_cast<long long>(d.volumes.size()), "volume").c_str(),
                Count(d.chunksPerVolume, "chunk").c_str(), Count(d.containersPerChunk, "container").c_str(),
                Count(d.blocksPerContainer, "block").c_str());
    LastLine::Said();
    GenerationProgress progress("Generating : store " + std::to_string(d.storeId) + ": ");
    if (DedupStoreGenerator::Generate(mp, o, store, error,
                                      [&progress, &stop](size_t made, size_t total, uint64_t bytes) {
                                        progress.Made(made, total, bytes);
                                        return !stop();
                                      }) != 0)
      return false;
  }
  if (!kept && !RecordGeneratedStore(scenario, work, error)) return false;
  std::printf("Store      : %d %s (%s/sidb/store_%d.db)\n", d.storeId,
              kept ? "kept as an earlier run left it" : "generated", work.c_str(), d.storeId);
  LastLine::Said();
  // The media manager knows the store's volumes and the chunks it made.
  for (uint32_t v : d.volumes)
    StoreInfoSimulator::Instance().AddStoreVolume(static_cast<uint32_t>(d.storeId), static_cast<int32_t>(d.mountPathId),
                                                  static_cast<int32_t>(v));
  for (const DedupChunk& c : store->chunks)
    if (c.inDatabase) StoreInfoSimulator::Instance().SetChunkKnown(c.chunkId);
  return !scenario.reconstruction.present || ScriptReconstruction(scenario, mp, *store, run.writeMetaData, error);
}

bool ScriptSimulators(const Scenario& scenario, const RunPlan& run, JobPlan* plan, std::string* error,
                      const std::function<bool()>& stop) {
  const std::string& work = run.work.path;
  // A damaged chunk is listed whole; the job reads and reports it.
  for (const std::string& n : run.existingNotes) {
    std::printf("Existing   : %s\n", OneLine(n).c_str());
    LastLine::Said();
  }
  std::vector<std::vector<SampleChunk>> existing = run.existing;
  // A failure names the key whose path or value it concerns.
  auto failed = [&](const std::string& what, uint64_t copyId) {
    for (const PlannedMountPath& p : run.mountPaths)
      if (p.copyId == copyId) *error = what + " (" + p.key + " " + p.path + "): " + *error;
    return false;
  };
  DedupStore store;
  if (scenario.dedupStore.present && !GenerateDedupStore(scenario, run, plan->storeKept, &store, error, stop))
    return failed("data.dedupStore", scenario.dedupStore.copy);
  if (ReadsStoreChunks(scenario)) existing = StoreChunksPerStream(scenario, store);
  plan->streams.clear();
  for (const ScenarioCopy& copy : scenario.copies)
    ZRChunkStore::Instance().SetCopyMountPath(copy.id, CopyMountPath(scenario, work, copy.id));
  // The job's chunks go beside those the destinations hold.
  ZRChunkStore::Instance().SetNextChunkId(run.held.firstChunkId);
  ZRChunkStore::Instance().ForgetMadeFolders();  // each run records the chunk folders its own copies make
  plan->heldChunks = run.held.perCopy;
  plan->firstChunkId = run.held.firstChunkId;

  if (scenario.data.generate) {
    // Generating sample data takes seconds for a large scenario: said before it starts.
    std::set<uint64_t> sources;
    for (const ScenarioStream& st : scenario.streams) sources.insert(st.source);
    std::string copies;
    for (uint64_t c : sources) copies += (copies.empty() ? "" : ", ") + std::to_string(c);
    std::printf("Generating : sample data of %s, %s each, into %s %s\n",
                Count(static_cast<long long>(scenario.streams.size()), "stream").c_str(),
                Count(scenario.data.chunksPerStream, "chunk").c_str(), sources.size() == 1 ? "copy" : "copies",
                copies.c_str());
    LastLine::Said();
  }
  // Sample data is told as it is written, over every stream.
  GenerationProgress progress("Generating : ");
  const size_t chunksToWrite = scenario.streams.size() * static_cast<size_t>(scenario.data.chunksPerStream);
  size_t chunksWritten = 0;
  uint64_t bytesWritten = 0;
  const auto written = [&](const SampleChunk& c) {
    bytesWritten += static_cast<uint64_t>(c.physSize);
    progress.Made(++chunksWritten, chunksToWrite, bytesWritten);
    return !stop();
  };
  std::list<CopyStreamPair> allocated;
  for (const ScenarioStream& st : scenario.streams) {
    PlannedStream planned;
    planned.stream = st;
    planned.sourceRc = JobPlan::SourceRc(st.reader);
    const ScenarioCopy& src = *scenario.Copy(st.source);
    if (scenario.data.generate) {
      const SampleDataOptions o = SampleDataOptionsOf(scenario, st);
      if (SampleDataGenerator::Generate(CopyMountPath(scenario, work, st.source), o, &planned.chunks, error,
                                        written) != 0)
        return failed("data.generate", st.source);
    } else if (ReadsStoreChunks(scenario)) {
      planned.chunks = existing[plan->streams.size()];
    } else if (scenario.data.existing) {
      planned.chunks = existing[plan->streams.size()];
      // Sample data of an earlier run: its archive files' keys are known.
      for (const SampleChunk& c : planned.chunks)
        for (const SampleArchFilePart& p : c.parts) SampleDataGenerator::RegisterSampleKey(p.archFileId);
    }
    if (scenario.data.existing && !ReadsStoreChunks(scenario) && plan->streams.size() < run.existingBytes.size())
      planned.bytes = run.existingBytes[plan->streams.size()];
    else
      for (const SampleChunk& c : planned.chunks) planned.bytes += c.physSize;
    if (scenario.IsSynthFull() && !PrepareSynthFull(scenario, work, planned, error))
      return failed("streams", st.source);

    CopyStreamPair pair;
    pair.iReaderId = static_cast<int>(st.reader);
    pair.srcStream = StreamInfo(src, st.mediaServer, st.reader, planned.sourceRc);
    for (uint64_t d : st.destinations) {
      const ScenarioCopy& dest = *scenario.Copy(d);
      const uint64_t rc = JobPlan::DestRc(st.reader, d);
      planned.destRcs[d] = rc;
      pair.destStreams.push_back(StreamInfo(dest, dest.mediaServer, st.reader, rc));
    }
    allocated.push_back(pair);
    for (const MMChunkList& list : ChunkLists(scenario, planned, scenario.data.chunksPerList))
      MMSimulator::Instance().QueueChunkList(scenario.job.id, st.reader, list);
    // A stream without data still ends: its first answer is an empty list.
    if (planned.chunks.empty()) MMSimulator::Instance().QueueChunkList(scenario.job.id, st.reader, MMChunkList());
    plan->streams.push_back(planned);
  }
  MMSimulator::Instance().SetAllocatedStreams(scenario.job.id, allocated);
  if (scenario.rawBufferSize != 0) PipelineSimulator::Instance().SetRawBufferSize(scenario.rawBufferSize);
  JMSimulator::Instance().SetLastError(scenario.jobManager.answerWhileRunning);
  InjectFaults(scenario);
  if (ApplyDamage(run.damage, plan, error)) return true;
  *error = "data.damage: " + *error;
  return false;
}
