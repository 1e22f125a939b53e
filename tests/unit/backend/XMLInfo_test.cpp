/*
 * Checks how a backend answer is read and applied. ParseServerResponse fills result, description,
 * timestamp and interval from the value attributes of elements inside <analysis>.
 * HandleServerAnswer and ExtractXMLInfo then set Botted in g_pRMCallbackBlock, send an event-log
 * row and an alert question over the command pipe, here served by a CommandPipeStandIn, and write
 * an accepted interval to Config.ini. The cases show that the botted flag is decided apart from
 * the parse: a double-quoted result of 1 anywhere in the text marks it, while the log row needs
 * the parsed <analysis>. A written interval reaches memory only at LoadConfig.
 */
#include "XMLInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DoInternetConnection.h"
#include "HVBotAlertAgent.h"
#include "SendToBackend.h"
#include "agent_settings.h"
#include "command_pipe_stand_in.h"
#include "platform/event.h"
#include "platform/profile.h"
#include "test_env.h"

namespace {

using velmora::test::CommandPipeStandIn;
using Fields = std::vector<std::u16string>;

struct ParseCase {
  const char* label;
  std::string answer;
  bool parsed;
  int16_t result;
  std::u16string description;
  int64_t timestamp;
  uint32_t interval;
};

class ParseServerResponseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseServerResponseTest, FillsTheFieldsInsideAnalysisOnly) {
  const ParseCase& c = GetParam();
  ServerResponse response;
  response.interval = 77;  // whatever was there before is replaced
  const int code = ParseServerResponse(response, c.answer);
  // ParseServerResponse returns 0 on success and another code when the text is not well-formed.
  EXPECT_EQ(code == 0, c.parsed) << code;
  EXPECT_EQ(response.result, c.result);
  EXPECT_EQ(response.description, c.description);
  EXPECT_EQ(response.timestamp, c.timestamp);
  EXPECT_EQ(response.interval, c.interval);
}

// The value 65537 keeps its low 16 bits and gives 1. Text that is not a number and the negative
// interval give 0, while " -12" parses despite its leading space. A failed parse still replaces
// the earlier 77, yet a document that breaks after its values keeps the interval 4000 already
// read.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseServerResponseTest,
    ::testing::Values(
        ParseCase{"LeadingSpacesBeforeTheDeclaration",
                  "   <?xml version=\"1.0\"?><analysis><result value=\"1\"/><description value=\"Bot \xC3\xA9\"/>"
                  "<timestamp value=\"1700000000\"/><interval value=\"60000\"/></analysis>",
                  true, 1, u"Bot \u00e9", 1700000000, 60000},
        ParseCase{"ResultOutsideAnalysisIsIgnored",
                  "<root><result value=\"1\"/><analysis><interval value=\"5000\"/></analysis>"
                  "<result value=\"1\"/></root>",
                  true, 0, u"", 0, 5000},
        ParseCase{"ElementsAtAnyDepthInsideAnalysis",
                  "<analysis><verdict><result value=\"1\"/></verdict></analysis>", true, 1, u"", 0, 0},
        ParseCase{"SingleQuotedAttributesParse", "<analysis><result value='1'/></analysis>", true, 1, u"", 0, 0},
        ParseCase{"RepeatedElementOverwrites",
                  "<analysis><interval value=\"2000\"/><interval value=\"3000\"/><interval/></analysis>", true, 0,
                  u"", 0, 3000},
        ParseCase{"TextThatIsNoNumberGivesZero",
                  "<analysis><result value=\"yes\"/><timestamp value=\" -12\"/><interval value=\"-1\"/></analysis>",
                  true, 0, u"", -12, 0},
        ParseCase{"ResultKeptIn16Bits", "<analysis><result value=\"65537\"/></analysis>", true, 1, u"", 0, 0},
        ParseCase{"NotXmlAtAll", "Service Unavailable", false, 0, u"", 0, 0},
        ParseCase{"AllSpaces", "    ", false, 0, u"", 0, 0},
        ParseCase{"BrokenAfterTheValues", "<analysis><interval value=\"4000\"/>", false, 0, u"", 0, 4000}),
    [](const auto& info) { return std::string(info.param.label); });

// A botted answer with a description, a timestamp and an interval, reused by several cases.
const char kBottedAnswer[] =
    "<analysis><result value=\"1\"/><description value=\"Bot commands seen\"/><timestamp value=\"1700000001\"/>"
    "<interval value=\"60000\"/></analysis>";

struct AnswerCase {
  const char* label;
  std::string answer;
  std::optional<std::u16string> alertMeReply;  // none: nobody serves the command pipe
  int32_t botted;
  bool alerted;
  bool logged;
  const char* interval;  // as Config.ini then holds it
};

class HandleServerAnswerTest : public ::testing::TestWithParam<AnswerCase> {
 protected:
  void SetUp() override {
    settings.Write("SendToBackEndInterval=10000\n");
    // AlertKind starts at 1 so the test can see the alert path reset it to 0.
    block = RMCallbackBlock{};
    block.AlertKind = 1;
    g_pRMCallbackBlock = &block;
    // A fresh event for each case, polled without waiting to learn whether the alert was raised.
    g_hAlertMeEvent = platform::Event::Create(true, false);
  }
  void TearDown() override {
    g_pRMCallbackBlock = nullptr;
    g_hAlertMeEvent.reset();
  }
  // Reads the interval back through the same profile call, empty when the key is absent.
  std::string StoredInterval() const {
    char text[32];
    platform::GetPrivateProfileStringA("Operation", "SendToBackEndInterval", "", text, sizeof text,
                                       settings.ConfigFile().c_str());
    return text;
  }

