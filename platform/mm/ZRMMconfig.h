// ZRMMconfig: reads media-manager settings by name. getMMConfigsParam fills
// the value record and returns 0, or -1 when the setting cannot be read.
// This stand-in reads the settings scripted in MMSimulator.
#pragma once

#include <string>

#include "coordination/MMConfigsParam.h"

class ZRMMconfig {
 public:
  // The system always passes type 2, the media manager's settings; the
  // stand-in keeps no other kind, so it has no use for the type.
  explicit ZRMMconfig(int /*type*/) {}

  int getMMConfigsParam(const std::string& name, MMConfigsParam& value);
};
