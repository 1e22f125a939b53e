// The road from the wire to the backend's verdict, run as a user runs it: a temporary
// installation in console mode, the driver stand-in replaying a bot's IRC session, and the
// reference backend on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HVBotAlertAgent.h"
#include "RMCallbackBlock.h"
#include "kavo_RegData.h"
#include "platform/event.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/profile.h"
#include "platform/wait.h"
#include "reference_backend.h"
#include "registry_values.h"
#include "test_env.h"

namespace {

using velmora::test::JsonMember;
using velmora::test::LaunchProgram;
using velmora::test::ReadFile;
using velmora::test::ReferenceBackend;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;

// The exact text expected as the "report" member of the backend's records; tests compare it byte
// for byte, so any change to the fields the service sends or to the generated session changes this
// string too.
constexpr char kBotSessionReport[] =
    "bd_agentid=agent-it&et_1=0&d1_1=0&et_2=201&d1_2=3405803783&d2_2=6667&et_3=206&d1_3=.ddos.syn&d2_3=124846283"
    "&et_4=206&d1_4=.scan.start&d2_4=124846283&et_5=601&d1_5=F7EB765F549E4B635373D9CF1ACA4728569D5F22";

// Each test gets a fresh installation, a log host writing debug traces to trace.log, the product
// key, a running reference backend and a generated bot capture; tests then start the replay driver
// before the service, and TearDown stops whatever is still running.
class LiveBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = env.MakeInstallation();
    // Every program launched afterwards inherits this working directory.
    ASSERT_EQ(::chdir(env.Root().c_str()), 0);
    const std::string hostFolder = env.Root() + "/loghost/";
    std::filesystem::create_directories(hostFolder);
    std::filesystem::copy_file(install + "LogHost", hostFolder + "LogHost");
    traceFile = hostFolder + "trace.log";
    // The debug settings written beside the log host's copy name trace.log, which Traces() and
    // WaitForTrace() reread in full on every poll.
    WriteFile(hostFolder + "qzdebug.ini", "[debug]\ndebuglog=" + traceFile + "\ndebuglevel=8\n");
    Launch(hostFolder + "LogHost", "");
    // SetUp goes on only once the log host's pipe answers; WaitUntil returns false on timeout and
    // the ASSERT ends the test there.
    ASSERT_TRUE(WaitUntil([] { return platform::WaitNamedPipe("Log_ServerNamePipe", 0); }));
    velmora::test::PutProductKey(kProductKeyPath);
    ASSERT_TRUE(backend.Start(env.Root()));
    capture = env.Root() + "/bot.pcap";
    // Writes the capture that StartReplayDriver replays; a path holding a single quote would break
    // the shell command.
    ASSERT_EQ(std::system((install + "velmora-botsession '" + capture + "'").c_str()), 0);
  }

  void TearDown() override {
    // Newest first, so the service ends before the driver and log host it talks to; waitpid with
    // WNOHANG returning 0 means still running, while ended processes are only reaped.
    for (auto pid = started.rbegin(); pid != started.rend(); ++pid) {
      if (::waitpid(*pid, nullptr, WNOHANG) == 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
      }
    }
  }

  pid_t Launch(const std::string& program, const std::string& arguments) {
    pid_t pid = LaunchProgram(program, arguments);
    // Only real pids are kept, so TearDown never calls kill with 0 or -1, which would signal a
    // whole process group or every process.
    if (pid > 0) started.push_back(pid);
    return pid;
  }

  void StartReplayDriver() {
    Launch(install + "HVPassthru", "--replay \"" + capture + "\"");
    // The driver counts as ready once its device path exists; without it the service traces a
    // CreateFile failure, as the last test shows.
    ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(platform::DevicePath("HVPassthru")); }));
  }

  // Polls and posts quickly; backendSection says where the backend is and whom to trust.
  pid_t StartService(const std::string& backendSection) {
    std::filesystem::create_directories(install + "Config");
    // An interval of 200 for polling and 1000 for posting keeps each test short; the backend
    // section is appended after [Operation].
    WriteFile(install + "Config/Config.ini",
              "[Operation]\nGUID=agent-it\nNetMonitorInterval=200\nSendToBackEndInterval=1000\n" + backendSection);
    pid_t pid = Launch(install + "Corvane", "-console");
    // A timeout here only records a failure with the traces so far; the pid is returned either way
    // so TearDown still stops the process.
    EXPECT_TRUE(WaitForTrace("[MonitorConfigDirectory] >>>")) << Traces();
    return pid;
  }

  // As any tool can: write the signalled byte into the stop event's file.
  void SetStopEvent() {
    // The stop event is a file under the named-object path; writing "1" at offset 0 signals it,
    // and the open fails if the service has not created it yet.
    int fd = ::open(platform::NamedObjectPath(kSvcStopEventName).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "1", 1, 0), 1);
    ::close(fd);
  }

  RMCallbackBlock ReadBlock() const {
    RMCallbackBlock block{};
    const std::string bytes = ReadFile(platform::NamedObjectPath(kRMCallbackBlockName));
    // A file of any other size leaves the block zeroed, so Botted and AlertKind read as 0 until a
    // whole block has been written.
    if (bytes.size() == sizeof block) std::memcpy(&block, bytes.data(), sizeof block);
    return block;
  }

  std::string Traces() const { return ReadFile(traceFile); }
  bool WaitForTrace(const std::string& text) {
    return WaitUntil([&] { return Traces().find(text) != std::string::npos; });
  }

  velmora::test::ScopedTestEnvironment env;
  std::string install;
  std::string traceFile;
  std::string capture;
  ReferenceBackend backend;
  std::vector<pid_t> started;
};

