#include "platform/sidb/SIDBStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/fs/ZrRegularFile.h"
#include "platform/fs/ZrWriteFailures.h"
#include "platform/sidb/CSIDBClientApi.h"

namespace {

// SQLite's open() of the database, its journal, WAL and shared-memory files.
// A FIFO in place of any of them would hold SQLite inside open() for ever
// (it looks into a journal read-only), so only a regular file is opened, and
// without waiting. SQLite also opens the database's folder (to sync it),
// /dev/null (to fill a descriptor slot below 3) and /dev/urandom (its
// randomness: WAL salts, names of temporary files): those are let through.
int OpenForSQLite(const char* path, int flags, int mode) {
  const int fd = ZrOpenRegular(path, flags, static_cast<mode_t>(mode));
  if (fd >= 0 || errno != kZrNotRegularFile || (flags & O_ACCMODE) != O_RDONLY) return fd;
  if (std::strcmp(path, "/dev/null") == 0 || std::strcmp(path, "/dev/urandom") == 0)
    return ::open(path, flags | O_CLOEXEC, mode);
  const int dir = ::open(path, flags | O_DIRECTORY | O_CLOEXEC, mode);
  if (dir < 0) errno = kZrNotRegularFile;
  return dir;
}

// Before the first database is opened: the call changes the default VFS for
// the whole process. A default VFS that takes no replacement (one the
// process registered, or a build without system calls to replace) leaves
// the stores without the guard: said once on stderr, and the stores still
// open.
void UseOpenForSQLite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    const sqlite3_syscall_ptr ours = reinterpret_cast<sqlite3_syscall_ptr>(&OpenForSQLite);
    if (vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr && vfs->xGetSystemCall != nullptr &&
        vfs->xSetSystemCall(vfs, "open", ours) == SQLITE_OK && vfs->xGetSystemCall(vfs, "open") == ours)
      return;
    std::fprintf(stderr,
                 "deduplication database: the platform's open() could not be installed in SQLite's default VFS "
                 "\"%s\": a FIFO in place of a store's database or journal may block its opening\n",
                 vfs != nullptr && vfs->zName != nullptr ? vfs->zName : "(none)");
  });
}

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS config(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunks(chunk_id INTEGER PRIMARY KEY, mount_path_id INTEGER NOT NULL,"
    " volume_id INTEGER NOT NULL, grp INTEGER NOT NULL, flags INTEGER NOT NULL, hints INTEGER NOT NULL,"
    " validated INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chunk_checksums(chunk_id INTEGER PRIMARY KEY, block_count INTEGER NOT NULL,"
    " sum_lo INTEGER NOT NULL, sum_hi INTEGER NOT NULL, sq_lo INTEGER NOT NULL, sq_hi INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS primaries(primary_id INTEGER PRIMARY KEY, chunk_id INTEGER NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS primaries_by_chunk ON primaries(chunk_id, primary_id);"
    "CREATE TABLE IF NOT EXISTS good_primaries(primary_id INTEGER PRIMARY KEY, chunk_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS integrity(chunk_id INTEGER NOT NULL, sfile_group INTEGER NOT NULL,"
    " flags INTEGER NOT NULL, mount_path_id INTEGER NOT NULL, volume_id INTEGER NOT NULL,"
    " position INTEGER NOT NULL, bitmap BLOB NOT NULL, flags2 INTEGER NOT NULL, count INTEGER NOT NULL,"
    " sum_lo INTEGER NOT NULL, sum_hi INTEGER NOT NULL, sq_lo INTEGER NOT NULL, sq_hi INTEGER NOT NULL,"
    " written INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(chunk_id, sfile_group));"
    "CREATE TABLE IF NOT EXISTS datamover_info(client_id INTEGER NOT NULL, mount_path_id INTEGER NOT NULL,"
    " group_mask INTEGER NOT NULL, record BLOB NOT NULL, PRIMARY KEY(client_id, mount_path_id));"
    "CREATE TABLE IF NOT EXISTS recon_batches(seq INTEGER PRIMARY KEY, job_id INTEGER NOT NULL,"
    " count INTEGER NOT NULL, records BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS recovery_state(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Each write of an integrity record stamps it with the next number of a
// count the database keeps over its life (the highest stamp plus one, read in
// the writing statement), so that what one job wrote can be told from records
// of earlier jobs it left as they were or renewed unchanged. A database made
// before the stamp gets the column, its records stamped 0.
const char* const kWrittenColumn = "ALTER TABLE integrity ADD COLUMN written INTEGER NOT NULL DEFAULT 0";
const char* const kWrittenIndex = "CREATE INDEX IF NOT EXISTS integrity_by_write ON integrity(written)";
#define ZR_NEXT_STAMP "(SELECT COALESCE(MAX(written), 0) + 1 FROM integrity)"

constexpr uint32_t kBadResultFlags = ChunkIntegrityFlags::kIndexBad | ChunkIntegrityFlags::kContainerBad |
                                     ChunkIntegrityFlags::kContainerMissing |
                                     ChunkIntegrityFlags::kChunkFolderMissing |
                                     ChunkIntegrityFlags::kChecksumMismatch;

sqlite3_int64 I(uint64_t v) { return static_cast<sqlite3_int64>(v); }
uint64_t U(sqlite3_int64 v) { return static_cast<uint64_t>(v); }

// One prepared statement: prepared here and finalised with its scope, or
// borrowed from the store's statements and reset for its next use.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : m_st(nullptr), m_owned(true) {
    m_rc = sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr);
  }
  // `st` null: the statement could not be prepared (`rc` says why).
  Stmt(sqlite3_stmt* st, int rc) : m_st(st), m_rc(st == nullptr && rc == SQLITE_OK ? SQLITE_ERROR : rc), m_owned(false) {}
  ~Stmt() {
    if (m_owned) {
      sqlite3_finalize(m_st);
    } else if (m_st != nullptr) {
      sqlite3_reset(m_st);
      sqlite3_clear_bindings(m_st);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return m_rc == SQLITE_OK; }
  int rc() const { return m_rc; }
  Stmt& Bind(int i, sqlite3_int64 v) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_st, i, v);
    return *this;
  }
  Stmt& BindText(int i, const std::string& v) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_text(m_st, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const void* p, size_t n) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_blob(m_st, i, p, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  // Binds without a copy: the bytes must stay until the statement is reset,
  // which this object's scope (or Reset) does.
  Stmt& BindBlobInPlace(int i, const void* p, size_t n) {
    if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_blob(m_st, i, p, static_cast<int>(n), SQLITE_STATIC);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or a failure.
  int Step() {
    if (m_rc != SQLITE_OK && m_rc != SQLITE_ROW && m_rc != SQLITE_DONE) return m_rc;
    m_rc = sqlite3_step(m_st);
    return m_rc;
  }
  // Runs a statement without rows: SQLITE_OK or the failure.
  int Run() {
    const int r = Step();
    return r == SQLITE_DONE || r == SQLITE_ROW ? SQLITE_OK : r;
  }
  void Reset() {
    if (m_st == nullptr) return;
    sqlite3_reset(m_st);
    sqlite3_clear_bindings(m_st);
    m_rc = SQLITE_OK;
  }
  sqlite3_int64 Int(int col) { return sqlite3_column_int64(m_st, col); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(m_st, col);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
  }
  // Copies the blob of `col` into p when it is exactly n bytes.
  bool Blob(int col, void* p, size_t n) {
    const void* b = sqlite3_column_blob(m_st, col);
    if (b == nullptr || static_cast<size_t>(sqlite3_column_bytes(m_st, col)) != n) return false;
    std::memcpy(p, b, n);
    return true;
  }

 private:
  sqlite3_stmt* m_st;
  int m_rc;
  bool m_owned;
};

// Statements prepared once per connection (keyed by these texts' addresses).
const char kPutPrimarySql[] = "INSERT OR REPLACE INTO primaries(primary_id, chunk_id, record) VALUES(?1, ?2, ?3)";
const char kAddChunkSql[] =
    "INSERT OR IGNORE INTO chunks(chunk_id, mount_path_id, volume_id, grp, flags, hints, validated)"
    " VALUES(?1, ?2, ?3, 0, 0, 0, 0)";
const char kAddChecksumSql[] =
    "INSERT OR IGNORE INTO chunk_checksums(chunk_id, block_count, sum_lo, sum_hi, sq_lo, sq_hi)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
const char kAddReconBatchSql[] = "INSERT INTO recon_batches(job_id, count, records) VALUES(?1, ?2, ?3)";

// One record of a reconstruction batch as the store keeps it: the primary id
// (its record is the primaries row) and the link's secondary record.
struct ReconLink {
  uint64_t primaryId;
  CSecondaryRecord secondary;
};

}  // namespace

