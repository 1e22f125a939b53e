/*
 * Exercises the backend reporting path: URL building from the configured port, the bounded
 * back-off of the send interval, DoSend posting the live finding store to a local reference
 * backend, and the sender thread's loop. PostTest starts the backend for each test, points
 * Config.ini at it and builds a curl handle, so each post travels over a real connection. The
 * finding store, LastSendTime and the stop event are globals shared with the code under test, so
 * the fixture resets them before and after each test. Findings leave the store only when the
 * backend answers 200; another status or a transport failure keeps them for the next report.
 */
#include "SendToBackend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "DoInternetConnection.h"
#include "ParsePacketResult.h"
#include "agent_settings.h"
#include "dhcpl_DhcpListen.h"
#include "kavo_RegData.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "reference_backend.h"
#include "test_env.h"

namespace {

using velmora::test::JsonMember;
using velmora::test::ReferenceBackend;

struct UrlCase {
  int32_t port;
  const char* url;
};

TEST(BackendUrlTest, PortFrom1To65535AddsPortAndObject) {
  // Ports 1 through 65535 give host, port and object path; 0, 65536 and a negative port fall back
  // to the bare host.
  const UrlCase cases[] = {{443, "https://backend.velmora.example:443/botdetect/botdetect.php"},
                           {1, "https://backend.velmora.example:1/botdetect/botdetect.php"},
                           {65535, "https://backend.velmora.example:65535/botdetect/botdetect.php"},
                           {0, "https://backend.velmora.example"},
                           {65536, "https://backend.velmora.example"},
                           {-443, "https://backend.velmora.example"}};
  for (const UrlCase& c : cases) {
    CConfigSettings settings;
    settings.BackendPort = c.port;
    EXPECT_EQ(BackendUrl(settings), c.url) << c.port;
  }
}

TEST(BackOffTest, LengthensWithinTheCeiling) {
  struct Case {
    uint32_t current, random, expected;
  };
  // The cases fit one rule: a current interval above 1200000 gives 1200000, otherwise the result
  // is current plus random modulo (1200000 - current + 1). For example, 1199990 leaves room 10, so
  // 32767 % 11 = 9 is added, giving 1199999; at 1200000 the modulus is 1 and nothing is added.
  const Case cases[] = {{10000, 0, 10000},           {10000, 32767, 42767},       {1200000, 32767, 1200000},
                        {1500000, 5, 1200000},       {1199990, 32767, 1199990 + 32767 % 11},
                        {0xFFFFFFFF, 0, 1200000}};
  for (const Case& c : cases) EXPECT_EQ(BackedOffInterval(c.current, c.random), c.expected) << c.current;
}

TEST(BackOffTest, ChangesOnlyTheIntervalHeldInMemory) {
  velmora::test::ScopedTestEnvironment env;
  backend_test::AgentSettings settings(env);
  // Stored values 0 and -5 still lengthen to at least 10000, and the upper bound 42767 is 10000
  // plus 32767.
  for (const char* stored : {"10000", "0", "-5"}) {
    settings.Write(std::string("SendToBackEndInterval=") + stored + "\n");
    const uint32_t lengthened = LengthenSendInterval();
    EXPECT_GE(lengthened, 10000u) << stored;
    EXPECT_LE(lengthened, 42767u) << stored;
    EXPECT_EQ(CurrentSendInterval(), lengthened);
    LoadConfig();  // the file still holds its own value
    EXPECT_EQ(GetConfig()->SendToBackEndInterval, std::atoi(stored));
  }
}

// Posts of the live store to the reference backend.
class PostTest : public ::testing::Test {
 protected:
  // The backend must be listening before Config.ini names it, and the handle is built after the
  // write so that it is made under these settings.
  void SetUp() override {
    ASSERT_TRUE(backend.Start(env.Root()));
    settings.Write("SendToBackEndInterval=10000\n", backend.ConfigSection());
    ASSERT_EQ(CreateCurlHandle(handle, true, received), CURLE_OK);
    g_ParsePacketResult.Reset();
  }
  void TearDown() override {
    g_ParsePacketResult.Reset();
    g_hSvcStopEvent.reset();
    ::unsetenv("https_proxy");
  }

