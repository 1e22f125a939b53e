// The schedule thread in a running Corvane: the first tick's jobs in order, a conflicting product
// published in the status block, the jobs destroyed at the stop, and a stop while the report of
// dangerous addresses waits for its answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_pipe_stand_in.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "service_fixture.h"

namespace {

using velmora::test::CommandPipeStandIn;
using velmora::test::PutDword;
using velmora::test::ServiceTest;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;
using Fields = std::vector<std::u16string>;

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

// Ten rows logged after the last accepted report; the report's answer never comes, the purge
// and the unrated list are answered as an empty log answers them.
std::optional<std::u16string> TenUnreportedRows(const Fields& fields) {
  if (fields[0] == u"OVU_REPORT_VLMURLS") return std::nullopt;
  if (fields[0] != u"LOG_GET_NOTREPORT_VLMURLS") return u"0";
  std::u16string reply = u"0\t10";
  for (int i = 0; i < 10; ++i) {
    reply += u"\thttp://r" + platform::Utf8ToUtf16(std::to_string(i)) + u".example/\t" +
             platform::Utf8ToUtf16(std::to_string(5001 + i));
  }
  return reply;
}

TEST_F(ServiceTest, AStopWhileTheReportAwaitsItsAnswerEndsTheServicePromptly) {
  PutDword(kProductKeyPath, u"VLMreporttimestamp", 5000);
  std::filesystem::create_directories(install + "Config");
  WriteFile(ConfigFile(), "[URLFilter]\nWebQueryCount=7\nWebThreatCount=2\n");
  CommandPipeStandIn commands(&TenUnreportedRows);
  ASSERT_TRUE(commands.Listening());
  pid_t pid = StartConsoleAndWaitUntilRunning();
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::u16string& request : commands.Requests()) {
      if (CommandPipeStandIn::Fields(request)[0] == u"OVU_REPORT_VLMURLS") return true;
    }
    return false;
  })) << Traces();
  Fields since, report;
  for (const std::u16string& request : commands.Requests()) {
    Fields fields = CommandPipeStandIn::Fields(request);
    if (fields[0] == u"LOG_GET_NOTREPORT_VLMURLS") since = fields;
    if (fields[0] == u"OVU_REPORT_VLMURLS") report = fields;
  }
  ASSERT_EQ(since.size(), 3u);
  EXPECT_EQ(since[2], u"5000");
  ASSERT_EQ(report.size(), 3u + 2 * 10);
  EXPECT_EQ(report[2], u"10");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(report[3 + 2 * i], u"http://r" + platform::Utf8ToUtf16(std::to_string(i)) + u".example/");
    EXPECT_EQ(report[4 + 2 * i], platform::Utf8ToUtf16(std::to_string(5001 + i)));
  }
  WriteBlockCounter(offsetof(RMCallbackBlock, WebQueryCount), 70);
  ::kill(pid, SIGINT);
  // Without the stop ending the wait, the answer's limit of 600 seconds would hold the service.
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_EQ(Counter("WebQueryCount"), 70);
  EXPECT_EQ(Counter("WebThreatCount"), 2);
  EXPECT_FALSE(Traced("[CTimerReportVLMURLS::DoWork]Report to server successfully"));
}

}  // namespace
