// The record lock of a local index file: bytes 0 to 1023, shared for readers,
// exclusive for writers, taken without waiting.
//
// POSIX record locks belong to the process: two opens of one file in one
// process never exclude each other, and closing any descriptor of the file
// drops every lock the process holds on it. So the lock is taken twice: an
// open-file-description lock on bytes 1024 to 2047, which excludes every other
// open of the file (in this process too) and survives the closing of other
// descriptors, and the classic record lock on bytes 0 to 1023, which other
// processes see with its owner's process id.
#pragma once

namespace IndexFileRecordLock {

// 0 when both locks are held; otherwise the errno of the refusal, with the
// holder's process id in *holderPid (-1 when it cannot be learned).
int Take(int fd, bool readOnly, int* holderPid);

// 0 on success, else the errno of the failing release.
int Release(int fd);

}  // namespace IndexFileRecordLock
