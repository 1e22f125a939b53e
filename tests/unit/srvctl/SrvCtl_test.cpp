// The service-control library against the local web proxy's service program, registered in a
// private service table with the switches that make it slow, stubborn or failing.
#include "SrvCtl.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

using namespace platform;
using velmora::test::ScopedTestEnvironment;

constexpr char kProxy[] = "hvproxy";
// Every image path quotes this program and adds the switches that set how it behaves.
const std::string kProgram = VELMORA_DIST_DIR "/hvproxy";

// Every extra argument is zero. ArgumentsAndUnknownNames shows that nonzero values in some of
// these positions are refused.
uint32_t Start(const char* name) { return SCStartService(nullptr, name, 0, 0, 0, 0); }
uint32_t Stop(const char* name) { return SCStopService(nullptr, name, 0, 0, 0, 0, 0); }

class SrvCtlTest : public ::testing::Test {
 protected:
  // The wait variable is unset first so a shortened wait cannot reach the next test. Then every
  // process still attached to a registered name is killed, including services left starting or
  // refusing stops.
  void TearDown() override {
    ::unsetenv(kSrvCtlWaitVariable);
    // A name registered twice is listed twice. The second query then finds no process, so nothing
    // is killed twice.
    for (const std::string& name : m_registered) {
      SERVICE_STATUS_PROCESS status = Status(name.c_str());
      if (status.dwProcessId != 0) ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
    }
  }

  // Registers the proxy's program under the name, replacing an earlier registration.
  void Register(const char* name, const std::string& imagePath) {
    ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::u16string wideName = Utf8ToUtf16(name);
    // An earlier registration under the same name is deleted first, so each call replaces the
    // image path, as the loop in AStartThatEndsStoppedAnswersWhy needs.
    if (ScHandle old = OpenServiceW(manager, wideName.c_str(), SERVICE_ALL_ACCESS)) DeleteService(old);
    ScHandle service = CreateServiceW(manager, wideName.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, Utf8ToUtf16(imagePath).c_str());
    ASSERT_TRUE(service.Valid()) << GetLastError();
    m_registered.push_back(name);
  }
  void RegisterProxy(const std::string& switches) { Register(kProxy, "\"" + kProgram + "\" " + switches); }

  SERVICE_STATUS_PROCESS Status(const char* name) {
    SERVICE_STATUS_PROCESS status;
    ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ScHandle service = OpenServiceW(manager, Utf8ToUtf16(name).c_str(), SERVICE_ALL_ACCESS);
    EXPECT_TRUE(QueryServiceStatusEx(service, &status)) << name;
    return status;
  }

  // The wait is read through kSrvCtlWaitVariable, and 300 is short enough for the delayed programs
  // below to exceed it.
  void ShortenWaits() { ::setenv(kSrvCtlWaitVariable, "300", 1); }

  ScopedTestEnvironment m_env;
  std::vector<std::string> m_registered;
};

