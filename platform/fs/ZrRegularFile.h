// Opening files that must be regular files, without blocking.
//
// Opening a FIFO for reading waits, inside open(), until a writer comes, and
// opening it for writing waits for a reader; a device may wait as long. A
// file where data, an index or a setting is expected is never any of these,
// so every reader (and the log writer) opens through here: the open does not
// wait (O_NONBLOCK), the descriptor is looked at, and anything but a regular
// file is refused before a byte is read. The descriptor handed back is in
// blocking mode again.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

// The errno of a path that is not a regular file (a FIFO, a device, a socket,
// a folder). open() itself never sets it for the flags used here.
constexpr int kZrNotRegularFile = EINVAL;

// Opens `path` with the O_* `flags` (O_CLOEXEC is added; `mode` applies when
// O_CREAT makes the file) when it is a regular file. The descriptor, or -1
// with errno set: as open() set it (ENOENT: no such file; EISDIR: a folder
// opened for writing), or kZrNotRegularFile.
int ZrOpenRegular(const std::string& path, int flags, mode_t mode = 0);

// The same, read-only, as a stdio stream ("rb"); null with errno set.
std::FILE* ZrOpenRegularStream(const std::string& path);

// Reads the regular file `path` into `text`, at most its first `most` bytes
// (a file that may have grown far past what it should hold is never loaded
// whole); false with errno set as ZrOpenRegular or read() set it.
bool ZrReadRegularFile(const std::string& path, std::string* text, size_t most = SIZE_MAX);

// Writes `data` as the whole of the file `path`, never in place: the bytes go
// to a new file beside it (same folder, a name of its own, made with O_EXCL
// so nothing that stands there is followed or reused), are flushed, and the
// new file is then renamed over `path`. A reader sees the old file or the new
// one, never half of either, and a failure part-way leaves `path` as it was.
// Refused (kZrNotRegularFile) when `path` exists and is not a regular file
// (a FIFO, a device, a folder, a link: what stands there is not the host's to
// replace). False with errno set otherwise; the new file is then removed.
bool ZrWriteRegularFileAtomically(const std::string& path, const std::string& data, mode_t mode = 0644);

// The same for a file a generator makes (sample chunks, containers, index and
// metadata files): `size` bytes at `data`, and the new file is renamed over
// `path` without first being flushed to the disk. A process that stops
// part-way leaves `path` as it was or whole, never half written; only a
// machine that stops may leave it short, and a generator makes it again.
// Flushing each of the many files a store holds would cost the generation
// more than all of its writing.
bool ZrReplaceRegularFile(const std::string& path, const void* data, size_t size, mode_t mode = 0644);

// What went wrong, for a message: "not a regular file" for kZrNotRegularFile,
// else strerror's text.
std::string ZrOpenFailureText(int err);
