// Corvane run from a temporary installation: console mode, a second instance, registry failures,
// the local proxy's notifications and the service path. A log host beside the installation keeps
// the traces, which is how the test sees what the service did.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HVBotAlertAgent.h"
#include "HvpxCfg.h"
#include "RMCallbackBlock.h"
#include "dl_DebugLog.h"
#include "kavo_RegData.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "log_host.h"
#include "registry_values.h"
#include "service_fixture.h"
#include "test_env.h"

namespace {

using namespace platform;
using velmora::test::IsRunning;
using velmora::test::ServiceTest;
using velmora::test::WaitForExit;
using velmora::test::PutDword;
using velmora::test::PutProductKey;
using velmora::test::PutText;
using velmora::test::ReadFile;
using velmora::test::LaunchProgram;
using velmora::test::ScopedLogHost;
using velmora::test::ScopedTestEnvironment;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;

// The folders that a first run creates beside its own program; tests check that they exist in the
// installation and that none appears anywhere else.
const char* const kFolders[] = {"Config", "Pcap_input", "Pcap_output", "Download", "Temp"};

// ASSERT failures here only end this helper: the failure is recorded, but the calling test goes on
// running.
void DeleteValue(const char16_t* name) {
  RegKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, name), ERROR_SUCCESS);
}

TEST_F(ServiceTest, FirstConsoleRunPreparesItsFolderAndEndsOnTheStopEvent) {
  pid_t pid = StartConsoleAndWaitUntilRunning();
  for (const char* folder : kFolders) EXPECT_TRUE(std::filesystem::is_directory(install + folder)) << folder;
  // SetUp changed the working directory to env.Root(), so a Config folder there would mean the
  // service built its paths from the working directory rather than from its own location.
  EXPECT_FALSE(std::filesystem::exists(env.Root() + "/Config")) << "nothing in the caller's directory";
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
  // ReadBlock and WriteBlockCounter both rely on the block's file being exactly one
  // RMCallbackBlock in size.
  EXPECT_EQ(std::filesystem::file_size(BlockPath()), sizeof(RMCallbackBlock));
  EXPECT_TRUE(IsRunning(pid));
  // Writing the signalled byte into the event's file is the only stop request in this test, so an
  // exit status of 0 shows that the monitor saw it.
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_TRUE(Traced("[MonitorConfigDirectory] g_hSvcStopEvent happened"));
  EXPECT_FALSE(NamedObjectFile::IsLive(StopEventPath())) << "released at the end";
}

TEST_F(ServiceTest, CountersSurviveARunEndedByCtrlC) {
  std::filesystem::create_directories(install + "Config");
  WriteFile(ConfigFile(), "[URLFilter]\nWebQueryCount=25\nWebThreatCount=3\n");
  pid_t pid = StartConsoleAndWaitUntilRunning();
  // The counters are loaded after the worker threads have started.
  EXPECT_TRUE(WaitUntil([&] { return ReadBlock().WebQueryCount == 25u; }));
  RMCallbackBlock block = ReadBlock();
  EXPECT_EQ(block.WebThreatCount, 3u);
  // The offset in the struct is the byte position in the mapped file. Writing 31 where 3 was
  // loaded separates a save taken from the block from a write-back of the value that was loaded.
  WriteBlockCounter(offsetof(RMCallbackBlock, WebThreatCount), 31);
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitForExit(pid), 0);
  // Counter answers -1 when the key is absent, so 25 shows that the key was written back and not
  // lost.
  EXPECT_EQ(Counter("WebQueryCount"), 25);
  EXPECT_EQ(Counter("WebThreatCount"), 31) << "saved from the block at the end";
}

// Counters are kept unsigned: every value survives a run as it was.
TEST_F(ServiceTest, CountersKeepTheirWholeUnsignedRangeAcrossARun) {
  // The values run from 0 through 2147483647, the largest signed 32-bit value, and 2147483648, one
  // past it, up to 4294967295, the largest unsigned one. The saved value is compared as text
  // because Counter reads it into an int32_t and cannot show values above 2147483647.
  for (const char* value : {"0", "2147483647", "2147483648", "4294967295"}) {
    std::filesystem::create_directories(install + "Config");
    WriteFile(ConfigFile(), std::string("[URLFilter]\nWebQueryCount=") + value + "\nWebThreatCount=" + value + "\n");
    pid_t pid = StartConsoleAndWaitUntilRunning();
    // The counters are loaded after the worker threads have started.
    EXPECT_TRUE(WaitUntil([&] { return std::to_string(ReadBlock().WebQueryCount) == value; })) << value;
    ::kill(pid, SIGINT);
    EXPECT_EQ(WaitForExit(pid), 0);
    char saved[32] = "";
    GetPrivateProfileStringA("URLFilter", "WebThreatCount", "", saved, sizeof saved, ConfigFile().c_str());
    EXPECT_STREQ(saved, value);
    // The trace file is emptied so that the next round's wait finds that round's
    // "[MonitorConfigDirectory] >>>" and not this one's.
    WriteFile(traceFile, "");
  }
}

