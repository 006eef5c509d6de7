/*
 * Decodes message text with a SAX parse that builds the object tree on an explicit stack. Opening
 * an element pushes a frame for a message or a field; closing it pops the frame and stores the
 * finished value in the frame below, until the outermost message becomes the result. A broken rule
 * throws out of the parser, and unSerialize turns every failure into a logged reason and null. The
 * XML library must be initialised before a reader is created, which each decode checks first.
 */
#include "platform/messages/XMLDecoder.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log/EvDebug.h"
#include "platform/messages/JobManagerMsgs.h"
#include "platform/messages/TqMessageBase.h"
#include "platform/messages/TqMessageCatalogue.h"
#include "platform/messages/TqMessageLog.h"
#include "platform/messages/TqMessageText.h"
#include "platform/sys/ZrCallHolds.h"

namespace {

using namespace xercesc;

// UTF-16 from the parser to UTF-8. The parser hands out only characters that
// XML allows, so surrogates come in pairs; a stray one becomes U+FFFD.
void AppendUtf8(std::string& out, const XMLCh* chars, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = chars[i];
    // A high and a low surrogate combine into one code point: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600, written as F0 9F 98 80. The extra increment skips the second half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

std::string Utf8(const XMLCh* text) {
  std::string out;
  if (text != nullptr) AppendUtf8(out, text, XMLString::stringLen(text));
  return out;
}

// Builds messages from the parser's events; refuses anything that is not the
// text form by throwing a SAXException, which ends the parse.
class MessageBuilder : public DefaultHandler {
 public:
  // Gives up ownership, so a second call returns null. The result is set only once the outermost
  // message has closed.
  std::unique_ptr<TqMessageBase> TakeResult() { return std::move(m_result); }
  const std::string& Refusal() const { return m_refusal; }

  void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const qname,
                    const Attributes& attributes) override {
    const std::string name = Utf8(qname);
    std::map<std::string, std::string> attrs;
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
      // Copied into a map because the parser's attribute list is valid only during this callback.
      attrs[Utf8(attributes.getQName(i))] = Utf8(attributes.getValue(i));
    }
    if (name == "TqMessage") {
      StartMessage(attrs);
    } else if (name == "i" || name == "s" || name == "o" || name == "l") {
      // The field names are single letters, so the first character is enough to tell StartField
      // the kind.
      StartField(name[0], attrs);
    } else {
      Refuse("unknown element <" + name + ">");
    }
  }

  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    if (!m_stack.empty() && (m_stack.back().type == Frame::kInt || m_stack.back().type == Frame::kString)) {
      // The parser may deliver the text of one element in several calls, so it is collected here
      // and interpreted only when the element closes.
      AppendUtf8(m_stack.back().text, chars, length);
      return;
    }
    for (XMLSize_t i = 0; i < length; ++i) {
      if (chars[i] != ' ' && chars[i] != '\t' && chars[i] != '\n' && chars[i] != '\r') {
        Refuse("text outside a field");
      }
    }
  }

  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
    // The stack cannot be empty here: each accepted start element pushed one frame, and a refused
    // one ended the parse. Popping first makes the enclosing frame the top, which is where the
    // finished value goes.
    Frame frame = std::move(m_stack.back());
    m_stack.pop_back();
    if (frame.type == Frame::kMessage) {
      EndMessage(std::move(frame.message));
      return;
    }
    // StartField accepts a field only directly inside a message, so the frame below a field is a
    // message frame and its pointer is set.
    TqMessageBase& parent = *m_stack.back().message;
    const long tag = parent.getTagID();
    switch (frame.type) {
      case Frame::kInt: {
        int64_t value = 0;
        // White space around the number is allowed here, unlike in attributes, so an integer may
        // stand on a line of its own.
        if (!TqMessageText::ParseInt64(frame.text, true, &value)) {
          Refuse("field " + std::to_string(frame.field) + " is not a decimal 64-bit integer");
        }
        parent.setint64(frame.position, frame.field, value, tag, frame.key);
        break;
      }
      case Frame::kString: {
        // The text is decoded only now, when all its pieces have arrived. White space is not
        // trimmed, so a line break inside hexadecimal text is refused.
        if (frame.hex) {
          std::string bytes;
          if (!TqMessageText::DecodeHex(frame.text, &bytes)) {
            Refuse("field " + std::to_string(frame.field) + " is not hexadecimal");
          }
          frame.text.swap(bytes);
        }
        parent.setstring(frame.position, frame.field, frame.text, tag, frame.key);
        break;
      }
      case Frame::kObject:
        if (!frame.child) Refuse("object field " + std::to_string(frame.field) + " holds no message");
        // release() ends the frame's ownership as the pointer is handed over, so the frame's
        // destructor does not delete the child.
        parent.adoptObject(frame.child.release(), frame.position, frame.field, tag, frame.key);
        break;
      case Frame::kList:
        // A list needs no check like the one for objects: StartField created it, and it may stay
        // empty.
        parent.adoptList(frame.list.release(), frame.position, frame.field, tag, frame.key);
        break;
      case Frame::kMessage:
        break;
    }
  }

  void startDTD(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
    // Entities declared there could expand without bound or read files.
    Refuse("document type declarations are not accepted");
  }

 private:
  // One open element. The type decides which of the pointers is in use. Since the frame owns what
  // it holds, a parse that ends early frees the half-built messages together with the stack.
  struct Frame {
    enum Type { kMessage, kInt, kString, kObject, kList };
    Type type = kMessage;
    std::unique_ptr<TqMessageBase> message;  // kMessage
    std::unique_ptr<TqMessageBase> child;    // kObject
    std::unique_ptr<TqMessageList> list;     // kList
    int field = 0;
    int position = 0;
    long key = 0;
    bool hex = false;
    std::string text;
  };

  [[noreturn]] void Refuse(const std::string& why) {
    // The reason is kept as the original string, and unSerialize prefers it to the exception's own
    // message. It also shows that the builder, not the parser, ended the parse.
    m_refusal = why;
    throw SAXException(why.c_str());
  }

  // Leaves the value untouched when the attribute is absent, so callers can start with a default
  // such as an empty name.
  static bool Find(const std::map<std::string, std::string>& attrs, const char* name, std::string* value) {
    auto it = attrs.find(name);
    if (it == attrs.end()) return false;
    *value = it->second;
    return true;
  }

  int64_t Number(const std::map<std::string, std::string>& attrs, const char* name, int64_t min, int64_t max) {
    std::string text;
    if (!Find(attrs, name, &text)) Refuse(std::string("attribute ") + name + " is missing");
    int64_t value = 0;
    // The limits are checked on the 64-bit value before the callers narrow it. With INT_MAX as the
    // maximum, 2147483647 passes and 2147483648 is refused instead of wrapping to a negative field
    // number.
    if (!TqMessageText::ParseInt64(text, false, &value) || value < min || value > max) {
      Refuse(std::string("attribute ") + name + " is not a valid number");
    }
    return value;
  }

  void StartMessage(const std::map<std::string, std::string>& attrs) {
    if (!m_stack.empty()) {
      Frame& parent = m_stack.back();
      if (parent.type == Frame::kObject) {
        // The child is set when the first nested message closes, so a second one is caught as it
        // opens.
        if (parent.child) Refuse("object field holds more than one message");
      } else if (parent.type != Frame::kList) {
        Refuse("a message may be nested only in an object or list field");
      }
    }
    // Counts open messages, not frames, so 64 nested messages pass and the 65th is refused.
    // EndMessage takes the count down again, which leaves siblings uncounted.
    if (++m_depth > XMLDecoder::kMaxDepth) Refuse("messages nested too deeply");
    const long tag = static_cast<long>(Number(attrs, "tag", LONG_MIN, LONG_MAX));
    std::string name;
    Find(attrs, "name", &name);
    Frame frame;
    frame.type = Frame::kMessage;
    frame.message.reset(TqMessageCatalogue::CreateByTag(tag));
    // An unknown tag is not an error: the plain message has kind (0, 0) and keeps the tag and name
    // from the text. For a known tag the name attribute is ignored.
    if (!frame.message) frame.message.reset(new TqMessageBase(0, 0, tag, name));
    m_stack.push_back(std::move(frame));
  }

  void EndMessage(std::unique_ptr<TqMessageBase> message) {
    --m_depth;
    if (m_stack.empty()) {
      m_result = std::move(message);
      return;
    }
    // StartMessage has already made sure that the enclosing frame is an object or a list, so
    // everything but an object is a list here.
    Frame& parent = m_stack.back();
    if (parent.type == Frame::kObject) parent.child = std::move(message);
    else parent.list->adopt(message.release());
  }

  void StartField(char kind, const std::map<std::string, std::string>& attrs) {
    if (m_stack.empty() || m_stack.back().type != Frame::kMessage) {
      Refuse(std::string("field <") + kind + "> outside a message");
    }
    const TqMessageBase& parent = *m_stack.back().message;
    Frame frame;
    frame.field = static_cast<int>(Number(attrs, "n", 0, INT_MAX));
    frame.position = static_cast<int>(Number(attrs, "p", 0, INT_MAX));
    frame.key = static_cast<long>(Number(attrs, "k", LONG_MIN, LONG_MAX));
    // Fields reach the parent when they close, and siblings cannot overlap, so the parent already
    // holds every earlier field when this one is checked.
    if (parent.hasField(frame.field)) Refuse("field " + std::to_string(frame.field) + " appears twice");
    if (parent.hasPosition(frame.position)) Refuse("position " + std::to_string(frame.position) + " appears twice");
    switch (kind) {
      case 'i': frame.type = Frame::kInt; break;
      case 's': {
        frame.type = Frame::kString;
        std::string encoding;
        if (Find(attrs, "e", &encoding)) {
          // An absent encoding means plain text; any value other than hex is refused rather than
          // stored undecoded.
          if (encoding != "hex") Refuse("unknown text encoding [" + encoding + "]");
          frame.hex = true;
        }
        break;
      }
      case 'o': frame.type = Frame::kObject; break;
      default:
        frame.type = Frame::kList;
        frame.list.reset(new TqMessageList());
        break;
    }
    m_stack.push_back(std::move(frame));
  }

  std::vector<Frame> m_stack;
  std::unique_ptr<TqMessageBase> m_result;
  std::string m_refusal;
  int m_depth = 0;
};

