// The remote-file layer of the platform (cloud object stores). Its process-wide
// state is released by Destroy() before the host unloads the system library.
#pragma once

class ZRBaseRemoteFile {
 public:
  virtual ~ZRBaseRemoteFile() {}
  // Releases the layer's process-wide state; safe to call more than once.
  static void Destroy();
  // Number of Destroy() calls in the process (tests).
  static int DestroyCount();
};
