#include "kavo_Timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_pipe_stand_in.h"
#include "platform/error.h"
#include "test_env.h"

namespace {

using velmora::test::CommandPipeStandIn;
using Fields = std::vector<std::u16string>;

CommandPipeStandIn::Answerer Always(std::u16string reply) {
  return [reply](const Fields&) { return reply; };
}

// The request as the service's pipe received it, without its terminator or request id.
Fields RequestWithoutId(CommandPipeStandIn& service) {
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
    CommandPipeStandIn service(Always(u"2\tb.example\tc.example"));
    std::vector<std::u16string> addresses;
    EXPECT_EQ(GetNonScoredURL(addresses), 0);
    EXPECT_EQ(addresses, Fields({u"b.example", u"c.example"}));
  }
  {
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
    CommandPipeStandIn service(Always(u"0\t4294967295"));
    std::vector<VLMURLRecord> records;
    EXPECT_EQ(GetNotReportVLMURLS(0, records), 0);
    EXPECT_TRUE(records.empty());
  }
  {
    CommandPipeStandIn service(Always(u"2147483647\tonly.example"));
    std::vector<std::u16string> addresses;
    EXPECT_EQ(GetNonScoredURL(addresses), 0);
    EXPECT_EQ(addresses, Fields({u"only.example"}));
  }
}

TEST(ClientWrappers, ANonzeroStatusLeavesTheListEmpty) {
  velmora::test::ScopedTestEnvironment env;
  CommandPipeStandIn service(Always(u"1\t1\thttp://a.example/\t5"));
  std::vector<VLMURLRecord> records;
  EXPECT_EQ(GetNotReportVLMURLS(0, records), 1);
  EXPECT_TRUE(records.empty());
}

TEST(ClientWrappers, ReportCarriesEveryRecordAndReadsTheAnswerAsANumber) {
  velmora::test::ScopedTestEnvironment env;
  CommandPipeStandIn service(Always(u"404"));
  std::vector<VLMURLRecord> records(2);
  std::u16string first = u"http://a.example/?q=1&r=2";
  first.copy(records[0].URL, first.size());
  records[0].Time = 10;
  records[1].URL[0] = u'x';
  records[1].Time = 4294967295u;
  EXPECT_EQ(ReportVLMURLS(records), 404);
  EXPECT_EQ(RequestWithoutId(service),
            Fields({u"OVU_REPORT_VLMURLS", u"2", first, u"10", u"x", u"4294967295"}));
}

TEST(ClientWrappers, OneWayRequestsCarryTheirFields) {
  velmora::test::ScopedTestEnvironment env;
  CommandPipeStandIn service;
  // A description over the limit is cut before the last whole character.
  std::u16string description(1022, u'd');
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
  EXPECT_EQ(GetAlertMe(value), -1);
  EXPECT_EQ(value, 9u);
  std::vector<VLMURLRecord> records;
  EXPECT_EQ(GetNotReportVLMURLS(0, records), -1);
  EXPECT_EQ(AddOneEvent({}), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
}

}  // namespace
