#include "AuxCopy/DedupVerfRecords.h"

#include "platform/log/EvDebug.h"

_SDDBMntPathInfo::_SDDBMntPathInfo()
    : m_uMountPathId(0),
      m_uChunkCount(0),
      m_ullCounter48(0),
      m_uBucketChunks{},
      m_ullBucketSFiles{},
      m_ullCounters104{},
      m_ullCounters136{},
      m_uReserved344(0),
      m_nMinusOne(-1),
      m_uCurrVolumeId(0),
      m_ullCurrChunkId(0),
      m_ullReserved368(0),
      m_bFlag(false),
      m_bCloudAccurate(false) {}

_SDDBMntPathInfo::_SDDBMntPathInfo(const _SDDBMntPathInfo& o) : _SDDBMntPathInfo() { *this = o; }

_SDDBMntPathInfo& _SDDBMntPathInfo::operator=(const _SDDBMntPathInfo& o) {
  if (this == &o) return *this;
  m_uMountPathId = o.m_uMountPathId;
  m_strMountPath = o.m_strMountPath;
  m_uChunkCount = o.m_uChunkCount;
  m_ullCounter48 = o.m_ullCounter48;
  for (int i = 0; i < 4; ++i) {
    m_uBucketChunks[i] = o.m_uBucketChunks[i];
    m_ullBucketSFiles[i] = o.m_ullBucketSFiles[i];
    m_ullCounters104[i] = o.m_ullCounters104[i];
    m_ullCounters136[i] = o.m_ullCounters136[i];
  }
  m_blks = o.m_blks;
  m_readStats = o.m_readStats;
  m_bFlag = o.m_bFlag;
  m_bCloudAccurate = o.m_bCloudAccurate;
  return *this;
}

_SDDBMntPathInfo& _SDDBMntPathInfo::operator+=(const _SDDBMntPathInfo& o) {
  m_ullCounter48 += o.m_ullCounter48;
  for (int i = 0; i < 4; ++i) {
    m_uBucketChunks[i] += o.m_uBucketChunks[i];
    m_ullBucketSFiles[i] += o.m_ullBucketSFiles[i];
    m_ullCounters104[i] += o.m_ullCounters104[i];
    m_ullCounters136[i] += o.m_ullCounters136[i];
  }
  m_blks += o.m_blks;
  m_readStats += o.m_readStats;
  return *this;
}

void _SDDBMntPathInfo::LogMPInfo(EvDebug* log) const {
  if (log == nullptr) return;
  uint64_t idle = m_blks.IdleBytes(), valid = m_blks.ValidBytes();
  log->debugLvl(0, "Chunks [%u], Frag. buckets chunks [%u, %u, %u, %u], SFiles [%llu, %llu, %llu, %llu]",
                m_uChunkCount, m_uBucketChunks[0], m_uBucketChunks[1], m_uBucketChunks[2], m_uBucketChunks[3],
                (unsigned long long)m_ullBucketSFiles[0], (unsigned long long)m_ullBucketSFiles[1],
                (unsigned long long)m_ullBucketSFiles[2], (unsigned long long)m_ullBucketSFiles[3]);
  log->debugLvl(0, "Blocks valid [%llu], idle [%llu], removed [%llu]; bytes valid [%llu], idle [%llu], frag [%llu%%]",
                (unsigned long long)m_blks.ValidBlocks(), (unsigned long long)m_blks.IdleBlocks(),
                (unsigned long long)m_blks.RemovedBlocks(), (unsigned long long)valid, (unsigned long long)idle,
                (unsigned long long)(idle + valid == 0 ? 0 : idle * 100 / (idle + valid)));
}

void _SDDBMntPathInfo::LogReadSpeed(EvDebug* log) const {
  if (log == nullptr) return;
  double mbps = m_readStats.m_dSeconds > 0 ? m_readStats.m_ullBytes / m_readStats.m_dSeconds / (1024.0 * 1024.0) : 0;
  log->debugLvl(0, "Read [%llu] bytes in [%.3f] secs, [%.2f] MB/s", (unsigned long long)m_readStats.m_ullBytes,
                m_readStats.m_dSeconds, mbps);
}
