#include "kavo_Timer.h"

#include <algorithm>
#include <ctime>

#include "AgentConfig.h"
#include "BlackList.h"
#include "HVBotAlertAgent.h"
#include "KAVOcl_Common.h"
#include "Packetdispatcher.h"
#include "dl_DebugLog.h"
#include "kavo_RegData.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"kavo_Timer";

constexpr size_t kNumberTextChars = 20;

// A request to the service's own pipe whose wait for the reply also ends at the service's stop:
// commands queued at a stop go unanswered, and the reply limit would outlast the stop.
class OwnCall : public CServiceCall {
 public:
  explicit OwnCall(const char16_t* command)
      : CServiceCall(command, KAVOClient::kReplyLimitSeconds, g_hSvcStopEvent.get()) {}
};

// A text(size) field: cut to size - 1 characters.
std::u16string TextField(CCmdReader& reply, size_t size) {
  std::u16string field = reply.String();
  if (field.size() >= size) field.resize(size - 1);
  return field;
}

// A number sent as text(20), read base 10.
uint32_t TextNumber(CCmdReader& reply) { return platform::WideToULong(TextField(reply, kNumberTextChars)); }

int SendOneWay(const CCmdProtocol& request) { return KAVOClient().Send(request.GetText()); }

int SendAddress(const char16_t* command, const std::u16string& address) {
  CCmdProtocol request;
  request.Add(command).Add(address);
  return SendOneWay(request);
}

}  // namespace

int GetAlertMe(uint32_t& value) {
  OwnCall call(u"SETTING_GET_ALERTME");
  int result = call.Run();
  if (result != 0) return result;
  uint32_t status = call.Reply().ULong();
  value = call.Reply().ULong();
  return static_cast<int>(status);
}

int ClearLogByDate(int32_t days) {
  OwnCall call(u"LOG_CLEARLOG_BYDATE");
  call.Request().AddInt(days);
  int result = call.Run();
  return result != 0 ? result : static_cast<int>(call.Reply().ULong());
}

int AddOneEvent(const KavoEvent& event) {
  CCmdProtocol request;
  request.Add(u"LOG_ADD_ONE_EVENT")
      .AddUInt(event.timeStamp)
      .AddInt(event.type)
      .AddInt(event.result)
      .Add(platform::CutAtCharacterBoundary(event.description, kEventDescriptionChars - 1));
  return SendOneWay(request);
}

int AddNonScoredURL(const std::u16string& address) { return SendAddress(u"LOG_ADD_NONSCORED_URL", address); }

int RemoveNonScoredURL(const std::u16string& address) {
  return SendAddress(u"LOG_REMOVE_NONSCORED_URL", address);
}

int GetURL(const std::u16string& address) { return SendAddress(u"GET_URL", address); }

int GetNonScoredURL(std::vector<std::u16string>& addresses) {
  OwnCall call(u"LOG_GET_NONSCORED_URL");
  int result = call.Run();
  if (result != 0) return result;
  int32_t count = call.Reply().Int();
  for (int32_t i = 0; i < count && call.Reply().HasMore(); ++i) addresses.push_back(TextField(call.Reply(), kVLMURLChars));
  return 0;
}

int GetNotReportVLMURLS(uint32_t since, std::vector<VLMURLRecord>& records) {
  OwnCall call(u"LOG_GET_NOTREPORT_VLMURLS");
  call.Request().AddUInt(since);
  int result = call.Run();
  if (result != 0) return result;
  uint32_t status = call.Reply().ULong();
  if (status != 0) return static_cast<int>(status);
  uint32_t count = call.Reply().ULong();
  for (uint32_t i = 0; i < count && call.Reply().HasMore(); ++i) {
    VLMURLRecord record{};
    platform::CopyBounded(record.URL, kVLMURLChars, call.Reply().String());
    record.Time = TextNumber(call.Reply());
    records.push_back(record);
  }
  return 0;
}

int ReportVLMURLS(const std::vector<VLMURLRecord>& records) {
  OwnCall call(u"OVU_REPORT_VLMURLS");
  call.Request().AddUInt(static_cast<uint32_t>(records.size()));
  for (const VLMURLRecord& record : records) call.Request().Add(record.URL).AddUInt(record.Time);
  int result = call.Run();
  return result != 0 ? result : static_cast<int>(TextNumber(call.Reply()));
}

// ---- timer framework ----

CTimer::CTimer(TimeSource clock) : m_clock(clock) { DebugTraceW(8, kModule, __LINE__, u"[CTimer::CTimer] >>>"); }

CTimer::~CTimer() { DebugTraceW(8, kModule, __LINE__, u"[CTimer::~CTimer] >>>"); }

int CTimer::Initial() {
  DebugTraceW(8, kModule, __LINE__, u"[CTimer::Initial] >>>");
  if (m_nType == 1) ComputeNextRun(m_clock());
  m_bInitialized = true;
  return 0;
}

int CTimer::LoadSetting() {
  DebugTraceW(8, kModule, __LINE__, u"[CTimer::LoadSetting] >>>");
  return 0;
}

// Today's run time in local time, or tomorrow's when now is already past it.
void CTimer::ComputeNextRun(int64_t now) {
  time_t current = static_cast<time_t>(now);
  tm local{};
  localtime_r(&current, &local);
  local.tm_hour = m_nHour;
  local.tm_min = m_nMinute;
  local.tm_sec = m_nSecond;
  local.tm_isdst = -1;
  m_tNextRun = static_cast<int64_t>(mktime(&local));
  if (now > m_tNextRun) m_tNextRun += kSecondsPerDay;
}

