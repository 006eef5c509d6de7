/*
 * Answers an option read from the simulator's table; the attempt is logged first, so even a null
 * `value` or an unset option leaves a record.
 */
#include "platform/jm/EvTask.h"

#include "platform/jm/JMSimulator.h"

bool EvTask::getBoolOption(uint32_t option, bool* value) const {
  JMSimulator::Instance().Call("getBoolOption", m_llJobId, {static_cast<int64_t>(option)});
  return value != nullptr && JMSimulator::Instance().TaskOption(m_llJobId, option, value);
}
