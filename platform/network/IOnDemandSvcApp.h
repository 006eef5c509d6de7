// The host's service table: plain function pointers that an on-demand service
// library calls back into its host. Entry 1 registers a newly attached
// session with the host's session server and returns its handle; entries 2 to
// 9 are not called by the service; entry 10 is called, without arguments and
// its result unused, once for every job the service accepts. Unset entries are
// null (value-initialise the table).
#pragma once

#include <cstddef>

#include "platform/base/CKaError.h"
#include "platform/network/CZrNetwork.h"

struct IOnDemandSvcApp {
  CKaError (*pfnRegisterSession)(CZrNetwork* session, ZrnHandle_t& handle);
  void* pfnReserved2;
  void* pfnReserved3;
  void* pfnReserved4;
  void* pfnReserved5;
  void* pfnReserved6;
  void* pfnReserved7;
  void* pfnReserved8;
  void* pfnReserved9;
  int (*pfnJobAccepted)();
};

static_assert(sizeof(IOnDemandSvcApp) == 10 * sizeof(void*), "ten pointer entries");
static_assert(offsetof(IOnDemandSvcApp, pfnRegisterSession) == 0, "entry 1 first");
static_assert(offsetof(IOnDemandSvcApp, pfnJobAccepted) == 9 * sizeof(void*), "entry 10 last");
