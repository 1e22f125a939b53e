#include "EnumProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

// A copy of a small program under a name that no other process has, running until the test ends.
class NamedProcess {
 public:
  NamedProcess(const std::string& folder, const std::string& name) {
    std::string program = folder + "/" + name;
    std::filesystem::copy_file("/bin/sleep", program);
    EXPECT_EQ(platform::LaunchProcess(program, name + " 120", {}, &m_pid), platform::ERROR_SUCCESS);
  }
  ~NamedProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  uint32_t Id() const { return static_cast<uint32_t>(m_pid); }

 private:
  pid_t m_pid = -1;
};

TEST(CEnumProcess, TheTwoLookupsMatchWholeNamesAndPartsOfNames) {
  velmora::test::ScopedTestEnvironment env;
  std::string name = "VlmProbe" + std::to_string(::getpid()) + "Sleeper";
  NamedProcess process(env.Root(), name);
  CEnumProcess lookup;
  // The program file is readable once the new process has replaced its image.
  ASSERT_TRUE(velmora::test::WaitUntil(
      [&] { return lookup.FindProcessPsapi(platform::Utf8ToUtf16(name).c_str()) == process.Id(); }));

  struct {
    std::string wanted;
    uint32_t psapi, toolhelp;
  } cases[] = {
      {"vlmprobe" + std::to_string(::getpid()) + "SLEEPER", process.Id(), process.Id()},
      {"probe" + std::to_string(::getpid()) + "sl", 0, process.Id()},
      {"VlmProbeNoSuch" + std::to_string(::getpid()), 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    std::u16string wanted = platform::Utf8ToUtf16(c.wanted);
    EXPECT_EQ(lookup.FindProcessPsapi(wanted.c_str()), c.psapi) << c.wanted;
    EXPECT_EQ(lookup.FindProcessToolhelp(wanted.c_str()), c.toolhelp) << c.wanted;
    // This platform is of the NT family, where the whole-name lookup is the one chosen.
    EXPECT_EQ(lookup.IsProcessRunning(wanted.c_str()), c.psapi != 0) << c.wanted;
  }
}

}  // namespace