int SIDBCodeFromSqlite(int r) {
  switch (r & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return SIDBCode::kOk;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return SIDBCode::kCorrupted;
    case SQLITE_CANTOPEN:
      return SIDBCode::kConnectLocal;
    default:
      return SIDBCode::kFailureNoText;
  }
}

int SIDBStore::Code(int r) {
  // A write the file system refused is recorded with its reason: the
  // result code the client answers names no cause. SQLite answers a full
  // file system (ENOSPC) with SQLITE_FULL and keeps no error number for it.
  int error = 0;
  // Without extended result codes on, SQLite answers the kind of I/O error
  // only through the connection.
  const int extended = r == SQLITE_IOERR && m_db != nullptr ? sqlite3_extended_errcode(m_db) : r;
  switch (extended) {
    case SQLITE_FULL:
      error = ENOSPC;
      break;
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
    case SQLITE_IOERR_SHMSIZE:
      error = m_db != nullptr ? sqlite3_system_errno(m_db) : 0;
      break;
    default:
      break;
  }
  // SQLite opens a database it may not write read-only and answers a write
  // with SQLITE_READONLY, keeping no error number: the file's own says why
  // (EPERM: immutable, EACCES, EROFS).
  if ((r & 0xff) == SQLITE_READONLY && !m_strPath.empty())
    error = ::access(m_strPath.c_str(), W_OK) != 0 ? errno : EACCES;
  if (error != 0 && !m_strPath.empty()) ZrWriteFailures::Instance().Record(m_strPath, "the database", error);
  return SIDBCodeFromSqlite(r);
}

