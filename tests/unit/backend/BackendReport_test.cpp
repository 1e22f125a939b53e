// The reference backend's reading of report bodies.
#include "BackendReport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "XMLInfo.h"

namespace {

// One body for ParseReport, with whether it should be accepted and, when it is, the agent id and
// the records it should yield.
struct ReportCase {
  const char* label;
  std::string body;
  bool accepted;
  std::string agentId;
  std::vector<ReportRecord> records;
};


class ParseReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ParseReportTest, SplitsAtTheRecordsOwnMarkers) {
  const ReportCase& c = GetParam();
  std::string error;
  std::optional<Report> report = ParseReport(c.body, error);
  ASSERT_EQ(report.has_value(), c.accepted) << error;
  if (!report) return;
  EXPECT_EQ(report->agentId, c.agentId);
  EXPECT_EQ(report->records, c.records);
}

// Each record takes its code from et_N, its value from d1_N and an optional second value from
// d2_N. In UnescapedCommandText the value of d1_2 runs on to "&d2_2=", so "&y=1" and "&d2_1=z"
// stay part of its text, and record 1 ends without a second value.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseReportTest,
    ::testing::Values(
        ReportCase{"FlagsAndIrcServer", "bd_agentid=a1&et_1=0&d1_1=1&et_2=201&d1_2=167838211&d2_2=6667", true, "a1",
                   {{0, "1", std::nullopt}, {201, "167838211", "6667"}}},
        ReportCase{"UnescapedCommandText", "bd_agentid=a1&et_1=0&d1_1=0&et_2=206&d1_2=.get x&y=1&d2_1=z&d2_2=17",
                   true, "a1", {{0, "0", std::nullopt}, {206, ".get x&y=1&d2_1=z", "17"}}},
        ReportCase{"NoRecords", "bd_agentid=a1", true, "a1", {}},
        ReportCase{"NotAReport", "agent=a1&et_1=0&d1_1=0", false, "", {}},
        ReportCase{"CodeIsNotANumber", "bd_agentid=a1&et_1=zero&d1_1=0", false, "", {}},
        ReportCase{"RecordWithoutValue", "bd_agentid=a1&et_1=0", false, "", {}},
        ReportCase{"NoAgent", "bd_agentid=&et_1=0&d1_1=0", false, "", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// The record text holds quotes, angle brackets and an ampersand, so the description check at the
// end covers their escaping in both directions.
TEST(BackendAnswerTest, VerdictReadsBackAsTheAgentReadsIt) {
  const ReportRecord command{206, ".ddos \"syn\" <all> & more", "17"};
  // The null record stands for a clean verdict: result 0 and no "<result value=\"1\"" in the text.
  for (const ReportRecord* botted : {&command, static_cast<const ReportRecord*>(nullptr)}) {
    const std::string answer = MakeAnswer(botted, 1700000000, 60000);
    ServerResponse response;
    ASSERT_EQ(ParseServerResponse(response, answer), 0) << answer;
    EXPECT_EQ(response.result, botted ? 1 : 0);
    EXPECT_EQ(response.timestamp, 1700000000);
    EXPECT_EQ(response.interval, 60000u);
    EXPECT_EQ(answer.find("<result value=\"1\"") != std::string::npos, botted != nullptr);
  }
  ServerResponse response;
  ASSERT_EQ(ParseServerResponse(response, MakeAnswer(&command, 0, 0)), 0);
  EXPECT_EQ(response.description, u"Bot activity: record 206 .ddos \"syn\" <all> & more");
}

}  // namespace
