/*
 * Tests how the traffic monitor reads and classifies packet batches from the HVPassthru device. A
 * batch is a little-endian 32-bit count followed by CaptureRecord entries. ClassifyDriverBatch is
 * fed batches directly, while ReadDriverPackets reads them from the HVPassthru program, launched
 * as a child that replays a pcap file or captures on the loopback. Each test resets
 * g_ParsePacketResult, reinstalls the permanent dispatcher rules and a fresh callback block, and
 * judges the results by the report text, where each classified DNS query adds one "=601&" entry.
 */
#include "NetworkMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "AgentConfig.h"
#include "HVBotAlertAgent.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "dhcpl_DhcpListen.h"
#include "frames.h"
#include "report_expectations.h"
#include "platform/event.h"
#include "platform/object_namespace.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

using namespace traffic_test;
using velmora::test::LaunchProgram;
using velmora::test::ScopedTestEnvironment;
using velmora::test::WaitUntil;

constexpr char kPassthru[] = VELMORA_DIST_DIR "/HVPassthru";

// The search resumes one byte after each hit, so overlapping matches would count too, though
// "=601&" cannot overlap itself.
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A driver answer: the count, then records of DNS queries sent by this computer.
Bytes Batch(int32_t claimed, size_t wholeRecords, size_t extraBytes) {
  // claimed is written as the count whatever follows it. Each record is zeroed, gets 1 in byte 0
  // and a DNS query frame from byte 4. A nonzero extraBytes adds one more record cut to that
  // length: Batch(3, 2, 700) is 4 count bytes, two whole records and 700 bytes of a third.
  Bytes batch;
  PutLe32(batch, static_cast<uint32_t>(claimed));
  for (size_t i = 0; i < wholeRecords + (extraBytes ? 1 : 0); ++i) {
    Bytes record(sizeof(CaptureRecord), 0);
    record[0] = 1;
    const Bytes frame = DnsQuery(kLocal, "host" + std::to_string(i) + ".example");
    std::copy(frame.begin(), frame.end(), record.begin() + 4);
    batch.insert(batch.end(), record.begin(), record.begin() + (i < wholeRecords ? record.size() : extraBytes));
  }
  return batch;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(env.Root() + "/app/Config");
    InitConfig(env.Root() + "/app/");
    // Reset in SetUp so results of an earlier test cannot reach this test's report.
    g_ParsePacketResult.Reset();
    g_ParsePacketResult.SetReportFlags(0);
    RegisterPermanentRules(g_PacketDispatcher);
    block = RMCallbackBlock{};
    g_pRMCallbackBlock = &block;
  }
  void TearDown() override {
    // The device connection is closed before the programs are signalled, and each signalled
    // program is reaped with waitpid.
    CloseDriver();
    g_pRMCallbackBlock = nullptr;
    for (pid_t pid : drivers) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    g_ParsePacketResult.Reset();
  }

  std::string Report() {
    std::string report;
    // The report begins with the agent id passed here.
    g_ParsePacketResult.DumpResult(nullptr, report, "ID");
    return report;
  }

  // Starts the driver stand-in; -1 when it ended before it served the device (its exit code is
  // then in exitCode).
  pid_t StartDriver(const std::string& arguments, int* exitCode = nullptr) {
    pid_t pid = LaunchProgram(kPassthru, arguments);
    int status = 0;
    bool ended = false;
    // The wait ends when the child has exited, which the WNOHANG waitpid also reaps, or when the
    // device path exists.
    WaitUntil([&] {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      return ended || std::filesystem::exists(platform::DevicePath("HVPassthru"));
    });
    // An ended child is already reaped, so it is not added to drivers.
    if (ended) {
      if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return -1;
    }
    drivers.push_back(pid);
    return pid;
  }
  void StopDriver(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Removed so that TearDown does not signal or wait for it again.
    std::erase(drivers, pid);
  }

  ScopedTestEnvironment env;
  RMCallbackBlock block;
  std::vector<pid_t> drivers;
};

