// Capture files dropped into "Pcap_input" of a temporary installation that runs in console mode:
// what reaches "Pcap_output", what stays in "Pcap_input", and what the service traced (a log host
// beside the installation keeps the traces).
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HVBotAlertAgent.h"
#include "frames.h"
#include "kavo_RegData.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/unique_fd.h"
#include "registry_values.h"
#include "test_env.h"

namespace {

using namespace traffic_test;
using velmora::test::LaunchProgram;
using velmora::test::ReadFile;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;
namespace fs = std::filesystem;

const Bytes kBotSession = Pcap({TcpFrame(kLocal, 51000, kRemote, 6667, "NICK bob\r\n"),
                                TcpFrame(kRemote, 6667, kLocal, 51000, ":srv PRIVMSG #c :.ddos.syn 10.0.0.1\r\n"),
                                DnsQuery(kLocal, "irc.example.net"), ArpFrame()});

// Exit status, or -1 when the process did not end within the patience (it is then killed).
int WaitForExit(pid_t pid, uint32_t patienceMs) {
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, patienceMs)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CaptureFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = env.MakeInstallation();
    ASSERT_EQ(::chdir(env.Root().c_str()), 0);
    const std::string hostFolder = env.Root() + "/loghost/";
    fs::create_directories(hostFolder);
    fs::copy_file(install + "LogHost", hostFolder + "LogHost");
    traceFile = hostFolder + "trace.log";
    WriteFile(hostFolder + "qzdebug.ini", "[debug]\ndebuglog=" + traceFile + "\ndebuglevel=8\n");
    Launch(hostFolder + "LogHost", "");
    ASSERT_TRUE(WaitUntil([] { return platform::WaitNamedPipe("Log_ServerNamePipe", 0); }));
    velmora::test::PutProductKey(kProductKeyPath);
    fs::create_directories(input);
    fs::create_directories(install + "Config");
    WriteFile(install + "Config/Config.ini", "[Operation]\nGUID=agent-it\n");
  }

  void TearDown() override {
    for (auto pid = started.rbegin(); pid != started.rend(); ++pid) {
      if (::waitpid(*pid, nullptr, WNOHANG) == 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
      }
    }
  }

  pid_t Launch(const std::string& program, const std::string& arguments) {
    pid_t pid = LaunchProgram(program, arguments);
    if (pid > 0) started.push_back(pid);
    return pid;
  }

  pid_t StartService() {
    pid_t pid = Launch(install + "Corvane", "-console");
    EXPECT_TRUE(WaitForTrace("[MonitorPcapDirectory] >>>")) << Traces();
    return pid;
  }

  // As any tool can: write the signalled byte into the stop event's file.
  void SetStopEvent() {
    platform::UniqueFd event(::open(platform::NamedObjectPath(kSvcStopEventName).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(event.Valid());
    EXPECT_EQ(::pwrite(event.Get(), "1", 1, 0), 1);
  }

  void StopService(pid_t service) {
    SetStopEvent();
    const int status = WaitForExit(service, 30000);
    const std::string traces = Traces();
    EXPECT_EQ(status, 0) << traces.substr(traces.size() > 3000 ? traces.size() - 3000 : 0);
  }

  // Written beside the folder and renamed into it, as a finished capture arrives.
  void RenameIn(const std::string& name, const Bytes& bytes) {
    const std::string staged = env.Root() + "/" + name;
    WriteBytes(staged, bytes);
    ASSERT_EQ(::rename(staged.c_str(), (input + name).c_str()), 0);
  }

  // velmora-analyze's output file for the same capture.
  std::string AnalyzedByTool(const Bytes& bytes) {
    const std::string capture = env.Root() + "/tool.pcap";
    WriteBytes(capture, bytes);
    const std::string csv = env.Root() + "/tool.csv";
    EXPECT_EQ(std::system(("'" + install + "velmora-analyze' '" + capture + "' --csv '" + csv + "' --agent-id agent-it > /dev/null").c_str()), 0);
    return ReadFile(csv);
  }

  std::string Traces() const { return ReadFile(traceFile); }
  bool WaitForTrace(const std::string& text, uint32_t patienceMs = 30000) {
    return WaitUntil([&] { return Traces().find(text) != std::string::npos; }, patienceMs);
  }
  size_t TraceCount(const std::string& text) const {
    const std::string traces = Traces();
    size_t count = 0;
    for (size_t at = traces.find(text); at != std::string::npos; at = traces.find(text, at + 1)) ++count;
    return count;
  }

  velmora::test::ScopedTestEnvironment env;
  std::string install;
  std::string input = env.Root() + "/install/Pcap_input/";
  std::string output = env.Root() + "/install/Pcap_output/";
  std::string traceFile;
  std::vector<pid_t> started;
};

TEST_F(CaptureFolderTest, CapturesAtStartAndRenamedInAreAnalysedAsTheToolDoesAndDeleted) {
  WriteBytes(input + "waiting.pcap", kBotSession);
  fs::last_write_time(input + "waiting.pcap", fs::file_time_type::clock::now() - std::chrono::minutes(1));
  WriteFile(input + "notes.txt", "not a capture");
  fs::create_directory(input + "dir.pcap");
  ASSERT_EQ(::mkfifo((input + "fifo.pcap").c_str(), 0600), 0);
  pid_t service = StartService();
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(input + "waiting.pcap"); }));
  EXPECT_EQ(ReadFile(output + "waiting.csv"), AnalyzedByTool(kBotSession));

  // Two at once: one scan takes both, and the folder is scanned once more after the pause.
  const Bytes big = [] {
    Bytes file = Pcap({ArpFrame()});
    AppendRecord(file, Bytes(5000, 0), 5000);
    return file;
  }();
  RenameIn("irc.pcap", kBotSession);
  RenameIn("big.cap", big);
  ASSERT_TRUE(WaitForTrace("[ScanPcapInput] 2 files processed"));
  EXPECT_TRUE(WaitUntil([&] {
    const std::string traces = Traces();
    return traces.find("[ScanPcapInput] 0 files processed", traces.find("[ScanPcapInput] 2 files processed")) !=
           std::string::npos;
  }));
  EXPECT_EQ(ReadFile(output + "irc.csv"), AnalyzedByTool(kBotSession));
  EXPECT_EQ(ReadFile(output + "big.csv"), AnalyzedByTool(big));
  EXPECT_NE(ReadFile(output + "big.csv").find("packet is bigger than buffer!\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(input + "irc.pcap"));
  EXPECT_FALSE(fs::exists(input + "big.cap"));

  // Same output name: the earlier output stays, the later one gets a new name.
  RenameIn("irc.cap", kBotSession);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(output + "irc-2.csv") && !fs::exists(input + "irc.cap"); }));
  EXPECT_EQ(ReadFile(output + "irc-2.csv"), AnalyzedByTool(kBotSession));

  // Refused headers: an empty output, the file deleted, the refusal traced.
  RenameIn("refused.pcap", PcapHeader(0xA1B2C3D4, 262144));
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(input + "refused.pcap"); }));
  EXPECT_EQ(ReadFile(output + "refused.csv"), "");
  EXPECT_TRUE(WaitForTrace("[AnalyzeCaptureFile] Wrong Check 1!"));

  EXPECT_TRUE(fs::exists(input + "notes.txt"));
  EXPECT_TRUE(fs::is_directory(input + "dir.pcap"));
  EXPECT_TRUE(fs::is_fifo(input + "fifo.pcap"));
  StopService(service);
  EXPECT_TRUE(WaitForTrace("[MonitorPcapDirectory] g_hSvcStopEvent happened"));
}

