// Starting the worker threads: a thread that cannot be created fails start-up only after the
// others have been stopped and joined. The URL-filter callback: counters, alert and the commands
// it sends, called directly as the local proxy's threads call it.
#include "HVBotAlertAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "AgentConfig.h"
#include "command_pipe_stand_in.h"
#include "platform/error.h"
#include "test_env.h"

namespace {

platform::Event* g_stop = nullptr;
std::atomic<int> g_running{0};
std::atomic<int> g_ended{0};

void WaitForStop(int) {
  ++g_running;
  platform::WaitForOne(*g_stop, platform::INFINITE);
  --g_running;
  ++g_ended;
}

// Fails the third start as a system out of threads would.
bool FailThird(std::thread& thread, const WorkerThreadEntry& entry) {
  if (entry.argument == 3) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return StartThread(thread, entry);
}

const WorkerThreadEntry kTable[] = {
    {u"first", &WaitForStop, 1},
    {u"second", &WaitForStop, 2},
    {u"third", &WaitForStop, 3},
    {u"fourth", &WaitForStop, 4},
};

class StartWorkerThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_running = 0;
    g_ended = 0;
  }
};

TEST_F(StartWorkerThreadsTest, FailedCreationStopsAndJoinsTheStartedThreads) {
  std::unique_ptr<platform::Event> stop = platform::Event::Create(true, false);
  g_stop = stop.get();
  std::vector<std::thread> threads;
  EXPECT_EQ(StartWorkerThreads(kTable, *stop, threads, &FailThird), platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(threads.empty());
  EXPECT_EQ(platform::WaitForOne(*stop, 0), platform::WAIT_OBJECT_0) << "the stop event is set";
  EXPECT_EQ(g_running.load(), 0);
  EXPECT_EQ(g_ended.load(), 2) << "both started threads returned before the failure was answered";
}

TEST_F(StartWorkerThreadsTest, AllThreadsRunUntilTheStopEvent) {
  std::unique_ptr<platform::Event> stop = platform::Event::Create(true, false);
  g_stop = stop.get();
  std::vector<std::thread> threads;
  ASSERT_EQ(StartWorkerThreads(kTable, *stop, threads), platform::ERROR_SUCCESS);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(platform::WaitForOne(*stop, 0), platform::WAIT_TIMEOUT);
  stop->Set();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(g_ended.load(), 4);
}

}  // namespace

namespace {

using velmora::test::CommandPipeStandIn;
using Fields = std::vector<std::u16string>;

struct Rating {
  const char16_t* url;
  uint32_t score;
  uint32_t protocol = kHvpxProtocolHttp;
};

void Notify(const Rating& rating) {
  HVPX_URLF_NOTIFY record{};
  std::u16string(rating.url).copy(record.URL, 649);
  record.Score = rating.score;
  RmURLFilterNotify(1, rating.protocol, 0, 0, &record);
}

class UrlFilterNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pRMCallbackBlock = &block;
    block.AlertKind = 7;
    g_hAlertMeEvent = platform::Event::Create(true, false);
    g_UrlFilterConfig.CredScrThreshold = kHvpxDefaultCredScrThreshold;
  }
  void TearDown() override {
    g_pRMCallbackBlock = nullptr;
    g_hAlertMeEvent.reset();
  }

  // "AlertMe" as the configuration file gives it.
  void SetAlertMe(int alertMe) {
    std::string folder = env.Root() + "/program/";
    std::filesystem::create_directories(folder + "Config");
    velmora::test::WriteFile(folder + "Config/Config.ini",
                             "[Operation]\nGUID=1\nAlertMe=" + std::to_string(alertMe) + "\n");
    InitConfig(folder);
  }

  velmora::test::ScopedTestEnvironment env;
  RMCallbackBlock block{};
};

struct NotifyCase {
  const char* name;
  uint32_t threshold;
  int alertMe;
  std::vector<Rating> ratings;
  uint32_t queries, threats;
  bool alerted;
  std::vector<Fields> requests;
};

void PrintTo(const NotifyCase& c, std::ostream* out) { *out << c.name; }

