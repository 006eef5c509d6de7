// The lines a long generation prints as it goes, so that a large store or
// large sample data is not made in silence: whenever a line is due
// (LastLine.h: 5 s after the host's last line), how many chunks it has made
// of how many, and their bytes ("Generating : store 31: 120 of 400 chunks,
// 210.4 MiB"). A generation quicker than that prints none.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/util/LastLine.h"
#include "host/util/Words.h"

class GenerationProgress {
 public:
  // `head`: the line up to the counts ("Generating : store 31: "); `made`:
  // what follows "N of M chunks", empty or " worked out".
  GenerationProgress(std::string head, std::string made = "") : m_head(std::move(head)), m_made(std::move(made)) {}

  // `made` chunks of `total`, `bytes` in all, are made now.
  void Made(size_t made, size_t total, uint64_t bytes) {
    if (!LastLine::Due()) return;
    std::printf("%s%zu of %s%s, %s\n", m_head.c_str(), made, Count(static_cast<long long>(total), "chunk").c_str(),
                m_made.c_str(), ByteSize(static_cast<double>(bytes)).c_str());
    LastLine::Said();
  }

 private:
  std::string m_head;
  std::string m_made;
};
