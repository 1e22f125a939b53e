// The backend sender: the thread that posts the periodic report, the report's build and post,
// the proxy options and the back-off that answers an overloaded backend.
#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "DoInternetConnection.h"
#include "HVBotAlertAgent.h"  // g_SendLock, held around DoSend
#include "platform/wait.h"

inline constexpr int32_t kDefaultSendToBackEndInterval = 10000;
inline constexpr uint32_t kMaxSendToBackEndInterval = 1200000;

// Thread body: one post every "SendToBackEndInterval" ms until stopEvent; answers 0.
int _SendToBackendThread(platform::WaitObject* stopEvent);

// Builds the live report and posts it: 0 when there was nothing to send, else the result of
// SendToBackendServer. The caller holds g_SendLock.
int DoSend(CURL* handle);

// Proxy options from the settings: the configured proxy when "UseProxy" is 1, else none at all
// (not even one named by the environment).
void curl_easy_setproxy(CURL* handle);

// The sending interval in effect: the setting, or the default for 0 and below.
uint32_t CurrentSendInterval();

// The interval after a 503 answer: above the ceiling, the ceiling; otherwise current plus
// random (0 to 32767) modulo the room left below the ceiling.
uint32_t BackedOffInterval(uint32_t current, uint32_t random);

// Applies the back-off to the in-memory setting (the file keeps its value) and answers it.
uint32_t LengthenSendInterval();