TEST_F(ServiceTest, ProgramPathTooLongFailsBeforeAnythingIsMade) {
  // deep starts as the root plus "/" and grows by 61-character segments until it has at least 300
  // characters, so the copied program's path is longer than the 259 named in the trace.
  std::string deep = env.Root() + "/";
  while (deep.size() < 300) deep += std::string(60, 'd') + "/";
  std::filesystem::create_directories(deep);
  // The whole installation is copied, so only the path's length differs from a normal start.
  std::filesystem::copy(install, deep, std::filesystem::copy_options::recursive);
  std::string errors;
  EXPECT_EQ(RunKeepingErrors(deep + "Corvane", "-console", errors), 1);
  EXPECT_NE(errors.find("program path is too long"), std::string::npos) << errors;
  // The failure still reaches the test's log host, yet no folder is made under deep or in the
  // working directory.
  EXPECT_TRUE(Traced("is too long (at most 259)")) << Traces();
  for (const char* folder : kFolders) {
    EXPECT_FALSE(std::filesystem::exists(deep + folder)) << folder;
    EXPECT_FALSE(std::filesystem::exists(env.Root() + "/" + folder)) << folder;
  }
  EXPECT_FALSE(NamedObjectFile::IsLive(StopEventPath()));
}

// The host that a console run starts gets the run's traces from then on, although the traces
// made before it listened found no host.
TEST_F(ServiceTest, ConsoleRunThatStartsItsOwnLogHostKeepsItsStartUpTraces) {
  // Ending the test's own host makes the run start one itself; traceFile is pointed at the
  // debug.log named in qzdebug.ini, so Traces reads what that host writes.
  logHost.reset();
  traceFile = install + "debug.log";
  WriteFile(install + "qzdebug.ini", "[debug]\ndebuglog=debug.log\ndebuglevel=8\n");
  pid_t pid = StartConsoleAndWaitUntilRunning();
  EXPECT_TRUE(Traced("[StartLogHost] LogHost ready")) << Traces();
  // The compile line is written at start-up, so finding it shows that early traces still end up in
  // the file.
  EXPECT_TRUE(Traced("Compiled on [")) << Traces();
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
  // A console run leaves its host running; this one must not outlive the test.
  EXPECT_TRUE(EndLogHost());
  // The host counts as gone only once a zero-wait WaitNamedPipe on its pipe name fails.
  EXPECT_TRUE(WaitUntil([] { return !WaitNamedPipe("Log_ServerNamePipe", 0); }));
}

TEST_F(ServiceTest, SecondInstanceFailsWith183AndLeavesTheFirstAlone) {
  std::filesystem::create_directories(install + "Config");
  WriteFile(ConfigFile(), "[URLFilter]\nWebQueryCount=25\n");
  pid_t first = StartConsoleAndWaitUntilRunning();
  // The counters are loaded after the worker threads have started.
  ASSERT_TRUE(WaitUntil([&] { return ReadBlock().WebQueryCount == 25u; }));
  // Setting the block to 40 makes it visible if the second instance zeroes the block or saves
  // counters.
  WriteBlockCounter(offsetof(RMCallbackBlock, WebQueryCount), 40);

  std::string errors;
  EXPECT_EQ(RunKeepingErrors(install + "Corvane", "-console", errors), 1);
  EXPECT_TRUE(Traced("[Initial] CreateEvent g_hSvcStopEvent failed. err = 183"));
  EXPECT_NE(errors.find("[Initial] CreateEvent g_hSvcStopEvent failed. err = 183"), std::string::npos) << errors;
  EXPECT_TRUE(IsRunning(first));
  // The event's file begins with its state byte; SetStopEventByFile writes "1", and "0" means the
  // event is not set.
  EXPECT_EQ(ReadFile(StopEventPath()).substr(0, 1), "0") << "the first one's stop event is not set";
  EXPECT_EQ(ReadBlock().WebQueryCount, 40u) << "the block is not zeroed";
  EXPECT_EQ(Counter("WebQueryCount"), 25) << "the second instance saves no counters";

  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(first), 0);
  EXPECT_EQ(Counter("WebQueryCount"), 40);
}

