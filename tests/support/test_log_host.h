// A log host of the test's own: the real LogHost program, started from a folder apart from any
// installation and writing every trace down to level 8 into a file there. Programs that the test
// starts find it through the test's runtime folder, so this is how a test sees what they traced.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/pipe.h"
#include "test_env.h"

namespace velmora::test {

class TestLogHost {
 public:
  // Copies LogHost from the installation folder (given with its trailing '/') and waits until it
  // listens.
  TestLogHost(const ScopedTestEnvironment& env, const std::string& installation) {
    std::string folder = env.Root() + "/loghost/";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(installation + "LogHost", folder + "LogHost",
                               std::filesystem::copy_options::overwrite_existing);
    m_traceFile = folder + "trace.log";
    WriteFile(folder + "qzdebug.ini", "[debug]\ndebuglog=" + m_traceFile + "\ndebuglevel=8\n");
    m_pid = LaunchProgram(folder + "LogHost", "");
    EXPECT_TRUE(WaitUntil([] { return platform::WaitNamedPipe("Log_ServerNamePipe", 0); }));
  }

  ~TestLogHost() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }

  TestLogHost(const TestLogHost&) = delete;
  TestLogHost& operator=(const TestLogHost&) = delete;

  std::string Traces() const { return ReadFile(m_traceFile); }
  bool Traced(const std::string& text) const { return Traces().find(text) != std::string::npos; }
  // Records reach the file some time after the call that traced them.
  bool WaitForTrace(const std::string& text, uint32_t patienceMs = 30000) const {
    return WaitUntil([&] { return Traced(text); }, patienceMs);
  }

 private:
  std::string m_traceFile;
  pid_t m_pid = -1;
};

}  // namespace velmora::test
