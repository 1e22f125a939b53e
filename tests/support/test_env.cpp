/*
 * Gives each test a fresh temporary root and points VELMORA_RUNTIME_DIR, VELMORA_REGISTRY and
 * VELMORA_SESSION at it for the test's lifetime. The destructor restores the earlier values and
 * deletes the root. The free helpers poll for conditions, start and reap child processes, and read
 * or write whole files.
 */
#include "test_env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process.h"

namespace velmora::test {
namespace {

std::string SaveAndSet(const char* name, const std::string& value) {
  const char* old = ::getenv(name);
  // A variable that was not set is saved as a marker string, so Restore can unset it rather than
  // set it to some value.
  std::string saved = old ? old : std::string("\x01unset");
  ::setenv(name, value.c_str(), 1);
  return saved;
}

void Restore(const char* name, const std::string& saved) {
  if (saved == "\x01unset") {
    ::unsetenv(name);
  } else {
    ::setenv(name, saved.c_str(), 1);
  }
}

}  // namespace

ScopedTestEnvironment::ScopedTestEnvironment() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  // The root then stays empty, which the destructor checks before removing anything.
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  m_root = made;
  m_savedRuntime = SaveAndSet("VELMORA_RUNTIME_DIR", RuntimeDir());
  m_savedRegistry = SaveAndSet("VELMORA_REGISTRY", RegistryFile());
  m_savedSession = SaveAndSet("VELMORA_SESSION", "test");
}

ScopedTestEnvironment::~ScopedTestEnvironment() {
  Restore("VELMORA_RUNTIME_DIR", m_savedRuntime);
  Restore("VELMORA_REGISTRY", m_savedRegistry);
  Restore("VELMORA_SESSION", m_savedSession);
  if (!m_root.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
}

std::string ScopedTestEnvironment::MakeInstallation() const {
  std::filesystem::path target = std::filesystem::path(m_root) / "install";
  std::filesystem::copy(VELMORA_DIST_DIR, target,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return target.string() + "/";
}

bool WaitUntil(const std::function<bool()>& condition, uint32_t patienceMs) {
  // The condition is tested before the clock, so one that already holds answers true even with
  // patience 0. With the default 30000 ms and 5 ms sleeps, it polls roughly 6000 times at most.
  uint64_t deadline = platform::GetTickCount64() + patienceMs;
  while (!condition()) {
    if (platform::GetTickCount64() > deadline) return false;
    platform::Sleep(5);
  }
  return true;
}

pid_t LaunchProgram(const std::string& program, const std::string& arguments) {
  pid_t pid = -1;
  EXPECT_EQ(platform::LaunchProcess(program, "\"" + program + "\" " + arguments, platform::LaunchOptions{}, &pid),
            platform::ERROR_SUCCESS)
      << program;
  return pid;
}

int WaitForExit(pid_t pid, uint32_t patienceMs) {
  int status = 0;
  // waitpid with WNOHANG reaps the child once it has ended, so status is filled only by the
  // successful poll.
  bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, patienceMs);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (!WIFEXITED(status)) ADD_FAILURE() << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// waitpid answers 0 only for a child that is still running. An ended child is reaped by this call,
// so after a false answer the pid cannot be waited for again.
bool IsRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmora::test
