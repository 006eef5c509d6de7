#include "host/scenario/JsonReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

using nlohmann::json;

namespace {

const json& EmptyObject() {
  static const json empty = json::object();
  return empty;
}

// "from 1 to 999", or "0 or more" when the top is the type's own.
std::string RangeText(int64_t min, int64_t max) {
  if (max == std::numeric_limits<int64_t>::max()) return std::to_string(min) + " or more";
  return "from " + std::to_string(min) + " to " + std::to_string(max);
}

// Edits (a letter added, dropped, changed, or two side by side swapped)
// that make `a` into `b`.
size_t Edits(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `typed` is `key` misspelt: the same but for case, or a few edits away (one
// for every four letters of the key, at least one).
bool Misspelt(const std::string& typed, const std::string& key) {
  return Edits(Lower(typed), Lower(key)) <= std::max<size_t>(1, key.size() / 4);
}

[[noreturn]] void WrongType(const std::string& path, const char* want, const json& v) {
  throw ScenarioError(path + " must be " + want + ", but is " + JsonTypeName(v));
}

}  // namespace

std::string JsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true or false";
    default: return "a number";
  }
}

JsonReader::JsonReader(const json& value, std::string path) : m_value(&value), m_path(std::move(path)) {
  if (!value.is_object()) WrongType(m_path.empty() ? "the scenario" : m_path, "an object", value);
}

std::string JsonReader::PathOf(const std::string& key) const { return m_path.empty() ? key : m_path + "." + key; }

const json* JsonReader::Find(const char* key) {
  if (std::find(m_asked.begin(), m_asked.end(), key) == m_asked.end()) m_asked.push_back(key);
  auto it = m_value->find(key);
  return it == m_value->end() ? nullptr : &*it;
}

bool JsonReader::Has(const char* key) { return Find(key) != nullptr; }

// A required key is asked for before the keys after it, so which of the
// object's keys are unknown is not known yet: those not asked for so far
// that are the required key misspelt are named, since no two keys of one
// object are that close.
void JsonReader::Require(const char* key) {
  if (Find(key) != nullptr) return;
  std::vector<std::string> misspelt;
  for (auto it = m_value->begin(); it != m_value->end(); ++it)
    if (std::find(m_asked.begin(), m_asked.end(), it.key()) == m_asked.end() && Misspelt(it.key(), key))
      misspelt.push_back(it.key());
  std::string why;
  for (const std::string& k : misspelt) why += (why.empty() ? "" : ", ") + k;
  if (!why.empty())
    why = " (" + (m_path.empty() ? std::string("the scenario") : m_path) + " has the unknown key" +
          (misspelt.size() > 1 ? "s " : " ") + why + ")";
  throw ScenarioError(PathOf(key) + " is required" + why);
}

int64_t JsonReader::IntegerOf(const json& v, const std::string& path, int64_t min, int64_t max) {
  if (!v.is_number()) WrongType(path, "a number", v);
  const std::string allowed = "an integer " + RangeText(min, max);
  if (v.is_number_integer()) {
    // Unsigned first: a value above the signed range must not wrap.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(max) && static_cast<int64_t>(u) >= min) return static_cast<int64_t>(u);
    } else {
      const int64_t i = v.get<int64_t>();
      if (i >= min && i <= max) return i;
    }
    throw ScenarioError(path + " must be " + allowed + ", but is " + v.dump());
  }
  // A number written with a fraction or an exponent: whole and in range only.
  const double d = v.get<double>();
  if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(min) && d <= static_cast<double>(max) &&
      std::fabs(d) < 9007199254740992.0)
    return static_cast<int64_t>(d);
  throw ScenarioError(path + " must be " + allowed + ", but is " + v.dump());
}

int64_t JsonReader::ChosenInteger(const json& v, const std::string& path, const std::vector<int64_t>& allowed,
                                  const std::string& meanings) {
  const int64_t n = IntegerOf(v, path, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (std::find(allowed.begin(), allowed.end(), n) != allowed.end()) return n;
  throw ScenarioError(path + " must be one of " + meanings + ", but is " + v.dump());
}

void JsonReader::CheckArray(const json& v, const std::string& path, const char* of) {
  if (!v.is_array()) WrongType(path, (std::string("a list of ") + of).c_str(), v);
}

void JsonReader::Real(const char* key, double min, double max, double* out) {
  const json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_number()) WrongType(PathOf(key), "a number", *v);
  const double d = v->get<double>();
  if (!(d >= min && d <= max)) {
    char range[96];
    std::snprintf(range, sizeof(range), "a number from %g to %g", min, max);
    throw ScenarioError(PathOf(key) + " must be " + range + ", but is " + v->dump());
  }
  *out = d;
}

void JsonReader::Bool(const char* key, bool* out) {
  const json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) WrongType(PathOf(key), "true or false", *v);
  *out = v->get<bool>();
}

void JsonReader::Text(const char* key, std::string* out) {
  const json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) WrongType(PathOf(key), "a string", *v);
  *out = v->get<std::string>();
}

void JsonReader::Choice(const char* key, const std::vector<std::string>& allowed, std::string* out) {
  std::string text = *out;
  Text(key, &text);
  if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
    std::string list;
    for (const std::string& a : allowed) list += (list.empty() ? "\"" : ", \"") + a + "\"";
    throw ScenarioError(PathOf(key) + " must be one of " + list + ", but is \"" + text + "\"");
  }
  *out = text;
}

void JsonReader::Texts(const char* key, std::vector<std::string>* out) {
  const json* v = Find(key);
  if (v == nullptr) return;
  const std::string path = PathOf(key);
  CheckArray(*v, path, "strings");
  out->clear();
  for (size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_string()) WrongType(path + "[" + std::to_string(i) + "]", "a string", (*v)[i]);
    out->push_back((*v)[i].get<std::string>());
  }
}

