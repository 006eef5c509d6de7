/*
 * Looks up a setting as an integer and returns it as decimal text and as the first number.
 */
#include "platform/mm/ZRMMconfig.h"

#include <cstdio>

#include "platform/mm/MMSimulator.h"

int ZRMMconfig::getMMConfigsParam(const std::string& name, MMConfigsParam& value) {
  int32_t number = 0;
  if (MMSimulator::Instance().GetConfig(name, &number) != 0) return -1;
  // Cleared only after the lookup succeeds, so a failed read leaves the caller's record untouched.
  value = MMConfigsParam();
  std::snprintf(value.m_szValue, sizeof(value.m_szValue), "%d", number);
  value.m_nValues[0] = number;
  return 0;
}
