/*
 * Carries out the service's side of a manual update and of the version check. CUpdateGuard opens
 * the system-wide update mutex and tries it without waiting, so that an agent that is already
 * running blocks a manual update. LoadOVU loads the update library from the executable's folder.
 * CopyOVUModuleFile copies the listed files into Temp one by one, and LaunchUpdater then starts
 * the agent from there, so the copy has to come first. CheckOVULatestVersion reads the update
 * source from the registry, sends one request carrying the installed version and the product id,
 * and compares the server's major and minor numbers with the installed ones.
 */
#include "cmnsrc_clientadvupdcomm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "AgentConfig.h"
#include "HvUpdate.h"
#include "HvUpdateLoader.h"
#include "dl_DebugLog.h"
#include "kavo_RegData.h"
#include "platform/error.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace {

// The module name used in trace lines.
constexpr char16_t kModule[] = u"cmnsrc_clientadvupdcomm";

// The executable's path must be shorter than this many bytes.
constexpr size_t kProgramPathBytes = 260;
// 1024 bytes, that is 512 UTF-16 units, for the registry value.
constexpr size_t kSourceReadBytes = 1024;
// The UTF-8 form of the source must be shorter than this many bytes.
constexpr size_t kSourceNarrowBytes = 512;
constexpr size_t kCommandLineChars = 1024;
// The narrow buffer the server version is written into.
constexpr uint32_t kVersionTextBytes = 256;
// The wide version text is cut to at most 259 units.
constexpr size_t kVersionTextChars = 260;

int AsInt(uint32_t value) { return static_cast<int>(value); }

// Maps errno, as left by the call that just failed.
uint32_t ErrnoError() { return platform::ErrorFromErrno(errno); }

// Copies source into targetFolder/name through a temporary name in targetFolder, with the
// source's mode; the older copy is replaced only by a complete one. 0 or the error.
uint32_t CopyThroughTemporary(const std::string& source, const std::string& targetFolder, const std::string& name) {
  // O_CLOEXEC keeps both descriptors out of processes started later, such as the update agent.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.Get(), &info) != 0) return ErrnoError();
  // The target folder is created when it is missing; a folder that already exists is accepted.
  if (::mkdir(targetFolder.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError();
  // targetFolder ends in "/", so for "updrunner" the temporary is "…/Temp/.updrunner.XXXXXX":
  // hidden and in the same folder, so the rename stays within one file system.
  std::string temporary = targetFolder + "." + name + ".XXXXXX";
  platform::UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!out) return ErrnoError();
  uint32_t error = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
    // A read of 0 is the end of the source.
    if (n == 0) break;
    if (n < 0 || ::write(out.Get(), buffer, static_cast<size_t>(n)) != n) {
      // A short write is a failure; when errno is 0 it is reported as ERROR_HANDLE_EOF.
      error = n < 0 || errno != 0 ? ErrnoError() : platform::ERROR_HANDLE_EOF;
      break;
    }
  }
  // The mode bits, including setuid, setgid and sticky (07777), are copied from the source before
  // the file is closed.
  if (error == 0 && ::fchmod(out.Get(), info.st_mode & 07777) != 0) error = ErrnoError();
  // close is checked because delayed write errors can surface there; Release hands the descriptor
  // over so that UniqueFd does not close it a second time.
  if (error == 0 && ::close(out.Release()) != 0) error = ErrnoError();
  // The older copy is replaced only here, after the data and the mode are complete.
  if (error == 0 && ::rename(temporary.c_str(), (targetFolder + name).c_str()) != 0) error = ErrnoError();
  // On any failure the temporary file is removed and the older copy stays untouched.
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

// "OVUSource" of the product key as narrow text; 0 or the registry's code (a value that does
// not fit its buffers is ERROR_MORE_DATA: a cut address is another server).
uint32_t ReadUpdateSource(std::string& source) {
  platform::RegKey key;
  uint32_t error = platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kProductKeyPath, 0, platform::KEY_READ, &key);
  if (error != platform::ERROR_SUCCESS) return error;
  // The buffer is zero-filled, so a value shorter than the buffer always has a terminator.
  char16_t data[kSourceReadBytes / sizeof(char16_t)] = {};
  uint32_t size = sizeof data;
  uint32_t type = platform::REG_NONE;
  error = platform::RegQueryValueExW(key, u"OVUSource", nullptr, &type, reinterpret_cast<uint8_t*>(data), &size);
  if (error != platform::ERROR_SUCCESS) return error;
  // Only string types are accepted.
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return platform::ERROR_INVALID_DATA;
  std::u16string_view text(data, size / sizeof(char16_t));
  size_t end = text.find(u'\0');
  // No terminator inside the bytes read means the value may have been cut.
  if (end == std::u16string_view::npos) return platform::ERROR_MORE_DATA;
  source = platform::Utf16ToUtf8(text.substr(0, end));
  // Non-ASCII text can grow when converted to UTF-8, so the narrow length is checked again.
  return source.size() < kSourceNarrowBytes ? platform::ERROR_SUCCESS : platform::ERROR_MORE_DATA;
}

