// The platform registry. Values come from the INI file named by ZR_REGISTRY
// ("[RovarUreru]" then key=value lines; numbered subsections "[RovarUreru/N]"
// for mount paths) and from in-process overrides that tests set, which win.
// A missing key and a key set to 0 are different answers.
//
// File rules: names of sections and keys match exactly (case counts); lines
// starting with ';' or '#' are comments; spaces around names and values are
// dropped; a later line for the same key wins. Numbers are decimal, or
// hexadecimal after "0x"; a leading '-' stores the two's complement. A value
// that is not a whole number within 64 bits reads as absent for getNumber
// (getString still returns it). Thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZRPlatformInfo {
 public:
  // 64-bit read: non-zero when the key exists, and only then stores the value.
  static int getNumber(const char* section, const char* key, unsigned long* value);
  // 32-bit read: asks the 64-bit form into a local set to 0; when the key
  // exists stores the low 32 bits; otherwise leaves *value as the caller set it.
  static int getNumber(const char* section, const char* key, unsigned int* value);
  // Text read: non-zero when the key exists.
  static int getString(const char* section, const char* key, std::string* value);
  // The numbers N of the subsections "[section/N]", ascending.
  static std::vector<int> getSubsections(const char* section);
  // The name of the machine this process runs on (its host name).
  static std::string getPhysicalMachine();
  // A value's text as getNumber reads it, file rules above, spaces around it
  // dropped: true with *value set when it is a number, false (and *value
  // untouched) when getNumber would read it as absent. Whoever checks a
  // setting ahead of the platform reads it with this, so that both read it
  // alike.
  static bool ParseNumber(const std::string& text, unsigned long* value);

  // Test surface.
  static void SetOverride(const std::string& section, const std::string& key, const std::string& value);
  static void SetOverride(const std::string& section, const std::string& key, uint64_t value);
  static void RemoveOverride(const std::string& section, const std::string& key);
  static void ClearOverrides();
  // Re-reads the file named by ZR_REGISTRY (it is read once on first use).
  static void Reload();
};