SIDBStore::SIDBStore(const std::string& path) : m_strPath(path), m_db(nullptr) {}

SIDBStore::~SIDBStore() {
  for (auto& e : m_prepared) sqlite3_finalize(e.second);
  if (m_db != nullptr) sqlite3_close(m_db);
}

sqlite3_stmt* SIDBStore::PreparedLocked(const char* sql, int* rc) {
  auto it = m_prepared.find(sql);
  if (it != m_prepared.end()) {
    *rc = SQLITE_OK;
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  *rc = sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr);
  if (*rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  m_prepared[sql] = st;
  return st;
}

std::shared_ptr<SIDBStore> SIDBStore::Open(const std::string& path, int* code) {
  std::shared_ptr<SIDBStore> store(new SIDBStore(path));
  const int r = store->Init();
  if (code != nullptr) *code = r;
  if (r != SIDBCode::kOk) return nullptr;
  return store;
}

namespace {

// Whether `query` over the database file `path`, opened read-only as
// immutable, gives a row; `unreadable` when the file or its schema cannot be
// read.
bool ImmutableQueryHasRow(const std::string& path, const char* query, bool unreadable) {
  // A URI, so that "immutable" applies: the characters a URI gives a meaning
  // are escaped in the path, and an absolute path follows an empty authority
  // ("file://"), else one beginning "//" would be read as naming a host.
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  UseOpenForSQLite();
  sqlite3* db = nullptr;
  bool row = unreadable;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK) {
    const int r = sqlite3_step(st);
    row = r == SQLITE_ROW || (r != SQLITE_DONE && unreadable);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return row;
}

}  // namespace

bool SIDBStore::HoldsStoreTables(const std::string& path) {
  return ImmutableQueryHasRow(path, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunks'", true);
}

bool SIDBStore::HoldsContentRecords(const std::string& path) {
  static const std::string query = "SELECT 1 FROM integrity WHERE (flags & " +
                                   std::to_string(ChunkIntegrityFlags::kChunkClosing) + ") != 0 LIMIT 1";
  return ImmutableQueryHasRow(path, query.c_str(), false);
}

bool SIDBStore::HoldsEndedPhaseOne(const std::string& path) {
  static const std::string query =
      std::string("SELECT 1 FROM config WHERE key = '") + kPhaseOneEnded + "' AND value != 0";
  return ImmutableQueryHasRow(path, query.c_str(), false);
}

int SIDBStore::Exec(const char* sql) {
  return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
}

int SIDBStore::Init() {
  const std::string name = m_strPath.empty() ? ":memory:" : m_strPath;
  UseOpenForSQLite();
  int r = sqlite3_open_v2(name.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr);
  if (r != SQLITE_OK) return Code(r);
  sqlite3_busy_timeout(m_db, 10000);
  // Sessions of other processes may share the file; WAL lets readers go on.
  if (!m_strPath.empty()) {
    // WAL without syncs: a commit is in the file when the call returns and
    // survives the process, not a power cut, which is all a stand-in needs;
    // a sync at each checkpoint would only keep reconstruction waiting.
    r = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-16384;");
    if (r != SQLITE_OK) return Code(r);
  }
  r = Exec(kSchema);
  if (r != SQLITE_OK) return Code(r);
  if (!Stmt(m_db, "SELECT written FROM integrity LIMIT 0").ok()) {
    r = Exec(kWrittenColumn);
    if (r != SQLITE_OK) return Code(r);
  }
  return Code(Exec(kWrittenIndex));
}

int64_t SIDBStore::GetConfig(const char* key, int64_t defaultValue) {
  std::lock_guard<std::mutex> lock(m_mu);
  return GetConfigLocked(key, defaultValue);
}

int SIDBStore::SetConfig(const char* key, int64_t value) {
  std::lock_guard<std::mutex> lock(m_mu);
  return SetConfigLocked(key, value);
}

int SIDBStore::MarkPhaseOneEnded(uint64_t jobId) {
  std::lock_guard<std::mutex> lock(m_mu);
  const int r = SetConfigLocked(kPhaseOneEnded, static_cast<int64_t>(jobId));
  if (r != 0 || m_strPath.empty()) return r;
  return Code(Exec("PRAGMA wal_checkpoint(TRUNCATE);"));
}

uint64_t SIDBStore::TakeVerificationTables(uint64_t jobId, bool take) {
  std::lock_guard<std::mutex> lock(m_mu);
  const uint64_t owner = static_cast<uint64_t>(GetConfigLocked(kVerfOwnerJob, 0));
  if (owner == 0 && take) SetConfigLocked(kVerfOwnerJob, I(jobId));
  return owner;
}

void SIDBStore::ReleaseVerificationTables(uint64_t jobId) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (static_cast<uint64_t>(GetConfigLocked(kVerfOwnerJob, 0)) == jobId) SetConfigLocked(kVerfOwnerJob, 0);
}

int64_t SIDBStore::GetConfigLocked(const char* key, int64_t defaultValue) {
  Stmt st(m_db, "SELECT value FROM config WHERE key = ?1");
  st.BindText(1, key);
  return st.Step() == SQLITE_ROW ? st.Int(0) : defaultValue;
}

int SIDBStore::SetConfigLocked(const char* key, int64_t value) {
  Stmt st(m_db, "INSERT INTO config(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
  st.BindText(1, key).Bind(2, value);
  return Code(st.Run());
}

void SIDBStore::SetCompactionProgress(uint64_t compactable, uint64_t compacted, uint64_t dataGain) {
  SetConfig(kCompactable, I(compactable));
  SetConfig(kCompacted, I(compacted));
  SetConfig(kDataGain, I(dataGain));
}

uint64_t SIDBStore::CompactableChunks() {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT COUNT(DISTINCT chunk_id) FROM integrity WHERE (flags & ?1) != 0");
  st.Bind(1, static_cast<int64_t>(ChunkIntegrityFlags::kCompactable));
  const int64_t recorded = st.Step() == SQLITE_ROW ? st.Int(0) : 0;
  return static_cast<uint64_t>(recorded + GetConfigLocked(kCompactable, 0));
}

int SIDBStore::PutChunk(const SIDBChunkRow& row) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db,
          "INSERT OR REPLACE INTO chunks(chunk_id, mount_path_id, volume_id, grp, flags, hints, validated)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  st.Bind(1, I(row.chunkId)).Bind(2, row.mountPathId).Bind(3, row.volumeId).Bind(4, row.group).Bind(5, row.flags);
  st.Bind(6, I(row.hints)).Bind(7, row.validated ? 1 : 0);
  int r = st.Run();
  if (r != SQLITE_OK) return Code(r);
  Stmt cs(m_db,
          "INSERT OR REPLACE INTO chunk_checksums(chunk_id, block_count, sum_lo, sum_hi, sq_lo, sq_hi)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  cs.Bind(1, I(row.chunkId)).Bind(2, row.blockCount).Bind(3, I(row.sumLow)).Bind(4, I(row.sumHigh));
  cs.Bind(5, I(row.squareLow)).Bind(6, I(row.squareHigh));
  return Code(cs.Run());
}

namespace {
const char* const kChunkColumns =
    "SELECT c.chunk_id, c.mount_path_id, c.volume_id, c.grp, c.flags, c.hints, c.validated,"
    " COALESCE(s.block_count, 0), COALESCE(s.sum_lo, 0), COALESCE(s.sum_hi, 0), COALESCE(s.sq_lo, 0),"
    " COALESCE(s.sq_hi, 0),"
    " EXISTS(SELECT 1 FROM integrity i WHERE i.chunk_id = c.chunk_id AND (i.flags & 2147483648) != 0)"
    " FROM chunks c LEFT JOIN chunk_checksums s ON s.chunk_id = c.chunk_id ";

void ReadChunk(Stmt& st, SIDBChunkRow* row) {
  row->chunkId = U(st.Int(0));
  row->mountPathId = static_cast<uint32_t>(st.Int(1));
  row->volumeId = static_cast<uint32_t>(st.Int(2));
  row->group = static_cast<uint32_t>(st.Int(3));
  row->flags = static_cast<uint32_t>(st.Int(4));
  row->hints = U(st.Int(5));
  row->validated = st.Int(6) != 0;
  row->blockCount = static_cast<uint32_t>(st.Int(7));
  row->sumLow = U(st.Int(8));
  row->sumHigh = U(st.Int(9));
  row->squareLow = U(st.Int(10));
  row->squareHigh = U(st.Int(11));
  row->pending = st.Int(12) != 0;
}
}  // namespace

int SIDBStore::GetChunk(uint64_t chunkId, SIDBChunkRow* row) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, (std::string(kChunkColumns) + "WHERE c.chunk_id = ?1").c_str());
  st.Bind(1, I(chunkId));
  const int r = st.Step();
  if (r == SQLITE_ROW) {
    ReadChunk(st, row);
    return 1;
  }
  return r == SQLITE_DONE ? 0 : -Code(r);
}

