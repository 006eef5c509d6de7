#include "host/simulation/ExistingData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/fs/ZrRegularFile.h"
#include "platform/pipeline/PipeLineTagHeader.h"
#include "platform/storage/ZRChunkStore.h"

namespace fs = std::filesystem;

namespace {

// The size a chunk file is listed with, or -1 when it cannot be told.
int64_t FileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Walks one CHUNK_DATA file into its archive-file parts, as far as its tags
// go. Only the tag headers are read, each with one positioned read: a job's
// data is listed before it starts, so the listing is part of what a user
// waits for. The chunk's size is the file's; a non-empty `note` tells where
// its tags stopped. False with `error` set when the path is a FIFO, a
// device or a socket: not data, and a FIFO would block its reader (the
// job's too) for ever. A folder is a chunk that cannot be read.
bool ReadChunk(const std::string& path, SampleChunk* chunk, std::map<uint32_t, int64_t>* offsets, std::string* note,
               std::string* error) {
  const int fd = ZrOpenRegular(path, O_RDONLY);
  struct stat st;
  if (fd < 0 && errno == kZrNotRegularFile && (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    *error = "data.existing: " + path + " is not a regular file";
    return false;
  }
  if (fd < 0) {
    *note = "cannot open " + path + ": " + ZrOpenFailureText(errno);
    return true;
  }
  const int64_t fileSize = FileSize(fd);
  if (fileSize < 0) {
    *note = "cannot read " + path + ": " + std::strerror(errno);
    ::close(fd);
    return true;
  }
  unsigned char header[96];
  while (chunk->physSize < fileSize) {
    const ssize_t got = ::pread(fd, header, sizeof(header), static_cast<off_t>(chunk->physSize));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *note = "cannot read " + path + " at byte " + std::to_string(chunk->physSize) + ": " + std::strerror(errno);
      break;
    }
    const _PIPE_LINE_TAG_HEADER h = _PIPE_LINE_TAG_HEADER::Load(header);
    const int64_t length = int64_t(h.PayloadLength());
    if (got != ssize_t(sizeof(header)) || !h.HasSignature()) {
      *note = path + ": not a pipeline tag at byte " + std::to_string(chunk->physSize);
      break;
    }
    if (96 + length > fileSize - chunk->physSize) {
      *note = path + ": payload of the tag at byte " + std::to_string(chunk->physSize) + " cut by the file's end";
      break;
    }
    const uint32_t af = h.ArchFileId();
    if (chunk->parts.empty() || chunk->parts.back().archFileId != af) {
      SampleArchFilePart p;
      p.archFileId = af;
      p.physOffset = (*offsets)[af];
      p.logicalOffset = p.physOffset;
      chunk->parts.push_back(p);
    }
    SampleArchFilePart& p = chunk->parts.back();
    p.physSize += 96 + length;
    p.logicalSize = p.physSize;
    ++p.numTags;
    (*offsets)[af] += 96 + length;
    chunk->physSize += 96 + length;
  }
  ::close(fd);
  // The rest of the file is the last part's, for the job to read.
  const int64_t rest = fileSize - chunk->physSize;
  if (rest > 0 && !chunk->parts.empty()) {
    SampleArchFilePart& p = chunk->parts.back();
    p.physSize += rest;
    p.logicalSize = p.physSize;
    (*offsets)[p.archFileId] += rest;
    chunk->physSize += rest;
  } else if (rest > 0) {
    chunk->physSize = rest;  // placed in a part by the volume's walk
  } else if (note->empty() && chunk->parts.empty()) {
    *note = path + ": holds no tag";
  }
  chunk->logicalSize = chunk->physSize;
  return true;
}

// A chunk without a part gets one, of the archive file that the chunks
// before it (else after it) in the volume run on, so that the job opens and
// reads it. A file of unknown size is listed with one byte, which the job's
// read then fails on.
void PlaceUnlisted(std::vector<SampleChunk>* chunks, std::map<uint32_t, int64_t>* offsets) {
  uint32_t next = 1;
  for (auto c = chunks->rbegin(); c != chunks->rend(); ++c)
    if (!c->parts.empty()) next = c->parts.front().archFileId;
  uint32_t last = next;
  for (SampleChunk& c : *chunks) {
    if (!c.parts.empty()) {
      last = c.parts.back().archFileId;
      continue;
    }
    SampleArchFilePart p;
    p.archFileId = last;
    p.physOffset = p.logicalOffset = (*offsets)[last];
    if (c.physSize == 0) c.physSize = 1;
    p.physSize = p.logicalSize = c.physSize;
    c.logicalSize = c.physSize;
    (*offsets)[last] += c.physSize;
    c.parts.push_back(p);
  }
}

}  // namespace