TEST_F(MonitorTest, OnlyTheWholeRecordsOfAnAnswerAreClassified) {
  struct Case {
    int32_t claimed;
    size_t whole, extraBytes;
    int32_t used;
  };
  // Used is the smaller of claimed and whole records, and zero for a count of zero or below. {3,
  // 2, 700} claims three but only two are whole, {139, 2, 1467} also stops at two, and {-1, 2, 0}
  // uses none.
  const Case cases[] = {{2, 2, 0, 2},   {3, 2, 700, 2}, {139, 2, 1467, 2}, {5, 0, 1000, 0},
                        {-1, 2, 0, 0},  {0, 2, 0, 0},   {1, 2, 0, 1}};
  for (const Case& c : cases) {
    g_ParsePacketResult.Reset();
    Bytes batch = Batch(c.claimed, c.whole, c.extraBytes);
    // An exact-size copy, so that the sanitizer sees any read past the answer.
    auto answer = std::make_unique<uint8_t[]>(batch.size());
    std::memcpy(answer.get(), batch.data(), batch.size());
    EXPECT_EQ(ClassifyDriverBatch(std::span<uint8_t>(answer.get(), batch.size())), c.used) << c.claimed;
    EXPECT_EQ(Count(Report(), "=601&"), static_cast<size_t>(c.used)) << c.claimed;
  }
  // Three bytes cannot hold the count, so nothing is classified.
  uint8_t shortAnswer[3] = {1, 0, 0};
  EXPECT_EQ(ClassifyDriverBatch(shortAnswer), 0);
}

TEST_F(MonitorTest, WithoutADriverEveryPollMarksItMissingAndTheThreadStillStops) {
  // With no device the poll still returns 0, and LastErrorCode 1 marks the driver as missing.
  EXPECT_EQ(ReadDriverPackets(), 0);
  EXPECT_EQ(block.LastErrorCode, 1);
  velmora::test::WriteFile(env.Root() + "/app/Config/Config.ini", "[Operation]\nNetMonitorInterval=-5\n");
  LoadConfig();
  auto stop = platform::Event::Create(true, false);
  // The stop is set straight away, and MonitorThread must still return 0 with NetMonitorInterval
  // at -5.
  auto thread = std::async(std::launch::async, [&] { return MonitorThread(stop.get()); });
  stop->Set();
  EXPECT_EQ(thread.get(), 0);
}

TEST_F(MonitorTest, ReplayedBotSessionReachesTheClassifier) {
  const std::string capture = env.Root() + "/bot.pcap";
  // The capture comes from a helper program in the distribution folder. The report is compared
  // whole, so every entry and its order must match.
  ASSERT_EQ(std::system((std::string(VELMORA_DIST_DIR "/velmora-botsession '") + capture + "'").c_str()), 0);
  ASSERT_GT(StartDriver("--replay \"" + capture + "\""), 0);
  EXPECT_EQ(ReadDriverPackets(), 0);
  EXPECT_EQ(block.LastErrorCode, 0);
  EXPECT_EQ(Report(),
            "bd_agentid=ID&et_1=0&d1_1=0&et_2=201&d1_2=3405803783&d2_2=6667&et_3=206&d1_3=.ddos.syn&d2_3=124846283"
            "&et_4=206&d1_4=.scan.start&d2_4=124846283&et_5=601&d1_5=F7EB765F549E4B635373D9CF1ACA4728569D5F22");
}