  velmora::test::ScopedTestEnvironment env;
  backend_test::AgentSettings settings{env};
  RMCallbackBlock block;
};

TEST_P(HandleServerAnswerTest, AppliesIntervalEventLogBottedFlagAndAlert) {
  const AnswerCase& c = GetParam();
  std::optional<CommandPipeStandIn> service;
  if (c.alertMeReply) service.emplace([&](const Fields&) { return *c.alertMeReply; });

  HandleServerAnswer(c.answer);

  EXPECT_EQ(block.Botted, c.botted);
  EXPECT_EQ(platform::WaitForOne(*g_hAlertMeEvent, 0) == platform::WAIT_OBJECT_0, c.alerted);
  // Raising the alert also sets AlertKind to 0.
  EXPECT_EQ(block.AlertKind, c.alerted ? 0 : 1);
  EXPECT_EQ(StoredInterval(), c.interval);
  if (!service) return;
  // The log row is a one-way request; the alert question the only one with a reply.
  size_t expected = (c.logged ? 1 : 0) + (c.botted ? 1 : 0);
  ASSERT_TRUE(service->WaitForRequests(expected));
  std::vector<Fields> requests;
  for (const std::u16string& request : service->Requests()) requests.push_back(CommandPipeStandIn::Fields(request));
  ASSERT_EQ(requests.size(), expected);
  if (c.logged) {
    ASSERT_GE(requests[0].size(), 5u);
    // The timestamp, 0, 1 and the description follow the command name.
    EXPECT_EQ(requests[0], Fields({u"LOG_ADD_ONE_EVENT", u"1700000001", u"0", u"1", u"Bot commands seen"}));
  }
  if (c.botted) {
    // The alert question is the last request sent.
    EXPECT_EQ(requests.back()[0], u"SETTING_GET_ALERTME");
  }
}

// Intervals from 1000 up are written and 999 is not, while 3000000000 is refused as outside the
// settings range. The reply "5\t1" fails with status 5, so no alert is raised even though one is
// wanted.
INSTANTIATE_TEST_SUITE_P(
    Answers, HandleServerAnswerTest,
    ::testing::Values(
        AnswerCase{"BottedWithAlertsWanted", kBottedAnswer, u"0\t1", 1, true, true, "60000"},
        AnswerCase{"BottedWithAlertsOff", kBottedAnswer, u"0\t0", 1, false, true, "60000"},
        AnswerCase{"AlertQuestionFailsWithItsStatus", kBottedAnswer, u"5\t1", 1, false, true, "60000"},
        AnswerCase{"NoCommandServiceMeansNoAlertAndNoRow", kBottedAnswer, std::nullopt, 1, false, false, "60000"},
        AnswerCase{"SingleQuotesLogButDoNotMarkBotted",
                   "<analysis><result value='1'/><description value=\"Bot commands seen\"/>"
                   "<timestamp value=\"1700000001\"/></analysis>",
                   u"0\t1", 0, false, true, "10000"},
        AnswerCase{"ResultOutsideAnalysisMarksBottedWithoutRow", "<x><result value=\"1\"/><analysis/></x>", u"0\t1",
                   1, true, false, "10000"},
        AnswerCase{"NotXmlChangesNothing", "<html>busy</html", u"0\t1", 0, false, false, "10000"},
        AnswerCase{"Interval999IsNotWritten", "<analysis><interval value=\"999\"/></analysis>", u"0\t1", 0, false,
                   false, "10000"},
        AnswerCase{"Interval1000IsWritten", "<analysis><interval value=\"1000\"/></analysis>", u"0\t1", 0, false,
                   false, "1000"},
        AnswerCase{"IntervalBeyondTheSettingsRangeIsNotWritten",
                   "<analysis><interval value=\"3000000000\"/></analysis>", u"0\t1", 0, false, false, "10000"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExtractXMLInfoTest, WrittenIntervalTakesEffectAtTheReload) {
  velmora::test::ScopedTestEnvironment env;
  backend_test::AgentSettings settings(env);
  settings.Write("SendToBackEndInterval=10000\n");
  ExtractXMLInfo("<analysis><interval value=\"60000\"/></analysis>");
  // ExtractXMLInfo only writes the file; memory still holds 10000.
  EXPECT_EQ(CurrentSendInterval(), 10000u);
  LoadConfig();
  EXPECT_EQ(CurrentSendInterval(), 60000u);
}

TEST(ExtractXMLInfoTest, LongDescriptionIsCutToTheEventLimit) {
  velmora::test::ScopedTestEnvironment env;
  backend_test::AgentSettings settings(env);
  CommandPipeStandIn service;
  // 1500 characters, of which the 1023rd would be the first half of a surrogate pair.
  const std::string description = std::string(1022, 'a') + "\xF0\x9F\x98\x80" + std::string(477, 'b');
  ExtractXMLInfo("<analysis><result value=\"1\"/><description value=\"" + description + "\"/></analysis>");
  ASSERT_TRUE(service.WaitForRequests(1));
  Fields fields = CommandPipeStandIn::Fields(service.Requests()[0]);
  // The row still carries all five fields.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[4], std::u16string(1022, u'a'));
}

}  // namespace
