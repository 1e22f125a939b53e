// LogHost run from a temporary installation, driven by a program that traces as the product does.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KAVOcl_Common.h"
#include "dl_DebugLog.h"
#include "pipe_Util.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

// The name is passed in UTF-8 to WaitNamedPipe, while the pipe clients below are given the same
// name as a UTF-16 literal.
constexpr char kLogHostPipe[] = "Log_ServerNamePipe";
// This limit applies to every wait in these tests: the pipe appearing, the host exiting, and a log
// line showing up.
constexpr uint32_t kPatienceMs = 15000;

using velmora::test::LaunchProgram;
using velmora::test::WaitUntil;

// getline drops a trailing empty part but keeps the empty parts in the middle. So "a\t\tb" gives
// three parts, "a\tb\t" gives two, and an empty text gives none.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// A timeout means the pipe exists but has no free instance, and that still counts as the host
// listening.
bool HostListens() {
  return platform::WaitNamedPipe(kLogHostPipe, 0) || platform::GetLastError() == platform::ERROR_TIMEOUT;
}

// Answers -1 if the launch failed, the wait failed, or the program was ended by a signal.
// Otherwise it answers the program's exit code.
int RunToEnd(const std::string& program, const std::string& arguments) {
  pid_t pid = LaunchProgram(program, arguments);
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new installation with the client copied into it. Stop and start are decided
    // by the folder the client runs from.
    m_install = m_env.MakeInstallation();
    m_client = InstallClient(m_install);
  }

  void TearDown() override {
    // waitpid with WNOHANG returns 0 only while the child is still running. A host that has
    // already exited, or was reaped by HostExited, is left alone.
    if (m_hostPid > 0 && ::waitpid(m_hostPid, nullptr, WNOHANG) == 0) {
      ::kill(m_hostPid, SIGTERM);
      ::waitpid(m_hostPid, nullptr, 0);
    }
  }

  static std::string InstallClient(const std::string& folder) {
    std::string client = folder + "loghost_client";
    std::filesystem::copy_file(VELMORA_TEST_BIN_DIR "/loghost_client", client,
                               std::filesystem::copy_options::overwrite_existing);
    return client;
  }

  void WriteSettings(const std::string& folder, const std::string& log, int level) {
    velmora::test::WriteFile(folder + "qzdebug.ini",
                             "[debug]\ndebuglog=" + log + "\ndebuglevel=" + std::to_string(level) + "\n");
  }

  // The settings are written before the launch, and the default level 8 lets the client's level-8
  // records through.
  void StartHost(int level = 8) {
    WriteSettings(m_install, "debug.log", level);
    m_hostPid = LaunchProgram(m_install + "LogHost", "");
    ASSERT_TRUE(WaitUntil(HostListens, kPatienceMs)) << "LogHost never opened its pipe";
  }

  bool HostExited() {
    // The comma expression resets m_hostPid only when the wait succeeded. That waitpid already
    // reaped the host, so TearDown must not wait on it again.
    return WaitUntil([&] { return ::waitpid(m_hostPid, nullptr, WNOHANG) == m_hostPid; }, kPatienceMs) &&
           (m_hostPid = -1, true);
  }

  // The whole log is reread on every call. A log file that does not exist yet reads as empty text.
  std::string LogText() {
    std::ifstream in(m_install + "debug.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The log line whose record text holds needle, split into its fields; empty when none shows up.
  std::vector<std::string> WaitForLine(const std::string& needle) {
    std::vector<std::string> found;
    // The result of WaitUntil is ignored: after a timeout, found is still empty.
    WaitUntil([&] {
      for (const std::string& line : Split(LogText(), '\n')) {
        if (line.find(needle) != std::string::npos) {
          found = Split(line, '\t');
          return true;
        }
      }
      return false;
    }, kPatienceMs);
    return found;
  }

  velmora::test::ScopedTestEnvironment m_env;
  std::string m_install;
  std::string m_client;
  pid_t m_hostPid = -1;
};

TEST_F(LogHostTest, TraceBecomesOneLineWithTagProgramAndMessage) {
  StartHost();
  // The client is launched instead of run with RunToEnd so that its pid is known and can be
  // compared with field 1.
  pid_t client = LaunchProgram(m_client, "trace 8 \"[Test] hello host\"");
  ASSERT_EQ(::waitpid(client, nullptr, 0), client);
  std::vector<std::string> fields = WaitForLine("[Test] hello host");
  ASSERT_EQ(fields.size(), 7u) << LogText();
  // Field 0 is an ISO 8601 UTC time to the second: ten characters of date, 'T', eight of time and
  // 'Z', which makes twenty in all.
  EXPECT_EQ(fields[0].size(), 20u);
  EXPECT_EQ(fields[0][10], 'T');
  EXPECT_EQ(fields[0].back(), 'Z');
  EXPECT_EQ(fields[1], std::to_string(client));
  EXPECT_EQ(fields[3], "8");
  EXPECT_EQ(fields[4], "LogHostClient");
  EXPECT_EQ(fields[6], "[HVBotAlertAgent][loghost_client][Test] hello host");
  // A record sent once must produce exactly one line.
  size_t count = 0;
  for (const std::string& line : Split(LogText(), '\n')) count += line.find("hello host") != std::string::npos;
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(WaitForLine("Compiled on [").empty()) << "the build banner is traced at start";
}

TEST_F(LogHostTest, RecordsAboveTheLevelAreDropped) {
  // At level 5, the record traced at 8 is dropped and the one traced at 5 is kept.
  StartHost(5);
  ASSERT_EQ(RunToEnd(m_client, "trace 8 dropped-record 5 kept-record"), 0);
  ASSERT_FALSE(WaitForLine("kept-record").empty());
  EXPECT_EQ(LogText().find("dropped-record"), std::string::npos);
}

TEST_F(LogHostTest, TabLineBreakAndBackslashAreEscaped) {
  StartHost();
  ASSERT_EQ(RunToEnd(m_client, "trace-special"), 0);
  std::vector<std::string> fields = WaitForLine("[Special]");
  ASSERT_EQ(fields.size(), 7u) << LogText();
  // A tab is written as \t, a line break as \n and a backslash as \\, so a record can never split
  // a line or a field.
  EXPECT_EQ(fields[6], "[HVBotAlertAgent][loghost_client][Special] tab\\there\\nnext\\\\end");
}

TEST_F(LogHostTest, SurvivesBrokenAndUnknownMessages) {
  StartHost();
  auto sendRaw = [](const std::string& bytes) {
    CPipeClient client;
    ASSERT_TRUE(client.Open(u"Log_ServerNamePipe"));
    size_t count = bytes.size();
    ASSERT_TRUE(client.Send(bytes.data(), count));
  };
  CCmdProtocol write;
  write.Add(u"LOG_WRITE").AddInt(1).AddUInt(2).AddUInt(3).AddInt(1).Add(u"Mod").AddInt(4).Add(u"cut-short");
  const std::u16string& text = write.GetText();
  // The message without its terminator, at two bytes per unit. The cut to 21 bytes also ends in
  // the middle of a char16_t.
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  sendRaw(bytes.substr(0, 21));  // a client that went away in the middle of its message
  sendRaw("odd");
  sendRaw(std::string(100000, '\xFF'));
  CCmdProtocol unknown;
  unknown.Add(u"LOG_NOT_A_COMMAND").AddInt(1);
  // Unlike the cut message, this one is sent whole, terminator included, as (size + 1) * 2 bytes.
  sendRaw(std::string(reinterpret_cast<const char*>(unknown.GetText().c_str()), (unknown.GetText().size() + 1) * 2));
  ASSERT_EQ(RunToEnd(m_client, "trace 8 still-serving"), 0);
  EXPECT_FALSE(WaitForLine("still-serving").empty());
  // A result of 0 means the host is still running after all of these messages.
  EXPECT_EQ(::waitpid(m_hostPid, nullptr, WNOHANG), 0) << "LogHost ended";
}

// Any local user reaches the host's pipe: a silent client, a hundred held ones and one that sends
// a hundred megabytes still let another program's records through, and the flood is cut off.
TEST_F(LogHostTest, SilentHeldAndFloodingClientsDoNotStopOtherRecords) {
  StartHost();
  std::vector<std::unique_ptr<CPipeClient>> held;
  // 101 clients are held open. The first sends nothing; each of the other 100 sends only the two
  // bytes "LO" and never completes a message.
  for (int i = 0; i <= 100; ++i) {
    held.push_back(std::make_unique<CPipeClient>());
    ASSERT_TRUE(held.back()->Open(u"Log_ServerNamePipe")) << i;
    size_t count = 2;
    if (i > 0) {
      ASSERT_TRUE(held.back()->Send("LO", count));
    }
  }
  // 100 << 20 is 104857600 bytes. Send must fail part way through, leaving count below that.
  std::string flood(100u << 20, 'x');
  CPipeClient flooding;
  ASSERT_TRUE(flooding.Open(u"Log_ServerNamePipe"));
  size_t count = flood.size();
  EXPECT_FALSE(flooding.Send(flood.data(), count)) << "the host must close a client past its limit";
  EXPECT_LT(count, flood.size());
  ASSERT_EQ(RunToEnd(m_client, "trace 8 through-the-crowd"), 0);
  EXPECT_FALSE(WaitForLine("through-the-crowd").empty());
}

TEST_F(LogHostTest, QueryAnswersTheHostsProgramPath) {
  StartHost();
  std::u16string path;
  ASSERT_TRUE(QueryLogHostPath(path, 10));
  // canonical resolves links and dots, so the path the host reports must be fully resolved.
  EXPECT_EQ(platform::Utf16ToUtf8(path), std::filesystem::canonical(m_install + "LogHost").string());
}

TEST_F(LogHostTest, QueryWithoutHostFails) {
  std::u16string path = u"stale";
  EXPECT_FALSE(QueryLogHostPath(path, 10));
  // On failure, the old contents of path are cleared.
  EXPECT_TRUE(path.empty());
}

TEST_F(LogHostTest, StopEndsAHostFromTheSameFolder) {
  StartHost();
  ASSERT_EQ(RunToEnd(m_client, "stop"), 0);
  EXPECT_TRUE(HostExited());
}

TEST_F(LogHostTest, StopLeavesAHostFromAnotherFolderRunning) {
  StartHost();
  std::string otherFolder = m_env.Root() + "/other/";
  std::filesystem::create_directories(otherFolder);
  ASSERT_EQ(RunToEnd(InstallClient(otherFolder), "stop"), 0);
  std::u16string path;
  ASSERT_TRUE(QueryLogHostPath(path, 10)) << "the host must still answer";
  EXPECT_EQ(::waitpid(m_hostPid, nullptr, WNOHANG), 0);
  // EndLogHost still ends the host that the client from the other folder left running.
  EXPECT_TRUE(EndLogHost());
  EXPECT_TRUE(HostExited());
}

TEST_F(LogHostTest, StartFollowsTheDebugSettings) {
  struct Case {
    const char* what;
    const char* settings;  // nullptr: no "qzdebug.ini"
    bool starts;
  };
  const Case cases[] = {
      {"log and level set", "[debug]\ndebuglog=debug.log\ndebuglevel=8\n", true},
      {"level 0", "[debug]\ndebuglog=debug.log\ndebuglevel=0\n", false},
      {"no log file", "[debug]\ndebuglevel=8\n", false},
      {"no settings file", nullptr, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(m_install + "qzdebug.ini");
    if (c.settings != nullptr) velmora::test::WriteFile(m_install + "qzdebug.ini", c.settings);
    // The client exits with 0 whether or not it started a host.
    ASSERT_EQ(RunToEnd(m_client, "start"), 0) << c.what;
    if (c.starts) {
      EXPECT_TRUE(WaitUntil(HostListens, kPatienceMs)) << c.what;
      // The host is ended and gone before the next case, so each case starts without a host.
      EXPECT_TRUE(EndLogHost());
      EXPECT_TRUE(WaitUntil([] { return !HostListens(); }, kPatienceMs)) << c.what;
    } else {
      // A short pause gives a wrongly started host time to open its pipe before the check.
      platform::Sleep(500);
      EXPECT_FALSE(HostListens()) << c.what;
    }
  }
}

}  // namespace