bool g_xmlReady = false;
std::string g_xmlInitError;

}  // namespace

bool XMLDecoder::InitializeXml() {
  static std::once_flag once;
  // The exceptions are caught inside the lambda, because one that escaped would leave the flag
  // unset and make the next call try again. As written, a failure is remembered, and later calls
  // return false with the same error text.
  std::call_once(once, [] {
    try {
      XMLPlatformUtils::Initialize();
      g_xmlReady = true;
    } catch (const XMLException& e) {
      g_xmlInitError = Utf8(e.getMessage());
    } catch (...) {
      g_xmlInitError = "unknown failure";
    }
  });
  return g_xmlReady;
}

namespace {

const char kJobSubmission[] = "job submission";

// For tests: the first job's parameters decoded (the service's SubmitJob)
// wait until the file ZR_HOLD_JOB_SUBMIT names exists, so that a test can
// stop a run while its job is being submitted.
void TakeSubmissionHold(const TqMessageBase& message) {
  static ZrCallHolds holds;
  static std::once_flag fromEnvironment;
  static std::atomic<int> submissions{0};
  // Only the outermost message is looked at, and other tags return before the counter moves, so
  // the count covers these submissions alone.
  if (message.getTagID() != JobManager::VeskReplicatorODSParam::kTagId) return;
  std::call_once(fromEnvironment, [] {
    const char* path = std::getenv("ZR_HOLD_JOB_SUBMIT");
    if (path != nullptr && *path != '\0') holds.HoldAt(kJobSubmission, 1, path, true);
  });
  // The atomic increment gives concurrent decodes distinct numbers starting at 1, the number for
  // which the hold is set.
  holds.Take(kJobSubmission, ++submissions);
}

}  // namespace