// Follows one report from the replayed session through the backend's verdict: the Botted flag, the
// rewritten interval, a config reload, the alert event and a clean stop.
TEST_F(LiveBackendTest, ReplayedBotIsReportedJudgedAndMarkedBotted) {
  StartReplayDriver();
  pid_t service = StartService(backend.ConfigSection());
  ASSERT_TRUE(backend.WaitForReports(1));
  EXPECT_EQ(JsonMember(backend.Reports()[0], "report"), kBotSessionReport);
  EXPECT_TRUE(WaitUntil([&] { return ReadBlock().Botted == 1; }));
  EXPECT_TRUE(WaitUntil([&] {
    // The backend's answer makes the service write 60000 into SendToBackEndInterval; this reads
    // the file itself, not the service's memory.
    return platform::GetPrivateProfileIntA("Operation", "SendToBackEndInterval", 0,
                                           (install + "Config/Config.ini").c_str()) == 60000;
  }));
  // The configuration thread reloads the written file: the first load and this one.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string traces = Traces();
    size_t loads = 0;
    // Counts matches by restarting the search one character past each hit, so two reload traces
    // give 2.
    for (size_t at = traces.find("[LoadConfig] <<<"); at != std::string::npos; at = traces.find("[LoadConfig] <<<", at + 1)) {
      ++loads;
    }
    return loads >= 2;
  }));
  EXPECT_TRUE(WaitForTrace("[HandleServerAnswer] Botted = 1"));
  // The command service answers the alert question ("AlertMe" is 1 by default): the alert is raised.
  EXPECT_TRUE(WaitForTrace("[HandleServerAnswer] botted event set"));
  auto alert = platform::Event::OpenNamed(kAlertMeEventName);
  ASSERT_NE(alert, nullptr);
  // A zero timeout only polls: the alert event must already be signalled.
  EXPECT_EQ(platform::WaitForOne(*alert, 0), platform::WAIT_OBJECT_0);
  EXPECT_EQ(ReadBlock().AlertKind, 0);
  SetStopEvent();
  EXPECT_EQ(WaitForExit(service, 30000), 0);
  // After the stop there is still exactly one record, so the same findings were not posted twice.
  EXPECT_EQ(backend.Reports().size(), 1u);  // the findings went out once
}

