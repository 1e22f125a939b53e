// CorvaneLite on an installation made by install.sh, talked to the way the tray and other
// clients do, with the services' states read from the service manager. The folder holds a blank.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "HVBotAlertAgentLite.h"
#include "KAVOL_Command.h"
#include "KAVOcl_Common.h"
#include "SrvCtl.h"
#include "pipe_Util.h"
#include "platform/error.h"
#include "platform/event.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "install_script.h"
#include "log_host.h"
#include "registry_values.h"
#include "test_env.h"

namespace {

using namespace platform;
using velmora::test::IsRunning;
using velmora::test::RunInstallScript;
using velmora::test::LaunchProgram;
using velmora::test::PutDword;
using velmora::test::ScopedLogHost;
using velmora::test::ScopedTestEnvironment;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;

// A program that ends with -1 is seen by the waiting parent with only its low eight bits, so a
// failed start reads as 255 here.
constexpr uint8_t kExitFailed = 255;  // -1 as the parent sees it

// The message carries its own char16_t terminator. For example, "KAVOL_RELOAD" is 12 units,
// becomes 13 with the terminator, and is sent as 26 bytes. TestSync expects exactly these bytes to
// be echoed back.
std::string RequestBytes(const std::u16string& text) {
  std::u16string terminated = text + u'\0';
  return std::string(reinterpret_cast<const char*>(terminated.data()), terminated.size() * sizeof(char16_t));
}

// Each test installs into a fresh environment and starts a log host for that installation before
// anything else runs, so every trace the programs write can be checked afterwards.
class LiteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Programs the test launched itself are killed and reaped here, so no child of the test
    // outlives it.
    for (pid_t pid : m_started) {
      if (IsRunning(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    // One that the service started ends on its event.
    if (std::unique_ptr<Event> stop = Event::OpenNamed(kLiteStopEventName)) stop->Set();
    // ServiceProcess answers 0 for a service that has no process or cannot be queried, so kill is
    // only called with a real service process id.
    for (const char* name : {"Corvane", "hvproxy"}) {
      if (uint32_t pid = ServiceProcess(name)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // The folder name contains a space, which is why the registered image path is expected in
  // quotes. Passing "--no-proxy" as the options leaves the proxy's service out.
  void Install(const std::string& options = "") {
    m_install = m_env.Root() + "/Velmora Folder/";
    ASSERT_EQ(RunInstallScript(m_install, options), 0);
    m_logHost = std::make_unique<ScopedLogHost>(m_env.Root(), m_install);
    ASSERT_TRUE(m_logHost->Listening());
  }

  // The service installs itself when started without arguments, and starts.
  void InstallCorvane() {
    // Launching Corvane without arguments must exit with 0. After that, the service manager has to
    // report both a process and the running state.
    ASSERT_EQ(WaitForExit(Launch(m_install + "Corvane")), 0);
    ASSERT_TRUE(WaitUntil([&] { return ServiceProcess("Corvane") != 0 && State("Corvane") == SERVICE_RUNNING; }));
    // Its command pipe is made by a thread of its own, which may come up after the report.
    ASSERT_TRUE(WaitUntil([] { return WaitNamedPipe("KAVONamePipe", 0); }));
  }

  // Only positive pids are recorded. Passing 0 or a negative pid to kill in TearDown would signal
  // a whole process group, or every process, instead of one program.
  pid_t Launch(const std::string& program) {
    pid_t pid = LaunchProgram(program, "");
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }

  // With a zero timeout, this only checks whether the pipe exists right now. WaitUntil supplies
  // the polling.
  static bool LiteListens() { return WaitNamedPipe(Utf16ToUtf8(kLitePipeName), 0); }
  // Whether a reload program runs in this session, whoever started it.
  static bool LiteRuns() { return NamedObjectFile::IsLive(NamedObjectPath(kLiteStopEventName)); }

  // Started as the unload starts it: hidden, without arguments; answers once it serves its pipe.
  pid_t StartLite() {
    // EXPECT rather than ASSERT, so the pid is returned even if the pipe never appears, and
    // TearDown can still end the program.
    pid_t pid = Launch(m_install + "CorvaneLite");
    EXPECT_TRUE(WaitUntil(LiteListens));
    return pid;
  }

  // If any step of the query fails, for example because the service is not installed, the status
  // is zeroed. Callers then see process id 0.
  SERVICE_STATUS_PROCESS Status(const char* name) {
    SERVICE_STATUS_PROCESS status;
    ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ScHandle service = OpenServiceW(manager, Utf8ToUtf16(name).c_str(), SERVICE_QUERY_STATUS);
    if (!QueryServiceStatusEx(service, &status)) status = SERVICE_STATUS_PROCESS{};
    return status;
  }
  uint32_t ServiceProcess(const char* name) { return Status(name).dwProcessId; }
  uint32_t State(const char* name) { return Status(name).dwCurrentState; }
  // The process id and the state come from two separate queries, so they can describe slightly
  // different moments.
  bool Running(const char* name) { return ServiceProcess(name) != 0 && State(name) == SERVICE_RUNNING; }

  // The tray's way: one message with its terminator, no answer.
  void Send(const std::u16string& text) {
    // count is passed in and out: on return it holds the number of bytes actually written, so the
    // check after the send catches a partial write.
    CPipeClient client;
    ASSERT_TRUE(client.Open(kLitePipeName)) << GetLastError();
    std::string bytes = RequestBytes(text);
    size_t count = bytes.size();
    ASSERT_TRUE(client.Send(bytes.data(), count));
    EXPECT_EQ(count, bytes.size());
  }

  // A liveness request answered on "BRCln_<id>": the reply's bytes, empty when none came.
  std::string TestSync(int32_t requestId) {
    // For id 42 the request is 18 units plus the terminator, which makes 38 bytes. The reply comes
    // on the pipe named from kLiteReplyPipeFormat with the same id, and is expected to be those
    // same 38 bytes.
    std::u16string request = StringFormatW(u"KAVOL_TEST_SYNC\t%d", requestId);
    std::string bytes = RequestBytes(request);
    CPipeServer replyServer;
    std::u16string replyName = StringFormatW(kLiteReplyPipeFormat, requestId);
    EXPECT_TRUE(PipeSendAndRecvW(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size(), replyName.c_str(),
                                 kLitePipeName, replyServer, 30));
    std::string reply;
    EXPECT_TRUE(replyServer.FetchCmd(reply));
    EXPECT_EQ(reply, bytes) << "the request's bytes come back";
    return reply;
  }

  bool Traced(const std::string& text) { return m_logHost->Traced(text); }
  bool WaitForTrace(const std::string& text) { return m_logHost->WaitForTrace(text); }

  // Members are destroyed in reverse order, so the environment outlives the log host that runs
  // inside its root.
  ScopedTestEnvironment m_env;
  std::string m_install;
  std::unique_ptr<ScopedLogHost> m_logHost;
  // Every pid started through Launch. TearDown kills each one that is still running.
  std::vector<pid_t> m_started;
};

TEST_F(LiteTest, KeepsBothServicesDownUntilTheReloadStartsThemAgain) {
  Install();
  // The installation registered the proxy's service: own process, automatic, the quoted full path.
  RegKey proxyService;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\hvproxy", 0, KEY_READ, &proxyService),
            ERROR_SUCCESS);
  // The buffer is zero-filled and the size passed is one unit short of it. A value stored without
  // a terminator therefore still ends in a zero.
  char16_t imagePath[512] = {};
  uint32_t size = sizeof(imagePath) - sizeof(char16_t);
  ASSERT_EQ(RegQueryValueExW(proxyService, u"ImagePath", nullptr, nullptr, reinterpret_cast<uint8_t*>(imagePath), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(Utf16ToUtf8(imagePath), "\"" + m_install + "hvproxy\"");
  // Each value is read as a 32-bit number. size is reset on every pass because the query
  // overwrites it with the byte count it wrote.
  for (auto [name, expected] : {std::pair{u"Type", SERVICE_WIN32_OWN_PROCESS}, std::pair{u"Start", SERVICE_AUTO_START}}) {
    uint32_t value = 0;
    size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(proxyService, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, expected);
  }
  ASSERT_EQ(SCStartService(nullptr, "hvproxy", 0, 0, 0, 0), ERROR_SUCCESS);
  InstallCorvane();
  // These process ids are kept so the test can show, after the reload, that both services run in
  // new processes.
  uint32_t proxyBefore = ServiceProcess("hvproxy");
  uint32_t serviceBefore = ServiceProcess("Corvane");

  ASSERT_EQ(Unload(), 0);
  ASSERT_TRUE(WaitUntil(LiteListens));
  // Both services are stopped after the unload. TestSync then shows the reload program answering
  // while they stay down.
  EXPECT_TRUE(WaitUntil([&] { return ServiceProcess("hvproxy") == 0 && ServiceProcess("Corvane") == 0; }));
  TestSync(42);
  EXPECT_EQ(State("hvproxy"), SERVICE_STOPPED) << "still down while the program waits";
  EXPECT_EQ(State("Corvane"), SERVICE_STOPPED);
  EXPECT_TRUE(LiteRuns());

  Send(u"KAVOL_RELOAD");
  // The reload ends the program, and both services must be running again with new process ids.
  EXPECT_TRUE(WaitUntil([&] { return !LiteRuns(); }));
  EXPECT_TRUE(Running("hvproxy"));
  EXPECT_TRUE(Running("Corvane"));
  EXPECT_NE(ServiceProcess("hvproxy"), proxyBefore);
  EXPECT_NE(ServiceProcess("Corvane"), serviceBefore);
  // No trace containing "fail" may appear at any point in the whole run.
  EXPECT_FALSE(Traced("fail")) << m_logHost->Traces();
}

TEST_F(LiteTest, WithoutTheProxyComponentTheProxyIsNeverTouched) {
  Install();
  ASSERT_EQ(SCStartService(nullptr, "hvproxy", 0, 0, 0, 0), ERROR_SUCCESS);
  // A zero in InstQuor means the proxy was not installed as a component. From here on, the proxy's
  // process id must never change.
  PutDword(kLiteProductKeyPath, u"InstQuor", 0);
  InstallCorvane();
  uint32_t proxy = ServiceProcess("hvproxy");
  // Corvane is stopped so that only the reload can bring it back.
  ASSERT_EQ(SCStopService(nullptr, "Corvane", 0, 0, 0, 0, 0), ERROR_SUCCESS);

  pid_t lite = StartLite();
  TestSync(7);
  EXPECT_EQ(ServiceProcess("hvproxy"), proxy);
  Send(u"KAVOL_RELOAD");
  EXPECT_EQ(WaitForExit(lite), 0);
  EXPECT_TRUE(Running("Corvane"));
  EXPECT_EQ(ServiceProcess("hvproxy"), proxy);
}

TEST_F(LiteTest, WithoutTheInstallationValueTheProxyIsLeftAndTheFailedStartIsTraced) {
  Install();
  ASSERT_EQ(SCStartService(nullptr, "hvproxy", 0, 0, 0, 0), ERROR_SUCCESS);
  InstallCorvane();
  ASSERT_EQ(SCStopService(nullptr, "Corvane", 0, 0, 0, 0, 0), ERROR_SUCCESS);
  RegKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLiteProductKeyPath, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // The value is deleted only after Corvane has been installed and stopped, so it is the program's
  // start that finds it missing.
  ASSERT_EQ(RegDeleteValueW(key, u"InstQuor"), ERROR_SUCCESS);
  uint32_t proxy = ServiceProcess("hvproxy");

  pid_t lite = StartLite();
  EXPECT_TRUE(WaitForTrace("[GetInstallQuororNot] RegQueryValueEx failed. err = 2"));
  Send(u"KAVOL_RELOAD");
  EXPECT_EQ(WaitForExit(lite), 0);
  // The service cannot start without the value either, and says so with the registry's code.
  EXPECT_TRUE(WaitForTrace("SCStartService fail 2")) << m_logHost->Traces();
  EXPECT_EQ(State("Corvane"), SERVICE_STOPPED);
  EXPECT_EQ(ServiceProcess("hvproxy"), proxy);
}

// The unloaded service reports running until its process has ended; a reload that comes at once
// must not leave the product down.
TEST_F(LiteTest, AReloadRightAfterTheUnloadLeavesTheServiceRunning) {
  // Without the proxy, only Corvane is unloaded and reloaded.
  Install("--no-proxy");
  InstallCorvane();
  uint32_t before = ServiceProcess("Corvane");
  ASSERT_EQ(Unload(), 0);
  ASSERT_TRUE(WaitUntil(LiteListens));
  Send(u"KAVOL_RELOAD");
  EXPECT_TRUE(WaitUntil([&] { return !LiteRuns(); }));
  // Corvane may still be finishing its old process, so the test waits for the running state
  // instead of checking it once.
  EXPECT_TRUE(WaitUntil([&] { return Running("Corvane"); }));
  EXPECT_NE(ServiceProcess("Corvane"), before);
  EXPECT_FALSE(Traced("SCStartService fail")) << m_logHost->Traces();
}

TEST_F(LiteTest, RequestsAreDispatchedByTheirExactFirstField) {
  Install("--no-proxy");  // the detection service is not installed: a start would trace 1060
  EXPECT_EQ(SCStartService(nullptr, "hvproxy", 0, 0, 0, 0), ERROR_SERVICE_DOES_NOT_EXIST) << "nor is the proxy's";
  pid_t lite = StartLite();
  // Each of these differs from a known command only by letter case, a trailing character, an empty
  // first field, or an extra character on the command name. Every one must be traced as unknown
  // and start nothing.
  for (const char16_t* unknown : {u"kavol_reload", u"KAVOL_RELOADX", u"\t", u"KAVOL_TEST_SYNC2\t42"}) Send(unknown);
  // A correct request after the rejected ones shows the program is still serving its pipe.
  TestSync(42);
  // Nobody listens on the reply pipe: nothing is answered and the loop goes on.
  {
    // The inner scope closes this client before the next request is made.
    CPipeClient client;
    ASSERT_TRUE(client.Open(kLitePipeName));
    std::string bytes = RequestBytes(u"KAVOL_TEST_SYNC\t43");
    size_t count = bytes.size();
    ASSERT_TRUE(client.Send(bytes.data(), count));
  }
  // The reply pipe name is formatted with %d, so a negative id still gives a name that can be
  // answered.
  TestSync(-5);
  // The failed open of the reply pipe for request 43 is traced, and the program keeps going.
  EXPECT_TRUE(WaitForTrace("Initial pipe client(BRCln_43) failed! err=2"));
  for (const char* name : {"\"kavol_reload\" Unknown command.", "\"KAVOL_RELOADX\" Unknown command.",
                           "\"\" Unknown command.", "\"KAVOL_TEST_SYNC2\" Unknown command."}) {
    EXPECT_TRUE(WaitForTrace(name)) << name;
  }
  EXPECT_FALSE(Traced("CMD_KAVOL_Reload >>>")) << "nothing started";
  EXPECT_TRUE(IsRunning(lite));

  // A field after an exact "KAVOL_RELOAD" still dispatches the reload. The start then fails with
  // 1060 because Corvane was never installed.
  Send(u"KAVOL_RELOAD\tx");
  EXPECT_EQ(WaitForExit(lite), 0);
  EXPECT_TRUE(WaitForTrace("CMD_KAVOL_Reload >>>"));
  EXPECT_TRUE(WaitForTrace("SCStartService fail 1060"));
}

TEST_F(LiteTest, EndsWithoutStartingAnythingWhenToldToOrWhenItsEventIsSet) {
  Install();
  // The first pass ends the program with the end command, the second by setting its stop event.
  // Both must leave the proxy stopped.
  for (bool byCommand : {true, false}) {
    // The proxy is started again on every pass because the previous pass left it stopped.
    ASSERT_EQ(SCStartService(nullptr, "hvproxy", 0, 0, 0, 0), ERROR_SUCCESS);
    pid_t lite = StartLite();
    // The program stops the proxy on its own, before any command arrives.
    ASSERT_TRUE(WaitUntil([&] { return ServiceProcess("hvproxy") == 0; }));
    if (byCommand) {
      Send(u"KAVOL_END_SERVER");
    } else {
      std::unique_ptr<Event> stop = Event::OpenNamed(kLiteStopEventName);
      ASSERT_TRUE(stop);
      stop->Set();
    }
    EXPECT_EQ(WaitForExit(lite), 0) << byCommand;
    EXPECT_EQ(State("hvproxy"), SERVICE_STOPPED) << byCommand;
  }
  EXPECT_FALSE(Traced("CMD_KAVOL_Reload >>>"));
  // The end command is traced at least once, from the pass that sent it.
  EXPECT_TRUE(WaitForTrace("CMD_KAVOL_EndServer >>>"));
}

TEST_F(LiteTest, OneInstanceAtATime) {
  Install("--no-proxy");
  pid_t first = StartLite();
  // A second instance fails while creating its event and exits with 255. The first instance keeps
  // answering.
  EXPECT_EQ(WaitForExit(Launch(m_install + "CorvaneLite")), kExitFailed);
  EXPECT_TRUE(WaitForTrace("[Initial] CreateEvent failed. err = 183"));
  EXPECT_TRUE(WaitForTrace("Initial failed. err = 183"));
  TestSync(1);
  EXPECT_TRUE(IsRunning(first));

  Send(u"KAVOL_END_SERVER");
  EXPECT_EQ(WaitForExit(first), 0);
  // After the first instance has ended, a new one starts and serves as usual.
  pid_t next = StartLite();
  TestSync(2);
  EXPECT_TRUE(IsRunning(next)) << "a later one waits again";
}

TEST_F(LiteTest, APipeHeldByAnotherListenerEndsItBeforeTheProxyIsStopped) {
  Install();
  ASSERT_EQ(SCStartService(nullptr, "hvproxy", 0, 0, 0, 0), ERROR_SUCCESS);
  uint32_t proxy = ServiceProcess("hvproxy");
  // The test never sets this event, so the holder keeps the pipe name for the whole test.
  std::unique_ptr<Event> never = Event::Create(true, false);
  CPipeServer holder;
  ASSERT_TRUE(holder.InitialWithEvent(kLitePipeName, never.get()));

  // The program fails to create its pipe server and exits with 255, leaving the proxy's process as
  // it was.
  EXPECT_EQ(WaitForExit(Launch(m_install + "CorvaneLite")), kExitFailed);
  EXPECT_TRUE(WaitForTrace("Initial PipeServer Failed! err = 231")) << m_logHost->Traces();
  EXPECT_EQ(ServiceProcess("hvproxy"), proxy) << "the proxy still runs";
}

}  // namespace
