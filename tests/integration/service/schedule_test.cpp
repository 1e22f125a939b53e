// The schedule thread in a running Corvane: the first tick's jobs in order, a conflicting product
// published in the status block, the jobs destroyed at the stop, and the report of dangerous
// addresses from the service's own event log, with a stop while it waits for its answer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "service_fixture.h"

namespace {

using velmora::test::PutDword;
using velmora::test::ServiceTest;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;

// The positions of the texts in the trace file, in the order given; npos for one not found there
// after the one before it.
std::vector<size_t> PositionsInOrder(const std::string& traces, const std::vector<std::string>& texts) {
  std::vector<size_t> positions;
  size_t from = 0;
  for (const std::string& text : texts) {
    size_t at = traces.find(text, from);
    positions.push_back(at);
    if (at != std::string::npos) from = at + text.size();
  }
  return positions;
}

TEST_F(ServiceTest, FirstTickRunsTheJobsInOrderAndPublishesAConflictingProduct) {
  // The product of the staged list counts as installed once its key exists.
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmoss\\NetWarden",
                                      platform::KEY_ALL_ACCESS, &key, nullptr),
            platform::ERROR_SUCCESS);
  pid_t pid = StartConsoleAndWaitUntilRunning();
  ASSERT_TRUE(WaitUntil([&] { return std::u16string(ReadBlock().ConflictProduct) == u"Quillmoss NetWarden"; }))
      << Traces();
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
  std::string traces = Traces();
  for (size_t at : PositionsInOrder(traces, {"[CTimerChkNonScoredURL::DoWork] >>>", "[CTimerPacketDisp::DoWork] >>>",
                                             "[CTimerReportVLMURLS::DoWork] >>>",
                                             "[CTimerChkConflictProduct::DoWork] >>>",
                                             "[CTimerChkConflictProduct::DoWork] Found conflict product: Quillmoss NetWarden"})) {
    EXPECT_NE(at, std::string::npos) << traces;
  }
  const std::string destroyed = "[CTimer::~CTimer] >>>";
  std::vector<std::string> end(5, destroyed);
  end.push_back("ScheduleThread <<<");
  for (size_t at : PositionsInOrder(traces, end)) EXPECT_NE(at, std::string::npos);
}

// kavo.db as the service leaves it, with 30 dangerous addresses logged in the seconds from first
// on ("http://r0.example/" first), before the service starts.
void SeedEventLog(const std::string& database, int64_t first) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  std::string statements =
      "CREATE TABLE EventLog(localTimeStamp INTEGER,TimeStamp INTEGER,Type INTEGER,Result INTEGER,Description TEXT);";
  for (int i = 0; i < 30; ++i) {
    statements += "INSERT INTO EventLog VALUES(" + std::to_string(first + i) + ",0,1,1,'http://r" + std::to_string(i) +
                  ".example/');";
  }
  EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(ServiceTest, TheReportOffersTheRowsAfterTheLastOneAndAStopEndsItsWaitPromptly) {
  const int64_t first = platform::TimeNow() - 100;
  SeedEventLog(install + "kavo.db", first);
  // Twenty rows were in the last accepted report.
  PutDword(kProductKeyPath, u"VLMreporttimestamp", static_cast<uint32_t>(first + 19));
  std::filesystem::create_directories(install + "Config");
  WriteFile(ConfigFile(), "[URLFilter]\nWebQueryCount=7\nWebThreatCount=2\n");
  pid_t pid = StartConsoleAndWaitUntilRunning();
  // The report has no handler yet, so its answer never comes.
  ASSERT_TRUE(WaitForTrace("[ProcessCmdThread] Cmd: OVU_REPORT_VLMURLS")) << Traces();
  // Exactly the ten rows after the stored time, in the order logged; the log host writes a tab
  // as "\\t".
  std::string expected = "\\t10";
  for (int i = 20; i < 30; ++i) {
    expected += "\\thttp://r" + std::to_string(i) + ".example/\\t" + std::to_string(first + i);
  }
  std::string traces = Traces();
  size_t at = traces.find("[ProcessCmdThread] Cmd: OVU_REPORT_VLMURLS");
  std::string request = traces.substr(at, traces.find('\n', at) - at);
  EXPECT_TRUE(request.ends_with(expected)) << request;
  WriteBlockCounter(offsetof(RMCallbackBlock, WebQueryCount), 70);
  ::kill(pid, SIGINT);
  // Without the stop ending the wait, the answer's limit of 600 seconds would hold the service.
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_EQ(Counter("WebQueryCount"), 70);
  EXPECT_EQ(Counter("WebThreatCount"), 2);
  EXPECT_FALSE(Traced("[CTimerReportVLMURLS::DoWork]Report to server successfully"));
}

}  // namespace
