// Corvane run from a temporary installation (a copy of build/dist) in console mode, with a log host
// of the test's own whose trace file is how a test sees what the service did.
#pragma once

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
#include "RMCallbackBlock.h"
#include "kavo_RegData.h"
#include "log_host.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/profile.h"
#include "platform/service_manager.h"
#include "registry_values.h"
#include "test_env.h"

namespace velmora::test {

using namespace platform;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = env.MakeInstallation();
    // Started from elsewhere: the service must find its folder by itself.
    ASSERT_EQ(::chdir(env.Root().c_str()), 0);
    logHost = std::make_unique<ScopedLogHost>(env.Root(), install);
    ASSERT_TRUE(logHost->Listening());
    traceFile = logHost->TraceFile();
    PutProductKey(kProductKeyPath);
  }

  void TearDown() override {
    for (pid_t pid : started) {
      if (IsRunning(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    RemoveServiceIfAny();
    logHost.reset();
  }

  pid_t Launch(const std::string& program, const std::string& arguments) {
    pid_t pid = LaunchProgram(program, arguments);
    if (pid > 0) started.push_back(pid);
    return pid;
  }

  pid_t StartCorvane(const std::string& arguments) { return Launch(install + "Corvane", arguments); }
  int RunCorvane(const std::string& arguments) { return WaitForExit(StartCorvane(arguments)); }

  // Runs program to its end with its standard error kept; answers the exit status.
  int RunKeepingErrors(const std::string& program, const std::string& arguments, std::string& errors) {
    std::string errorFile = env.Root() + "/stderr.txt";
    std::string command = "'" + program + "' " + arguments + " 2>'" + errorFile + "' </dev/null >/dev/null";
    int status = std::system(command.c_str());
    errors = ReadFile(errorFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The traces of the test's log host, or of the one that a run started itself.
  std::string Traces() const { return ReadFile(traceFile); }
  bool WaitForTrace(const std::string& text) {
    return WaitUntil([&] { return Traces().find(text) != std::string::npos; });
  }
  bool Traced(const std::string& text) const { return Traces().find(text) != std::string::npos; }

  std::string ConfigFile() const { return install + "Config/Config.ini"; }
  int32_t Counter(const char* key) const {
    return GetPrivateProfileIntA("URLFilter", key, -1, ConfigFile().c_str());
  }

  std::string StopEventPath() const { return NamedObjectPath(kSvcStopEventName); }
  std::string BlockPath() const { return NamedObjectPath(kRMCallbackBlockName); }

  RMCallbackBlock ReadBlock() const {
    RMCallbackBlock block;
    std::memset(&block, 0xFF, sizeof(block));
    std::string bytes = ReadFile(BlockPath());
    EXPECT_EQ(bytes.size(), sizeof(block));
    if (bytes.size() == sizeof(block)) std::memcpy(&block, bytes.data(), sizeof(block));
    return block;
  }

  // Any party may change the shared block; the file is the mapping.
  void WriteBlockCounter(size_t offset, uint32_t value) {
    int fd = ::open(BlockPath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, &value, sizeof(value), static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof(value)));
    ::close(fd);
  }

  // As any tool can: write the signalled byte into the event's file.
  void SetStopEventByFile() {
    int fd = ::open(StopEventPath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "1", 1, 0), 1);
    ::close(fd);
  }

  pid_t StartConsoleAndWaitUntilRunning() {
    pid_t pid = StartCorvane("-console");
    EXPECT_TRUE(WaitForTrace("[MonitorConfigDirectory] >>>")) << Traces();
    return pid;
  }

  int NotifyTool(const std::string& url, const std::string& score) {
    return WaitForExit(Launch(install + "hvproxy-notify", "\"" + url + "\" " + score));
  }

  void RemoveServiceIfAny() {
    ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ScHandle service = OpenServiceW(manager, u"Corvane", SERVICE_ALL_ACCESS);
    if (!service) return;
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    WaitUntil([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; });
    DeleteService(service);
  }

  ScopedTestEnvironment env;
  std::string install;
  std::unique_ptr<ScopedLogHost> logHost;
  std::string traceFile;
  std::vector<pid_t> started;
};

}  // namespace velmora::test