int SIDBStore::DeleteChunk(uint64_t chunkId) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt a(m_db, "DELETE FROM chunks WHERE chunk_id = ?1");
  a.Bind(1, I(chunkId));
  int r = a.Run();
  if (r != SQLITE_OK) return Code(r);
  Stmt b(m_db, "DELETE FROM chunk_checksums WHERE chunk_id = ?1");
  b.Bind(1, I(chunkId));
  return Code(b.Run());
}

uint64_t SIDBStore::MaxChunkId() {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT COALESCE(MAX(chunk_id), 0) FROM chunks");
  return st.Step() == SQLITE_ROW ? U(st.Int(0)) : 0;
}

int SIDBStore::NextChunks(uint32_t groupMask, uint64_t after, uint32_t limit, SIDBChunkSelect select,
                          std::vector<SIDBChunkRow>* rows) {
  std::lock_guard<std::mutex> lock(m_mu);
  std::string sql = std::string(kChunkColumns) + "WHERE c.chunk_id > ?1 AND ((1 << c.grp) & ?2) != 0 ";
  if (select == SIDBChunkSelect::kNotValidated)
    sql += "AND (c.validated = 0 OR EXISTS(SELECT 1 FROM integrity i WHERE i.chunk_id = c.chunk_id"
           " AND (i.flags & 2147483648) != 0)) ";
  if (select == SIDBChunkSelect::kCompactable) sql += "AND c.hints != 0 ";
  sql += "ORDER BY c.chunk_id LIMIT ?3";
  Stmt st(m_db, sql.c_str());
  st.Bind(1, I(after)).Bind(2, groupMask).Bind(3, limit);
  int r;
  while ((r = st.Step()) == SQLITE_ROW) {
    SIDBChunkRow row;
    ReadChunk(st, &row);
    rows->push_back(row);
  }
  return r == SQLITE_DONE ? 0 : Code(r);
}

