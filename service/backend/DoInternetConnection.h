// Posting a report to the backend server, and applying the backend's answer: the new sending
// interval, the event-log entry, the botted flag and the bot alert.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "AgentConfig.h"
#include "ParsePacketResult.h"
#include "platform/wait.h"

// Every transfer gives up connecting after kConnectTimeoutSeconds and ends after
// kTransferTimeoutSeconds in all, so a backend that accepts and never answers cannot hold the
// send lock (and the service's stop) for ever.
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kTransferTimeoutSeconds = 120;

// Sets the two bounds on the handle and abandons its transfers as soon as stopEvent is
// signalled (none when it is null). Answers the libcurl code.
CURLcode SetTransferBounds(CURL* handle, platform::WaitObject* stopEvent);

// "https://" and the server, then ":", the port and the object when the port is 1 to 65535.
std::string BackendUrl(const CConfigSettings& config);

// Posts report to the backend and answers the HTTP status, or -1 when the request did not
// complete (no connection, TLS refused, a bound reached, the stop event). answer receives the
// body. An accepted post (200) empties store and applies the answer; when store is the live
// one it also clears the non-IP frame counter and sets LastSendTime. Anything else leaves
// store as it is, so its findings go out with the next report; 503 lengthens the interval.
int SendToBackendServer(CURL* handle, const std::string& report, std::string& answer,
                        CParsePacketResult& store = g_ParsePacketResult);

// Applies a parsed answer: an interval from 1000 up goes to Config.ini, a result of 1 adds an
// event-log entry through the service's command pipe.
void ExtractXMLInfo(std::string_view answer);

// ExtractXMLInfo, then the botted flag from the raw text, and the bot alert when the user wants
// alerts.
void HandleServerAnswer(std::string_view answer);
