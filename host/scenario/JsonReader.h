// JsonReader: reads one object of a scenario key by key, checking each
// value's type and range and naming it by its path ("data.generate.seed",
// "copies[1].id") when it is not what the key allows. Every key the object
// may hold is asked for, present or not; Close() then refuses any other key,
// so that a misspelt key is an error rather than a default silently used.
//
// A value that is not usable throws ScenarioError with a message that names
// the key by its path and what it allows. Integers are JSON integers (a
// number with a fraction, or one beyond the range, is refused, never cut or
// wrapped); a key that is absent leaves the caller's default as it is.
//
//   JsonReader g(doc, "data.generate");
//   g.Integer("chunksPerStream", 0, 9999, &d.chunksPerStream);
//   g.Close();
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/util/Words.h"

// A scenario that cannot be run; what() names the key and what it allows.
// The message quotes what the scenario holds, which may be any byte: its
// control characters are shown (OneLine), so that a NUL byte does not end
// what() early.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(const std::string& what) : std::runtime_error(OneLine(what)) {}
};

class JsonReader {
 public:
  // `value` must be an object; `path` is its own path ("" for the document).
  JsonReader(const nlohmann::json& value, std::string path);

  // The path of `key` in this object.
  std::string PathOf(const std::string& key) const;
  bool Has(const char* key);

  // Fails unless the object holds `key`.
  void Require(const char* key);

  // An integer from min to max.
  template <typename T>
  void Integer(const char* key, int64_t min, int64_t max, T* out) {
    const nlohmann::json* v = Find(key);
    if (v != nullptr) *out = static_cast<T>(IntegerOf(*v, PathOf(key), min, max));
  }
  // An integer of a closed set (`meanings` says what they stand for, for the message).
  template <typename T>
  void OneOf(const char* key, const std::vector<int64_t>& allowed, const std::string& meanings, T* out) {
    const nlohmann::json* v = Find(key);
    if (v != nullptr) *out = static_cast<T>(ChosenInteger(*v, PathOf(key), allowed, meanings));
  }
  // A list of integers from min to max each.
  template <typename T>
  void Integers(const char* key, int64_t min, int64_t max, std::vector<T>* out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    out->clear();
    const std::string path = PathOf(key);
    CheckArray(*v, path, "integers");
    for (size_t i = 0; i < v->size(); ++i)
      out->push_back(static_cast<T>(IntegerOf((*v)[i], path + "[" + std::to_string(i) + "]", min, max)));
  }
  void Real(const char* key, double min, double max, double* out);
  void Bool(const char* key, bool* out);
  void Text(const char* key, std::string* out);
  // A text of a closed set.
  void Choice(const char* key, const std::vector<std::string>& allowed, std::string* out);
  void Texts(const char* key, std::vector<std::string>* out);

  // A nested object; its keys are its own reader's to check.
  JsonReader Object(const char* key);
  // A list of objects, each read by a reader of its own ("key[i]").
  std::vector<JsonReader> Objects(const char* key);
  // The members of a free-form object, the key asked for.
  const nlohmann::json* Raw(const char* key) { return Find(key); }

  // Refuses the first key of the object that was never asked for.
  void Close() const;

  static int64_t IntegerOf(const nlohmann::json& v, const std::string& path, int64_t min, int64_t max);

 private:
  const nlohmann::json* Find(const char* key);
  static int64_t ChosenInteger(const nlohmann::json& v, const std::string& path, const std::vector<int64_t>& allowed,
                               const std::string& meanings);
  static void CheckArray(const nlohmann::json& v, const std::string& path, const char* of);

  const nlohmann::json* m_value;
  std::string m_path;
  std::vector<std::string> m_asked;
};

// "a string", "a number", ...: a JSON value's type as a message names it.
std::string JsonTypeName(const nlohmann::json& v);

// Objects and lists nest at most this deep in a scenario (a scenario needs
// five levels); a deeper document is refused before it is built.
constexpr size_t kMaxJsonDepth = 64;

// Parses the text of the scenario file `source` in a first pass that builds
// nothing and refuses, with ScenarioError, a key given twice in one object
// (naming the key by its path: a parser would keep the last silently) and
// nesting deeper than kMaxJsonDepth (naming `source`); then builds the
// document. Text that is not one JSON document (anything but white space
// after it, a NUL byte included) throws ScenarioError naming `source`, the
// line and the column where the parser stopped, and why.
nlohmann::json ParseScenarioJson(const std::string& text, const std::string& source);
