/*
 * Answers the data-mover type query with the simulator's flags for the copy id, and records each
 * outcome.
 */
#include "platform/datamover/ArchiveManagerDS.h"

#include "platform/datamover/DataMoverSimulator.h"
#include "platform/datamover/MMS2BaseError.h"

int ArchiveManagerDS::getDatamoverType(GetDatamoverTypeArgsDS_t* args, GetDatamoverTypeRetDS_t* ret) {
  DataMoverSimulator& sim = DataMoverSimulator::Instance();
  int code = 0;
  if (args == nullptr || ret == nullptr || sim.ShouldFail(kDMOpGetType, &code)) {
    // A null argument leaves code at 0, so the read error is reported.
    m_nError = code != 0 ? code : kMMS2ErrReadFailed;
    sim.Record(kDMOpGetType, "", 0, -1);
    return -1;
  }
  ret->m_ullTypeFlags = sim.TypeFlags(args->m_ullCopyId);
  sim.Record(kDMOpGetType, "", 0, 0);
  return 0;
}
