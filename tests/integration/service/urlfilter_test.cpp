// Ratings from the local proxy's stand-in (hvproxy-notify) through the running Corvane: the
// counters of the status block, the alert and the commands the callback sends to the command pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "HvpxCfg.h"
#include "command_pipe_stand_in.h"
#include "platform/text.h"
#include "service_fixture.h"

namespace {

using velmora::test::CommandPipeStandIn;
using velmora::test::PutDword;
using velmora::test::ReadFile;
using velmora::test::ServiceTest;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;
using Fields = std::vector<std::u16string>;

// An address with a quote, as the proxy may rate one.
constexpr char kUrl[] = "http://a.example/?q='x'";

struct Rating {
  std::string score;
  std::string protocol = "3";
};

struct NotifyCase {
  const char* name;
  uint32_t threshold;  // written to the proxy's settings before the start
  int alertMe;
  std::vector<Rating> ratings;
  uint32_t queries, threats;
  bool alerted;
  std::vector<std::u16string> commands;  // the command names sent, in order
};

void PrintTo(const NotifyCase& c, std::ostream* out) { *out << c.name; }

class UrlFilterTest : public ServiceTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(UrlFilterTest, RatingsAreCountedLoggedAndAlerted) {
  const NotifyCase& c = GetParam();
  PutDword(kProductKeyPath, u"InstQuor", 1);
  HVPX_URLF_CONFIG config;
  std::memset(&config, 0, sizeof(config));
  config.CredScrThreshold = c.threshold;
  ASSERT_EQ(HvpxUrlfWriteConfig(&config), 0);
  std::filesystem::create_directories(install + "Config");
  WriteFile(ConfigFile(), "[Operation]\nAlertMe=" + std::to_string(c.alertMe) +
                              "\n[URLFilter]\nWebQueryCount=100\nWebThreatCount=10\n");
  // Answers the jobs' requests as an empty log does.
  CommandPipeStandIn commands([](const Fields& fields) -> std::optional<std::u16string> {
    return fields[0] == u"LOG_GET_NOTREPORT_VLMURLS" ? u"0\t0" : u"0";
  });
  ASSERT_TRUE(commands.Listening());
  pid_t pid = StartConsoleAndWaitUntilRunning();
  ASSERT_TRUE(WaitForTrace("[Initial] call HvpxSetNotifyEx()"));
  ASSERT_TRUE(WaitUntil([&] { return ReadBlock().WebQueryCount == 100; }));
  for (const Rating& rating : c.ratings) {
    EXPECT_EQ(WaitForExit(Launch(install + "hvproxy-notify", std::string("\"") + kUrl + "\" " + rating.score + " " +
                                                                 rating.protocol)),
              0);
  }
  // Every rating has reached the callback, whatever its protocol.
  ASSERT_TRUE(WaitUntil([&] {
    std::string traces = Traces();
    size_t calls = 0;
    for (size_t at = traces.find("[ RmURLFilterNotify] Type: 1"); at != std::string::npos;
         at = traces.find("[ RmURLFilterNotify] Type: 1", at + 1)) {
      ++calls;
    }
    return calls == c.ratings.size();
  }));
  ASSERT_TRUE(WaitUntil([&] { return ReadBlock().WebQueryCount == 100 + c.queries; })) << Traces();
  // Each rating's commands are sent before the next rating is handed over.
  std::vector<std::u16string> sent;
  ASSERT_TRUE(WaitUntil([&] {
    sent.clear();
    for (const std::u16string& request : commands.Requests()) {
      Fields fields = CommandPipeStandIn::Fields(request);
      if (fields.back() == platform::Utf8ToUtf16(kUrl)) sent.push_back(fields[0]);
    }
    return sent.size() >= c.commands.size();
  }));
  EXPECT_EQ(sent, c.commands);
  RMCallbackBlock block = ReadBlock();
  EXPECT_EQ(block.WebThreatCount, 10 + c.threats);
  EXPECT_EQ(block.AlertKind, c.alerted ? 1 : 0);
  EXPECT_EQ(ReadFile(platform::NamedObjectPath(kAlertMeEventName))[0], c.alerted ? '1' : '0');
  for (const std::u16string& request : commands.Requests()) {
    Fields fields = CommandPipeStandIn::Fields(request);
    if (fields[0] == u"LOG_ADD_ONE_EVENT") {
      EXPECT_EQ(fields, Fields({fields[0], u"0", u"1", u"1", platform::Utf8ToUtf16(kUrl)}));
    }
  }
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_EQ(Counter("WebQueryCount"), static_cast<int32_t>(100 + c.queries));
  EXPECT_EQ(Counter("WebThreatCount"), static_cast<int32_t>(10 + c.threats));
}

constexpr char16_t kLog[] = u"LOG_ADD_ONE_EVENT";
constexpr char16_t kList[] = u"LOG_ADD_NONSCORED_URL";
constexpr char16_t kUnlist[] = u"LOG_REMOVE_NONSCORED_URL";

INSTANTIATE_TEST_SUITE_P(
    RmURLFilterNotify, UrlFilterTest,
    ::testing::Values(NotifyCase{"OtherProtocol", 65, 1, {{"10", "2"}}, 0, 0, false, {}},
                      NotifyCase{"AtTheThreshold", 65, 1, {{"65"}}, 1, 1, true, {kLog, kUnlist}},
                      NotifyCase{"AboveTheThreshold", 65, 1, {{"66"}}, 1, 0, false, {kUnlist}},
                      NotifyCase{"Unrated", 65, 1, {{"71"}}, 1, 0, false, {kList}},
                      NotifyCase{"UnratedThenRated", 65, 1, {{"71"}, {"66"}}, 2, 0, false, {kList, kUnlist}},
                      NotifyCase{"UnratedUnderThreshold80", 80, 1, {{"71"}}, 1, 1, true, {kLog, kList}},
                      NotifyCase{"NoAlertWanted", 65, 0, {{"40"}}, 1, 1, false, {kLog, kUnlist}}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

}  // namespace
