// MMConfigsParam: the value of one media-manager setting as ZRMMconfig hands
// it back: a text area and seven integers, the first of which is the value.
#pragma once

#include <cstddef>
#include <cstdint>

struct MMConfigsParam {
  MMConfigsParam() {}

  char m_szValue[256] = {};
  int32_t m_nValues[7] = {};
};

static_assert(sizeof(MMConfigsParam) == 284, "MMConfigsParam size");
static_assert(offsetof(MMConfigsParam, m_nValues) == 256, "the value follows the text area");