int SIDBStore::ClearValidated(uint32_t groupMask) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "UPDATE chunks SET validated = 0 WHERE ((1 << grp) & ?1) != 0");
  st.Bind(1, groupMask);
  return Code(st.Run());
}

int SIDBStore::PutPrimary(const CPrimaryRecord& rec) {
  std::lock_guard<std::mutex> lock(m_mu);
  return PutPrimaryLocked(rec);
}

int SIDBStore::PutPrimaries(const std::vector<CPrimaryRecord>& recs) {
  std::lock_guard<std::mutex> lock(m_mu);
  int r = Exec("BEGIN");
  if (r != SQLITE_OK) return Code(r);
  for (const CPrimaryRecord& rec : recs) {
    const int code = PutPrimaryLocked(rec);
    if (code != 0) {
      Exec("ROLLBACK");
      return code;
    }
  }
  return Code(Exec("COMMIT"));
}

int SIDBStore::PutPrimaryLocked(const CPrimaryRecord& rec) {
  int rc = 0;
  Stmt st(PreparedLocked(kPutPrimarySql, &rc), rc);
  st.Bind(1, I(rec.m_ullPrimaryId)).Bind(2, I(rec.m_ullChunkId)).BindBlobInPlace(3, &rec, sizeof(rec));
  return Code(st.Run());
}

int SIDBStore::GetPrimary(CPrimaryRecord* rec) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db,
          "SELECT p.record, EXISTS(SELECT 1 FROM good_primaries g WHERE g.primary_id = p.primary_id)"
          " FROM primaries p WHERE p.primary_id = ?1");
  st.Bind(1, I(rec->m_ullPrimaryId));
  const int r = st.Step();
  if (r == SQLITE_DONE) return 0;
  if (r != SQLITE_ROW) return -Code(r);
  CPrimaryRecord stored;
  if (!st.Blob(0, &stored, sizeof(stored))) return -SIDBCode::kCorrupted;
  if (st.Int(1) != 0) stored.m_uFlags |= CPrimaryRecord::kFlagGoodInCorruptContainer;
  *rec = stored;
  return 1;
}

int SIDBStore::DeletePrimary(uint64_t primaryId) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "DELETE FROM primaries WHERE primary_id = ?1");
  st.Bind(1, I(primaryId));
  return Code(st.Run());
}

int SIDBStore::PrimaryIdsOfChunk(uint64_t chunkId, std::vector<uint64_t>* ids) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT primary_id FROM primaries WHERE chunk_id = ?1");
  st.Bind(1, I(chunkId));
  int r;
  const size_t first = ids->size();
  while ((r = st.Step()) == SQLITE_ROW) ids->push_back(U(st.Int(0)));
  std::sort(ids->begin() + static_cast<std::ptrdiff_t>(first), ids->end());
  return r == SQLITE_DONE ? 0 : Code(r);
}

int SIDBStore::ChunksOfPrimaries(const std::vector<uint64_t>& ids, std::map<uint64_t, uint64_t>* chunkOf) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT chunk_id FROM primaries WHERE primary_id = ?1");
  for (uint64_t id : ids) {
    st.Reset();
    st.Bind(1, I(id));
    const int r = st.Step();
    if (r == SQLITE_ROW) (*chunkOf)[id] = U(st.Int(0));
    else if (r != SQLITE_DONE) return Code(r);
  }
  return SIDBCode::kOk;
}

