#include "SourceFetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "UpdateSource.h"

namespace hvu {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTransferTimeoutSeconds = 120;

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string InFolder(std::string folder, const std::string& name) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + name;
}

uint32_t ReadLocalFile(const std::string& path, size_t maxBytes, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HVU_STATUS_SOURCE_UNREACHABLE;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return HVU_STATUS_SOURCE_UNREACHABLE;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return HVU_STATUS_SOURCE_UNREACHABLE;
    if (n == 0) return 0;
    if (content.size() + static_cast<size_t>(n) > maxBytes) return HVU_STATUS_SOURCE_UNREACHABLE;
    content.append(buffer, static_cast<size_t>(n));
  }
}

struct Sink {
  std::string* content;
  size_t maxBytes;
};

size_t Append(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t bytes = size * count;
  if (sink->content->size() + bytes > sink->maxBytes) return 0;  // aborts the transfer
  sink->content->append(data, bytes);
  return bytes;
}

bool UsableTrustFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

uint32_t FetchHttps(const std::string& url, const FetchSettings& settings, size_t maxBytes, std::string& content) {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return HVU_STATUS_SOURCE_UNREACHABLE;
  CURL* handle = easy.get();
  Sink sink{&content, maxBytes};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (UsableTrustFile(settings.trustFile)) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.trustFile.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const HVU_SOURCE* proxy = settings.proxy;
  if (proxy != nullptr && proxy->useProxy == 1 && proxy->proxyServer != nullptr) {
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy->proxyServer);
    curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(proxy->proxyPort));
    if (proxy->proxyUserName != nullptr) curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy->proxyUserName);
    if (proxy->proxyPassword != nullptr) curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy->proxyPassword);
  }
  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) {
    return HVU_STATUS_UNTRUSTED_SOURCE;
  }
  long status = 0;
  if (code != CURLE_OK || curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
    return HVU_STATUS_SOURCE_UNREACHABLE;
  }
  return 0;
}

}  // namespace

uint32_t FetchSourceFile(const std::string& source, const std::string& name, const FetchSettings& settings,
                         size_t maxBytes, std::string& content) {
  content.clear();
  if (!IsPlainFileName(name)) return HVU_STATUS_INVALID_ARGUMENT;
  if (StartsWithNoCase(source, "https://")) return FetchHttps(InFolder(source, name), settings, maxBytes, content);
  if (!source.empty() && source.front() == '/') return ReadLocalFile(InFolder(source, name), maxBytes, content);
  return HVU_STATUS_UNSUPPORTED_SOURCE;
}

}  // namespace hvu