TEST_F(LiveBackendTest, OverloadedBackendLengthensTheIntervalWithinItsBounds) {
  ASSERT_TRUE(backend.Control("status=503"));
  StartReplayDriver();
  pid_t service = StartService(backend.ConfigSection());
  const std::string backOff = "[SendToBackendServer] service unavailable, reset send to backend interval to be ";
  ASSERT_TRUE(WaitForTrace(backOff));
  const std::string traces = Traces();
  // std::stol reads the digits right after the trace text and stops at the first non-digit.
  const long lengthened = std::stol(traces.substr(traces.find(backOff) + backOff.size()));
  // The new interval must lie between the configured 1000 ms and 1000 + 32767 ms.
  EXPECT_GE(lengthened, 1000);
  EXPECT_LE(lengthened, 1000 + 32767);
  SetStopEvent();
  EXPECT_EQ(WaitForExit(service, 30000), 0);
  // No post was accepted, so the verdict never arrived and Botted stays 0.
  EXPECT_EQ(ReadBlock().Botted, 0);
}

TEST_F(LiveBackendTest, RefusedReportKeepsItsFindingsForTheNextOne) {
  ASSERT_TRUE(backend.Control("status=404"));
  StartReplayDriver();
  pid_t service = StartService(backend.ConfigSection());
  ASSERT_TRUE(backend.WaitForReports(1));
  EXPECT_TRUE(WaitForTrace("[SendToBackendServer] return error code 404"));
  ASSERT_TRUE(backend.Control("status=200"));
  // Waits until the latest record shows an accepted post after the backend was switched back to
  // 200.
  ASSERT_TRUE(WaitUntil([&] { return backend.Reports().back().find("\"status\":200") != std::string::npos; }));
  // The replay served its frames once: every report carries the same findings.
  for (const std::string& line : backend.Reports()) EXPECT_EQ(JsonMember(line, "report"), kBotSessionReport) << line;
  EXPECT_TRUE(WaitUntil([&] { return ReadBlock().Botted == 1; }));
  SetStopEvent();
  EXPECT_EQ(WaitForExit(service, 30000), 0);
}

TEST_F(LiveBackendTest, UntrustedBackendGetsNoReportAndTheTraceSaysWhy) {
  StartReplayDriver();
  // Only server and port, with no CAFile key, unlike the sections built elsewhere.
  pid_t service = StartService("[Backend Server]\nServer=127.0.0.1\nPort=" + std::to_string(backend.Port()) + "\n");
  EXPECT_TRUE(WaitForTrace("[SendToBackendServer] post fail"));
  EXPECT_TRUE(WaitForTrace("certificate"));
  SetStopEvent();
  EXPECT_EQ(WaitForExit(service, 30000), 0);
  EXPECT_TRUE(backend.Reports().empty());
  EXPECT_EQ(ReadBlock().Botted, 0);
}

TEST_F(LiveBackendTest, StalledBackendDoesNotHoldTheStop) {
  // The backend takes the request and holds it without answering.
  ASSERT_TRUE(backend.Control("stall=1"));
  StartReplayDriver();
  pid_t service = StartService(backend.ConfigSection());
  ASSERT_TRUE(backend.WaitForReports(1));
  SetStopEvent();
  // Far less than the transfer bound of 120 s.
  EXPECT_EQ(WaitForExit(service, 15000), 0);
  // The cut-off transfer is traced as a failed post only after the stop has begun.
  EXPECT_TRUE(WaitForTrace("[SendToBackendServer] post fail"));
  // Puts the backend back to normal answers before the fixture is torn down.
  EXPECT_TRUE(backend.Control("stall=0"));
}

// No replay driver is started here, so the device the service opens does not exist.
TEST_F(LiveBackendTest, MissingDriverIsTracedAndFlaggedAndTheServiceStillStops) {
  pid_t service = StartService(backend.ConfigSection());
  EXPECT_TRUE(WaitForTrace("CreateFile fail (2)."));
  // The service records the missing driver in the status block as LastErrorCode 1.
  EXPECT_TRUE(WaitUntil([&] { return ReadBlock().LastErrorCode == 1; }));
  SetStopEvent();
  EXPECT_EQ(WaitForExit(service, 30000), 0);
  EXPECT_TRUE(WaitForTrace("[MonitorThread] g_hSvcStopEvent happened"));
  EXPECT_TRUE(backend.Reports().empty());
}

}  // namespace