TEST_F(MonitorTest, AFailedReadClosesTheDriverAndTheNextPollOpensItAgain) {
  const std::string capture = env.Root() + "/dns.pcap";
  WriteBytes(capture, Pcap({DnsQuery(kLocal, "first.example"), DnsQuery(kLocal, "second.example")}));
  pid_t first = StartDriver("--replay \"" + capture + "\"");
  ASSERT_GT(first, 0);
  ReadDriverPackets();
  EXPECT_EQ(Count(Report(), "=601&"), 2u);
  StopDriver(first);
  g_ParsePacketResult.Reset();
  // This read fails on the connection to the ended program and drops it, so the next read opens
  // the device again.
  ReadDriverPackets();  // fails on the old connection and forgets it
  ASSERT_GT(StartDriver("--replay \"" + capture + "\""), 0);
  ReadDriverPackets();
  EXPECT_EQ(Count(Report(), "=601&"), 2u);
  EXPECT_EQ(block.LastErrorCode, 0);
}

TEST_F(MonitorTest, DriverStandInRefusesBadArguments) {
  const std::string capture = env.Root() + "/dns.pcap";
  WriteBytes(capture, Pcap({DnsQuery(kLocal, "first.example")}));
  // Each argument set must make the program exit with 1 before it serves the device: none at all,
  // --replay without a path, a missing file, a folder, an unknown interface, --interface with
  // --replay, --loop with an interface, and an unknown switch.
  const std::string cases[] = {"",
                               "--replay",
                               "--replay \"" + env.Root() + "/missing.pcap\"",
                               "--replay \"" + env.Root() + "\"",
                               "--interface velmora-none0",
                               "--interface lo --replay \"" + capture + "\"",
                               "--interface lo --loop",
                               "--bogus"};
  for (const std::string& arguments : cases) {
    int exitCode = -2;
    EXPECT_EQ(StartDriver(arguments, &exitCode), -1) << arguments;
    EXPECT_EQ(exitCode, 1) << arguments;
  }
}

TEST_F(MonitorTest, DriverStandInRunsAsAServiceOfTheServiceManager) {
  using namespace platform;
  const std::string capture = env.Root() + "/dns.pcap";
  WriteBytes(capture, Pcap({DnsQuery(kLocal, "service.example")}));
  // The program is registered under the service manager with a replay, started, stopped through a
  // stop control and finally deleted.
  ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  const std::u16string command = Utf8ToUtf16(std::string("\"") + kPassthru + "\" --replay \"" + capture + "\"");
  ScHandle service = CreateServiceW(manager, u"HVPassthru", u"HVPassthru packet driver", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str());
  ASSERT_TRUE(service.Valid()) << GetLastError();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS status;
  EXPECT_TRUE(WaitUntil([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING; }));
  // Reads are repeated because the program may report running before it serves the device.
  EXPECT_TRUE(WaitUntil([&] {
    ReadDriverPackets();
    return Count(Report(), "=601&") == 1;
  }));
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(WaitUntil([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; }));
  DeleteService(service);
}

TEST_F(MonitorTest, LiveDnsQueryOnTheLoopbackReachesTheClassifier) {
  int exitCode = 0;
  // Capturing on lo may be refused here, and the test is then skipped rather than failed.
  if (StartDriver("--interface lo", &exitCode) < 0) {
    GTEST_SKIP() << "HVPassthru cannot capture on lo here (exit " << exitCode << "; capturing needs CAP_NET_RAW)";
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  // Port 53 on the loopback needs no resolver to answer, because only the outgoing query is
  // captured.
  resolver.sin_port = htons(53);
  resolver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Bytes query = DnsMessage(WireName("live.velmora.example"));
  bool found = false;
  // A few queries at most: the capture may start a moment after the device is served.
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    ::sendto(udp, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver);
    // Each attempt waits a bounded time, and another query is sent only while the name has not
    // been seen.
    found = WaitUntil([&] {
      ReadDriverPackets();
      // Other programs' traffic on the loopback may be there too; this query's name must be.
      return Report().find(ExpectedDigest("live.velmora.example")) != std::string::npos;
    }, 500);
  }
  ::close(udp);
  EXPECT_TRUE(found) << Report();
}

}  // namespace
