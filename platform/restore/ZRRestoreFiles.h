// The restore library as synthetic-full jobs use it: initialised once per
// stream (init_v3), it restores objects of the backup one at a time
// (restoreFile: archive file, offset, object number) into the new backup and
// is finalised at the end of the stream. Every call answers 1 on success.
//
// The stand-in restores an object by reading its tag (header and payload)
// from the source copy at the object's archive-file offset and appending it
// to a chunk of the destination copy of the reader (ZRStoredChunkWriter);
// finalize closes that chunk. Where archive files lie and which copy a reader
// restores into are RestoreSimulator's set-up, as are failures of the Nth
// call of an operation, and holds: the Nth call waits until a file appears,
// then goes on as it would (a test stops the job with its chunk written
// part-way; ZrCallHolds). Once the job was asked to quit (the job manager's
// quit flag), finalize leaves the chunk under its part name, unrecorded, and
// fails: the new backup lacks what the job did not restore. Call log: the last init arguments, every object
// restored (bounded), finalize calls. Thread safe through the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/ZrCallHolds.h"

class ZRStoredChunkWriter;

// The restore library's notifications; a subclass may override any of them.
class ServerNotifyCallBack {
 public:
  virtual ~ServerNotifyCallBack() {}
  virtual int OnMsg(int type, const char* text) {
    (void)type;
    (void)text;
    return 0;
  }
  virtual int OnMsg(int type, int64_t value) {
    (void)type;
    (void)value;
    return 0;
  }
  virtual int updateJobMgrProgress(int64_t bytes) {
    (void)bytes;
    return 0;
  }
  virtual int updateJobMgrProgress_5_9(int64_t bytes, int64_t objects) {
    (void)bytes;
    (void)objects;
    return 0;
  }
  virtual int updateJobMgrProgress_11_14(int64_t bytes, int64_t objects, int64_t failed) {
    (void)bytes;
    (void)objects;
    (void)failed;
    return 0;
  }
};

// The archive file of an object: {OstrCell id, storage policy id, archive file id}.
struct RestoreArchFileId {
  uint32_t ostrCellId = 0;
  uint32_t storagePolicyId = 0;
  uint32_t archFileId = 0;
};

// Extended restore options: key=value pairs, serialised as "key=value;...".
class CExtendedOptions {
 public:
  explicit CExtendedOptions(const std::string& text = std::string());
  void setOption(const std::string& key, const std::string& value);
  std::string getOptions() const;

 private:
  std::vector<std::pair<std::string, std::string>> m_options;
};

struct RestoreInitCall {
  std::string hostName, hostName2, subclient;
  std::vector<std::string> paths;
  int flags = 0;
  uint64_t sequenceNumber = 0;
  int64_t jobId = 0;
  int appId = 0, dataType = 0, ostrCellId = 0;
  int64_t sourceClientId = 0;
  std::string extendedOptions;
  uint64_t readerId = 0;
  bool odsMode = false;
  std::string focusClient;
};

struct RestoredObject {
  uint64_t readerId = 0;
  uint32_t archFileId = 0;
  uint32_t storagePolicyId = 0;
  uint32_t ostrCellId = 0;
  uint64_t offset = 0;
  std::string name;
  int64_t value = 0;
  int64_t objectNumber = 0;
  // The destination chunk the object was written to: it is in the new backup
  // only once that chunk is stored whole.
  uint64_t copyId = 0;
  uint64_t chunkId = 0;
};

class RestoreSimulator {
 public:
  static RestoreSimulator& Instance();
  void Reset();

  // Part of an archive file: `size` bytes from archive-file offset
  // `afOffset` lie in the chunk file at byte `fileStart`.
  void AddArchFilePart(uint32_t archFileId, const std::string& chunkDataPath, int64_t afOffset, int64_t size,
                       int64_t fileStart);
  // The copy whose new backup a reader's restores go into.
  void SetDestinationCopy(uint64_t readerId, uint64_t copyId);
  // The nth call (1-based) of "init_v3", "restoreFile" or "finalize" fails.
  void FailAt(const std::string& op, int n);
  // The nth call (1-based) of an operation waits until a file stands at
  // `path` (looked for every 10 ms of real time), then goes on as it would.
  void HoldAt(const std::string& op, int n, const std::string& path);
  std::vector<ZrCallHold> Holds() const;

