/*
 * Runs the periodic post to the backend and manages the sending interval. The thread waits on the
 * stop event for the current interval, then builds the live report under g_SendLock with DoSend
 * and posts it. The interval is read from the settings before each wait, so a change made there,
 * such as the back-off after a 503, applies from the next cycle. Proxy options go onto the handle
 * before every post.
 */
#include "SendToBackend.h"

#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include "AgentConfig.h"
#include "ParsePacketResult.h"
#include "dl_DebugLog.h"
#include "kavo_RegData.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace {

constexpr char16_t kModule[] = u"SendToBackend";
// Upper bound of the random step drawn for each 503; the room left below the ceiling limits the
// step further.
constexpr uint32_t kMaxBackOffStep = 32767;

}  // namespace

uint32_t CurrentSendInterval() {
  const int32_t interval = GetConfig()->SendToBackEndInterval;
  return interval > 0 ? static_cast<uint32_t>(interval) : kDefaultSendToBackEndInterval;
}

// Example: current 10000, random 30000: the room is 1200000 + 1 - 10000 = 1190001, and 30000
// modulo that is 30000, giving 40000. At exactly the ceiling the room is 1, so the result stays
// 1200000.
uint32_t BackedOffInterval(uint32_t current, uint32_t random) {
  if (current > kMaxSendToBackEndInterval) return kMaxSendToBackEndInterval;
  return current + random % (kMaxSendToBackEndInterval + 1 - current);
}

uint32_t LengthenSendInterval() {
  // Seeded with the time, as a fresh draw per answer.
  std::minstd_rand generator(static_cast<uint32_t>(std::time(nullptr)));
  const uint32_t random = std::uniform_int_distribution<uint32_t>(0, kMaxBackOffStep)(generator);
  uint32_t lengthened = 0;
  // Reading and writing inside one callback makes the stored value the base, so repeated 503s add
  // up, each lengthening what the previous one left.
  ChangeConfigInMemory([&](CConfigSettings& settings) {
    const int32_t stored = settings.SendToBackEndInterval;
    // A stored 0 or negative value starts from the 10000 default, as CurrentSendInterval does.
    lengthened = BackedOffInterval(stored > 0 ? static_cast<uint32_t>(stored) : kDefaultSendToBackEndInterval, random);
    settings.SendToBackEndInterval = static_cast<int32_t>(lengthened);
  });
  return lengthened;
}

void curl_easy_setproxy(CURL* handle) {
  std::shared_ptr<const CConfigSettings> config = GetConfig();
  if (config->UseProxy != 1) {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    return;
  }
  DebugTraceW(8, kModule, __LINE__, u"[curl_easy_setproxy] set proxy option cURL>>>");
  const std::string credentials = NarrowCut(config->ProxyUserName + ":" + config->ProxyPassword, 512);
  curl_easy_setopt(handle, CURLOPT_PROXY, config->ProxyServer.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(config->ProxyPort));
  curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, credentials.c_str());
}

int DoSend(CURL* handle) {
  DebugTraceW(8, kModule, __LINE__, u"[DoSend] >>>");
  // Set before the report is built, even when nothing turns out to be sent.
  DumpTime = platform::TimeNow();
  std::string report;
  g_ParsePacketResult.DumpResult(nullptr, report);
  if (report.empty()) {
    DebugTraceW(8, kModule, __LINE__, u"[DoSend] output string length is 0,so don't need to send to backend server");
    return 0;
  }
  std::string answer;
  return SendToBackendServer(handle, report, answer);
}

int _SendToBackendThread(platform::WaitObject* stopEvent) {
  std::string received;
  CurlHandle handle;
  int created = CreateCurlHandle(handle, true, received);
  if (created != CURLE_OK) {
    DebugTraceW(5, kModule, __LINE__, u"[_SendToBackendThread] CreateCurlHandle failed. err = %d", created);
  }
  // The first interval is counted from the thread's start.
  LastSendTime = platform::TimeNow();
  for (;;) {
    // A timeout, the normal outcome, falls through to the post.
    const uint32_t fired = platform::WaitForOne(*stopEvent, CurrentSendInterval());
    if (fired == platform::WAIT_OBJECT_0) {
      DebugTraceW(8, kModule, __LINE__, u"[_SendToBackendThread] g_hSvcStopEvent happened");
      return 0;
    }
    if (fired == platform::WAIT_FAILED) {
      DebugTraceW(5, kModule, __LINE__, u"[_SendToBackendThread] wait failed. err = %d",
                  static_cast<int>(platform::GetLastError()));
      return -1;
    }
    // A handle that could not be made at the start is tried again at every interval.
    if (!handle && CreateCurlHandle(handle, true, received) != CURLE_OK) continue;
    // The lock is held only for one post and is released before the next wait.
    std::lock_guard<std::mutex> lock(g_SendLock);
    DoSend(handle.get());
  }
}
