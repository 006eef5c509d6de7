#include "host/folders/OwnNames.h"

#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct KindWord {
  OwnKind kind;
  const char* word;
};
const KindWord kWords[] = {{OwnKind::kFile, "file"},     {OwnKind::kPlain, "plain"}, {OwnKind::kMount, "mount"},
                           {OwnKind::kVolume, "volume"}, {OwnKind::kChunk, "chunk"}, {OwnKind::kLogs, "logs"},
                           {OwnKind::kLocks, "locks"},   {OwnKind::kSidb, "sidb"}};

bool Digits(const std::string& text, size_t from, size_t to) {
  if (from >= to || to > text.size()) return false;
  for (size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool StartsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& name, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

bool Numbered(const std::string& name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return StartsWith(name, prefix) && Digits(name, n, name.size());
}

// The chunk's files, and the lock a compaction of its containers takes.
bool ChunkFile(const std::string& name) {
  return StartsWith(name, "CHUNK_") || StartsWith(name, "SFILE_") || name == "COMPACT.lock";
}

bool LogFile(const std::string& name) {
  if (EndsWith(name, ".log")) return name.size() > 4;
  const size_t at = name.rfind(".log.");
  return at != std::string::npos && at > 0 && Digits(name, at + 5, name.size());
}

bool LockFile(const std::string& name) {
  if (EndsWith(name, ".lock")) return name.size() > 5;
  return StartsWith(name, "norrit_") && EndsWith(name, ".lck") &&
         name.find_first_not_of("0123456789abcdef", 7) == name.size() - 4 && name.size() > 11;
}

bool StoreFile(const std::string& name) {
  if (!StartsWith(name, "store_")) return false;
  const size_t dot = name.find('.');
  if (dot == std::string::npos || !Digits(name, 6, dot)) return false;
  const std::string suffix = name.substr(dot);
  return suffix == ".db" || suffix == ".db-wal" || suffix == ".db-shm" || suffix == ".db-journal" ||
         suffix == ".generated";
}

}  // namespace

std::string FinalName(const std::string& name) {
  const size_t at = name.rfind(".zr-new-");
  if (at == std::string::npos) return name;
  const size_t dash = name.find('-', at + 8);
  if (dash == std::string::npos || !Digits(name, at + 8, dash) || !Digits(name, dash + 1, name.size())) return name;
  return name.substr(0, at);
}

const char* OwnKindWord(OwnKind kind) {
  for (const KindWord& k : kWords)
    if (k.kind == kind) return k.word;
  return "";
}

bool OwnKindOf(const std::string& word, OwnKind* kind) {
  for (const KindWord& k : kWords)
    if (word == k.word) {
      *kind = k.kind;
      return true;
    }
  return false;
}

OwnKind FolderKindByName(const std::string& name) {
  if (Numbered(name, "CHUNK_")) return OwnKind::kChunk;
  if (Numbered(name, "V_")) return OwnKind::kVolume;
  return OwnKind::kMount;
}

bool OwnNamed(OwnKind kind, const fs::path& rel) {
  std::vector<std::string> parts;
  for (const fs::path& part : rel) parts.push_back(part.string());
  if (parts.empty()) return false;
  const std::string last = FinalName(parts.back());
  switch (kind) {
    case OwnKind::kFile:
    case OwnKind::kPlain:
      return false;
    case OwnKind::kChunk:
      return parts.size() == 1 && ChunkFile(last);
    case OwnKind::kVolume:
      return parts.size() <= 2 && Numbered(parts[0], "CHUNK_") && (parts.size() < 2 || ChunkFile(last));
    case OwnKind::kMount:
      if (parts.size() == 1 && (last == ".zr-ods-store" || last == ".zr-ods-host" || last == ".zr-ods-host-output"))
        return true;
      return parts.size() <= 3 && Numbered(parts[0], "V_") && (parts.size() < 2 || Numbered(parts[1], "CHUNK_")) &&
             (parts.size() < 3 || ChunkFile(last));
    case OwnKind::kLogs:
      return parts.size() == 1 && LogFile(last);
    case OwnKind::kLocks:
      return parts.size() == 1 && LockFile(last);
    case OwnKind::kSidb:
      return parts.size() == 1 && StoreFile(last);
  }
  return false;
}
