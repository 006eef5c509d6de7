// CUpdatePerfCounter: the interface through which a copy pipeline asks a
// registered module (a copy worker) to put its performance counters into a
// counter collection. The collection is opaque here; it is the job performance
// manager's _JobPerfCounterCollection. The pipeline may call it on its own
// threads, so an implementation must only read state that is safe to read
// concurrently with its owner's work.
#pragma once

class CUpdatePerfCounter {
 public:
  CUpdatePerfCounter() {}
  virtual void OnUpdatePerfCounter(void* counters) = 0;

 protected:
  virtual ~CUpdatePerfCounter() {}
};
