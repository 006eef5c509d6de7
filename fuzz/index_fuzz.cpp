// Fuzz target: an index file and a change file beside it, both from the
// input, opened read-only and read-write, walked, read at chosen positions,
// updated and flushed. Input: u16 length of the index image, the image, then
// the change file (absent when the input ends with the image).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/ScratchFolder.h"
#include "MediaFileSystem/SingleInstancerIndexFile.h"

namespace {

std::string ScratchDir() {
  static ScratchFolder folder("/tmp/zr-idx-fuzz-XXXXXX");
  return folder.path();
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);
}

void Exercise(CFSInitParams& params, const std::string& path, int mode) {
  CSFileIndexFile idx(nullptr, &params);
  if (idx.Open(path, mode).IsError()) return;
  SSfileContainerIndexEntry e;
  int64_t pos = -1;
  int steps = 0;
  for (CKaError err = idx.GetFirstEntry(&pos, &e); !err.IsError() && pos >= 0 && steps < 2000; ++steps)
    err = idx.GetNextEntry(&pos, &e);
  const int64_t probes[] = {0, 1, 9, 582, static_cast<int64_t>(idx.EntryCount()), -1, INT64_MAX};
  for (int64_t p : probes) idx.GetEntry(p, &e);
  if (mode == 2 && idx.EntryCount() > 0 && !idx.GetEntry(0, &e).IsError()) {
    e.Deleted = e.Deleted == 0 ? 1 : 0;
    idx.UpdateEntry(0, &e);
    SSfileContainerIndexEntry add;
    add.ObjectNumber = 0;
    idx.AddEntry(&add);
    idx.Flush();
  }
  idx.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t indexSize = (static_cast<size_t>(data[0]) << 8) | data[1];
  data += 2;
  size -= 2;
  if (indexSize > size) indexSize = size;
  const std::string dir = ScratchDir();
  const std::string path = dir + "/SFILE_CONTAINER.idx";
  const std::string change = path + ".change";
  Put(path, data, indexSize);
  unlink(change.c_str());
  if (size > indexSize) Put(change, data + indexSize, size - indexSize);
  CFSInitParams params;
  params.m_host.m_strPath = dir;
  Exercise(params, path, 1);
  Exercise(params, path, 2);
  return 0;
}