int SIDBStore::MarkGood(const std::vector<PrimaryId>& ids) {
  std::lock_guard<std::mutex> lock(m_mu);
  int r = Exec("BEGIN");
  if (r != SQLITE_OK) return Code(r);
  Stmt st(m_db,
          "INSERT OR IGNORE INTO good_primaries(primary_id, chunk_id)"
          " SELECT primary_id, chunk_id FROM primaries WHERE primary_id = ?1 AND chunk_id = ?2");
  for (const PrimaryId& p : ids) {
    st.Reset();
    st.Bind(1, I(p.m_ullPrimaryId)).Bind(2, I(p.m_ullChunkId));
    r = st.Run();
    if (r != SQLITE_OK) {
      Exec("ROLLBACK");
      return Code(r);
    }
  }
  return Code(Exec("COMMIT"));
}

bool SIDBStore::IsMarkedGood(uint64_t primaryId) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT 1 FROM good_primaries WHERE primary_id = ?1");
  st.Bind(1, I(primaryId));
  return st.Step() == SQLITE_ROW;
}

int SIDBStore::PutIntegrity(const SChunkIntegrityRecord& rec) {
  std::lock_guard<std::mutex> lock(m_mu);
  return PutIntegrityLocked(rec);
}

int SIDBStore::PutIntegrity(const std::vector<SChunkIntegrityRecord>& recs) {
  std::lock_guard<std::mutex> lock(m_mu);
  int r = Exec("BEGIN");
  if (r != SQLITE_OK) return Code(r);
  for (const SChunkIntegrityRecord& rec : recs) {
    const int code = PutIntegrityLocked(rec);
    if (code != 0) {
      Exec("ROLLBACK");
      return code;
    }
  }
  return Code(Exec("COMMIT"));
}

int SIDBStore::PutIntegrityLocked(const SChunkIntegrityRecord& rec) {
  namespace F = ChunkIntegrityFlags;
  if ((rec.m_uFlags & F::kChecksumPass) != 0) {
    // The checksum pass's verdict joins the content pass's record of the
    // chunk: what the content pass found valid (bitmap, end position, its
    // flags) stays, so that the data verification of phase 2 still judges
    // each block by it, and sees the verdict beside it. A verdict of an
    // earlier run gives way. The verdict is the whole chunk's, so it joins
    // the record of every range of container files the content pass wrote.
    Stmt up(m_db,
            "UPDATE integrity SET flags = (flags & ~?3) | ?4, flags2 = flags2 | ?5, count = ?6, sum_lo = ?7,"
            " sum_hi = ?8, sq_lo = ?9, sq_hi = ?10, written = " ZR_NEXT_STAMP " WHERE chunk_id = ?1");
    up.Bind(1, I(rec.m_ullChunkId));
    up.Bind(3, F::kChecksumPass | F::kChecksumGood | F::kChecksumMismatch).Bind(4, rec.m_uFlags);
    up.Bind(5, I(rec.m_ullFlags2)).Bind(6, rec.m_uCount).Bind(7, I(rec.m_ullSumLow)).Bind(8, I(rec.m_ullSumHigh));
    up.Bind(9, I(rec.m_ullSquareSumLow)).Bind(10, I(rec.m_ullSquareSumHigh));
    int r = up.Run();
    if (r != SQLITE_OK) return Code(r);
    if (sqlite3_changes(m_db) > 0) return AfterIntegrityLocked(rec);
  }
  if ((rec.m_uFlags & (F::kValidated | F::kChecksumPass)) == 0 && rec.m_ullFlags2 != 0) {
    // A record of the orphan or compaction pass says what became of the
    // chunk (its second flag word): that joins the chunk's records, whose
    // valid-file bitmaps and end positions the data verification still
    // judges the chunk's blocks by.
    Stmt up(m_db, "UPDATE integrity SET flags2 = flags2 | ?2, written = " ZR_NEXT_STAMP " WHERE chunk_id = ?1");
    up.Bind(1, I(rec.m_ullChunkId)).Bind(2, I(rec.m_ullFlags2));
    int r = up.Run();
    if (r != SQLITE_OK) return Code(r);
    if (sqlite3_changes(m_db) > 0) return AfterIntegrityLocked(rec);
  }
  Stmt st(m_db,
          "INSERT OR REPLACE INTO integrity(chunk_id, sfile_group, flags, mount_path_id, volume_id, position,"
          " bitmap, flags2, count, sum_lo, sum_hi, sq_lo, sq_hi, written)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, " ZR_NEXT_STAMP ")");
  st.Bind(1, I(rec.m_ullChunkId)).Bind(2, rec.m_uRangeIndex).Bind(3, rec.m_uFlags).Bind(4, rec.m_uMountPathId);
  st.Bind(5, rec.m_uVolumeId).Bind(6, I(rec.m_ullPosition)).BindBlob(7, rec.m_byValidBitmap, 32);
  st.Bind(8, I(rec.m_ullFlags2)).Bind(9, rec.m_uCount).Bind(10, I(rec.m_ullSumLow)).Bind(11, I(rec.m_ullSumHigh));
  st.Bind(12, I(rec.m_ullSquareSumLow)).Bind(13, I(rec.m_ullSquareSumHigh));
  int r = st.Run();
  if (r != SQLITE_OK) return Code(r);
  return AfterIntegrityLocked(rec);
}