TEST_F(CaptureFolderTest, AnUndeletableCaptureIsTakenOnce) {
  const std::string stuck = input + "stuck.pcap";
  WriteBytes(stuck, kBotSession);
  fs::last_write_time(stuck, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  platform::UniqueFd file(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes here";
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(file.Get(), FS_IOC_SETFLAGS, &immutable) != 0) GTEST_SKIP() << "cannot make a file immutable here";
  pid_t service = StartService();
  EXPECT_TRUE(WaitForTrace("[ScanPcapInput] DeleteFile " + stuck + " failed"));
  // Later files are still taken, and the stuck one is not analysed again.
  RenameIn("later.pcap", kBotSession);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(input + "later.pcap"); }));
  EXPECT_EQ(TraceCount("[AnalyzeCaptureFile] " + stuck), 1u);
  EXPECT_TRUE(fs::exists(stuck));
  ::ioctl(file.Get(), FS_IOC_SETFLAGS, &flags);
  StopService(service);
}

TEST_F(CaptureFolderTest, TheStopEventEndsALongAnalysisAndLeavesTheCapture) {
  pid_t service = StartService();
  // 500 MB of empty records, as a sparse file.
  const std::string staged = env.Root() + "/long.pcap";
  WriteBytes(staged, PcapHeader());
  ASSERT_EQ(::truncate(staged.c_str(), 500LL * 1024 * 1024), 0);
  ASSERT_EQ(::rename(staged.c_str(), (input + "long.pcap").c_str()), 0);
  ASSERT_TRUE(WaitForTrace("[AnalyzeCaptureFile] " + input + "long.pcap"));
  SetStopEvent();
  EXPECT_EQ(WaitForExit(service, 10000), 0);
  EXPECT_TRUE(fs::exists(input + "long.pcap"));
  EXPECT_FALSE(fs::exists(output + "long.csv"));
}

}  // namespace