  // A mail greeting and an IRC server, sent a minute after the last accepted report.
  void RecordFindings() {
    g_ParsePacketResult.AddSmtpHello();
    g_ParsePacketResult.AddIrc(0x0A010203, 6667);
    LastSendTime = platform::TimeNow() - 60;
  }
  // Takes the "report" member of what the reference backend recorded for the index-th request;
  // at() throws when fewer requests arrived.
  std::string Report(size_t index) const { return JsonMember(backend.Reports().at(index), "report"); }

  velmora::test::ScopedTestEnvironment env;
  backend_test::AgentSettings settings{env};
  ReferenceBackend backend;
  std::string received;
  CurlHandle handle;
};

TEST_F(PostTest, AcceptedReportEmptiesTheStoreAndAppliesTheAnswer) {
  RecordFindings();
  g_nNonIpFrames = 12;
  ASSERT_EQ(DoSend(handle.get()), 200);
  ASSERT_EQ(backend.Reports().size(), 1u);
  const std::string report = Report(0);
  // Everything before the greeting record is fixed: the agent id, a record of type 0, then the IRC
  // record 201 with its address and port; the greeting record 703 follows with clock-dependent
  // fields.
  EXPECT_EQ(report.substr(0, report.find("&et_3=703")),
            "bd_agentid=agent-1&et_1=0&d1_1=0&et_2=201&d1_2=167838211&d2_2=6667");
  // An accepted report also zeroes the non-IP frame counter and moves LastSendTime to now.
  EXPECT_EQ(g_nNonIpFrames, 0);
  EXPECT_GE(LastSendTime, platform::TimeNow() - 5);
  EXPECT_EQ(GetConfig()->SendToBackEndInterval, 10000);  // the answer's interval waits for the reload
  LoadConfig();
  // The backend's answer carries interval 60000, which reaches memory only through the reload.
  EXPECT_EQ(CurrentSendInterval(), 60000u);
  // Nothing left: no second request.
  EXPECT_EQ(DoSend(handle.get()), 0);
  EXPECT_EQ(backend.Reports().size(), 1u);
}

TEST_F(PostTest, RefusedReportKeepsItsFindingsForTheNextOne) {
  RecordFindings();
  const int64_t lastSend = LastSendTime;
  ASSERT_TRUE(backend.Control("status=404"));
  EXPECT_EQ(DoSend(handle.get()), 404);
  EXPECT_EQ(LastSendTime, lastSend);
  // The next report is built in a later second.
  ASSERT_TRUE(velmora::test::WaitUntil([] { return platform::TimeNow() > DumpTime; }));
  ASSERT_TRUE(backend.Control("status=200"));
  g_ParsePacketResult.AddSmtpHello();
  EXPECT_EQ(DoSend(handle.get()), 200);
  ASSERT_EQ(backend.Reports().size(), 2u);
  // The same records again, the greeting count now 2, measured from the same LastSendTime.
  const std::string first = Report(0);
  const std::string second = Report(1);
  EXPECT_NE(first.find("&et_3=703&d1_3=1&d2_3="), std::string::npos) << first;
  EXPECT_NE(second.find("&et_3=703&d1_3=2&d2_3="), std::string::npos) << second;
  EXPECT_EQ(first.substr(0, first.find("&et_3")), second.substr(0, second.find("&et_3")));
  EXPECT_GT(std::stoll(second.substr(second.find("&d2_3=") + 6)), std::stoll(first.substr(first.find("&d2_3=") + 6)));
}

TEST_F(PostTest, OverloadedBackendLengthensTheInterval) {
  RecordFindings();
  ASSERT_TRUE(backend.Control("status=503"));
  // A 503 moves the in-memory interval into the same range as the back-off from 10000.
  EXPECT_EQ(DoSend(handle.get()), 503);
  EXPECT_GE(CurrentSendInterval(), 10000u);
  EXPECT_LE(CurrentSendInterval(), 42767u);
  std::string report;
  // DumpResult renders the store without sending, which shows what survived the failed post.
  g_ParsePacketResult.DumpResult(nullptr, report);
  EXPECT_NE(report.find("&et_2=201"), std::string::npos);  // kept
}

TEST_F(PostTest, TransportFailuresKeepTheFindings) {
  struct Case {
    const char* label;
    std::string sections;
    const char* proxyEnvironment;
    int expected;
  };
  const std::string direct = backend.ConfigSection();
  const Case cases[] = {
      {"NothingListens", "[Backend Server]\nServer=127.0.0.1\nPort=1\n", nullptr, -1},
      {"UntrustedCertificate", "[Backend Server]\nServer=127.0.0.1\nPort=" + std::to_string(backend.Port()) + "\n",
       nullptr, -1},
      {"ConfiguredProxyIsUsed", direct + "[Proxy Server]\nServer=127.0.0.1\nPort=1\n", nullptr, -1},
      {"UseProxy2GoesDirectPastTheEnvironment", direct, "http://127.0.0.1:1", 200},
  };
  for (const Case& c : cases) {
    RecordFindings();
    // Only the proxy case sets UseProxy=1, which routes through the [Proxy Server] on the dead
    // port 1; the last case shows that UseProxy=2 connects directly and ignores https_proxy.
    const std::string useProxy = std::string(c.label) == "ConfiguredProxyIsUsed" ? "UseProxy=1\n" : "UseProxy=2\n";
    settings.Write("SendToBackEndInterval=10000\n" + useProxy, c.sections);
    if (c.proxyEnvironment) ::setenv("https_proxy", c.proxyEnvironment, 1);
    // The handle is rebuilt after the write and setenv, so it is made under this case's settings.
    ASSERT_EQ(CreateCurlHandle(handle, true, received), CURLE_OK);
    const size_t before = backend.Reports().size();
    EXPECT_EQ(DoSend(handle.get()), c.expected) << c.label;
    EXPECT_EQ(backend.Reports().size(), before + (c.expected == 200 ? 1 : 0)) << c.label;
    std::string report;
    g_ParsePacketResult.DumpResult(nullptr, report);
    EXPECT_EQ(report.empty(), c.expected == 200) << c.label;
    ::unsetenv("https_proxy");
    // Cleared so the next case starts from its own findings only.
    g_ParsePacketResult.Reset();
  }
}

TEST_F(PostTest, StopEventAbandonsAStalledPost) {
  RecordFindings();
  // DoSend watches this global; the stall holds back the answer, so only the event can end the
  // post.
  g_hSvcStopEvent = platform::Event::Create(true, false);
  ASSERT_TRUE(backend.Control("stall=1"));
  auto post = std::async(std::launch::async, [&] { return DoSend(handle.get()); });
  // Waiting until the backend has recorded the request ensures the post is in flight before the
  // stop.
  ASSERT_TRUE(backend.WaitForReports(1));
  g_hSvcStopEvent->Set();
  // An abandoned post returns -1 and keeps the findings, as a transport failure does.
  EXPECT_EQ(post.get(), -1);
  std::string report;
  g_ParsePacketResult.DumpResult(nullptr, report);
  EXPECT_NE(report.find("&et_2=201"), std::string::npos);
  EXPECT_TRUE(backend.Control("stall=0"));
}

TEST(SenderThreadTest, PostsEachIntervalOnlyWhatWasFoundAndEndsOnTheStopEvent) {
  velmora::test::ScopedTestEnvironment env;
  backend_test::AgentSettings settings(env);
  ReferenceBackend backend;
  ASSERT_TRUE(backend.Start(env.Root()));
  settings.Write("SendToBackEndInterval=100\n", backend.ConfigSection());
  g_ParsePacketResult.Reset();
  g_ParsePacketResult.AddSmtpHello();
  auto stop = platform::Event::Create(true, false);
  // The thread is given the stop event as its argument rather than reading the global.
  auto thread = std::async(std::launch::async, [&] { return _SendToBackendThread(stop.get()); });
  ASSERT_TRUE(backend.WaitForReports(1));
  stop->Set();
  // Setting the event ends the loop with return value 0.
  EXPECT_EQ(thread.get(), 0);
  // Later intervals found the store empty and posted nothing.
  EXPECT_EQ(backend.Reports().size(), 1u);
}

}  // namespace