TqMessageBase* XMLDecoder::unSerialize(const std::string& text, void* context) {
  return unSerialize(text, context, nullptr);
}

TqMessageBase* XMLDecoder::unSerialize(const std::string& text, void* /*context*/, std::string* error) {
  std::string why;
  std::unique_ptr<TqMessageBase> result;
  if (!InitializeXml()) {
    why = "the XML library cannot be initialised: " + g_xmlInitError;
  } else if (text.empty()) {
    why = "empty text";
  } else {
    // Declared outside the try block so that the handlers below can still read its refusal, and
    // before the reader so that it outlives the reader that points to it.
    MessageBuilder builder;
    try {
      std::unique_ptr<SAX2XMLReader> reader(XMLReaderFactory::createXMLReader());
      reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
      reader->setFeature(XMLUni::fgSAX2CoreValidation, false);
      reader->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
      // Stops the parser from fetching external entities by itself, in addition to the refusal of
      // document types.
      reader->setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
      reader->setContentHandler(&builder);
      reader->setErrorHandler(&builder);
      // startDTD is a lexical event, so without this registration the builder would never see a
      // document type declaration.
      reader->setLexicalHandler(&builder);
      // The last argument leaves the buffer with the caller's string, which must stay unchanged
      // until the parse returns.
      MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "TqMessage", false);
      reader->parse(source);
      result = builder.TakeResult();
      if (!result) why = "no message in the text";
    } catch (const SAXParseException& e) {
      why = "line " + std::to_string(e.getLineNumber()) + " column " + std::to_string(e.getColumnNumber()) + ": " +
            Utf8(e.getMessage());
    } catch (const SAXException& e) {
      why = builder.Refusal().empty() ? Utf8(e.getMessage()) : builder.Refusal();
    } catch (const XMLException& e) {
      why = Utf8(e.getMessage());
    } catch (const OutOfMemoryException&) {
      why = "out of memory";
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown parser failure";
    }
  }
  // Every failure meets here with its reason set, so it is logged even when the caller passes no
  // error string. On success that string is left as it was.
  if (!result) {
    TqMessageLog().DebugTag("[TqMessage]", 1, 0, "Cannot decode message text of %zu bytes: %s", text.size(),
                            why.c_str());
    if (error != nullptr) *error = why;
    return nullptr;
  }
  TakeSubmissionHold(*result);
  return result.release();
}

namespace {
// The XML library keeps per-thread state of the thread that sets it up. Set it
// up when the platform library loads, on the loading thread, rather than on
// whichever job thread decodes first (such a thread may be detached and still
// running at exit, which leaves that state unreclaimed).
struct XmlLoadTimeInit {
  // The object is defined after g_xmlInitError, so that string is already constructed if
  // initialisation fails here and stores its message. The returned value can be ignored, because
  // unSerialize asks again.
  XmlLoadTimeInit() { XMLDecoder::InitializeXml(); }
} g_xmlLoadTimeInit;
}  // namespace
