// Stand-in for the platform configuration client: tells the central server's
// host name (JMSimulator::SetOstrServerHostName) and whether the platform is
// usable. Built on a log, which it does not own.
#pragma once

#include <string>

class EvDebug;

class ZRPI_Focus {
 public:
  static int getFocus() { return 1; }
};

class ZRPI_OstrClient {
 public:
  explicit ZRPI_OstrClient(EvDebug* log);
  // Non-zero on success.
  int setFocus(int focus);
  // Non-zero when the platform type is not usable.
  int invalidZRPlatform();
  std::string getOstrServerHostName();

 private:
  EvDebug* m_pLog;
};
