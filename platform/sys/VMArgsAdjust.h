// The host's arguments: finds the local client name given as "-cn NAME" and
// the platform instance given as "-vm NAME" (both anywhere among the
// arguments, the program name included). An option that is last, or followed
// by an empty text or by another option ("-..."), counts as not given.
#pragma once

#include <string>

class VMArgsAdjust {
 public:
  // `requireClientName` is accepted for the platform's signature; the caller
  // decides what a missing name means (isClientNameMissing).
  VMArgsAdjust(int argc, char** argv, bool requireClientName);
  ~VMArgsAdjust();
  bool isClientNameMissing() const { return m_bMissing; }
  // Null when no client name was given.
  const char* getClientName() const { return m_bMissing ? nullptr : m_strClientName.c_str(); }
  // "" when no instance was given.
  const char* getInstance() const { return m_strInstance.c_str(); }

 private:
  std::string m_strClientName;
  std::string m_strInstance;
  bool m_bMissing;
};
