// Throughput of the content verification pass of a deduplication-database
// verification (the data mover's container reads, the chunk content checker
// on every tag, the range checksums and integrity records through the chunk
// cache and the database controller) over a generated store of about 1 GiB,
// with 1 and 4 reader threads. Measured in the same run, on the real clock:
// a plain read of the same container files, and the decoders alone on the
// same tags (CRC of every tag with a CRC, decryption of the encrypted ones,
// decompression where the checker decompresses: a compressed tag without a
// CRC), each from memory. The figures: the one-reader pass against the plain
// read plus the decoders' time, and four readers against one. Each pass
// runs in a child process of its own (fork after the store is made) and
// times itself from the readers' start to the moment the controller has sent
// the closing record of every chunk to the database; the controller's start
// before the readers get their first chunks is reported apart. A pass counts
// only when no reader failed and the database then holds every chunk of the
// store verified and good.
//
// Run: cmake -DZR_BENCH=ON -DZR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release ...; ./bench_ddbverf_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "bench/OwnLockFolder.h"
#include "AuxCopy/AuxCopyDataVerfCore.h"
#include "AuxCopy/DedupChunksCache.h"
#include "AuxCopy/DedupChunksCtlrPool.h"
#include "platform/datamover/DataMoverBase.h"
#include "platform/log/EvEvent.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/pipeline/ZRDecodeModules.h"
#include "platform/sis/SingleInstancerFS.h"
#include "service/ZRSharedRecords.h"
#include "platform/sample/DedupStoreGenerator.h"
#include "platform/sidb/SIDBSimulator.h"
#include "platform/sidb/SIDBStore.h"
#include "replicators/AuxCopyReadDataRecords.h"
#include "replicators/ZRMADataVerf.h"

