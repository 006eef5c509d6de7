/*
 * Answers platform questions from the simulator's scripted values, read afresh at each call; these
 * queries are not logged, and the focus passed in does not affect the answer.
 */
#include "platform/jm/ZRPI_OstrClient.h"

#include "platform/jm/JMSimulator.h"

ZRPI_OstrClient::ZRPI_OstrClient(EvDebug* log) : m_pLog(log) { (void)m_pLog; }

int ZRPI_OstrClient::setFocus(int focus) {
  (void)focus;
  return JMSimulator::Instance().FocusResult();
}

int ZRPI_OstrClient::invalidZRPlatform() { return JMSimulator::Instance().InvalidPlatform(); }

std::string ZRPI_OstrClient::getOstrServerHostName() { return JMSimulator::Instance().OstrServerHostName(); }
