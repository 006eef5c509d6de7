/*
 * Formats verification results as log lines and hands them to an EvDebug; each function returns at
 * once when there is no log. One renders a caller's va_list, and the other two turn a mount path's
 * counters into level 0 report lines.
 */
#include "AuxCopy/DedupVerfRecords.h"

#include <cstdio>

#include "platform/log/EvDebug.h"

void LogLine(EvDebug* log, int level, const char* format, va_list args) {
  if (log == nullptr) return;
  // vsnprintf cuts text longer than 2047 characters and still terminates the buffer.
  char buf[2048];
  vsnprintf(buf, sizeof(buf), format, args);
  // The finished text goes through "%s", so a percent sign in it is not parsed as a format again.
  log->debugLvl(level, "%s", buf);
}

void LogMntPathInfo(const _SDDBMntPathInfo& info, EvDebug* log) {
  if (log == nullptr) return;
  const _SBlksInfo& b = info.m_sBlksInfo;
  uint64_t idle = b.m_ullIdleBytes, valid = b.m_ullValidBytes;
  log->debugLvl(0, "Chunks [%u], Frag. buckets chunks [%u, %u, %u, %u], SFiles [%llu, %llu, %llu, %llu]",
                info.m_uChunksRead, info.m_uCounters[0], info.m_uCounters[1], info.m_uCounters[2], info.m_uCounters[3],
                (unsigned long long)info.m_ullFragBuckets[0], (unsigned long long)info.m_ullFragBuckets[1],
                (unsigned long long)info.m_ullFragBuckets[2], (unsigned long long)info.m_ullFragBuckets[3]);
  // The frag figure is the idle share of all bytes: idle 25 and valid 75 give 25. With both at
  // zero it is 0, which avoids the division by zero.
  log->debugLvl(0, "Blocks valid [%llu], idle [%llu], removed [%llu]; bytes valid [%llu], idle [%llu], frag [%llu%%]",
                (unsigned long long)b.m_ullValidBlks, (unsigned long long)b.m_ullIdleBlks,
                (unsigned long long)b.m_ullRemovedBlks, (unsigned long long)valid, (unsigned long long)idle,
                (unsigned long long)(idle + valid == 0 ? 0 : idle * 100 / (idle + valid)));
}

void LogMntPathReadSpeed(const _SDDBMntPathInfo& info, EvDebug* log) {
  if (log == nullptr) return;
  const MountPathReadStats& r = info.m_sReadStats;
  // With no measured time the speed is 0; 10485760 bytes in 2 seconds give 5.00.
  double mbps = r.m_dReadSecs > 0 ? r.m_ullBytesRead / r.m_dReadSecs / (1024.0 * 1024.0) : 0;
  log->debugLvl(0, "Read [%llu] bytes in [%.3f] secs, [%.2f] MB/s", (unsigned long long)r.m_ullBytesRead, r.m_dReadSecs,
                mbps);
}
