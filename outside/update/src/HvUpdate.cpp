// The update library: keeps the loader's properties, turns version texts into records and back,
// and reads the server's version for a product from an update source. The entry points that the
// service binds but never calls answer HVU_STATUS_NOT_SUPPORTED.
#include "HvUpdate.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "SourceFetch.h"
#include "UpdateSource.h"

#define HVU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Properties {
  std::mutex lock;
  std::map<std::string, std::string> values;
};

Properties& LoaderProperties() {
  static Properties properties;
  return properties;
}

std::string Property(const char* name) {
  Properties& properties = LoaderProperties();
  std::lock_guard guard(properties.lock);
  auto found = properties.values.find(name);
  return found == properties.values.end() ? std::string() : found->second;
}

struct Context {
  uint32_t lastStatus = 0;
};

uint32_t ReadServerVersion(HVU_REQUEST& request, const HVU_SOURCE& source) {
  hvu::FetchSettings settings;
  std::string libraryFolder = Property(HVU_PROPERTY_LIBRARY_FOLDER);
  if (!libraryFolder.empty()) {
    if (libraryFolder.back() != '/') libraryFolder += '/';
    settings.trustFile = libraryFolder + HVU_TRUST_FILE;
  }
  settings.proxy = &source;
  std::string profile;
  uint32_t status =
      hvu::FetchSourceFile(source.serverAddress, HVU_SOURCE_INFO_FILE, settings, hvu::kMaxProfileBytes, profile);
  if (status != 0) return status;
  hvu::SourceEntry entry;
  if (hvu::ParseUpdateSource(profile, request.productId, entry) != hvu::SourceParse::Ok) return HVU_STATUS_BAD_SOURCE;
  request.server = entry.version;
  return HVU_STATUS_SERVER_VERSION;
}

}  // namespace

HVU_EXPORT int HvuSetProperty(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return 0;
#ifdef HVU_REFUSED_PROPERTY
  // Test builds refuse one property to show the loader's answer.
  if (std::string(name) == HVU_REFUSED_PROPERTY) return 0;
#endif
  Properties& properties = LoaderProperties();
  std::lock_guard guard(properties.lock);
  properties.values[name] = value;
  return 1;
}

HVU_EXPORT HVU_CONTEXT HvuCreateContext(uint32_t) { return reinterpret_cast<HVU_CONTEXT>(new Context); }

HVU_EXPORT void HvuReleaseContext(HVU_CONTEXT context) { delete reinterpret_cast<Context*>(context); }

HVU_EXPORT void HvuMakeVersionBuild(HVU_VERSION* version, const char* text) {
  if (version == nullptr) return;
  // The product's own version may carry a fourth, revision number.
  hvu::ParseVersion(text == nullptr ? "" : text, *version, 4);
}

// A version text that does not fit the buffer leaves it empty: a cut text names another version.
HVU_EXPORT void HvuMakeVersionBuildString(uint32_t major, uint32_t minor, uint32_t build, char* buffer,
                                          uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  int length = std::snprintf(buffer, size, "%u.%u.%u", major, minor, build);
  if (length < 0 || static_cast<uint32_t>(length) >= size) buffer[0] = '\0';
}

HVU_EXPORT uint32_t HvuUpdateEx(HVU_REQUEST* requests, uint32_t count, HVU_SOURCE* source, uint32_t mode,
                                HVU_PROGRESS progress, uintptr_t argument, HVU_CONTEXT context) {
  (void)mode;
  if (requests == nullptr || count != 1 || source == nullptr || source->serverAddress == nullptr) {
    return HVU_STATUS_INVALID_ARGUMENT;
  }
  if (requests->action != 2) return HVU_STATUS_NOT_SUPPORTED;
  uint32_t status = ReadServerVersion(*requests, *source);
  if (progress != nullptr) progress(1, 100, argument);
  if (context != 0) reinterpret_cast<Context*>(context)->lastStatus = status;
  return status;
}

#define HVU_NOT_SUPPORTED(name) \
  HVU_EXPORT uint32_t name(void) { return HVU_STATUS_NOT_SUPPORTED; }
HVU_NOT_SUPPORTED(HvuGetVersion)
HVU_NOT_SUPPORTED(HvuUpdate)
HVU_NOT_SUPPORTED(HvuDuplicate)
HVU_NOT_SUPPORTED(HvuRollback)
HVU_NOT_SUPPORTED(HvuIsRollbackable)
HVU_NOT_SUPPORTED(HvuGetErrorString)
HVU_NOT_SUPPORTED(HvuGetConfig)
HVU_NOT_SUPPORTED(HvuSetConfig)
HVU_NOT_SUPPORTED(HvuGetRollbackInfo)
HVU_NOT_SUPPORTED(HvuGetServer)
HVU_NOT_SUPPORTED(HvuMakeVersionString)
HVU_NOT_SUPPORTED(HvuMakeVersion)
HVU_NOT_SUPPORTED(HvuClearCache)
HVU_NOT_SUPPORTED(HvuGetPatternVer)
HVU_NOT_SUPPORTED(HvuGetEngineVer)
HVU_NOT_SUPPORTED(HvuGetPatternVerEx)
HVU_NOT_SUPPORTED(HvuGetEngineVerEx)
HVU_NOT_SUPPORTED(CreateServerIni)
HVU_NOT_SUPPORTED(HvuGetPatchInfo)
HVU_NOT_SUPPORTED(SetImpersonateHandle)
HVU_NOT_SUPPORTED(HvuGetRollbackInfoEx)
HVU_NOT_SUPPORTED(HvuRollbackEx)
HVU_NOT_SUPPORTED(HvuGetPatchInfoEx)
HVU_NOT_SUPPORTED(HvuSetPropertyEx)
HVU_NOT_SUPPORTED(HvuGetPropertyEx)
HVU_NOT_SUPPORTED(HvuAddTrusted)
HVU_NOT_SUPPORTED(HvuDelTrusted)
HVU_NOT_SUPPORTED(HvuEnumTrustedInfo)
HVU_NOT_SUPPORTED(HvuDmpTrusted)
HVU_NOT_SUPPORTED(HvuClearCacheEx)
HVU_NOT_SUPPORTED(HvuGetLastError)
HVU_NOT_SUPPORTED(HvuDuplicateEx)
HVU_NOT_SUPPORTED(HvuGetUpdateInfo)
HVU_NOT_SUPPORTED(HvuGetServerInfo)
HVU_NOT_SUPPORTED(HvuMakeKestoPtnVersion)
HVU_NOT_SUPPORTED(HvuMakeKestoPtnVersionString)
HVU_NOT_SUPPORTED(HvuReloadSetting)
HVU_NOT_SUPPORTED(HvuGetIncrementalInfo)
HVU_NOT_SUPPORTED(HvuUnpublished)
