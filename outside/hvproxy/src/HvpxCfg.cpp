// The settings library keeps each record as one binary registry value, so a record reads back
// byte for byte as it was written, the bytes this side does not interpret included. The one
// exception is the upstream proxy's password: the hive is readable by every local user, so the
// password field is kept in a file beside the hive that only its owner can read, and the hive's
// copy of the field is zeros.
#include "HvpxCfg.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/file_rewrite.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"

namespace {

int32_t AsResult(uint32_t error) { return static_cast<int32_t>(error); }

uint32_t WriteValue(const char16_t* keyPath, const char16_t* name, uint32_t type, const void* data, size_t size) {
  platform::RegKey key;
  uint32_t error = platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE, keyPath, platform::KEY_WRITE, &key, nullptr);
  if (error != platform::ERROR_SUCCESS) return error;
  return platform::RegSetValueExW(key, name, 0, type, static_cast<const uint8_t*>(data), static_cast<uint32_t>(size));
}

// ERROR_INVALID_DATA when the value has another type or size.
uint32_t ReadValue(const char16_t* keyPath, const char16_t* name, uint32_t expectedType, void* data, size_t size) {
  platform::RegKey key;
  uint32_t error = platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, keyPath, 0, platform::KEY_READ, &key);
  if (error != platform::ERROR_SUCCESS) return error;
  uint32_t type = platform::REG_NONE;
  uint32_t stored = static_cast<uint32_t>(size);
  error = platform::RegQueryValueExW(key, name, nullptr, &type, static_cast<uint8_t*>(data), &stored);
  if (error == platform::ERROR_MORE_DATA) return platform::ERROR_INVALID_DATA;
  if (error != platform::ERROR_SUCCESS) return error;
  return type == expectedType && stored == size ? platform::ERROR_SUCCESS : platform::ERROR_INVALID_DATA;
}

constexpr mode_t kSecretFileMode = 0600;

std::string SecretFilePath() { return platform::RegistryFilePath() + kHvpxProxySecretFileSuffix; }

// The file is made closed to others before anything is written into it.
uint32_t WriteProxySecret(const char (&password)[sizeof(HVPX_PROXY_SETTING::Password)]) {
  const std::string path = SecretFilePath();
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kSecretFileMode));
  if (!fd) return platform::ErrorFromErrno(errno);
  if (::fchmod(fd.Get(), kSecretFileMode) != 0) return platform::ErrorFromErrno(errno);
  fd.Reset();
  platform::FileRewrite rewrite;
  uint32_t error = rewrite.Lock(path);
  if (error != platform::ERROR_SUCCESS) return error;
  return rewrite.Replace(std::string_view(password, sizeof(password)));
}

void FillDefault(HVPX_URLF_CONFIG* config) {
  std::memset(config, 0, sizeof(*config));
  config->CredScrThreshold = kHvpxDefaultCredScrThreshold;
}

}  // namespace

HVPX_API int32_t HvpxUrlfReadConfig(HVPX_URLF_CONFIG* config) {
  if (config == nullptr) return AsResult(platform::ERROR_INVALID_PARAMETER);
  HVPX_URLF_CONFIG stored;
  uint32_t error = ReadValue(kHvpxUrlFilterKeyPath, kHvpxUrlFilterConfigValue, platform::REG_BINARY, &stored,
                             sizeof(stored));
  if (error == platform::ERROR_SUCCESS) {
    *config = stored;
    return 0;
  }
  FillDefault(config);
  return error == platform::ERROR_FILE_NOT_FOUND ? 0 : AsResult(error);
}

HVPX_API int32_t HvpxUrlfWriteConfig(const HVPX_URLF_CONFIG* config) {
  if (config == nullptr) return AsResult(platform::ERROR_INVALID_PARAMETER);
  return AsResult(
      WriteValue(kHvpxUrlFilterKeyPath, kHvpxUrlFilterConfigValue, platform::REG_BINARY, config, sizeof(*config)));
}

HVPX_API int32_t HvpxUrlfWriteProxy(const HVPX_PROXY_SETTING* setting) {
  if (setting == nullptr) return AsResult(platform::ERROR_INVALID_PARAMETER);
  uint32_t error = WriteProxySecret(setting->Password);
  if (error != platform::ERROR_SUCCESS) return AsResult(error);
  HVPX_PROXY_SETTING shown = *setting;
  std::memset(shown.Password, 0, sizeof(shown.Password));
  return AsResult(WriteValue(kHvpxProxyKeyPath, kHvpxProxySettingValue, platform::REG_BINARY, &shown, sizeof(shown)));
}

HVPX_API int32_t HvpxUrlfReadProxy(HVPX_PROXY_SETTING* setting) {
  if (setting == nullptr) return AsResult(platform::ERROR_INVALID_PARAMETER);
  HVPX_PROXY_SETTING stored;
  uint32_t error = ReadValue(kHvpxProxyKeyPath, kHvpxProxySettingValue, platform::REG_BINARY, &stored, sizeof(stored));
  if (error != platform::ERROR_SUCCESS) {
    std::memset(setting, 0, sizeof(*setting));
    return AsResult(error);
  }
  // A record written before the password moved out still carries it; it stays as it was.
  std::string secret;
  if (platform::ReadWholeFile(SecretFilePath(), &secret) == platform::ERROR_SUCCESS &&
      secret.size() == sizeof(stored.Password)) {
    std::memcpy(stored.Password, secret.data(), sizeof(stored.Password));
  }
  *setting = stored;
  return 0;
}

HVPX_API int32_t HvpxUrlfEnable(uint32_t enable) {
  return AsResult(
      WriteValue(kHvpxUrlFilterKeyPath, kHvpxUrlFilterEnabledValue, platform::REG_DWORD, &enable, sizeof(enable)));
}

HVPX_API int32_t HvpxUrlfIsEnabled() {
  uint32_t enabled = 1;
  if (ReadValue(kHvpxUrlFilterKeyPath, kHvpxUrlFilterEnabledValue, platform::REG_DWORD, &enabled, sizeof(enabled)) !=
      platform::ERROR_SUCCESS) {
    return 1;
  }
  return enabled != 0 ? 1 : 0;
}
