// The service's periodic jobs and the timing rules they share, and the service's own client calls
// to its command pipe: the jobs, the URL-filter callback and the backend answer reach the event
// log and the settings only through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
// A wait for a reply ends after 600 seconds, or at once when the service stop event is set.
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

// ---- timer framework ----

// Seconds since 1970. The service reads the system clock; tests set the time.
using TimeSource = int64_t (*)();

inline constexpr int64_t kSecondsPerDay = 86400;

// A periodic job. Type 0 runs every m_tInterval seconds (never with 0), type 1 once a day at
// m_nHour:m_nMinute:m_nSecond local time; any other type never runs.
class CTimer {
 public:
  explicit CTimer(TimeSource clock);
  virtual ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Type 1: the next run time from now. Jobs set their timing and answer 0 to be scheduled.
  virtual int Initial();
  virtual void DoWork() = 0;
  virtual bool IsSettingChanged() { return false; }
  virtual int LoadSetting();

  // Whether the job must run now; moves the timing on when it must. A clock set back before a
  // type-0 job's last run, or more than a day before a type-1 job's next run, restarts the
  // job's timing from now.
  bool IsDue();

  int32_t m_nType = 0;
  int64_t m_tLastRun = 0;
  int64_t m_tInterval = 0;
  int32_t m_nHour = 0;
  int32_t m_nMinute = 0;
  int32_t m_nSecond = 0;
  bool m_bInitialized = false;
  int64_t m_tNextRun = 0;

 private:
  TimeSource m_clock;
  void ComputeNextRun(int64_t now);
  bool IsIntervalDue(int64_t now);
  bool IsDailyDue(int64_t now);
};

// A job that runs every interval seconds, first at the first tick.
class CIntervalTimer : public CTimer {
 public:
  CIntervalTimer(TimeSource clock, const char16_t* initialTrace, int64_t interval)
      : CTimer(clock), m_initialTrace(initialTrace), m_interval(interval) {}
  int Initial() override;

 private:
  const char16_t* m_initialTrace;  // null: no trace
  int64_t m_interval;
};

class CTimerPurgeEventLog : public CIntervalTimer {
 public:
  explicit CTimerPurgeEventLog(TimeSource clock) : CIntervalTimer(clock, nullptr, kSecondsPerDay) {}
  void DoWork() override;
};

class CTimerChkNonScoredURL : public CIntervalTimer {
 public:
  explicit CTimerChkNonScoredURL(TimeSource clock)
      : CIntervalTimer(clock, u"[CTimerChkNonScoredURL::Initial] >>>", 3 * 3600) {}
  void DoWork() override;
};

class CTimerPacketDisp : public CIntervalTimer {
 public:
  explicit CTimerPacketDisp(TimeSource clock) : CIntervalTimer(clock, u"[CTimerPacketDisp::Initial] >>>", 3600) {}
  void DoWork() override;
};

// Reports the dangerous addresses logged since the last accepted report. Beside the stored time
// of that report ("VLMreporttimestamp") it keeps how many rows of that very second were in it
// (CRegData::GetReportMark), so that rows logged later in the same second are
// reported the next day and none is reported twice.
class CTimerReportVLMURLS : public CIntervalTimer {
 public:
  explicit CTimerReportVLMURLS(TimeSource clock)
      : CIntervalTimer(clock, u"[CTimerReportVLMURLS::Initial] >>>", kSecondsPerDay) {}
  void DoWork() override;
};

class CTimerChkConflictProduct : public CIntervalTimer {
 public:
  explicit CTimerChkConflictProduct(TimeSource clock)
      : CIntervalTimer(clock, u"[CTimerChkConflictProduct::Initial] >>>", 3600) {}
  void DoWork() override;
};
