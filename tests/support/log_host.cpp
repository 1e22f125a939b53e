/*
 * Starts a private LogHost, copied below the test's root, with a qzdebug.ini that sends level-8
 * traces to trace.log beside it, and waits for its pipe. The destructor ends it with SIGTERM and
 * reaps it. Each trace query rereads the whole file.
 */
#include "log_host.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/pipe.h"
#include "test_env.h"

namespace velmora::test {

ScopedLogHost::ScopedLogHost(const std::string& root, const std::string& installation) {
  std::string folder = root + "/loghost/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(installation + "LogHost", folder + "LogHost");
  m_traceFile = folder + "trace.log";
  WriteFile(folder + "qzdebug.ini", "[debug]\ndebuglog=" + m_traceFile + "\ndebuglevel=8\n");
  m_pid = LaunchProgram(folder + "LogHost", "");
  // A failed launch skips the wait and leaves Listening() false.
  m_listening = m_pid > 0 && WaitUntil([] { return platform::WaitNamedPipe("Log_ServerNamePipe", 0); });
}

ScopedLogHost::~ScopedLogHost() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

std::string ScopedLogHost::Traces() const { return ReadFile(m_traceFile); }

bool ScopedLogHost::Traced(const std::string& text) const { return Traces().find(text) != std::string::npos; }

bool ScopedLogHost::WaitForTrace(const std::string& text) const {
  return WaitUntil([&] { return Traced(text); });
}

}  // namespace velmora::test
