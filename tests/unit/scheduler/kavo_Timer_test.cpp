/*
 * Tests the kavo timer client wrappers, CTimer's due rules and the jobs built on them. The
 * wrappers run against a CommandPipeStandIn whose Answerer turns a request's tab-separated fields
 * into a reply, and the tests check both the request sent and how reply fields are read back.
 * CTimer::IsDue is driven through tables of ticks on a clock the test stores into, in a fixed zone
 * two hours east of UTC. The jobs run against the same pipe, with report state seeded through
 * g_RegData, traces recorded, and g_pRMCallbackBlock pointing at the fixture's block until
 * TearDown clears it.
 */
#include "kavo_Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "AgentConfig.h"
#include "HVBotAlertAgent.h"
#include "RMCallbackBlock.h"
#include "command_pipe_stand_in.h"
#include "kavo_RegData.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "registry_values.h"
#include "test_env.h"
#include "trace_recorder.h"

namespace {

using velmora::test::CommandPipeStandIn;
using Fields = std::vector<std::u16string>;

// The same reply is given to every request. It is captured by value, so the lambda does not depend
// on the argument's lifetime.
CommandPipeStandIn::Answerer Always(std::u16string reply) {
  return [reply](const Fields&) { return reply; };
}

// The request as the service's pipe received it, without its terminator or request id.
Fields RequestWithoutId(CommandPipeStandIn& service) {
  // Only the first request is read, so each checked call gets a fresh service. Field 1 differs
  // from call to call, so it is dropped, and a one-field request comes back unchanged.
  EXPECT_TRUE(service.WaitForRequests(1));
  Fields fields = CommandPipeStandIn::Fields(service.Requests().at(0));
  if (fields.size() > 1) fields.erase(fields.begin() + 1);
  return fields;
}

TEST(ClientWrappers, RepliesAreReadFieldByField) {
  velmora::test::ScopedTestEnvironment env;
  {
    CommandPipeStandIn service(Always(u"0\t1"));
    uint32_t value = 7;
    // "0\t1" is read as status 0, which becomes the return value, and then 1, which is stored in
    // the out parameter.
    EXPECT_EQ(GetAlertMe(value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(RequestWithoutId(service), Fields({u"SETTING_GET_ALERTME"}));
  }
  {
    CommandPipeStandIn service(Always(u"5"));
    EXPECT_EQ(ClearLogByDate(45), 5);
    EXPECT_EQ(RequestWithoutId(service), Fields({u"LOG_CLEARLOG_BYDATE", u"45"}));
  }
  {
    // For this call the first field is a count rather than a status: "2" followed by two addresses
    // returns 0 with both addresses.
    CommandPipeStandIn service(Always(u"2\tb.example\tc.example"));
    std::vector<std::u16string> addresses;
    EXPECT_EQ(GetNonScoredURL(addresses), 0);
    EXPECT_EQ(addresses, Fields({u"b.example", u"c.example"}));
  }
  {
    // The reply is status, count, then URL and time pairs. The URL keeps its '?' and '&' because
    // only tabs separate fields.
    CommandPipeStandIn service(Always(u"0\t2\thttp://a.example/?x=1&y=2\t1700000000\thttp://b.example/\t17"));
    std::vector<VLMURLRecord> records;
    EXPECT_EQ(GetNotReportVLMURLS(1699999999, records), 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::u16string(records[0].URL), u"http://a.example/?x=1&y=2");
    EXPECT_EQ(records[0].Time, 1700000000u);
    EXPECT_EQ(records[1].Time, 17u);
    EXPECT_EQ(RequestWithoutId(service), Fields({u"LOG_GET_NOTREPORT_VLMURLS", u"1699999999"}));
  }
}

TEST(ClientWrappers, ACountBeyondTheFieldsStopsAtTheReplysEnd) {
  velmora::test::ScopedTestEnvironment env;
  {
    // A count of 4294967295 with no records after it must not read past the reply: the list stays
    // empty and the call still returns 0.
    CommandPipeStandIn service(Always(u"0\t4294967295"));
    std::vector<VLMURLRecord> records;
    EXPECT_EQ(GetNotReportVLMURLS(0, records), 0);
    EXPECT_TRUE(records.empty());
  }
  {
    // 2147483647 claims far more addresses than the one present, and only the one that exists is
    // returned.
    CommandPipeStandIn service(Always(u"2147483647\tonly.example"));
    std::vector<std::u16string> addresses;
    EXPECT_EQ(GetNonScoredURL(addresses), 0);
    EXPECT_EQ(addresses, Fields({u"only.example"}));
  }
}

TEST(ClientWrappers, ANonzeroStatusLeavesTheListEmpty) {
  velmora::test::ScopedTestEnvironment env;
  // Status 1 is returned, and the well-formed record after it is not read into the list.
  CommandPipeStandIn service(Always(u"1\t1\thttp://a.example/\t5"));
  std::vector<VLMURLRecord> records;
  EXPECT_EQ(GetNotReportVLMURLS(0, records), 1);
  EXPECT_TRUE(records.empty());
}

TEST(ClientWrappers, ReportCarriesEveryRecordAndReadsTheAnswerAsANumber) {
  velmora::test::ScopedTestEnvironment env;
  CommandPipeStandIn service(Always(u"404"));
  // The test relies on value-initialised records: after URL[0] = 'x', the zeros that follow end
  // record 1's URL as "x".
  std::vector<VLMURLRecord> records(2);
  std::u16string first = u"http://a.example/?q=1&r=2";
  first.copy(records[0].URL, first.size());
  records[0].Time = 10;
  records[1].URL[0] = u'x';
  records[1].Time = 4294967295u;
  // The reply "404" is parsed as a number and returned as it is.
  EXPECT_EQ(ReportVLMURLS(records), 404);
  // The request carries the record count, then each URL and time in record order, with 4294967295
  // written out in full.
  EXPECT_EQ(RequestWithoutId(service),
            Fields({u"OVU_REPORT_VLMURLS", u"2", first, u"10", u"x", u"4294967295"}));
}

TEST(ClientWrappers, OneWayRequestsCarryTheirFields) {
  velmora::test::ScopedTestEnvironment env;
  CommandPipeStandIn service;
  // A description over the limit is cut before the last whole character.
  std::u16string description(1022, u'd');
  // The surrogate pair occupies units 1022 and 1023, and the expected field holds only the 1022
  // 'd's, so the pair is dropped whole rather than split.
  description += u"\U0001F600tail";
  EXPECT_EQ(AddOneEvent({1700000000u, 0, 1, description}), 0);
  EXPECT_EQ(AddNonScoredURL(u"http://n.example/"), 0);
  EXPECT_EQ(RemoveNonScoredURL(u"http://n.example/"), 0);
  EXPECT_EQ(GetURL(u"http://n.example/"), 0);
  ASSERT_TRUE(service.WaitForRequests(4));
  std::vector<std::u16string> requests = service.Requests();
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[0]),
            Fields({u"LOG_ADD_ONE_EVENT", u"1700000000", u"0", u"1", std::u16string(1022, u'd')}));
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[1]), Fields({u"LOG_ADD_NONSCORED_URL", u"http://n.example/"}));
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[2]), Fields({u"LOG_REMOVE_NONSCORED_URL", u"http://n.example/"}));
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[3]), Fields({u"GET_URL", u"http://n.example/"}));
}

