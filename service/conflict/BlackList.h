// The list of products that must not run beside this one ("BlackList.xml" beside the service's
// program file): a product counts as installed when the registry key its list entry names exists.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <expat.h>

inline constexpr size_t kBlackListPathChars = 260;
inline constexpr size_t kBlackListNameChars = 512;
inline constexpr size_t kBlackListChunkBytes = 1024;
inline constexpr char16_t kBlackListFileName[] = u"BlackList.xml";

// Made for one check and destroyed after it.
class CBlackList {
 public:
  // The list beside the program file; the path stays empty (and the check fails to open it)
  // when the program file cannot be read or the whole path does not fit 260 characters.
  CBlackList();
  // The list at listPath, for tools and tests.
  explicit CBlackList(std::u16string listPath);
  CBlackList(const CBlackList&) = delete;
  CBlackList& operator=(const CBlackList&) = delete;

  // true when a listed product is installed: the first in file order whose key exists. name
  // (kBlackListNameChars units) then holds its display name, cut to 511 units at a character
  // boundary. A missing or unreadable file or malformed XML answers false.
  bool Check(char16_t* name);

  const std::u16string& ListPath() const { return m_listPath; }

 private:
  // Feeds the file to the parser in chunks: true when it parsed to its end or stopped at a find.
  bool ParseChunks(FILE* file);
  static void XMLCALL OnStartElement(void* user, const XML_Char* element, const XML_Char** attributes);
  static void XMLCALL OnEndElement(void* user, const XML_Char* element);
  static void XMLCALL OnCharacterData(void* user, const XML_Char* text, int length);

  std::u16string m_listPath;
  std::u16string m_productName;
  std::string m_keyText;
  bool m_collecting = false;
  bool m_found = false;
  XML_Parser m_parser = nullptr;
};

// Whether the key that a list entry names exists: the text starts with "HKEY_CLASSES_ROOT",
// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE" or "HKEY_USERS" (exactly so), one separator follows,
// and the sub-key after it opens for reading. Any other text counts as not installed.
bool ProductKeyExists(const std::string& keyText);
