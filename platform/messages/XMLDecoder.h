// Reads the text form of a message (see TqMessageBase.h) back into a message
// object of the class that its tag names.
//
// Tags the catalogue does not know give a plain TqMessageBase keeping the tag,
// the name and every field. Text that is not well-formed XML, or not a
// message (an unknown element, a field without its number, position or key, a
// number that is not a decimal 64-bit integer, two fields with one number or
// one position, an object field without exactly one message, bad hexadecimal,
// more than kMaxDepth nested messages, a document type declaration) gives
// null and an error text; nothing thrown escapes. Safe from any thread: the
// XML library is initialised once per process and each call parses alone.
#pragma once

#include <string>

class TqMessageBase;

class XMLDecoder {
 public:
  // Messages nested deeper than this are refused.
  static const int kMaxDepth = 64;

  // A new message owned by the caller (freed with delete or
  // CZrNetworkServer::CleanXmlBuffer), or null when `text` is not a message.
  // `context` is not used.
  static TqMessageBase* unSerialize(const std::string& text, void* context);
  // The same; on failure `*error` (when given) says why.
  static TqMessageBase* unSerialize(const std::string& text, void* context, std::string* error);

  // Initialises the XML library once per process; true when it is usable.
  // Called by unSerialize; other users of the library may call it too.
  static bool InitializeXml();
};
