/*
 * Parses the backend's XML answer with expat into a ServerResponse. ParseServerResponse resets the
 * response, hands a ParseState to the start and end handlers and feeds the text. StartElement
 * waits for an "analysis" element, then fills a field from the "value" attribute of each known
 * element until EndElement sees analysis close. Numbers go through DecimalValue, so malformed ones
 * read as 0.
 */
#include "XMLInfo.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "dl_DebugLog.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"XMLInfo";
constexpr char kModuleA[] = "XMLInfo";

// Frees the parser on every return from ParseServerResponse.
struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// Shared with the handlers through expat's user data; insideAnalysis opens on an "analysis" start
// and closes on its end.
struct ParseState {
  bool insideAnalysis = false;
  ServerResponse* response = nullptr;
};

// Decimal text read the way the C library's conversions read it: leading blanks and a sign,
// then digits up to the first other character; text that is not a number, or a number outside
// the type, gives 0.
template <typename Number>
Number DecimalValue(const char* text) {
  std::string_view view(text);
  while (!view.empty() && std::strchr(" \t\n\v\f\r", view.front()) != nullptr) view.remove_prefix(1);
  // from_chars accepts '-' but not '+', so a plus is dropped here. Example: " +42x" gives 42; "-5"
  // gives -5 for a signed field but 0 for the unsigned interval, as does an out-of-range value.
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  Number value = 0;
  if (std::from_chars(view.data(), view.data() + view.size(), value).ec != std::errc()) return 0;
  return value;
}

const char* ValueAttribute(const XML_Char** attributes) {
  // expat passes name, value pairs ending in a null; the first attribute named "value" wins.
  for (size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    if (std::strcmp(attributes[i], "value") == 0) return attributes[i + 1];
  }
  return nullptr;
}

void XMLCALL StartElement(void* userData, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<ParseState*>(userData);
  // Until analysis opens, elements are only tested for its name, so known names outside it are
  // ignored; inside it they are read at any depth.
  if (!state.insideAnalysis) {
    state.insideAnalysis = std::strcmp(name, "analysis") == 0;
    return;
  }
  const char* value = ValueAttribute(attributes);
  if (value == nullptr) return;
  ServerResponse& response = *state.response;
  // A repeated element overwrites the earlier value.
  if (std::strcmp(name, "result") == 0) {
    response.result = static_cast<int16_t>(DecimalValue<int32_t>(value));
  } else if (std::strcmp(name, "description") == 0) {
    response.description = platform::Utf8ToUtf16(value);
  } else if (std::strcmp(name, "timestamp") == 0) {
    response.timestamp = DecimalValue<int64_t>(value);
  } else if (std::strcmp(name, "interval") == 0) {
    response.interval = DecimalValue<uint32_t>(value);
  }
}

void XMLCALL EndElement(void* userData, const XML_Char* name) {
  auto& state = *static_cast<ParseState*>(userData);
  if (state.insideAnalysis && std::strcmp(name, "analysis") == 0) state.insideAnalysis = false;
}

}  // namespace

int ParseServerResponse(ServerResponse& response, std::string_view answer) {
  // Cleared first, so fields absent from the answer are 0 or empty, while a failed parse can leave
  // the fields read before the error set.
  response = ServerResponse{};
  Parser parser(XML_ParserCreate(nullptr));
  if (!parser) {
    DebugTraceW(5, kModule, __LINE__, u"[ParseServerResponse] XML_ParserCreate failed.");
    return -1;
  }
  ParseState state{false, &response};
  XML_SetElementHandler(parser.get(), &StartElement, &EndElement);
  XML_SetUserData(parser.get(), &state);
  // Only spaces are skipped, not tabs or line breaks. An empty answer still makes one final call,
  // which expat rejects because there is no element.
  answer.remove_prefix(std::min(answer.find_first_not_of(' '), answer.size()));
  // The parser takes an int length; a longer answer goes in pieces, the last one final.
  constexpr size_t kPiece = INT_MAX / 2;
  do {
    const size_t piece = std::min(answer.size(), kPiece);
    // Example: an answer of INT_MAX/2 + 10 bytes goes as one full piece, then a final piece of 10.
    const bool last = piece == answer.size();
    if (XML_Parse(parser.get(), answer.data(), static_cast<int>(piece), last) == XML_STATUS_ERROR) {
      const XML_Error code = XML_GetErrorCode(parser.get());
      DebugTraceA(5, kModuleA, __LINE__, "[ParseServerResponse] Parse error %d at line %d,%s", static_cast<int>(code),
                  static_cast<int>(XML_GetCurrentLineNumber(parser.get())), XML_ErrorString(code));
      // expat's error codes are nonzero, so callers that test for 0 see a failure.
      return static_cast<int>(code);
    }
    answer.remove_prefix(piece);
  } while (!answer.empty());
  return 0;
}
