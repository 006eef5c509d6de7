// ZRChunkStore: where the copies of the simulated storage live on disk, and
// the writer of one stored chunk.
//
// A copy's mount path is a folder; a chunk is the folder
// V_<volumeId>/CHUNK_<chunkId> under it, and its pipeline tags are in the file
// CHUNK_DATA: 96-byte headers each followed by its payload, back to back,
// unpadded, in archive-file order. The data movers read chunks from here; the
// copy pipeline writers and the NAS copy library store chunks here and tell the
// media-manager simulator about each one (MMSimulator::RecordStoredChunk).
//
// Set-up (tests, the host): SetCopyMountPath for every copy, optionally the
// volume id new chunks of a copy go to and the first chunk id handed out.
// Thread safe; process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "platform/mm/MMSimulator.h"
#include "platform/pipeline/PipeLineTagHeader.h"

class ZRChunkStore {
 public:
  static ZRChunkStore& Instance();

  // Forgets mount paths, volume ids, archive-file offsets; chunk ids restart.
  void Reset();

  void SetCopyMountPath(uint64_t copyId, const std::string& path);
  // False when no mount path was set for the copy.
  bool MountPath(uint64_t copyId, std::string* path) const;
  // The id under which a deduplicated copy's mount path is configured
  // (ZRPI_FileSystemAgent); 0 when none was set.
  void SetCopyMountPathId(uint64_t copyId, uint32_t mountPathId);
  uint32_t MountPathId(uint64_t copyId) const;
  // The volume new chunks of the copy are stored in; default 10000 + copy id.
  void SetCopyVolumeId(uint64_t copyId, uint64_t volumeId);
  uint64_t VolumeIdFor(uint64_t copyId) const;
  // Chunk ids handed to stored chunks, from this one on (default 900000).
  // NewChunkId returns 0 once the largest id was handed out: ids never wrap.
  void SetNextChunkId(uint64_t chunkId);
  uint64_t NewChunkId();

  // The next archive-file offset of an archive file in a copy: how many of its
  // bytes the copy holds so far. Advance adds `bytes` and returns the old value.
  int64_t AdvanceArchFileOffset(uint64_t copyId, uint64_t archFileId, int64_t bytes);

  static std::string ChunkFolder(const std::string& mountPath, uint64_t volumeId, uint64_t chunkId);
  static std::string ChunkDataPath(const std::string& mountPath, uint64_t volumeId, uint64_t chunkId);
  // The name a stored chunk's data file has while its writer writes it.
  static constexpr const char kPartDataName[] = "CHUNK_DATA.part";

  // A chunk folder a writer made in a copy's mount path: a disk library's
  // chunks stay after the job, and the host tells whose they are.
  struct MadeFolder {
    uint64_t copyId;
    uint64_t volumeId;
    uint64_t chunkId;
  };
  // Every chunk folder writers made since the last ForgetMadeFolders (or
  // Reset), in the order made; one a writer removed again is still listed.
  std::vector<MadeFolder> MadeFolders() const;
  void ForgetMadeFolders();
  void NoteMadeFolder(uint64_t copyId, uint64_t volumeId, uint64_t chunkId);
  // Told of each chunk folder as a writer makes it, before anything is
  // written in it, so that whose it is can be written down durably at once.
  // Called outside the store's lock (it may write to disk; writers of
  // other chunks go on meanwhile), on the writer's thread. A call under way
  // when another listener (or none) is set finishes on the one it began
  // with, which it keeps alive until then. Reset sets none.
  using MadeFolderListener = std::function<void(const MadeFolder&)>;
  void SetMadeFolderListener(std::shared_ptr<const MadeFolderListener> listener);

 private:
  ZRChunkStore() = default;
  mutable std::mutex m_mu;
  std::map<uint64_t, std::string> m_mountPaths;
  std::map<uint64_t, uint32_t> m_mountPathIds;
  std::map<uint64_t, uint64_t> m_volumeIds;
  std::map<std::pair<uint64_t, uint64_t>, int64_t> m_afOffsets;
  std::vector<MadeFolder> m_made;
  std::shared_ptr<const MadeFolderListener> m_listener;
  uint64_t m_nextChunkId = 900000;
};