TEST_F(ServiceTest, MissingRegistryValuesFailStartUpWithTheRegistrysCode) {
  struct Case {
    const char16_t* missing;  // null: the whole product key
    const char* trace;
  };
  // Each case removes one thing that start-up reads and expects the same error code, 2, in its
  // trace.
  const Case cases[] = {
      {nullptr, "[Initial] g_RegData.Initial() failed. err = 2"},
      {u"Lang", "[Initial] g_RegData.GetLanguageID() failed. err = 2"},
      {u"InstQuor", "[Initial] g_RegData.GetInstallQuororNot() failed. err = 2"},
  };
  for (const Case& c : cases) {
    // This is the same file as traceFile here; emptying it lets Traced see only the current case.
    WriteFile(logHost->TraceFile(), "");
    PutProductKey(kProductKeyPath);  // the previous case may have removed all of it
    if (c.missing == nullptr) {
      ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProductKeyPath), ERROR_SUCCESS);
    } else {
      DeleteValue(c.missing);
    }
    std::string errors;
    EXPECT_EQ(RunKeepingErrors(install + "Corvane", "-console", errors), 1) << c.trace;
    EXPECT_NE(errors.find(c.trace), std::string::npos) << "the failure is told where the caller sees it: " << errors;
    EXPECT_TRUE(Traced(c.trace)) << c.trace;
    // Without "[MonitorConfigDirectory] >>>" no worker thread began, so the failure came before
    // the run proper.
    EXPECT_FALSE(Traced("[MonitorConfigDirectory] >>>")) << c.trace;
    EXPECT_FALSE(NamedObjectFile::IsLive(StopEventPath()));
  }
}

TEST_F(ServiceTest, MissingBlockingStillStartsWithReportOnlySwitchesOff) {
  DeleteValue(u"Blocking");
  // InstQuor set to 1 turns on the proxy component, as in the tests that expect HvpxSetNotifyEx to
  // be called.
  PutDword(kProductKeyPath, u"InstQuor", 1);
  pid_t pid = StartConsoleAndWaitUntilRunning();
  EXPECT_TRUE(Traced("[Initial] g_RegData.GetBlockingOrNot() failed. err = 2"));
  HVPX_URLF_CONFIG config;
  // The proxy's settings are written some time after start-up, so the value is polled; size goes
  // in as the struct's size.
  ASSERT_TRUE(WaitUntil([&] {
    RegKey key;
    uint32_t size = sizeof(config);
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHvpxUrlFilterKeyPath, 0, KEY_READ, &key) == ERROR_SUCCESS &&
           RegQueryValueExW(key, kHvpxUrlFilterConfigValue, nullptr, nullptr, reinterpret_cast<uint8_t*>(&config),
                            &size) == ERROR_SUCCESS;
  }));
  EXPECT_EQ(config.ReportOnlyPages, 0u);
  EXPECT_EQ(config.ReportOnlyDownloads, 0u);
  // Only the report-only switches are checked against 0; the threshold still gets its default.
  EXPECT_EQ(config.CredScrThreshold, kHvpxDefaultCredScrThreshold);
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
}

TEST_F(ServiceTest, WithoutTheProxyComponentNobodyListensForRatings) {
  pid_t pid = StartConsoleAndWaitUntilRunning();
  // Exit status 1 from the tool means its rating found no listener.
  EXPECT_EQ(NotifyTool("http://bad.example/", "40"), 1);
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
  // Checked after the run has ended, so the whole trace is covered.
  EXPECT_FALSE(Traced("[Initial] call HvpxSetNotifyEx()"));
  EXPECT_FALSE(Traced("RmURLFilterNotify"));
}

TEST_F(ServiceTest, WithTheProxyComponentRatingsReachTheCallbackUntilShutdown) {
  PutDword(kProductKeyPath, u"InstQuor", 1);
  pid_t pid = StartConsoleAndWaitUntilRunning();
  ASSERT_TRUE(WaitForTrace("[Initial] call HvpxSetNotifyEx()"));
  EXPECT_EQ(NotifyTool("http://bad.example/", "40"), 0);
  EXPECT_TRUE(WaitForTrace("[ RmURLFilterNotify] URL: http://bad.example/, Score: 40"));
  // No protocol was passed to the tool here, yet the callback traces Protocol 3.
  EXPECT_TRUE(Traced("[ RmURLFilterNotify] Type: 1, Protocol: 3, Scan: 0"));
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
  // After shutdown the listener is gone, so the tool fails as it does with no proxy component, and
  // nothing of the late rating is traced.
  EXPECT_EQ(NotifyTool("http://late.example/", "40"), 1);
  EXPECT_FALSE(Traced("late.example"));
}

TEST_F(ServiceTest, DebugSettingsStartTheLogHostThroughTheServicesLauncher) {
  // Without its program file the start fails, so no second host can outlive the test; the
  // attempt and its failure reach the host that already runs.
  WriteFile(install + "qzdebug.ini", "[debug]\ndebuglog=debug.log\ndebuglevel=8\n");
  // Removing the LogHost program makes the launch fail with err = 2, so its command line and the
  // error are still traced to the test's host.
  std::filesystem::remove(install + "LogHost");
  EXPECT_EQ(RunCorvane("-uninstall"), 0);
  EXPECT_TRUE(Traced("[LaunchEXE] szCommand: \"" + install + "LogHost\" ")) << Traces();
  EXPECT_TRUE(Traced("CreateProcess " + install + "LogHost failed! err = 2")) << Traces();
  EXPECT_FALSE(Traced("[StartLogHost] LogHost ready"));
}