// A progress callback that ignores its arguments and answers 1 every time.
int AlwaysGoOn(uint32_t, uint32_t, uintptr_t) { return 1; }

}  // namespace

// Opens the mutex and never creates it. When it does not exist the handle is null, and CatchGuard
// answers WAIT_FAILED.
CUpdateGuard::CUpdateGuard() : m_hUpdateMutex(platform::NamedMutex::Open(HVU_UPDATE_MUTEX_NAME)) {
  DebugTraceW(8, kModule, __LINE__, u"[CUpdateGuard] m_hUpdateMutex=%d", TraceHandle());
}

CUpdateGuard::~CUpdateGuard() { ReleaseGuard(); }

int CUpdateGuard::TraceHandle() const {
  // A trace-only number taken from the handle's address and masked to stay non-negative; 0 means
  // there is no mutex.
  return m_hUpdateMutex ? static_cast<int>(reinterpret_cast<uintptr_t>(m_hUpdateMutex.get()) & 0x7FFFFFFF) : 0;
}

uint32_t CUpdateGuard::CatchGuard() {
  // m_waitMs is 0, so Wait only polls and never blocks.
  m_dwResult = m_hUpdateMutex ? m_hUpdateMutex->Wait(m_waitMs) : platform::WAIT_FAILED;
  DebugTraceW(8, kModule, __LINE__, u"[CUpdateGuard][CatchGuard] WaitForSingleObject[%d] m_dwResult=%d",
              TraceHandle(), AsInt(m_dwResult));
  constexpr uint32_t kWaitAbandoned = 0x80;
  // An abandoned mutex, whose previous owner ended without releasing it, is now owned too.
  if (m_dwResult == platform::WAIT_OBJECT_0 || m_dwResult == kWaitAbandoned) m_owned = true;
  return m_dwResult;
}

void CUpdateGuard::ReleaseGuard() {
  if (m_hUpdateMutex && m_owned) {
    m_hUpdateMutex->Release();
    DebugTraceW(8, kModule, __LINE__, u"[CUpdateGuard][ReleaseGuard] ReleaseMutex[%d]", TraceHandle());
    m_owned = false;
  }
  // The handle is dropped as well, so CatchGuard answers WAIT_FAILED after ReleaseGuard; the
  // destructor calling it a second time releases nothing.
  m_hUpdateMutex.reset();
}

int LoadOVU() {
  std::string programPath = platform::ModuleFileName();
  size_t lastSeparator = programPath.rfind('/');
  // A path of 260 bytes or more, or one without a separator, fails before anything is traced.
  if (programPath.size() >= kProgramPathBytes || lastSeparator == std::string::npos) return -1;
  // The folder keeps its trailing "/".
  std::string folder = programPath.substr(0, lastSeparator + 1);
  // The same folder serves as both the library folder and the update path. The reference taken
  // here is kept; LoadOVU never releases it.
  if (LoadUpdateLibrary(folder.c_str(), folder.c_str()) == kUpdLoaded) return 0;
  DebugTraceA(5, "cmnsrc_clientadvupdcomm", __LINE__, "[LoadOVU] Load OVU failed \"%s\"", folder.c_str());
  return -1;
}

bool CopyOVUModuleFile(const std::u16string& folder) {
  DebugTraceW(8, kModule, __LINE__, u"CopyOVUModuleFile >>>");
  // target ends in "/", which the name joins in CopyThroughTemporary rely on.
  std::u16string target = folder + u"/" + platform::Utf8ToUtf16(kOVUWorkFolder) + u"/";
  for (const char* name : kOVUModuleFiles) {
    std::u16string source = folder + u"/" + platform::Utf8ToUtf16(name);
    DebugTraceW(8, kModule, __LINE__, u"CopyOVUModuleFile From:%s To:%s", source.c_str(), target.c_str());
    // Lengths are counted in UTF-16 units against 259; a path that is too long fails with
    // ERROR_FILENAME_EXCED_RANGE before any file is touched.
    uint32_t error = source.size() > kOVUCopyPathChars || target.size() > kOVUCopyPathChars
                         ? platform::ERROR_FILENAME_EXCED_RANGE
                         : CopyThroughTemporary(platform::Utf16ToUtf8(source), platform::Utf16ToUtf8(target), name);
    // Stops at the first failure; the files copied before it stay in place.
    if (error != 0) {
      DebugTraceW(5, kModule, __LINE__, u"Copy file %s failed, err = %d", source.c_str(), AsInt(error));
      return false;
    }
  }
  return true;
}

