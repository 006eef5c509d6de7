#include "host/scenario/ScenarioFacts.h"

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

bool MountPathStaysInWork(const std::string& relative) {
  const fs::path p = fs::path(relative).lexically_normal();
  return !p.empty() && p.is_relative() && p != "." && *p.begin() != "..";
}

std::string CopyMountPath(const Scenario& scenario, const std::string& work, uint64_t copyId) {
  const ScenarioCopy* copy = scenario.Copy(copyId);
  if (copy == nullptr) return "";
  return copy->mountPath[0] == '/' ? copy->mountPath : work + "/" + copy->mountPath;
}

SampleDataOptions SampleDataOptionsOf(const Scenario& scenario, const ScenarioStream& st) {
  // Each stream reads a volume and archive files of its own.
  SampleDataOptions o;
  o.seed = scenario.data.seed * 7919 + st.reader;
  o.volumeId = 100 + st.reader;
  o.firstChunkId = st.reader * 10000 + 1;
  o.firstArchFileId = static_cast<uint32_t>(st.reader * 1000 + 1);
  o.numChunks = scenario.data.chunksPerStream;
  o.archFilesPerChunk = scenario.data.archiveFilesPerChunk;
  o.tagsPerArchFile = scenario.data.tagsPerArchiveFile;
  o.maxPayload = scenario.data.maxPayload;
  o.compressedPercent = scenario.data.compressedPercent;
  o.encryptedEvery = scenario.data.encryptedEvery;
  // A synthetic full restores each archive file whole from the index.
  if (scenario.IsSynthFull()) o.archFileSpansChunks = false;
  return o;
}

bool IsDDBVerfScenario(const Scenario& scenario) { return scenario.job.type == 106 && scenario.job.storeId != 0; }

int TokenPhase(const std::string& token) {
  size_t colon = token.find(':');
  return colon == std::string::npos ? 0 : std::atoi(token.c_str() + colon + 1);
}

bool FlagsAskForAPhaseAfterOne(int64_t jobFlags) { return (jobFlags & (0x40 | 0x20 | 0x8 | 0x4)) != 0; }

std::string PhaseRefusedByFlags(int64_t phase, int64_t jobFlags) {
  // Orphan collection and compaction are the work of a job asked to compact
  // (flag 0x8); without it no chunks are collected for them.
  if ((phase == 3 || phase == 4) && (jobFlags & 0x8) == 0)
    return "phase " + std::to_string(phase) + " runs only with job flag 0x8";
  return "";
}