JsonReader JsonReader::Object(const char* key) {
  const json* v = Find(key);
  return JsonReader(v != nullptr ? *v : EmptyObject(), PathOf(key));
}

std::vector<JsonReader> JsonReader::Objects(const char* key) {
  std::vector<JsonReader> out;
  const json* v = Find(key);
  if (v == nullptr) return out;
  const std::string path = PathOf(key);
  CheckArray(*v, path, "objects");
  for (size_t i = 0; i < v->size(); ++i) out.emplace_back((*v)[i], path + "[" + std::to_string(i) + "]");
  return out;
}

void JsonReader::Close() const {
  for (auto it = m_value->begin(); it != m_value->end(); ++it) {
    if (std::find(m_asked.begin(), m_asked.end(), it.key()) != m_asked.end()) continue;
    std::string keys;
    for (const std::string& k : m_asked) keys += (keys.empty() ? "" : ", ") + k;
    throw ScenarioError("unknown key " + PathOf(it.key()) + " (" + (m_path.empty() ? "a scenario" : m_path) +
                        " holds " + keys + ")");
  }
}

namespace {

const char kUnexpectedNul[] = "unexpected NUL byte (U+0000)";

// Byte `byte` of `text` (from 1) as an editor counts it: "line 3, column 7",
// each from 1, after the name of the file.
std::string PlaceOf(size_t byte, const std::string& text, const std::string& source) {
  byte = std::max<size_t>(1, std::min(byte, text.size() + 1));
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i + 1 < byte; ++i)
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  return source + ", line " + std::to_string(line) + ", column " + std::to_string(byte - lineStart);
}

// The first pass of ParseScenarioJson: the place of every value, the keys
// each open object has had, and the depth, checked as the parser goes.
class ScenarioTextCheck : public nlohmann::json_sax<json> {
 public:
  ScenarioTextCheck(const std::string& text, const std::string& source) : m_text(text), m_source(source) {}

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& key) override {
    Frame& f = m_frames.back();
    if (!f.keys.insert(key).second)
      throw ScenarioError(PathOf(m_frames.size()) + (m_frames.size() > 1 ? "." : "") + key +
                          " is given twice in one object (each key once)");
    f.key = key;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  // A number too large for a double stops the parser with its own tag and
  // no place: named here by its key and place, as a syntax error is.
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
    if (e.id != kNumberOverflow) return false;
    Value();
    const std::string at = PathOf(m_frames.size() + 1);
    throw ScenarioError(PlaceOf(position, m_text, m_source) + ": " + (at.empty() ? "the document" : at) + " is " +
                        token + ", a number too large for any value of a scenario");
  }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;    // an object's current key
    size_t values = 0;  // a list's values so far
  };

  // The path of the value that frame `n` (of the open frames) holds now.
  std::string PathOf(size_t n) const {
    std::string path;
    for (size_t i = 0; i + 1 < n; ++i) {
      const Frame& f = m_frames[i];
      if (f.object)
        path += (path.empty() ? "" : ".") + f.key;
      else
        path += "[" + std::to_string(f.values - 1) + "]";
    }
    return path;
  }
  bool Value() {
    if (!m_frames.empty() && !m_frames.back().object) ++m_frames.back().values;
    return true;
  }
  bool Open(bool object) {
    Value();
    if (m_frames.size() >= kMaxJsonDepth) {
      const std::string at = PathOf(m_frames.size() + 1);
      throw ScenarioError(m_source + " nests objects and lists more than " + std::to_string(kMaxJsonDepth) +
                          " deep" + (at.empty() ? "" : " (at " + at + ")") + ": a scenario is not that deep");
    }
    m_frames.push_back(Frame{object, {}, {}, 0});
    return true;
  }
  bool Close() {
    m_frames.pop_back();
    return true;
  }

  // The parser's id for a number that overflows a double.
  static constexpr int kNumberOverflow = 406;

  const std::string& m_text;
  const std::string& m_source;
  std::vector<Frame> m_frames;
};

// Where the parser stopped (the last character it read), and why, without
// the parser's own tag for its exception. The parser takes a NUL byte for
// the end of its input: one is named as what it is. What it last read is
// quoted as the file holds it, which need not be UTF-8: a byte that is not
// is shown by its value.
ScenarioError SyntaxError(const json::parse_error& e, const std::string& text, const std::string& source) {
  const std::string what = e.what();
  size_t at = what.find("parse error");
  if (at != std::string::npos) at = what.find(": ", at);
  std::string why = at != std::string::npos ? what.substr(at + 2) : what;
  const std::string end = "unexpected end of input";
  const size_t endAt = why.find(end);
  if (e.byte >= 1 && e.byte <= text.size() && text[e.byte - 1] == '\0' && endAt != std::string::npos)
    why.replace(endAt, end.size(), kUnexpectedNul);
  return ScenarioError(PlaceOf(e.byte, text, source) + ": " + ShownAsUtf8(why));
}

}  // namespace

json ParseScenarioJson(const std::string& text, const std::string& source) {
  ScenarioTextCheck check(text, source);
  // Text that is not JSON stops the first pass where it stops the second,
  // which reports it; either pass nests no deeper than the first allowed.
  json::sax_parse(text, &check);
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    throw SyntaxError(e, text, source);
  }
  // A NUL byte ends the parser's input, so one after the document would
  // leave what follows it unread: a scenario is one document and nothing
  // after it but white space, as for any other byte there.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos)
    throw ScenarioError(PlaceOf(nul + 1, text, source) + ": syntax error while parsing value - " + kUnexpectedNul +
                        "; expected end of input");
  return document;
}