bool IdOfName(const std::string& name, const char* prefix, uint64_t* id) {
  const std::string digits = name.substr(std::strlen(prefix));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *id = std::strtoull(digits.c_str(), nullptr, 10);
  return errno == 0 && std::to_string(*id) == digits;
}

bool NumberedName(const std::string& name, const char* prefix, uint64_t* id) {
  return name.rfind(prefix, 0) == 0 && IdOfName(name, prefix, id);
}

bool ReadExistingChunks(const std::string& mountPath, std::map<uint64_t, std::vector<SampleChunk>>* volumes,
                        std::vector<std::string>* notes, std::string* error) {
  std::map<uint64_t, std::map<uint64_t, std::string>> files;  // volume -> chunk id -> CHUNK_DATA
  std::error_code ec;
  fs::directory_iterator volumeFolders(mountPath, ec);
  if (ec) {
    *error = "cannot read " + mountPath + ": " + ec.message();
    return false;
  }
  for (const fs::directory_entry& v : volumeFolders) {
    const std::string vname = v.path().filename().string();
    std::error_code typeError;
    if (vname.compare(0, 2, "V_") != 0 || !v.is_directory(typeError)) continue;
    uint64_t volume = 0;
    if (!IdOfName(vname, "V_", &volume)) {
      *error = "data.existing: " + v.path().string() +
               " is not a volume folder: its name is V_ and the volume's number, as in V_101";
      return false;
    }
    fs::directory_iterator chunkFolders(v.path(), ec);
    if (ec) {
      *error = "data.existing: cannot read " + v.path().string() + ": " + ec.message();
      return false;
    }
    for (const fs::directory_entry& c : chunkFolders) {
      const std::string cname = c.path().filename().string();
      const std::string data = (c.path() / "CHUNK_DATA").string();
      // Whatever stands at CHUNK_DATA, a link leading nowhere too, is a
      // chunk: one that cannot be read is the job's to find. So is a chunk
      // folder whose CHUNK_DATA is gone, or that the user cannot search: a
      // media manager still lists the chunk, and finding the loss is what a
      // verification is for.
      struct stat st;
      if (cname.compare(0, 6, "CHUNK_") != 0) continue;
      const bool hasData = ::lstat(data.c_str(), &st) == 0;
      std::error_code typeError;
      if (!hasData && !c.is_directory(typeError)) continue;
      uint64_t id = 0;
      const bool named = IdOfName(cname, "CHUNK_", &id);
      if (!named && !hasData) continue;  // not a folder the platform writes
      if (!named) {
        *error = "data.existing: " + c.path().string() +
                 " is not a chunk folder: its name is CHUNK_ and the chunk's id, as in CHUNK_10001";
        return false;
      }
      // A copy's writer names its data CHUNK_DATA only once the chunk is
      // whole and stored: one stopped before that was never the copy's.
      if (!hasData && ::lstat((c.path() / ZRChunkStore::kPartDataName).c_str(), &st) == 0) {
        notes->push_back(c.path().string() + " holds " + ZRChunkStore::kPartDataName +
                         " and no CHUNK_DATA: a chunk a stopped run left part-made, never stored whole; left out");
        continue;
      }
      files[volume][id] = data;
    }
  }
  // A chunk is known by its id alone to the media manager and the index: one
  // id in two volumes (a volume folder copied under another number) would be
  // read, restored and counted twice over.
  std::map<uint64_t, std::string> folderOfId;
  for (const auto& v : files)
    for (const auto& c : v.second) {
      const std::string folder = fs::path(c.second).parent_path().string();
      const auto seen = folderOfId.emplace(c.first, folder);
      if (!seen.second) {
        *error = "data.existing: " + seen.first->second + " and " + folder + " hold the same chunk id " +
                 std::to_string(c.first) + ": a chunk id stands once in a copy, else its chunk is read and "
                 "counted twice; move one of them out of " + mountPath;
        return false;
      }
    }
  for (const auto& v : files) {
    std::map<uint32_t, int64_t> offsets;  // archive-file offsets run across the volume's chunks
    std::vector<SampleChunk>& chunks = (*volumes)[v.first];
    for (const auto& c : v.second) {
      SampleChunk chunk;
      chunk.volumeId = v.first;
      chunk.chunkId = c.first;
      std::string note;
      if (!ReadChunk(c.second, &chunk, &offsets, &note, error)) return false;
      if (!note.empty()) notes->push_back(note + "; listed whole");
      chunks.push_back(chunk);
    }
    PlaceUnlisted(&chunks, &offsets);
  }
  return true;
}