class UrlFilterNotifyTableTest : public UrlFilterNotifyTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(UrlFilterNotifyTableTest, CountsLogsAndAlertsAsRated) {
  const NotifyCase& c = GetParam();
  SetAlertMe(c.alertMe);
  g_UrlFilterConfig.CredScrThreshold = c.threshold;
  block.WebQueryCount = 10;
  block.WebThreatCount = 20;
  CommandPipeStandIn service;
  for (const Rating& rating : c.ratings) Notify(rating);
  EXPECT_EQ(block.WebQueryCount - 10, c.queries);
  EXPECT_EQ(block.WebThreatCount - 20, c.threats);
  EXPECT_EQ(block.AlertKind, c.alerted ? 1 : 7);
  EXPECT_EQ(g_hAlertMeEvent->TestSignalled(), c.alerted);
  ASSERT_TRUE(service.WaitForRequests(c.requests.size()));
  std::vector<Fields> received;
  for (const std::u16string& request : service.Requests()) received.push_back(CommandPipeStandIn::Fields(request));
  EXPECT_EQ(received, c.requests);
}

const Fields kLogged = {u"LOG_ADD_ONE_EVENT", u"0", u"1", u"1", u"http://a.example/?q='x'"};
const Fields kListed = {u"LOG_ADD_NONSCORED_URL", u"http://a.example/?q='x'"};
const Fields kUnlisted = {u"LOG_REMOVE_NONSCORED_URL", u"http://a.example/?q='x'"};
constexpr char16_t kUrl[] = u"http://a.example/?q='x'";

INSTANTIATE_TEST_SUITE_P(
    RmURLFilterNotify, UrlFilterNotifyTableTest,
    ::testing::Values(NotifyCase{"OtherProtocol", 65, 1, {{kUrl, 10, 2}}, 0, 0, false, {}},
                      NotifyCase{"AtTheThreshold", 65, 1, {{kUrl, 65}}, 1, 1, true, {kLogged, kUnlisted}},
                      NotifyCase{"AboveTheThreshold", 65, 1, {{kUrl, 66}}, 1, 0, false, {kUnlisted}},
                      NotifyCase{"Unrated", 65, 1, {{kUrl, 71}}, 1, 0, false, {kListed}},
                      NotifyCase{"UnratedThenRated", 65, 1, {{kUrl, 71}, {kUrl, 66}}, 2, 0, false, {kListed, kUnlisted}},
                      NotifyCase{"UnratedUnderAHighThreshold", 80, 1, {{kUrl, 71}}, 1, 1, true, {kLogged, kListed}},
                      NotifyCase{"NoAlertWanted", 65, 0, {{kUrl, 3}}, 1, 1, false, {kLogged, kUnlisted}},
                      // The comparison is unsigned: the highest rating is never dangerous.
                      NotifyCase{"HighestRating", 65, 1, {{kUrl, 4294967295u}}, 1, 0, false, {kUnlisted}}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

TEST_F(UrlFilterNotifyTest, WithoutTheCommandPipeCountersAndAlertStillChange) {
  Notify({u"http://b.example/", 0});
  EXPECT_EQ(block.WebQueryCount, 1u);
  EXPECT_EQ(block.WebThreatCount, 1u);
  EXPECT_EQ(block.AlertKind, 1);
  EXPECT_TRUE(g_hAlertMeEvent->TestSignalled());
}

TEST_F(UrlFilterNotifyTest, AnAddressWithoutTerminatorIsReadWithinItsRecord) {
  CommandPipeStandIn service;
  HVPX_URLF_NOTIFY record;
  std::fill(std::begin(record.URL), std::end(record.URL), u'u');
  record.Score = 71;
  RmURLFilterNotify(1, kHvpxProtocolHttp, 0, 0, &record);
  ASSERT_TRUE(service.WaitForRequests(1));
  EXPECT_EQ(CommandPipeStandIn::Fields(service.Requests()[0]), Fields({u"LOG_ADD_NONSCORED_URL", std::u16string(649, u'u')}));
}

TEST_F(UrlFilterNotifyTest, ConcurrentCallsLoseNoIncrement) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kCallsEach; ++i) Notify({u"http://c.example/", static_cast<uint32_t>(i % 2 == 0 ? 10 : 90)});
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(block.WebQueryCount, static_cast<uint32_t>(kThreads * kCallsEach));
  EXPECT_EQ(block.WebThreatCount, static_cast<uint32_t>(kThreads * kCallsEach / 2));
}

}  // namespace