  std::vector<RestoreInitCall> Inits() const;
  std::vector<RestoredObject> Restored() const;
  size_t Count(const std::string& op) const;

  // --- used by the library ---
  // Counts the call; true when it is to fail. A held call waits here,
  // outside the lock.
  bool ShouldFail(const std::string& op);
  void NoteInit(const RestoreInitCall& call);
  void NoteRestored(const RestoredObject& object);
  uint64_t DestinationCopy(uint64_t readerId) const;
  // The chunk file and byte position of an archive-file offset.
  bool Locate(uint32_t archFileId, uint64_t offset, std::string* path, int64_t* position) const;

  static const size_t kMaxLog = 100000;

 private:
  RestoreSimulator() = default;
  struct Part {
    std::string path;
    int64_t afOffset, size, fileStart;
  };
  mutable std::mutex m_mu;
  std::map<uint32_t, std::vector<Part>> m_parts;
  std::map<uint64_t, uint64_t> m_dest;
  std::map<std::string, std::map<int, bool>> m_failAt;
  ZrCallHolds m_holds;
  std::map<std::string, size_t> m_counts;
  std::vector<RestoreInitCall> m_inits;
  std::vector<RestoredObject> m_restored;
};

class ZRRestoreFiles {
 public:
  ZRRestoreFiles();
  ~ZRRestoreFiles();
  ZRRestoreFiles(const ZRRestoreFiles&) = delete;
  ZRRestoreFiles& operator=(const ZRRestoreFiles&) = delete;

  void SetJobID(int64_t jobId) { m_llJobId = jobId; }
  void setFocusClientName(const std::string& name) { m_strFocusClient = name; }
  void SetReaderId(uint64_t readerId) { m_ullReaderId = readerId; }
  void EnableODSMode() { m_bODSMode = true; }
  void setServerNotifyCallBack(ServerNotifyCallBack* callback) { m_pCallBack = callback; }

  // 1 on success.
  int init_v3(const char* hostName, const char* hostName2, const char* subclient, const char* const* paths,
              int* pathFlags, int numPaths, const char* const* destPaths, int numDestPaths, int flags, int reserved1,
              uint64_t sequenceNumber, int64_t jobId, int appId, int dataType, int ostrCellId, void* reserved2,
              int reserved3, int64_t sourceClientId, void* reserved4, int reserved5, void* reserved6, int reserved7,
              const char* extendedOptions);
  // 1 when the object was restored.
  int restoreFile(const RestoreArchFileId& archFile, uint64_t offset, int reserved1, int reserved2,
                  const std::string& name, void* nasRestoreInfo, int reserved3, int64_t value, int reserved4,
                  void* reserved5, const std::string& reserved6, int64_t objectNumber);
  // 1 on success; closes the restored chunk (0 when its job was asked to
  // quit: the chunk keeps its part name).
  int finalize(int reserved1, int reserved2, bool last);

 private:
  int64_t m_llJobId = 0;
  int64_t m_llInitJobId = 0;  // init_v3's, for a caller that never set the job id
  std::string m_strFocusClient;
  uint64_t m_ullReaderId = 0;
  bool m_bODSMode = false;
  bool m_bInitialized = false;
  ServerNotifyCallBack* m_pCallBack = nullptr;
  std::unique_ptr<ZRStoredChunkWriter> m_pWriter;
  // The new backup is written through the destination copy's pipeline: what
  // the writer could not store there (a full disk) is the pipeline's store
  // failure of that copy, as a copy job's is, never the source's.
  void StoreFailed(uint64_t copyId);
};
