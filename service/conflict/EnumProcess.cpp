/*
 * Finds a running process by program name with one of two walks over platform::ListProcesses. The
 * walk is chosen once in the constructor from the reported operating-system family and kept in
 * m_method. IsProcessRunning dispatches to the chosen walk and turns the process id into yes or
 * no.
 */
#include "EnumProcess.h"

#include <algorithm>

#include "platform/os_version.h"
#include "platform/process_list.h"
#include "platform/text.h"

namespace {

constexpr uint32_t kOldestPsapiMajorVersion = 4;

std::u16string LowerCase(std::u16string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit; });
  return text;
}

// At most the 260-unit buffer's worth of the wanted name.
std::u16string WantedName(const char16_t* programName) {
  if (programName == nullptr) return {};
  // Cut to 259 units at a character boundary; a null name gives empty text, which both walks
  // answer with 0.
  return std::u16string(platform::CutAtCharacterBoundary(programName, kProcessNameChars - 1));
}

}  // namespace

CEnumProcess::CEnumProcess() {
  platform::OsVersionInfoEx version;
  // Without version information, m_method stays None.
  if (!platform::GetVersionExW(&version)) return;
  if (version.dwPlatformId == platform::VER_PLATFORM_WIN32_WINDOWS) {
    m_method = Method::Toolhelp;
  } else if (version.dwPlatformId == platform::VER_PLATFORM_WIN32_NT) {
    m_tooOld = version.dwMajorVersion < kOldestPsapiMajorVersion;
    m_method = Method::Psapi;
  }
}

bool CEnumProcess::IsProcessRunning(const char16_t* programName) {
  switch (m_method) {
    case Method::Psapi:
      return IsRunningPsapi(programName);
    case Method::Toolhelp:
      return IsRunningToolhelp(programName);
    case Method::None:
      break;
  }
  return false;
}

bool CEnumProcess::IsRunningToolhelp(const char16_t* programName) { return FindProcessToolhelp(programName) != 0; }

bool CEnumProcess::IsRunningPsapi(const char16_t* programName) { return FindProcessPsapi(programName) != 0; }

uint32_t CEnumProcess::FindProcessPsapi(const char16_t* programName) {
  std::u16string wanted = WantedName(programName);
  if (m_tooOld || wanted.empty()) return 0;
  uint32_t found = 0;
  for (const platform::ProcessEntry& process : platform::ListProcesses()) {
    std::u16string baseName = platform::Utf8ToUtf16(platform::ProgramBaseName(process.programFile));
    // The loop goes on after a match, so the last matching process wins; base names of 260 units
    // or more never match.
    if (baseName.size() < kProcessNameChars && platform::EqualsNoCase(baseName, wanted)) found = process.processId;
  }
  return found;
}

uint32_t CEnumProcess::FindProcessToolhelp(const char16_t* programName) {
  std::u16string wanted = LowerCase(WantedName(programName));
  if (wanted.empty()) return 0;
  for (const platform::ProcessEntry& process : platform::ListProcesses()) {
    std::u16string baseName = LowerCase(platform::Utf8ToUtf16(platform::ProgramBaseName(process.programFile)));
    // A substring test: the wanted name "note" matches "notepad.exe", and the first such process
    // in list order is answered.
    if (baseName.find(wanted) != std::u16string::npos) return process.processId;
  }
  return 0;
}