int SIDBStore::AfterIntegrityLocked(const SChunkIntegrityRecord& rec) {
  int r = SQLITE_OK;
  const bool closing = (rec.m_uFlags & ChunkIntegrityFlags::kChunkClosing) != 0 &&
                       (rec.m_uFlags & ChunkIntegrityFlags::kPending) == 0;
  if (closing) {
    Stmt v(m_db, "UPDATE chunks SET validated = 1 WHERE chunk_id = ?1");
    v.Bind(1, I(rec.m_ullChunkId));
    r = v.Run();
    if (r != SQLITE_OK) return Code(r);
  }
  if ((rec.m_ullFlags2 & ChunkIntegrityFlags::kCompacted) != 0) {
    // A compacted chunk has no compaction hints left; the store counts it
    // (and a data gain) for the job's compaction progress.
    Stmt h(m_db, "UPDATE chunks SET hints = 0 WHERE chunk_id = ?1");
    h.Bind(1, I(rec.m_ullChunkId));
    r = h.Run();
    if (r != SQLITE_OK) return Code(r);
    r = SetConfigLocked(kCompacted, GetConfigLocked(kCompacted, 0) + 1);
    if (r != SIDBCode::kOk) return r;
    if ((rec.m_ullFlags2 & ChunkIntegrityFlags::kDataGain) != 0) {
      r = SetConfigLocked(kDataGain, GetConfigLocked(kDataGain, 0) + 1);
      if (r != SIDBCode::kOk) return r;
    }
  }
  if ((rec.m_uFlags & kBadResultFlags) != 0) {
    Stmt b(m_db, "UPDATE chunks SET flags = flags | ?2 WHERE chunk_id = ?1");
    b.Bind(1, I(rec.m_ullChunkId)).Bind(2, SIDBChunkRow::kBad);
    r = b.Run();
    if (r != SQLITE_OK) return Code(r);
  }
  return SIDBCode::kOk;
}

uint64_t SIDBStore::IntegrityWriteMark() {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT COALESCE(MAX(written), 0) FROM integrity");
  return st.Step() == SQLITE_ROW ? U(st.Int(0)) : 0;
}

int SIDBStore::GetIntegrity(uint64_t chunkId, uint32_t group, std::vector<CChunkIntegrityRecordCore>* out) {
  return ReadIntegrity(chunkId, group, -1, out);
}

int SIDBStore::GetIntegrityWrittenAfter(uint64_t chunkId, uint32_t group, uint64_t mark,
                                        std::vector<CChunkIntegrityRecordCore>* out) {
  return ReadIntegrity(chunkId, group, I(mark), out);
}

int SIDBStore::ReadIntegrity(uint64_t chunkId, uint32_t group, int64_t mark,
                             std::vector<CChunkIntegrityRecordCore>* out) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db,
          "SELECT sfile_group, flags, mount_path_id, volume_id, position, bitmap, flags2 FROM integrity"
          " WHERE chunk_id = ?1 AND (?2 = 4294967295 OR sfile_group = ?2) AND written > ?3 ORDER BY sfile_group");
  st.Bind(1, I(chunkId)).Bind(2, group).Bind(3, mark);
  int r;
  while ((r = st.Step()) == SQLITE_ROW) {
    CChunkIntegrityRecordCore rec;
    rec.m_ullChunkId = chunkId;
    rec.m_uSFileGroup = static_cast<uint32_t>(st.Int(0));
    rec.m_uFlags = static_cast<uint32_t>(st.Int(1));
    rec.m_uMountPathId = static_cast<uint32_t>(st.Int(2));
    rec.m_uVolumeId = static_cast<uint32_t>(st.Int(3));
    rec.m_ullPosition = U(st.Int(4));
    st.Blob(5, rec.m_byValidBitmap, sizeof(rec.m_byValidBitmap));
    rec.m_ullFlags2 = U(st.Int(6));
    out->push_back(rec);
  }
  return r == SQLITE_DONE ? 0 : Code(r);
}

int SIDBStore::PutDataMoverInfo(int32_t clientId, uint32_t groupMask, const std::vector<DVMountPathInfo>& paths) {
  std::lock_guard<std::mutex> lock(m_mu);
  int r = Exec("BEGIN");
  if (r != SQLITE_OK) return Code(r);
  Stmt del(m_db, "DELETE FROM datamover_info WHERE client_id = ?1");
  del.Bind(1, clientId);
  r = del.Run();
  Stmt st(m_db, "INSERT OR REPLACE INTO datamover_info(client_id, mount_path_id, group_mask, record)"
                " VALUES(?1, ?2, ?3, ?4)");
  for (size_t i = 0; r == SQLITE_OK && i < paths.size(); ++i) {
    st.Reset();
    st.Bind(1, clientId).Bind(2, paths[i].m_uMountPathId).Bind(3, groupMask).BindBlob(4, &paths[i], sizeof(paths[i]));
    r = st.Run();
  }
  if (r != SQLITE_OK) {
    Exec("ROLLBACK");
    return Code(r);
  }
  return Code(Exec("COMMIT"));
}

