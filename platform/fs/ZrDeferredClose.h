// Closes file descriptors on a background thread of the platform.
//
// Closing the last descriptor of a file that was replaced or unlinked frees
// its blocks, which a file system may do synchronously (with online discard a
// large file costs tens of milliseconds). Callers that replace files on a hot
// path hold the old file open across the switch and hand the descriptor
// here, so the release happens off their thread. Descriptors handed over are
// closed in order; at process exit (or when the library is unloaded) the
// queued ones are closed before the thread is joined, and any handed over
// later are closed at once. A child made by fork() closes its own copies of
// the queued descriptors on a thread of its own.
#pragma once

class ZrDeferredClose {
 public:
  // Takes ownership of `fd` (ignored when negative) and closes it soon.
  static void Close(int fd);
  // Waits until every descriptor handed over so far is closed.
  static void Drain();
};