bool CTimer::IsDue() {
  if (!m_bInitialized) CTimer::Initial();
  int64_t now = m_clock();
  switch (m_nType) {
    case 0:
      return IsIntervalDue(now);
    case 1:
      return IsDailyDue(now);
    default:
      return false;
  }
}

bool CTimer::IsIntervalDue(int64_t now) {
  if (m_tInterval == 0) return false;
  if (now < m_tLastRun) {
    // The clock went back: waiting for it to pass the last run again could take arbitrarily long.
    m_tLastRun = now;
    return false;
  }
  if (now - m_tLastRun < m_tInterval) return false;
  m_tLastRun = now;
  return true;
}

bool CTimer::IsDailyDue(int64_t now) {
  // A next run more than a day ahead means the clock went back: take the next run from now.
  if (m_tNextRun - now > kSecondsPerDay) ComputeNextRun(now);
  if (now < m_tNextRun) return false;
  m_tNextRun += kSecondsPerDay;
  return true;
}

int CIntervalTimer::Initial() {
  if (m_initialTrace != nullptr) DebugTraceW(8, kModule, __LINE__, m_initialTrace);
  m_nType = 0;
  m_tLastRun = 0;
  m_tInterval = m_interval;
  return 0;
}

// ---- the jobs ----

void CTimerPurgeEventLog::DoWork() { ClearLogByDate(GetConfig()->PurgeLogDay); }

void CTimerChkNonScoredURL::DoWork() {
  DebugTraceW(8, kModule, __LINE__, u"[CTimerChkNonScoredURL::DoWork] >>>");
  std::vector<std::u16string> addresses;
  int result = GetNonScoredURL(addresses);
  if (result != 0) {
    DebugTraceW(5, kModule, __LINE__, u"[CTimerChkNonScoredURL::DoWork] GetNonScoredURL() failed. err = %d", result);
    return;
  }
  for (const std::u16string& address : addresses) GetURL(address);
}

void CTimerPacketDisp::DoWork() {
  DebugTraceW(8, kModule, __LINE__, u"[CTimerPacketDisp::DoWork] >>>");
  g_PacketDispatcher.RemoveExpired();
}

namespace {

// How many rows of the second "time" an accepted report held.
struct ReportMark {
  uint32_t time = 0;
  uint32_t count = 0;
};

// The mark counts rows of the stored second only when it was written for that second; without
// it the request keeps its plain meaning, rows after the stored time.
bool MarkApplies(uint32_t lastReport, const ReportMark& mark) { return lastReport != 0 && mark.time == lastReport; }

uint32_t ReportRequestSince(uint32_t lastReport, const ReportMark& mark) {
  return MarkApplies(lastReport, mark) ? lastReport - 1 : lastReport;
}

// Rows of the stored second beyond those the mark counts, and every later row, ordered by time
// (rows of one second keep their order).
std::vector<VLMURLRecord> RecordsToReport(std::vector<VLMURLRecord> rows, uint32_t lastReport,
                                          const ReportMark& mark) {
  if (MarkApplies(lastReport, mark)) {
    uint32_t skip = mark.count;
    std::erase_if(rows, [&](const VLMURLRecord& row) {
      if (skip == 0 || row.Time != lastReport) return false;
      --skip;
      return true;
    });
  }
  // The report's stored time is that of its last record: the latest one.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const VLMURLRecord& a, const VLMURLRecord& b) { return a.Time < b.Time; });
  return rows;
}

// The mark after an accepted report of records (not empty).
ReportMark MarkAfterReport(const std::vector<VLMURLRecord>& records, uint32_t lastReport, const ReportMark& mark) {
  ReportMark next{records.back().Time, 0};
  next.count = static_cast<uint32_t>(
      std::count_if(records.begin(), records.end(), [&](const VLMURLRecord& row) { return row.Time == next.time; }));
  if (MarkApplies(lastReport, mark) && next.time == lastReport) next.count += mark.count;
  return next;
}

}  // namespace

void CTimerReportVLMURLS::DoWork() {
  DebugTraceW(8, kModule, __LINE__, u"[CTimerReportVLMURLS::DoWork] >>>");
  uint32_t lastReport = 0;
  g_RegData.GetLastVLMtimestamp(lastReport);
  ReportMark mark;
  g_RegData.GetReportMark(mark.time, mark.count);
  std::vector<VLMURLRecord> rows;
  GetNotReportVLMURLS(ReportRequestSince(lastReport, mark), rows);
  std::vector<VLMURLRecord> records = RecordsToReport(std::move(rows), lastReport, mark);
  if (records.empty()) {
    DebugTraceW(8, kModule, __LINE__, u"[CTimerReportVLMURLS::DoWork]No record need to report");
    return;
  }
  if (ReportVLMURLS(records) != 0) {
    DebugTraceW(8, kModule, __LINE__, u"[CTimerReportVLMURLS::DoWork]Report to server fail");
    return;
  }
  DebugTraceW(8, kModule, __LINE__, u"[CTimerReportVLMURLS::DoWork]Report to server successfully");
  ReportMark next = MarkAfterReport(records, lastReport, mark);
  g_RegData.SetReportMark(next.time, next.count);
}

void CTimerChkConflictProduct::DoWork() {
  CBlackList blackList;
  DebugTraceW(8, kModule, __LINE__, u"[CTimerChkConflictProduct::DoWork] >>>");
  char16_t name[kBlackListNameChars] = {};
  bool found = blackList.Check(name);
  if (found) DebugTraceW(8, kModule, __LINE__, u"[CTimerChkConflictProduct::DoWork] Found conflict product: %s", name);
  if (g_pRMCallbackBlock == nullptr) return;
  platform::CopyBounded(g_pRMCallbackBlock->ConflictProduct, kConflictProductChars, found ? name : u"");
}
