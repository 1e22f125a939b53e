/*
 * Decides whether a listed conflicting product is installed. Check streams the list file through
 * an expat parser in 1024-byte chunks, and three static callbacks collect each Product's name
 * attribute and its ProductKey text. At each Product's end the key text is tested against the
 * registry with ProductKeyExists. The first hit sets m_found and stops the parser, which
 * ParseChunks reads as success. The callbacks reach the object through the parser's user data.
 */
#include "BlackList.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "dl_DebugLog.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"BlackList";
constexpr char kModuleA[] = "BlackList";

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

struct RootName {
  std::u16string_view name;
  platform::RegistryRoot root;
};
// Tested in this order; each must stand first in the key text, spelt exactly so.
constexpr RootName kRootNames[] = {
    {u"HKEY_CLASSES_ROOT", platform::HKEY_CLASSES_ROOT},
    {u"HKEY_CURRENT_USER", platform::HKEY_CURRENT_USER},
    {u"HKEY_LOCAL_MACHINE", platform::HKEY_LOCAL_MACHINE},
    {u"HKEY_USERS", platform::HKEY_USERS},
};

std::u16string ListPathBesideProgram() {
  std::u16string folder = GetModulePath();
  if (folder.empty()) {
    DebugTraceW(5, kModule, __LINE__, u"[CBlackList] GetModuleFileName failed. err = %d",
                static_cast<int>(platform::GetLastError()));
    return {};
  }
  // The 13 units of "BlackList.xml" count too: a 250-unit folder makes 263, which is not below
  // 260, so no path is returned.
  std::u16string path = folder + kBlackListFileName;
  // A cut path would name another file.
  if (path.size() >= kBlackListPathChars) {
    DebugTraceW(5, kModule, __LINE__, u"[CBlackList] BlackListXML path does not fit. err = %d",
                static_cast<int>(platform::ERROR_FILENAME_EXCED_RANGE));
    return {};
  }
  return path;
}

}  // namespace

bool ProductKeyExists(const std::string& keyText) {
  std::u16string key = platform::Utf8ToUtf16(keyText);
  for (const RootName& root : kRootNames) {
    // The first root name the text starts with decides the answer; text matching none falls
    // through to false.
    if (!key.starts_with(root.name)) continue;
    // The root name and its separator, at least; nothing past the text is read.
    if (key.size() < root.name.size() + 1) return false;
    // One unit after the root name is skipped whatever it is, so "HKEY_USERS\X\Software" opens
    // "X\Software" under HKEY_USERS.
    std::u16string subKey = key.substr(root.name.size() + 1);
    platform::RegKey opened;
    // A key that exists but does not open for reading counts as not installed.
    return platform::RegOpenKeyExW(root.root, subKey.c_str(), 0, platform::KEY_READ, &opened) ==
           platform::ERROR_SUCCESS;
  }
  return false;
}

CBlackList::CBlackList() : CBlackList(ListPathBesideProgram()) {}

CBlackList::CBlackList(std::u16string listPath) : m_listPath(std::move(listPath)) {
  DebugTraceW(8, kModule, __LINE__, u"[CBlackList] BlackListXML: %s", m_listPath.c_str());
}

bool CBlackList::Check(char16_t* name) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(platform::Utf16ToUtf8(m_listPath).c_str(), "rb"));
  if (!file) {
    DebugTraceW(5, kModule, __LINE__, u"[Check] open file %s failed. err = %d", m_listPath.c_str(),
                static_cast<int>(platform::ErrorFromErrno(errno)));
    return false;
  }
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) {
    DebugTraceW(5, kModule, __LINE__, u"[Check] XML_ParserCreate failed.");
    return false;
  }
  // Set only for the parse, so OnEndElement can stop this parser; it is cleared before the parser
  // is freed at the end of scope.
  m_parser = parser.get();
  XML_SetElementHandler(m_parser, &OnStartElement, &OnEndElement);
  XML_SetCharacterDataHandler(m_parser, &OnCharacterData);
  XML_SetUserData(m_parser, this);
  bool parsed = ParseChunks(file.get());
  m_parser = nullptr;
  // A parse failure and a complete parse without a hit both answer false; name is written only on
  // a hit.
  if (!parsed || !m_found) return false;
  platform::CopyBounded(name, kBlackListNameChars,
                        platform::CutAtCharacterBoundary(m_productName, kBlackListNameChars - 1));
  return true;
}

bool CBlackList::ParseChunks(FILE* file) {
  char chunk[kBlackListChunkBytes];
  bool final = false;
  while (!final) {
    size_t count = std::fread(chunk, 1, sizeof(chunk), file);
    // A short read is either the end of the file or an error, and ferror tells the two apart.
    if (count < sizeof(chunk) && std::ferror(file)) {
      // Without an end of file no final chunk would ever come: the list counts as unreadable.
      DebugTraceW(5, kModule, __LINE__, u"[Check] read file %s failed. err = %d", m_listPath.c_str(),
                  static_cast<int>(platform::ErrorFromErrno(errno)));
      return false;
    }
    // For example, 2500 bytes are fed as 1024, 1024 and a final 452. Exactly 2048 bytes end with a
    // third read of 0 bytes, which is fed as an empty final chunk.
    final = count < sizeof(chunk) && std::feof(file);
    if (XML_Parse(m_parser, chunk, static_cast<int>(count), final) != XML_STATUS_ERROR) continue;
    XML_Error error = XML_GetErrorCode(m_parser);
    // The end handler stopped the parser at the first installed product.
    if (error == XML_ERROR_ABORTED) return true;
    // Any other error means the XML is malformed; it is traced with the line reached.
    DebugTraceA(5, kModuleA, __LINE__, "[Check] Parse error at line %d u:%s",
                static_cast<int>(XML_GetCurrentLineNumber(m_parser)), XML_ErrorString(error));
    return false;
  }
  return true;
}

void XMLCALL CBlackList::OnStartElement(void* user, const XML_Char* element, const XML_Char** attributes) {
  auto* self = static_cast<CBlackList*>(user);
  std::string_view elementName(element);
  if (elementName == "Product") {
    // expat passes attributes as name-value pairs ending in a null name, hence the step of 2.
    for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
      if (std::string_view(attribute[0]) == "name") self->m_productName = platform::Utf8ToUtf16(attribute[1]);
    }
    // Each Product starts with empty key text, so one without a ProductKey tests empty text, which
    // matches no root.
    self->m_keyText.clear();
  } else if (elementName == "ProductKey") {
    self->m_collecting = true;
  }
}

void XMLCALL CBlackList::OnEndElement(void* user, const XML_Char* element) {
  auto* self = static_cast<CBlackList*>(user);
  std::string_view elementName(element);
  if (elementName == "Product") {
    if (ProductKeyExists(self->m_keyText)) {
      self->m_found = true;
      XML_StopParser(self->m_parser, XML_FALSE);
    }
  } else if (elementName == "ProductKey") {
    self->m_collecting = false;
  }
}

void XMLCALL CBlackList::OnCharacterData(void* user, const XML_Char* text, int length) {
  auto* self = static_cast<CBlackList*>(user);
  // expat may split one text node over several calls, so the pieces are appended. Whitespace is
  // kept, so a key must start right after its tag.
  if (self->m_collecting && length > 0) self->m_keyText.append(text, static_cast<size_t>(length));
}
