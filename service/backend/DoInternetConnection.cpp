/*
 * Posts a report to the backend over a libcurl handle and applies what comes back.
 * SendToBackendServer builds the URL from the settings, bounds the transfer and ties it to the
 * service's stop event. On a 200 it empties the store and passes the body to HandleServerAnswer;
 * on a 503 it lengthens the interval through LengthenSendInterval. HandleServerAnswer first
 * applies the parsed answer (a new interval in the settings file, an event for a result of 1),
 * then sets the shared Botted flag from the raw text and, when that flag is set, raises the alert.
 */
#include "DoInternetConnection.h"

#include <string>

#include "HVBotAlertAgent.h"
#include "SendToBackend.h"
#include "XMLInfo.h"
#include "dhcpl_DhcpListen.h"
#include "dl_DebugLog.h"
#include "kavo_Timer.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"DoInternetConnection";
constexpr char kModuleA[] = "DoInternetConnection";

// The raw botted test: exactly this spelling, one space, double quotes.
constexpr std::string_view kBottedMarker = "<result value=\"1\"";
constexpr uint32_t kMinimumInterval = 1000;

// libcurl's progress callback: a nonzero answer makes libcurl abort the transfer. Polling the stop
// event with a zero timeout therefore ends a post as soon as the service stops; a null event never
// aborts it.
int AbandonOnStop(void* stopEvent, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* event = static_cast<platform::WaitObject*>(stopEvent);
  return event != nullptr && platform::WaitForOne(*event, 0) == platform::WAIT_OBJECT_0 ? 1 : 0;
}

// Written as decimal text under "Operation"; the cast in the trace stays non-negative because the
// caller allows nothing above INT32_MAX.
void WriteSendInterval(uint32_t interval) {
  std::u16string text = platform::StringFormatW(u"%u", interval);
  std::u16string file = platform::Utf8ToUtf16(ConfigFilePath());
  platform::WritePrivateProfileStringW(u"Operation", u"SendToBackEndInterval", text.c_str(), file.c_str());
  DebugTraceW(8, kModule, __LINE__, u"[ExtractXMLInfo] Reset send to server interval %d", static_cast<int>(interval));
}

// Type 0 with result 1 records a botted detection, and the timestamp is cut to 32 bits. A nonzero
// answer from AddOneEvent is only traced and is not retried.
void AddBottedEvent(const ServerResponse& response) {
  KavoEvent event;
  event.timeStamp = static_cast<uint32_t>(response.timestamp);
  event.type = 0;
  event.result = 1;
  event.description = response.description;  // cut to the event's limit by AddOneEvent
  int sent = AddOneEvent(event);
  if (sent != 0) DebugTraceW(5, kModule, __LINE__, u"[ExtractXMLInfo] LOG_ADD_ONE_EVENT failed. err = %d", sent);
}

// Alerts only when the AlertMe setting could be read and is 1. AlertKind is stored before the
// event is set, so whoever waits on g_hAlertMeEvent finds it in place when woken.
void RaiseBotAlert() {
  uint32_t alertMe = 0;
  const int asked = GetAlertMe(alertMe);
  if (asked != 0 || alertMe != 1) {
    DebugTraceW(8, kModule, __LINE__, u"[HandleServerAnswer] no alert: SETTING_GET_ALERTME answered %d, value %d",
                asked, static_cast<int>(alertMe));
    return;
  }
  if (g_pRMCallbackBlock != nullptr) g_pRMCallbackBlock->AlertKind = 0;
  if (g_hAlertMeEvent) g_hAlertMeEvent->Set();
  DebugTraceW(8, kModule, __LINE__, u"[HandleServerAnswer] botted event set");
}

}  // namespace

// Each option is set only while the earlier ones succeeded, so the first failing code is answered
// and the later options stay unset. NOPROGRESS must be 0 for the callback to run, so with no stop
// event only the two timeouts bound the transfer.
CURLcode SetTransferBounds(CURL* handle, platform::WaitObject* stopEvent) {
  // Signals would reach other threads of the service; name resolution then runs without them.
  CURLcode code = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbandonOnStop);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_XFERINFODATA, stopEvent);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, stopEvent == nullptr ? 1L : 0L);
  return code;
}

std::string BackendUrl(const CConfigSettings& config) {
  std::string url = "https://" + config.BackendServer;
  if (config.BackendPort >= 1 && config.BackendPort <= 65535) {
    url += ":" + std::to_string(config.BackendPort) + config.BackendObject;
  }
  return url;
}

int SendToBackendServer(CURL* handle, const std::string& report, std::string& answer, CParsePacketResult& store) {
  const std::string url = BackendUrl(*GetConfig());
  char reason[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  // The size first, so the body is the report's bytes whatever they hold.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(report.size()));
  // COPYPOSTFIELDS makes libcurl keep its own copy of the bytes, so report need not outlive this
  // call.
  curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, report.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, reason);
  SetTransferBounds(handle, g_hSvcStopEvent.get());
  curl_easy_setproxy(handle);
  DebugTraceA(8, kModuleA, __LINE__, "[SendToBackendServer] POST Content: %s", report.c_str());
  const CURLcode performed = curl_easy_perform(handle);
  // The buffer lives on this frame only.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (performed != CURLE_OK) {
    DebugTraceW(5, kModule, __LINE__, u"[SendToBackendServer] post fail");
    DebugTraceA(5, kModuleA, __LINE__, "[SendToBackendServer] %s: %s (curl %d)", url.c_str(),
                reason[0] != '\0' ? reason : curl_easy_strerror(performed), static_cast<int>(performed));
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {
    // Compared by address, since the default argument is the global store itself.
    const bool live = &store == &g_ParsePacketResult;
    if (live) g_nNonIpFrames = 0;
    store.Reset();
    if (live) LastSendTime = platform::TimeNow();
    HandleServerAnswer(answer);
    return 200;
  }
  if (status == 503) {
    DebugTraceW(5, kModule, __LINE__,
                u"[SendToBackendServer] service unavailable, reset send to backend interval to be %ld",
                static_cast<long>(LengthenSendInterval()));
    return 503;
  }
  DebugTraceW(5, kModule, __LINE__, u"[SendToBackendServer] return error code %d", static_cast<int>(status));
  return static_cast<int>(status);
}

// Nothing is applied when parsing fails, not even fields that were read before the error.
void ExtractXMLInfo(std::string_view answer) {
  ServerResponse response;
  if (ParseServerResponse(response, answer) != 0) {
    DebugTraceW(5, kModule, __LINE__, u"[ExtractXMLInfo] ParseServerResponse failed");
    return;
  }
  // The settings hold a signed value: a larger one would read back as negative.
  if (response.interval >= kMinimumInterval && response.interval <= INT32_MAX) WriteSendInterval(response.interval);
  if (response.result == 1) AddBottedEvent(response);
}

void HandleServerAnswer(std::string_view answer) {
  ExtractXMLInfo(answer);
  // Searched in the whole text, outside the analysis element or after a failed parse too, so
  // Botted can disagree with the parsed result.
  const bool botted = answer.find(kBottedMarker) != std::string_view::npos;
  // Rewritten on every answer, so an answer without the marker clears an earlier 1.
  if (g_pRMCallbackBlock != nullptr) g_pRMCallbackBlock->Botted = botted ? 1 : 0;
  DebugTraceW(8, kModule, __LINE__, u"[HandleServerAnswer] Botted = %d", botted ? 1 : 0);
  if (botted) RaiseBotAlert();
}