bool LaunchUpdater(const std::u16string& folder) {
  std::u16string program = folder + u"/" + platform::Utf8ToUtf16(kOVUWorkFolder) + u"/" +
                           platform::Utf8ToUtf16(kOVUAgentFile);
  if (program.size() > kOVUCopyPathChars) return false;
  // With folder "/opt/x" and language 1033, the command line is "\"/opt/x/Temp/updrunner\" Temp
  // 1033 Download 0".
  std::u16string commandLine = platform::StringFormatW(u"\"%s\" %S %d %S %d", program.c_str(), kOVUWorkFolder,
                                                       AsInt(g_RegData.LanguageID()), kOVUAgentAction, 0);
  // A command line of 1024 characters or more is refused.
  if (commandLine.size() >= kCommandLineChars) return false;
  DebugTraceW(8, kModule, __LINE__, u"Call %s", commandLine.c_str());
  uint32_t error = platform::LaunchProcess(platform::Utf16ToUtf8(program), platform::Utf16ToUtf8(commandLine), {});
  if (error != platform::ERROR_SUCCESS) {
    DebugTraceW(5, kModule, __LINE__, u"[LaunchUpdater] CreateProcess failed. err = %d", AsInt(error));
  }
  return error == platform::ERROR_SUCCESS;
}

int32_t CheckOVULatestVersion(std::u16string& serverVersion, uint32_t& updateNeeded) {
  // The context may be 0 when the entry is unbound. It is created before the registry read, so
  // every return path below releases it.
  HVU_CONTEXT context = UpdCreateContext(0);
  std::string source;
  uint32_t error = ReadUpdateSource(source);
  if (error != platform::ERROR_SUCCESS) {
    DebugTraceW(5, kModule, __LINE__, u"RegQueryValueEx failed. err = %d", AsInt(error));
    UpdReleaseContext(context);
    return -1;
  }
  // The shared pointer keeps the proxy strings alive for the UpdUpdateEx call, and source does the
  // same for the address.
  std::shared_ptr<const CConfigSettings> config = GetConfig();
  HVU_SOURCE sourceRecord{};
  sourceRecord.serverAddress = source.c_str();
  // The proxy is used only when UseProxy is exactly 1.
  if (config->UseProxy == 1) {
    sourceRecord.proxyUserName = config->ProxyUserName.c_str();
    sourceRecord.proxyPassword = config->ProxyPassword.c_str();
    sourceRecord.proxyServer = config->ProxyServer.c_str();
    sourceRecord.useProxy = 1;
    sourceRecord.proxyPort = static_cast<uint32_t>(config->ProxyPort);
  }

  char16_t installedText[kVersionChars] = u"";
  if (g_RegData.GetVersion(installedText) != platform::ERROR_SUCCESS) {
    // Falls back to "1.0.0" when the registry has no version.
    platform::CopyBounded(installedText, kVersionChars, kOVUDefaultVersion);
  }
  HVU_VERSION installed{};
  // installed stays all zero when the library cannot be loaded.
  UpdMakeVersionBuild(&installed, platform::Utf16ToUtf8(installedText).c_str());
  uint32_t productId = kOVUDefaultId;
  // Reset because a failed read may still have written to productId.
  if (g_RegData.GetOVUID(productId) != platform::ERROR_SUCCESS) productId = kOVUDefaultId;

  unsigned char scratch[HVU_REQUEST_SCRATCH_BYTES] = {};
  HVU_REQUEST request{};
  request.kind = 1;
  request.productId = productId;
  request.action = 2;
  // The scratch buffer lives on this stack frame and is valid only until the function returns.
  request.scratch = scratch;
  request.installed = installed;
  request.languageId = g_RegData.LanguageID();
  request.flags = 1;
  uint32_t status = UpdUpdateEx(&request, 1, &sourceRecord, 2, &AlwaysGoOn, 0, context);
  // Only HVU_STATUS_SERVER_VERSION counts as success here; any other status is returned as it is,
  // and serverVersion and updateNeeded stay unchanged.
  if (status != HVU_STATUS_SERVER_VERSION) {
    DebugTraceW(8, kModule, __LINE__, u"[CheckOVULatestVersion] HvuUpdateEx failed. Error code: (%d)", AsInt(status));
    UpdReleaseContext(context);
    return static_cast<int32_t>(status);
  }

  char serverText[kVersionTextBytes] = {};
  UpdMakeVersionBuildString(request.server.major, request.server.minor, request.server.build, serverText,
                            kVersionTextBytes);
  std::u16string serverWide(platform::CutAtCharacterBoundary(platform::Utf8ToUtf16(serverText), kVersionTextChars - 1));
  // The build number is not compared: server 2.3.9 against installed 2.3.1 is no update, while
  // 3.0.0 against 2.9.0 is one.
  bool needed = request.server.major > installed.major ||
                (request.server.major == installed.major && request.server.minor > installed.minor);
  updateNeeded = needed ? 1 : 0;
  DebugTraceW(8, kModule, __LINE__,
              needed ? u"[CheckOVULatestVersion] Need to update. Server side version is %s,current version is %s"
                     : u"[CheckOVULatestVersion] No Need to update. Server side version is %s,current version is %s",
              serverWide.c_str(), installedText);
  serverVersion = serverWide;
  UpdReleaseContext(context);
  return 0;
}
