// Pieces of the message text form shared by the writer (TqMessageBase) and
// the reader (XMLDecoder): escaping, the hexadecimal form of texts that XML
// cannot carry, and strict decimal numbers.
#pragma once

#include <cstdint>
#include <string>

namespace TqMessageText {

// Whether `text` can be written as XML 1.0 character data: valid UTF-8
// (shortest forms, no surrogates, at most U+10FFFF) of characters XML allows
// (no control characters but tab, line feed and carriage return; no U+FFFE or
// U+FFFF).
bool IsXmlText(const std::string& text);

// Appends `text` (which IsXmlText accepts) escaped as character data: & < >
// as entities and carriage return as "&#13;".
void AppendEscapedText(std::string& out, const std::string& text);

// Appends `text` escaped for a double-quoted attribute: & < > " as entities,
// tab, line feed and carriage return as character references, other bytes
// that XML cannot carry as '?'.
void AppendEscapedAttribute(std::string& out, const std::string& text);

// Lower-case hexadecimal, two digits per byte.
void AppendHex(std::string& out, const std::string& bytes);
// The bytes of an even-length hexadecimal text (either case); false on any
// other character or an odd length.
bool DecodeHex(const std::string& hex, std::string* bytes);

// A decimal integer: an optional '-', then one or more digits, nothing else
// (with `trim`, ASCII white space around it is allowed). False when the text
// is anything else or the value does not fit.
bool ParseInt64(const std::string& text, bool trim, int64_t* value);

}  // namespace TqMessageText