int SIDBStore::GetDataMoverInfo(int32_t clientId, std::vector<DVMountPathInfo>* paths) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT record FROM datamover_info WHERE client_id = ?1 ORDER BY mount_path_id");
  st.Bind(1, clientId);
  int r;
  while ((r = st.Step()) == SQLITE_ROW) {
    DVMountPathInfo info;
    if (st.Blob(0, &info, sizeof(info))) paths->push_back(info);
  }
  return r == SQLITE_DONE ? 0 : Code(r);
}

int SIDBStore::AddChunkLocked(uint64_t chunkId, uint32_t mountPathId, uint32_t volumeId) {
  int rc = 0;
  Stmt c(PreparedLocked(kAddChunkSql, &rc), rc);
  c.Bind(1, I(chunkId)).Bind(2, mountPathId).Bind(3, volumeId);
  return c.Run();
}

void SIDBStore::Checksum(const std::vector<uint64_t>& ids, uint32_t* count, uint64_t words[4]) {
  unsigned __int128 sum = 0, square = 0;
  for (uint64_t id : ids) {
    const uint64_t low = id & 0x0FFFFFFFFFFFFFFFull;
    sum += id;
    square += static_cast<unsigned __int128>(low) * low;
  }
  *count = static_cast<uint32_t>(ids.size());
  words[0] = static_cast<uint64_t>(sum);
  words[1] = static_cast<uint64_t>(sum >> 64);
  words[2] = static_cast<uint64_t>(square);
  words[3] = static_cast<uint64_t>(square >> 64);
}

int SIDBStore::AddReconRecords(uint64_t jobId, const RIZIReconstructAddRequestParam* records, int count) {
  std::lock_guard<std::mutex> lock(m_mu);
  int r = Exec("BEGIN");
  if (r != SQLITE_OK) return Code(r);
  std::vector<ReconLink> links(count > 0 ? static_cast<size_t>(count) : 0);
  uint64_t lastChunk = 0;
  for (int i = 0; r == SQLITE_OK && i < count; ++i) {
    const CPrimaryRecord& p = records[i].m_primary;
    links[i].primaryId = p.m_ullPrimaryId;
    links[i].secondary = records[i].m_secondary;
    // An added record is the store's primary record from now on.
    if (PutPrimaryLocked(p) != 0) r = SQLITE_ERROR;
    // The rebuilt database knows the chunks of its records. Their stored
    // checksums are never made from the records: a chunk that lost records
    // must not look whole to the next verification.
    if (r == SQLITE_OK && (i == 0 || p.m_ullChunkId != lastChunk))
      r = AddChunkLocked(p.m_ullChunkId, p.m_uMountPathId, p.m_uVolumeId);
    lastChunk = p.m_ullChunkId;
  }
  if (r == SQLITE_OK) {
    int rc = 0;
    Stmt st(PreparedLocked(kAddReconBatchSql, &rc), rc);
    st.Bind(1, I(jobId)).Bind(2, count).BindBlobInPlace(3, links.data(), links.size() * sizeof(ReconLink));
    r = st.Run();
  }
  if (r != SQLITE_OK) {
    Exec("ROLLBACK");
    return Code(r);
  }
  return Code(Exec("COMMIT"));
}

int SIDBStore::AddReconChunk(uint64_t chunkId, uint32_t mountPathId, uint32_t volumeId, uint32_t count,
                             const uint64_t words[4]) {
  std::lock_guard<std::mutex> lock(m_mu);
  int r = Exec("BEGIN");
  if (r != SQLITE_OK) return Code(r);
  r = AddChunkLocked(chunkId, mountPathId, volumeId);
  if (r == SQLITE_OK) {
    int rc = 0;
    Stmt cs(PreparedLocked(kAddChecksumSql, &rc), rc);
    cs.Bind(1, I(chunkId)).Bind(2, count).Bind(3, I(words[0])).Bind(4, I(words[1])).Bind(5, I(words[2]));
    cs.Bind(6, I(words[3]));
    r = cs.Run();
  }
  if (r != SQLITE_OK) {
    Exec("ROLLBACK");
    return Code(r);
  }
  return Code(Exec("COMMIT"));
}

int64_t SIDBStore::CountReconRecords() {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT COALESCE(SUM(count), 0) FROM recon_batches");
  return st.Step() == SQLITE_ROW ? st.Int(0) : -1;
}

int SIDBStore::SetRecoveryState(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "INSERT OR REPLACE INTO recovery_state(key, value) VALUES(?1, ?2)");
  st.BindText(1, key).BindText(2, value);
  return Code(st.Run());
}

std::string SIDBStore::GetRecoveryState(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mu);
  Stmt st(m_db, "SELECT value FROM recovery_state WHERE key = ?1");
  st.BindText(1, key);
  return st.Step() == SQLITE_ROW ? st.Text(0) : std::string();
}