TEST_F(ServiceTest, ServiceWhoseStartFailsReportsStoppedWithTheCode) {
  DeleteValue(u"Lang");
  // With no service installed, an empty argument list installs and starts the service and ends
  // with 0, as the last test shows.
  EXPECT_EQ(RunCorvane(""), 0);
  ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ScHandle service = OpenServiceW(manager, u"Corvane", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service);
  EXPECT_TRUE(WaitForTrace("[Initial] g_RegData.GetLanguageID() failed. err = 2"));
  SERVICE_STATUS status;
  EXPECT_TRUE(WaitUntil([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; }));
  // The registry's code is carried in dwServiceSpecificExitCode as ERROR_FILE_NOT_FOUND, while
  // dwWin32ExitCode stays 0.
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Traced("[MonitorConfigDirectory] >>>")) << "no worker started";
}

// The report of the running state fails (its status cannot be written): the workers that
// started are stopped and joined, the counters saved and the stop reported, with no abort.
TEST_F(ServiceTest, FailedRunningReportStillStopsJoinsAndSaves) {
  // failing_report_service is a helper from the test binaries, placed beside Corvane so that it
  // runs from the installation.
  std::filesystem::copy_file(VELMORA_TEST_BIN_DIR "/failing_report_service", install + "failing_report_service");
  std::filesystem::create_directories(install + "Config");
  // 3000000000 is above the largest signed 32-bit value, and WebThreatCount is left out, so a "0"
  // found for it later can only come from the save at the end.
  WriteFile(ConfigFile(), "[URLFilter]\nWebQueryCount=3000000000\n");
  ::setenv("VELMORA_SERVICE", "Corvane", 1);
  std::string reports = env.Root() + "/reports.txt";
  int status = std::system(("'" + install + "failing_report_service' >'" + reports + "' 2>'" + env.Root() +
                            "/errors.txt'").c_str());
  ::unsetenv("VELMORA_SERVICE");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(env.Root() + "/errors.txt");
  // The helper writes each reported state on its own line.
  EXPECT_EQ(ReadFile(reports), "4\n1\n") << "running (failed), then stopped";
  EXPECT_TRUE(Traced("[ServiceMain] SetServiceStatus failed. err = 5")) << Traces();
  EXPECT_TRUE(Traced("[MonitorConfigDirectory] g_hSvcStopEvent happened")) << "the worker was stopped";
  char saved[32] = "";
  GetPrivateProfileStringA("URLFilter", "WebThreatCount", "", saved, sizeof saved, ConfigFile().c_str());
  EXPECT_STREQ(saved, "0") << "the counters are saved at the end";
  GetPrivateProfileStringA("URLFilter", "WebQueryCount", "", saved, sizeof saved, ConfigFile().c_str());
  EXPECT_STREQ(saved, "3000000000");
  EXPECT_FALSE(NamedObjectFile::IsLive(StopEventPath()));
}

// TearDown stops and deletes the service if a step here fails before -REMOVE.
TEST_F(ServiceTest, ServicePathInstallsStartsAndRemoves) {
  // No service yet: the program installs and starts it, then ends.
  EXPECT_EQ(RunCorvane(""), 0);
  ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ScHandle service = OpenServiceW(manager, u"Corvane", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service);
  SERVICE_STATUS status;
  EXPECT_TRUE(WaitUntil([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_TRUE(WaitForTrace("[MonitorConfigDirectory] >>>"));

  // Not console mode: with the service installed this is the dispatcher, outside the manager.
  EXPECT_EQ(RunCorvane("-console x"), 0);
  // A second argument after -console makes this a service start, and with no manager behind it the
  // dispatcher fails while the installed service keeps running.
  EXPECT_TRUE(Traced("StartServiceCtrlDispatcher failed. err = 1063"));
  EXPECT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  EXPECT_EQ(RunCorvane("-REMOVE"), 0);
  EXPECT_TRUE(Traced("[service_ctrl] Signal SERVICE_STOP_EVENT"));
  // The stop is asynchronous, so the release of the event is waited for.
  EXPECT_TRUE(WaitUntil([&] { return !NamedObjectFile::IsLive(StopEventPath()); }));
  ScHandle gone = OpenServiceW(manager, u"Corvane", SERVICE_ALL_ACCESS);
  EXPECT_FALSE(gone);
  // GetLastError is read right after the failed OpenServiceW, before any other call can change it.
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
