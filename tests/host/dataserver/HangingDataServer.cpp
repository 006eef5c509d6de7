// A data-server library whose shutdown never returns, as one whose threads
// hang would: the service calls it from KillAllJobs when it stops.
#include <unistd.h>

extern "C" void DataServerShutDown() {
  for (;;) ::pause();
}