TEST(ClientWrappers, WithoutTheCommandPipeTheTransportErrorIsAnswered) {
  velmora::test::ScopedTestEnvironment env;
  uint32_t value = 9;
  // Without a pipe the answer is -1 and the out value keeps its 9, so callers must check the
  // return before using it.
  EXPECT_EQ(GetAlertMe(value), -1);
  EXPECT_EQ(value, 9u);
  std::vector<VLMURLRecord> records;
  EXPECT_EQ(GetNotReportVLMURLS(0, records), -1);
  // AddOneEvent answers the platform's ERROR_FILE_NOT_FOUND instead of -1.
  EXPECT_EQ(AddOneEvent({}), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
}

TEST(ClientWrappers, TheStopEventEndsAWaitForAReply) {
  velmora::test::ScopedTestEnvironment env;
  // The wait for a reply watches g_hSvcStopEvent, so setting that event ends the call with -1.
  g_hSvcStopEvent = platform::Event::Create(true, false);
  // The handler never answers: only the reply limit of 600 seconds would end the wait.
  CommandPipeStandIn service([](const Fields&) { return std::nullopt; });
  std::future<int> call = std::async(std::launch::async, [] {
    std::vector<VLMURLRecord> records(1);
    return ReportVLMURLS(records);
  });
  ASSERT_TRUE(service.WaitForRequests(1));
  // The event is set only after the request has arrived, so the call is known to be waiting for
  // its reply.
  g_hSvcStopEvent->Set();
  // 30 seconds only bounds the test. Any value far below the reply limit shows the stop event
  // ended the wait.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(call.get(), -1);
  g_hSvcStopEvent.reset();
}

// ---- timing rules on a clock the test sets ----

std::atomic<int64_t> g_now{0};
// Tests move time only by storing into g_now, and the atomic lets any thread read it.
int64_t TestClock() { return g_now.load(); }

class ProbeTimer : public CTimer {
 public:
  ProbeTimer() : CTimer(&TestClock) {}
  void DoWork() override {}
};

// Two hours east of UTC, so that a run time in local time differs from one in UTC.
void UseTestZone() {
  setenv("TZ", "XST-2", 1);
  // tzset applies the new TZ at once to the later mktime calls.
  tzset();
}

// Seconds since 1970 of a local time on 10 March 2026 plus days, in the test's zone.
int64_t Local(int day, int hour, int minute, int second) {
  // tm_mon 2 is March. tm_mday may run past the month's end because mktime normalises it. For
  // example, Local(0, 10, 0, 0) is 10 March 10:00 local, which is 08:00 UTC.
  UseTestZone();
  tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 10 + day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // -1 lets mktime decide on daylight time itself.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

// The time to set before one IsDue call, and the answer expected from that call.
struct Tick {
  int64_t now;
  bool due;
};

// Ticks are evaluated in order on one timer, so a case also checks the state IsDue keeps from one
// call to the next.
struct TimingCase {
  const char* name;
  int32_t type;
  int64_t interval;   // type 0
  int64_t lastRun;    // type 0
  int hour, minute, second;  // type 1
  std::vector<Tick> ticks;
};

// gtest prints a parameter through PrintTo, so failures show the case's name instead of its bytes.
void PrintTo(const TimingCase& c, std::ostream* out) { *out << c.name; }

class TimingTest : public ::testing::TestWithParam<TimingCase> {
 protected:
  void SetUp() override { UseTestZone(); }
};

TEST_P(TimingTest, DueAtTheExpectedTicksOnly) {
  const TimingCase& c = GetParam();
  ProbeTimer timer;
  // The schedule fields are set directly, without Initial, so each case fixes the whole state
  // itself.
  timer.m_nType = c.type;
  timer.m_tInterval = c.interval;
  timer.m_tLastRun = c.lastRun;
  timer.m_nHour = c.hour;
  timer.m_nMinute = c.minute;
  timer.m_nSecond = c.second;
  for (size_t i = 0; i < c.ticks.size(); ++i) {
    g_now = c.ticks[i].now;
    // Each true in the tables is followed by false on the next second, so a due answer also
    // records the run.
    EXPECT_EQ(timer.IsDue(), c.ticks[i].due) << "tick " << i;
  }
}

// Computed at static initialisation. Local sets the zone itself, so this value does not depend on
// SetUp having run.
const int64_t k10h = Local(0, 10, 0, 0);

// Examples: with lastRun 10:00 and interval 3600, IntervalAfterTheLastRun is not due at 10:59:59
// but is due at 11:00:00. In DailyCatchesUpAfterThreeDays the clock jumps from day 0 02:30 to day
// 3 03:00, past the runs of days 1, 2 and 3. That gives three due ticks in a row and a fourth that
// is not due. A daily timer first checked one second after its time waits for the next day.
INSTANTIATE_TEST_SUITE_P(
    CTimer, TimingTest,
    ::testing::Values(
        TimingCase{"IntervalFirstTick", 0, 3600, 0, 0, 0, 0, {{k10h, true}, {k10h + 1, false}}},
        TimingCase{"IntervalAfterTheLastRun", 0, 3600, k10h, 0, 0, 0,
                   {{Local(0, 10, 59, 59), false}, {Local(0, 11, 0, 0), true}, {Local(0, 11, 0, 1), false},
                    {Local(0, 12, 0, 0), true}}},
        TimingCase{"IntervalZeroNeverRuns", 0, 0, 0, 0, 0, 0, {{k10h, false}, {Local(9, 0, 0, 0), false}}},
        // Set back before the last run: the next run comes one interval after the new time.
        TimingCase{"IntervalClockSetBack", 0, 3600, Local(0, 11, 0, 0), 0, 0, 0,
                   {{Local(0, 9, 0, 0), false}, {Local(0, 9, 59, 59), false}, {Local(0, 10, 0, 0), true}}},
        TimingCase{"DailyInitialisedAtTheRunTime", 1, 0, 0, 2, 30, 0,
                   {{Local(0, 2, 30, 0), true}, {Local(0, 2, 30, 1), false}, {Local(1, 2, 29, 59), false},
                    {Local(1, 2, 30, 0), true}}},
        TimingCase{"DailyInitialisedASecondLate", 1, 0, 0, 2, 30, 0,
                   {{Local(0, 2, 30, 1), false}, {Local(1, 2, 29, 59), false}, {Local(1, 2, 30, 0), true}}},
        // Three days forward: one catch-up run per tick, one for each day missed.
        TimingCase{"DailyCatchesUpAfterThreeDays", 1, 0, 0, 2, 30, 0,
                   {{Local(0, 2, 30, 0), true}, {Local(3, 3, 0, 0), true}, {Local(3, 3, 0, 1), true},
                    {Local(3, 3, 0, 2), true}, {Local(3, 3, 0, 3), false}, {Local(4, 2, 30, 0), true}}},
        // Set back by days: the run comes at the next 02:30 after the new time.
        TimingCase{"DailyClockSetBackOverADay", 1, 0, 0, 2, 30, 0,
                   {{Local(5, 3, 0, 0), false}, {Local(2, 12, 0, 0), false}, {Local(3, 2, 29, 59), false},
                    {Local(3, 2, 30, 0), true}}},
        // Set back by less than a day: the planned run stands.
        TimingCase{"DailyClockSetBackWithinADay", 1, 0, 0, 2, 30, 0,
                   {{Local(0, 3, 0, 0), false}, {Local(0, 2, 45, 0), false}, {Local(1, 2, 29, 59), false},
                    {Local(1, 2, 30, 0), true}}},
        TimingCase{"OtherTypeNeverRuns", 2, 3600, 0, 0, 0, 0, {{k10h, false}, {Local(3, 0, 0, 0), false}}},
        TimingCase{"NegativeTypeNeverRuns", -1, 3600, 0, 0, 0, 0, {{k10h, false}}}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// ---- the jobs, against a recording command pipe ----

class JobTest : public ::testing::Test {
 protected:
  // The product key is put in place before g_RegData.Initial, and Initial must succeed before the
  // report state can be seeded.
  void SetUp() override {
    velmora::test::PutProductKey(kProductKeyPath);
    ASSERT_EQ(g_RegData.Initial(), platform::ERROR_SUCCESS);
    // The jobs publish into the fixture's block. TearDown clears the pointer so no global keeps it
    // after the fixture is destroyed.
    g_pRMCallbackBlock = &block;
  }
  void TearDown() override { g_pRMCallbackBlock = nullptr; }

  // The mark is the second of the last reported row and how many rows of that second went out.
  void SeedReportState(uint32_t lastReport, uint32_t markTime, uint32_t markCount) {
    ASSERT_EQ(g_RegData.SetLastVLMtimestamp(lastReport), platform::ERROR_SUCCESS);
    ASSERT_EQ(g_RegData.SetReportMark(markTime, markCount), platform::ERROR_SUCCESS);
  }
  // The stored time and count of the report's mark.
  std::pair<uint32_t, uint32_t> StoredMark() {
    std::pair<uint32_t, uint32_t> mark;
    // mark.first is the time and mark.second the count, matching the order used by SetReportMark.
    g_RegData.GetReportMark(mark.first, mark.second);
    return mark;
  }

  velmora::test::ScopedTestEnvironment env;
  velmora::test::TraceRecorder traces;
  // Zero-filled, so fields the jobs write start empty.
  RMCallbackBlock block{};
};

// Answers the event-log query with rows and the report with reportResult.
CommandPipeStandIn::Answerer ReportService(std::u16string rows, std::u16string reportResult) {
  // Any request other than the event-log query gets reportResult, so the report is answered
  // whatever its name.
  return [rows, reportResult](const Fields& fields) -> std::optional<std::u16string> {
    if (fields[0] == u"LOG_GET_NOTREPORT_VLMURLS") return rows;
    return reportResult;
  };
}

TEST_F(JobTest, ReportWithNothingUnreportedSendsNoReport) {
  SeedReportState(500, 0, 0);
  // Status 0 with a count of 0 rows.
  CommandPipeStandIn service(ReportService(u"0\t0", u"0"));
  CTimerReportVLMURLS job(&TestClock);
  job.DoWork();
  EXPECT_FALSE(traces.Matching("[CTimerReportVLMURLS::DoWork]No record need to report").empty());
  std::vector<std::u16string> requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  Fields query = CommandPipeStandIn::Fields(requests[0]);
  EXPECT_EQ(query[0], u"LOG_GET_NOTREPORT_VLMURLS");
  // Field 2 is the since time, after the name and the request id. With no mark it is the stored
  // last report, 500.
  EXPECT_EQ(query[2], u"500");
}

// askedSince is the time sent in the event-log query, and markAfter is the stored (time, count)
// after the run.
struct ReportCase {
  const char* name;
  uint32_t lastReport, markTime, markCount;
  std::u16string rows;          // the event log's answer
  std::u16string reportResult;  // the report's answer
  std::u16string askedSince;
  Fields reported;              // the report's fields after its request id
  const char* trace;
  std::pair<uint32_t, uint32_t> markAfter;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ReportJobTest : public JobTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportJobTest, ReportsEachRowOnceAndKeepsTheMark) {
  const ReportCase& c = GetParam();
  SeedReportState(c.lastReport, c.markTime, c.markCount);
  CommandPipeStandIn service(ReportService(c.rows, c.reportResult));
  CTimerReportVLMURLS job(&TestClock);
  job.DoWork();
  EXPECT_FALSE(traces.Matching(c.trace).empty());
  std::vector<std::u16string> requests = service.Requests();
  // One query and exactly one report, whatever the report's answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[0]).at(2), c.askedSince);
  Fields report = CommandPipeStandIn::Fields(requests[1]);
  EXPECT_EQ(report[0], u"OVU_REPORT_VLMURLS");
  // Skips the name and the request id, leaving the count and then the URL and time pairs.
  EXPECT_EQ(Fields(report.begin() + 2, report.end()), c.reported);
  // Checked on refusal too: a refused report must leave the seeded mark.
  EXPECT_EQ(StoredMark(), c.markAfter);
}

constexpr char kAccepted[] = "[CTimerReportVLMURLS::DoWork]Report to server successfully";
constexpr char kRefused[] = "[CTimerReportVLMURLS::DoWork]Report to server fail";

// In SameSecondRowLoggedAfterTheReport, mark (100, 2) makes the query ask from 99 so that second
// 100 is read again. Its first two rows, already counted, are skipped, and c at 100 and d at 102
// are sent. 102 then holds one reported row, so the mark becomes (102, 1).
// MarkGrowsWithinOneSecond stays in second 100 and reaches (100, 3). In LatestRowGoesLast, y at
// 103 is moved ahead of the rows of 105, and both of those are counted: (105, 2).
INSTANTIATE_TEST_SUITE_P(
    CTimerReportVLMURLS, ReportJobTest,
    ::testing::Values(
        // Without a mark for the stored second the request keeps its meaning: rows after it.
        ReportCase{"Accepted", 100, 0, 0, u"0\t2\ta.example\t101\tb.example\t101", u"0", u"100",
                   {u"2", u"a.example", u"101", u"b.example", u"101"}, kAccepted, {101, 2}},
        ReportCase{"RefusedLeavesTheMark", 100, 0, 0, u"0\t1\ta.example\t101", u"404", u"100",
                   {u"1", u"a.example", u"101"}, kRefused, {0, 0}},
        // Two rows of second 100 went out with the last report; a third came later that second.
        ReportCase{"SameSecondRowLoggedAfterTheReport", 100, 100, 2,
                   u"0\t4\ta.example\t100\tb.example\t100\tc.example\t100\td.example\t102", u"0", u"99",
                   {u"2", u"c.example", u"100", u"d.example", u"102"}, kAccepted, {102, 1}},
        ReportCase{"MarkGrowsWithinOneSecond", 100, 100, 2,
                   u"0\t3\ta.example\t100\tb.example\t100\tc.example\t100", u"0", u"99",
                   {u"1", u"c.example", u"100"}, kAccepted, {100, 3}},
        // Rows out of time order (a clock set back): the last record is the latest.
        ReportCase{"LatestRowGoesLast", 100, 0, 0, u"0\t3\tx.example\t105\ty.example\t103\tz.example\t105",
                   u"0", u"100", {u"3", u"y.example", u"103", u"x.example", u"105", u"z.example", u"105"},
                   kAccepted, {105, 2}}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// With no PurgeLogDay line the job sends 45, and an explicit 0 is sent as it is.
TEST_F(JobTest, PurgeSendsTheConfiguredAge) {
  struct {
    const char* setting;  // the "PurgeLogDay" line, or none
    std::u16string days;
  } cases[] = {{"", u"45"}, {"PurgeLogDay=0\n", u"0"}, {"PurgeLogDay=7\n", u"7"}};
  for (const auto& c : cases) {
    // Each case gets its own folder, so no case reads a configuration written for an earlier one.
    std::string folder = env.Root() + "/program" + std::to_string(&c - cases) + "/";
    std::filesystem::create_directories(folder + "Config");
    velmora::test::WriteFile(folder + "Config/Config.ini", std::string("[Operation]\nGUID=1\n") + c.setting);
    // Called once per case, so the job reads that case's value.
    InitConfig(folder);
    CommandPipeStandIn service(Always(u"0"));
    CTimerPurgeEventLog(&TestClock).DoWork();
    EXPECT_EQ(RequestWithoutId(service), Fields({u"LOG_CLEARLOG_BYDATE", c.days})) << c.setting;
  }
}

TEST_F(JobTest, EveryListedAddressIsFetchedInOrder) {
  // Only the list request is answered. The GET_URL requests get no reply, yet all three are still
  // sent.
  CommandPipeStandIn service([](const Fields& fields) -> std::optional<std::u16string> {
    if (fields[0] == u"LOG_GET_NONSCORED_URL") return u"3\thttp://c.example/\thttp://a.example/\thttp://b.example/";
    return std::nullopt;
  });
  CTimerChkNonScoredURL(&TestClock).DoWork();
  // requests[0] is the list request, and the fetches follow in list order, which is not sorted.
  ASSERT_TRUE(service.WaitForRequests(4));
  std::vector<std::u16string> requests = service.Requests();
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[1]), Fields({u"GET_URL", u"http://c.example/"}));
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[2]), Fields({u"GET_URL", u"http://a.example/"}));
  EXPECT_EQ(CommandPipeStandIn::Fields(requests[3]), Fields({u"GET_URL", u"http://b.example/"}));
}

TEST_F(JobTest, AFailedListFetchIsTracedAndFetchesNothing) {
  // No service exists here, so the list request fails with -1, the failure is traced and no
  // address is fetched.
  CTimerChkNonScoredURL(&TestClock).DoWork();
  EXPECT_FALSE(traces.Matching("[CTimerChkNonScoredURL::DoWork] GetNonScoredURL() failed. err = -1").empty());
}

TEST_F(JobTest, APublishedConflictNameIsClearedWhenTheCheckFindsNone) {
  // The test program's folder holds no product list, so the check finds nothing.
  std::u16string old = u"Quillmoss NetWarden";
  // copy writes no terminator, so the leftover name ends at the block's zero fill.
  old.copy(block.ConflictProduct, old.size());
  CTimerChkConflictProduct(&TestClock).DoWork();
  // Only the first character is checked: clearing means a terminator at the start.
  EXPECT_EQ(block.ConflictProduct[0], u'\0');
  EXPECT_FALSE(traces.Matching("[CTimerChkConflictProduct::DoWork] >>>").empty());
}

}  // namespace
