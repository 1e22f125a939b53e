// The backend's XML answer: an "analysis" element whose "result", "description", "timestamp" and
// "interval" elements carry their values in a "value" attribute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ServerResponse {
  int16_t result = 0;          // 1: this computer is botted
  std::u16string description;  // for the event log
  int64_t timestamp = 0;       // the event's time, seconds
  uint32_t interval = 0;       // a new sending interval in milliseconds
};

// Fills response from answer (leading spaces skipped). Answers 0, -1 when no parser could be
// made, or the parser's error code (the answer is then traced with its line).
int ParseServerResponse(ServerResponse& response, std::string_view answer);