TEST_F(SrvCtlTest, ArgumentsAndUnknownNames) {
  int manager = 0;
  // Any manager pointer is answered ERROR_NOT_SUPPORTED.
  EXPECT_EQ(SCStartService(&manager, kProxy, 0, 0, 0, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(SCStopService(&manager, kProxy, 0, 0, 0, 0, 0), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(SCStartService(nullptr, nullptr, 0, 0, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SCStopService(nullptr, nullptr, 0, 0, 0, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SCStartService(nullptr, kProxy, 0, 0, 0, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SCStartService(nullptr, kProxy, 1, 0, 0, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SCStopService(nullptr, kProxy, 0, 0, 0, 0, 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SCStopService(nullptr, kProxy, 0, 1, 0, 0, 0), ERROR_INVALID_PARAMETER);
  // Run before anything is registered, so the name is unknown to the service table.
  EXPECT_EQ(Start(kProxy), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Stop(kProxy), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Start(""), ERROR_INVALID_PARAMETER);
}

TEST_F(SrvCtlTest, StopReturnsOnceTheProcessEndedSoThatAStartAtOnceSucceeds) {
  RegisterProxy("--stop-delay 2000");
  // A registered but stopped service answers ERROR_SERVICE_NOT_ACTIVE, not success.
  EXPECT_EQ(Stop(kProxy), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_EQ(Start(kProxy), ERROR_SUCCESS);
  SERVICE_STATUS_PROCESS running = Status(kProxy);
  EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(running.dwProcessId, 0u);
  EXPECT_EQ(Start("HVPROXY"), ERROR_SERVICE_ALREADY_RUNNING) << "names compare without regard to case";

  // With a stop delay of 2000, success here means Stop waited for the process to end. The zero
  // process id below confirms it.
  EXPECT_EQ(Stop("HvProxy"), ERROR_SUCCESS);
  SERVICE_STATUS_PROCESS stopped = Status(kProxy);
  EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwProcessId, 0u) << "the process has ended";
  EXPECT_EQ(stopped.dwWin32ExitCode, ERROR_SUCCESS);

  ASSERT_EQ(Start(kProxy), ERROR_SUCCESS);
  SERVICE_STATUS_PROCESS again = Status(kProxy);
  EXPECT_EQ(again.dwCurrentState, SERVICE_RUNNING);
  // A different process id shows the second start launched a new process.
  EXPECT_NE(again.dwProcessId, running.dwProcessId);
}

TEST_F(SrvCtlTest, AServiceThatTakesNoStop) {
  RegisterProxy("--no-stop");
  ASSERT_EQ(Start(kProxy), ERROR_SUCCESS);
  // The program takes no stop control, so Stop answers at once and the service keeps running until
  // TearDown kills it.
  EXPECT_EQ(Stop(kProxy), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(Status(kProxy).dwCurrentState, SERVICE_RUNNING);
}

TEST_F(SrvCtlTest, AStartThatTakesTooLongAndCallsWhileItIsStarting) {
  ShortenWaits();
  RegisterProxy("--start-delay 5000");
  // The shortened wait ends during the start delay and leaves the service start-pending.
  EXPECT_EQ(Start(kProxy), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(Status(kProxy).dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(Start(kProxy), ERROR_SERVICE_ALREADY_RUNNING) << "starting counts as running";
  EXPECT_EQ(Stop(kProxy), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
}

TEST_F(SrvCtlTest, AStopThatTakesTooLongIsWaitedForByTheNextStartAndStop) {
  ShortenWaits();
  RegisterProxy("--stop-delay 1500");
  ASSERT_EQ(Start(kProxy), ERROR_SUCCESS);
  uint32_t first = Status(kProxy).dwProcessId;
  EXPECT_EQ(Stop(kProxy), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(Status(kProxy).dwCurrentState, SERVICE_STOP_PENDING);
  // The second Stop finds the stop already pending and waits on it again, timing out the same way.
  EXPECT_EQ(Stop(kProxy), ERROR_SERVICE_REQUEST_TIMEOUT) << "no second control, the same wait";
  ::unsetenv(kSrvCtlWaitVariable);
  // With the default wait back, Start waits out the pending stop before launching a new process.
  EXPECT_EQ(Start(kProxy), ERROR_SUCCESS) << "waits for the stop, then starts";
  SERVICE_STATUS_PROCESS status = Status(kProxy);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(status.dwProcessId, first);
}

TEST_F(SrvCtlTest, AStartThatEndsStoppedAnswersWhy) {
  // For --fail-start, a nonzero first number is the answer, otherwise a nonzero second one, and
  // two zeros give ERROR_PROCESS_ABORTED. A program that exits before its dispatcher runs gives
  // the start timeout, and a missing program gives ERROR_FILE_NOT_FOUND.
  const struct {
    std::string imagePath;
    uint32_t expected;
  } cases[] = {
      {"\"" + kProgram + "\" --fail-start 5 0", 5},
      {"\"" + kProgram + "\" --fail-start 0 7", 7},
      {"\"" + kProgram + "\" --fail-start 4 7", 4},
      {"\"" + kProgram + "\" --fail-start 0 0", ERROR_PROCESS_ABORTED},
      {"\"" + kProgram + "\" --no-such-switch", ERROR_SERVICE_REQUEST_TIMEOUT},  // ends before its dispatcher
      {"\"/nonexistent/hvproxy\"", ERROR_FILE_NOT_FOUND},
  };
  // The same name is registered again for each case, and every case must end stopped.
  for (const auto& entry : cases) {
    Register(kProxy, entry.imagePath);
    EXPECT_EQ(Start(kProxy), entry.expected) << entry.imagePath;
    EXPECT_EQ(Status(kProxy).dwCurrentState, SERVICE_STOPPED) << entry.imagePath;
  }
}

TEST_F(SrvCtlTest, TheProxyServiceRunsOnlyUnderTheManager) {
  // Started outside the manager, the program prints an error and exits with 1. stderr is merged so
  // the message is captured.
  FILE* output = ::popen(("\"" + kProgram + "\" 2>&1").c_str(), "r");
  ASSERT_NE(output, nullptr);
  char text[256] = {};
  // At most 255 bytes are read, so text stays terminated for the failure message.
  size_t length = ::fread(text, 1, sizeof text - 1, output);
  int status = ::pclose(output);
  EXPECT_NE(std::string(text, length).find("err = 1063"), std::string::npos) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST_F(SrvCtlTest, TheToolPrintsTheAnswer) {
  RegisterProxy("");
  const std::string tool = VELMORA_DIST_DIR "/srvctl";
  // The cases run in order against one registration. The second start finds the service running
  // because names ignore case, and the first stop ends it. A zero answer exits 0, a nonzero one is
  // printed and exits 1, and an unknown command prints nothing on stdout and exits 2.
  const struct {
    std::string arguments;
    std::string printed;
    int exitCode;
  } cases[] = {
      {"start hvproxy", "start hvproxy: 0\n", 0},
      {"start HVPROXY", "start HVPROXY: 1056\n", 1},
      {"stop hvproxy", "stop hvproxy: 0\n", 0},
      {"stop nothing", "stop nothing: 1060\n", 1},
      {"restart hvproxy", "", 2},
  };
  for (const auto& entry : cases) {
    // stderr goes to /dev/null so only the printed answer is compared.
    FILE* output = ::popen((tool + " " + entry.arguments + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(output, nullptr);
    char text[256] = {};
    size_t length = ::fread(text, 1, sizeof text - 1, output);
    int status = ::pclose(output);
    EXPECT_EQ(std::string(text, length), entry.printed) << entry.arguments;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == entry.exitCode) << entry.arguments;
  }
}

}  // namespace