// Writes one chunk of a copy. Open makes a new chunk folder and the chunk's
// data file under its part name, CHUNK_DATA.part; Append adds one tag (the
// header as given but for its next-header word, which is stored as 0); Close
// finishes the file, renames it to CHUNK_DATA and records the chunk with the
// media-manager simulator. So a chunk folder whose writer was stopped before
// Close (the process killed, or Abandon: its job asked to quit) holds the
// part file, or nothing, and never a CHUNK_DATA: a CHUNK_DATA stands only
// where its writer finished. Once the job set with SetJob was asked to quit
// (the job manager's quit flag), Close abandons the chunk as Abandon does,
// whoever ends it (a pipeline, a NAS copy, a restore, a destructor): a chunk
// ended then may lack data its job meant to write, so it never takes its
// whole name. Nor does a chunk whose write failed (a full disk): it keeps
// its part name, unrecorded. A chunk to which nothing was appended is
// removed, not recorded; Discard
// removes the chunk being written, part file and folder. An archive file that
// comes back after another one started cannot be stored in the same chunk:
// NeedsNewChunk tells the caller to Close and Open again. The destructor
// closes an open chunk.
//
// Payloads are written straight from the caller's memory, never staged:
// Append writes its tag at once; Queue only records it, and Flush (or Close)
// writes every queued tag with as few writev calls as it takes, so a caller
// holding many tags in one buffer makes one system call for all of them.
class ZRStoredChunkWriter {
 public:
  ZRStoredChunkWriter() = default;
  ~ZRStoredChunkWriter();
  ZRStoredChunkWriter(const ZRStoredChunkWriter&) = delete;
  ZRStoredChunkWriter& operator=(const ZRStoredChunkWriter&) = delete;

  // 0 on success; -1 without a mount path for the copy or on a file error.
  // The chunk folder is made here, never taken over: a disk library adds a
  // job's chunks beside those it holds, so an id whose folder exists already
  // (another run's chunk, or anything else standing there) is skipped for the
  // next one the store hands out. After kMaxSkippedIds such ids in a row Open
  // fails, naming the volume folder, rather than walk a crowded folder for
  // ever. The part file is opened without waiting and only as a regular
  // file: a FIFO, a folder or a device where it goes fails the open at once.
  int Open(uint64_t copyId);
  static const int kMaxSkippedIds = 1024;
  // The job the chunks are written for; 0 (the default): none, Close never
  // looks at a quit flag.
  void SetJob(int64_t jobId) { m_jobId = jobId; }
  bool IsOpen() const { return m_fd >= 0; }
  bool NeedsNewChunk(uint32_t archFileId) const;
  // 0 on success, -1 on a write error.
  int Append(const unsigned char* header96, const unsigned char* payload, uint32_t length);
  // As Append, but the payload is read at the next Flush or Close: it must
  // stay valid and unchanged until then.
  int Queue(const unsigned char* header96, const unsigned char* payload, uint32_t length);
  // 0 when every queued tag was written, -1 on a write error.
  int Flush();
  // 0 on success, -1 when the file could not be written whole (it keeps
  // its part name) or renamed to CHUNK_DATA (never over anything standing
  // there: a failed rename leaves the part file and names it), and when the
  // job was asked to quit: the chunk is then abandoned (Failure says so).
  int Close();
  // Removes the chunk being written without recording it.
  void Discard();
  // Ends the chunk being written without finishing it: what was written
  // stays under the part name, unrecorded, for whoever cleans up after a
  // stopped job; queued tags are dropped. A chunk to which nothing was
  // written is removed, as Close does.
  void Abandon();
  // Why the last Open, Append, Flush or Close failed, naming the file and the
  // reason ("PATH: not a regular file"; a write names the part file, which
  // keeps what was written); empty when none failed.
  const std::string& Failure() const { return m_failure; }
  // The system's error number of that failure (ENOSPC: the file system is
  // full); 0 when none failed or the failure was no call's error.
  int FailureError() const { return m_failureError; }
  uint64_t ChunkId() const { return m_chunk.chunkId; }
  int64_t BytesWritten() const { return m_chunk.physSize; }

 private:
  struct Pending {
    const unsigned char* payload;
    uint32_t length;
  };
  // Keeps why `path` failed (errno `err`) for Failure(); -1.
  int Failed(const std::string& path, int err);

  int m_fd = -1;
  int64_t m_jobId = 0;
  // Queued tags: their headers (as stored) and payloads, in order.
  std::vector<_PIPE_LINE_TAG_HEADER> m_headers;
  std::vector<Pending> m_pending;
  std::vector<struct iovec> m_iov;
  MMStoredChunk m_chunk;
  std::string m_path;  // the part file being written
  std::string m_data;  // CHUNK_DATA, which it becomes in Close
  std::string m_failure;
  int m_failureError = 0;
  bool m_failed = false;
};
