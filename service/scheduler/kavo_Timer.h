// The service's own client calls to its command pipe: the periodic jobs, the URL-filter callback
// and the backend answer reach the event log and the settings only through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kVLMURLChars = 1024;
inline constexpr size_t kEventDescriptionChars = 1024;

// One dangerous address to report.
struct VLMURLRecord {
  uint32_t Time;
  char16_t URL[kVLMURLChars];
};
static_assert(sizeof(VLMURLRecord) == 2052);
static_assert(offsetof(VLMURLRecord, URL) == 4);

// One event-log entry as "LOG_ADD_ONE_EVENT" carries it; the description is sent with at most
// kEventDescriptionChars - 1 characters, cut at a character boundary.
struct KavoEvent {
  uint32_t timeStamp = 0;
  int32_t type = 0;
  int32_t result = 0;
  std::u16string description;
};

// Wrappers with a reply answer the handler's status, or the transport error (the nonzero result of
// the send-and-receive call, or -1 when the reply could not be fetched; nothing is parsed then).
// One-way wrappers answer the send's result. A reply whose count claims more rows than it carries
// is read up to its last field.
int GetAlertMe(uint32_t& value);
int ClearLogByDate(int32_t days);
int AddOneEvent(const KavoEvent& event);
int AddNonScoredURL(const std::u16string& address);
int RemoveNonScoredURL(const std::u16string& address);
int GetNonScoredURL(std::vector<std::u16string>& addresses);
int GetNotReportVLMURLS(uint32_t since, std::vector<VLMURLRecord>& records);
int ReportVLMURLS(const std::vector<VLMURLRecord>& records);
int GetURL(const std::u16string& address);