namespace {

constexpr int kStore = 77;
std::string g_root;
DedupStore g_store;
uint64_t g_bytes = 0;
std::vector<std::string> g_files;
double g_passSecs[5] = {}, g_readSecs[5] = {}, g_decodeSecs = 0;
double g_startSecs = 0, g_tailSecs[5] = {};
int g_passRuns[5] = {}, g_readRuns[5] = {}, g_decodeRuns = 0;
long long g_job = 9000;

void Generate() {
  char tmpl[] = "/tmp/zr-ddbverf-bench-XXXXXX";
  g_root = mkdtemp(tmpl);
  setenv("ZR_SIDB_DIR", g_root.c_str(), 1);
  SIDBSimulator::Instance().Reset();
  DedupStoreOptions o;
  o.seed = 11;
  o.storeId = kStore;
  o.volumeIds = {1, 2, 3, 4};
  o.chunksPerVolume = 30;  // 120 chunks, about 1.1 GiB
  o.containersPerChunk = 4;
  o.blocksPerContainer = 64;
  o.maxTagsPerBlock = 2;
  o.maxTagPayload = 65536;
  o.compressedPercent = 30;
  o.encryptedPercent = 30;
  std::string error;
  if (DedupStoreGenerator::Generate(g_root + "/mp", o, &g_store, &error) != 0) {
    std::fprintf(stderr, "cannot generate the store: %s\n", error.c_str());
    std::abort();
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(g_root + "/mp")) {
    if (!e.is_regular_file() || e.path().filename().string().rfind("SFILE_CONTAINER_", 0) != 0) continue;
    g_files.push_back(e.path().string());
    g_bytes += e.file_size();
  }
}

// The chunks of the store that the database now holds verified by the content
// pass and found good: a closing record of the content pass, no record with a
// fault or a pending mark, and the chunk neither bad nor left unvalidated.
size_t VerifiedGoodChunks() {
  namespace F = ChunkIntegrityFlags;
  constexpr uint32_t kFaults = F::kIndexBad | F::kContainerBad | F::kContainerMissing | F::kChunkFolderMissing |
                               F::kChecksumMismatch | F::kMountPathInvalid | F::kInUse | F::kPending;
  int code = 0;
  std::shared_ptr<SIDBStore> db = SIDBSimulator::Instance().OpenStore(kStore, &code);
  if (db == nullptr) return 0;
  std::vector<SIDBChunkRow> unvalidated;
  if (db->NextChunks(0xFFFFFFFFu, 0, 100000, SIDBChunkSelect::kNotValidated, &unvalidated) != 0 ||
      !unvalidated.empty())
    return 0;
  size_t good = 0;
  for (const DedupChunk& c : g_store.chunks) {
    SIDBChunkRow row;
    std::vector<CChunkIntegrityRecordCore> recs;
    if (db->GetChunk(c.chunkId, &row) != 1 || (row.flags & SIDBChunkRow::kBad) || !row.validated ||
        db->GetIntegrity(c.chunkId, 0xFFFFFFFFu, &recs) != 0)
      continue;
    bool closed = false, fault = false;
    for (const CChunkIntegrityRecordCore& r : recs) {
      closed |= (r.m_uFlags & (F::kValidated | F::kChunkClosing)) == (F::kValidated | F::kChunkClosing);
      fault |= (r.m_uFlags & kFaults) != 0;
    }
    if (closed && !fault) ++good;
  }
  return good;
}

// One content pass of the whole store by `readers` threads; the seconds from
// the readers' start to the pass's end: the controller has sent the closing
// record of every chunk to the database (the cache's switch to the checksum
// pass), -1 when that did not come. *tailSecs: the part of it after the last
// reader ended.
// The readers start once the database controller has handed the cache its
// first chunks: the controller pauses 5 seconds after the database starts
// the enumeration, a fixed wait of the phase's start, not of the pass, which
// would otherwise hide what the pass costs. That wait is reported apart.
double ContentPass(int readers, double* startSecs, double* tailSecs) {
  EvEvent log;
  CDedupChunksCache* cache = CDedupChunksCache::GetInstance(g_job, 1, 0);
  double secs = -1;
  {
    CDedupChunksCtlrPool pool;
    pool.Initialize(&log, g_job, kStore, cache, false, 0);
    cache->InitializeEx(&log, kStore, 20, &pool, false);
    pool.GetDefaultCtlr()->ConnectRizi(1, false, -1);
    const auto start = std::chrono::steady_clock::now();
    pool.GetDefaultCtlr()->Start(false, false, 0);
    while (cache->GetRecvdChunksCount() == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    *startSecs = std::chrono::duration<double>(t0 - start).count();
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int r = 0; r < readers; ++r)
      threads.emplace_back([&, r] {
        DataMoverSingleInstancer dm(true, false);
        ZRMADataVerification* checker = nullptr;
        std::list<AuxCopyDataInfo> files;
        unsigned long long blocks = 0;
        int status = 0, code = 0, sub = 0;
        std::string text;
        if (ZrAuxCopyCheckDedupData(&dm, 2, pool.GetDefaultCtlr(), cache, 0, 0, r, checker, g_job, 0, files, kStore,
                                    20, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, log, blocks, status,
                                    code, sub, text)) {
          std::fprintf(stderr, "content pass failed: %s\n", text.c_str());
          failed = true;
        }
        delete checker;
      });
    for (std::thread& t : threads) t.join();
    const auto readersDone = std::chrono::steady_clock::now();
    // The pass ends when the controller has sent the closing record of every
    // chunk (the cache then switches to the checksum pass); a stop before
    // that would drop what is still listed.
    while (!(cache->GetStatus() & CDedupChunksCache::kAllReported) && cache->GetCompletedCode() >= 0 &&
           std::chrono::steady_clock::now() - readersDone < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto end = std::chrono::steady_clock::now();
    if (failed) {
      std::fprintf(stderr, "a reader failed: the pass is not counted\n");
    } else if (cache->GetStatus() & CDedupChunksCache::kAllReported) {
      secs = std::chrono::duration<double>(end - t0).count();
      *tailSecs = std::chrono::duration<double>(end - readersDone).count();
    } else {
      std::fprintf(stderr, "the pass did not report every chunk: %llu of %llu sent\n",
                   (unsigned long long)cache->GetSentChunksCount(), (unsigned long long)cache->GetRecvdChunksCount());
    }
    pool.Stop();
  }
  CDedupChunksCache::DeleteInstance(cache);
  const size_t good = VerifiedGoodChunks();
  if (secs >= 0 && good != g_store.chunks.size()) {
    std::fprintf(stderr, "the pass verified %zu of the store's %zu chunks good: it is not counted\n", good,
                 g_store.chunks.size());
    secs = -1;
  }
  return secs;
}

// Each pass runs in a child process made after the store was generated, so
// that every pass starts from the same process state; the database file is
// shared, so the child first makes every chunk due for verification again.
// The child times the pass itself and sends the seconds back; -1 when it
// could not.
double ContentPassInChild(int readers) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    SIDBSimulator::Instance().OpenStore(kStore, &code)->ClearValidated(0xFFFFFFFFu);
    double secs[3] = {0, 0, 0};
    secs[0] = ContentPass(readers, &secs[1], &secs[2]);
    if (write(fds[1], secs, sizeof(secs)) != static_cast<ssize_t>(sizeof(secs))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double secs[3] = {-1, 0, 0};
  if (pid > 0) {
    if (read(fds[0], secs, sizeof(secs)) != static_cast<ssize_t>(sizeof(secs))) secs[0] = -1;
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  g_startSecs = std::max(g_startSecs, secs[1]);
  if (secs[0] >= 0) g_tailSecs[readers] = std::max(g_tailSecs[readers], secs[2]);
  return secs[0];
}

// The decoders alone on every tag of every block in use, as the checker
// decides: the CRC of a tag that has one, decryption of an encrypted tag,
// decompression of a compressed tag whose CRC could not vouch for it. Each
// container file is in memory first; only the decoding is timed.
double DecodeAlone() {
  CZRDecryptionModule decrypt;
  CZRUncompressionModule uncompress;
  decrypt.InitializeForCI(g_job);
  uncompress.InitializeForCI();
  std::vector<unsigned char> file, out(70000), out2(70000);
  double secs = 0;
  for (const DedupChunk& c : g_store.chunks) {
    SetEncryptArgs_t* args = SetEncryptArgs_t::Create(static_cast<uint32_t>(c.archFiles.size()));
    args->m_uNumAfIds = static_cast<uint32_t>(c.archFiles.size());
    for (size_t i = 0; i < c.archFiles.size(); ++i) args->AfIds()[i] = c.archFiles[i];
    decrypt.AddAfIdForCI(*args);
    SetEncryptArgs_t::Destroy(args);
    for (uint32_t n = 1; n <= c.containers; ++n) {
      const std::string path = c.folder + "/" + SingleInstancer_FS::GetSFileContainerName(n);
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) continue;
      file.resize(static_cast<size_t>(std::filesystem::file_size(path)));
      size_t got = 0;
      while (got < file.size()) {
        ssize_t r = ::read(fd, file.data() + got, file.size() - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      ::close(fd);
      file.resize(got);
      auto t0 = std::chrono::steady_clock::now();
      for (const DedupBlock& b : c.blocks) {
        if (b.container != n || !b.referenced || b.offset + b.size > file.size()) continue;
        uint64_t at = b.offset;
        const uint64_t end = b.offset + b.size;
        while (at + _PIPE_LINE_TAG_HEADER::kSize <= end) {
          const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(&file[at]);
          const unsigned char* data = &file[at + _PIPE_LINE_TAG_HEADER::kSize];
          const uint32_t stored = h.PayloadLength();
          bool crcVerified = false;
          if (h.Flags() & _PIPE_LINE_TAG_HEADER::kFlagCrcValid) crcVerified = CalcAndCheckCrc32(&h, data, false) == 0;
          if (h.Coding() != _PIPE_LINE_TAG_HEADER::kCompressionNone) {
            uint32_t length = 0;
            if (decrypt.ShouldCryptDataBeCalled(&h) && decrypt.CryptData(&h, data, out.data(), stored, &length))
              data = out.data();
            if (!crcVerified && uncompress.ShouldTagBeProcessed(&h))
              uncompress.ProcessTag(&h, data, out2.data(), stored, &length);
          }
          at += _PIPE_LINE_TAG_HEADER::kSize + stored;
        }
      }
      secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  return secs;
}

void PlainRead(int readers) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      for (size_t i = next++; i < g_files.size(); i = next++) {
        int fd = ::open(g_files[i].c_str(), O_RDONLY);
        if (fd < 0) continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
      }
    });
  for (std::thread& t : threads) t.join();
}

void BM_ContentPass(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double secs = ContentPassInChild(readers);
    if (secs < 0) {
      state.SkipWithError("the pass could not run");
      break;
    }
    g_passSecs[readers] += secs;
    ++g_passRuns[readers];
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_PlainRead(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    PlainRead(readers);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_readSecs[readers] += secs;
    ++g_readRuns[readers];
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_DecodeAlone(benchmark::State& state) {
  for (auto _ : state) {
    const double secs = DecodeAlone();
    g_decodeSecs += secs;
    ++g_decodeRuns;
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

BENCHMARK(BM_PlainRead)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DecodeAlone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ContentPass)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  Generate();
  std::printf("Store: %zu container files, %.1f MiB\n", g_files.size(), g_bytes / 1048576.0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto mean = [](double sum, int runs) { return runs > 0 ? sum / runs : 0.0; };
  const double read1 = mean(g_readSecs[1], g_readRuns[1]), read4 = mean(g_readSecs[4], g_readRuns[4]);
  const double pass1 = mean(g_passSecs[1], g_passRuns[1]), pass4 = mean(g_passSecs[4], g_passRuns[4]);
  const double decode = mean(g_decodeSecs, g_decodeRuns);
  const double mib = g_bytes / 1048576.0;
  std::printf("Plain read      : 1 reader %.3f s (%.0f MiB/s), 4 readers %.3f s (%.0f MiB/s)\n", read1,
              read1 > 0 ? mib / read1 : 0, read4, read4 > 0 ? mib / read4 : 0);
  std::printf("Decoders alone  : %.3f s (%.0f MiB/s)\n", decode, decode > 0 ? mib / decode : 0);
  std::printf("Content pass    : 1 reader %.3f s (%.0f MiB/s), 4 readers %.3f s (%.0f MiB/s)\n", pass1,
              pass1 > 0 ? mib / pass1 : 0, pass4, pass4 > 0 ? mib / pass4 : 0);
  std::printf("Controller start: the readers' first chunks came %.3f s after the controller started (at most)\n",
              g_startSecs);
  std::printf("Pass end        : the last records were sent at most %.3f s (1 reader) / %.3f s (4) after the readers ended\n",
              g_tailSecs[1], g_tailSecs[4]);
  if (pass1 > 0 && read1 + decode > 0)
    std::printf("One reader's pass / (plain read + decoders): %.2f (at most 1.25 wanted)\n", pass1 / (read1 + decode));
  if (pass1 > 0 && pass4 > 0)
    std::printf("Four readers' speed-up over one: %.2f (at least 2.5 wanted)\n", pass1 / pass4);
  std::filesystem::remove_all(g_root);
  return 0;
}
