// Capture files dropped into "Pcap_input" of a temporary installation that runs in console mode:
// what reaches "Pcap_output" and the reference backend, what stays in "Pcap_input", and what the
// service traced (a log host beside the installation keeps the traces).
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
#include "PcapMonitor.h"
#include "RMCallbackBlock.h"
#include "frames.h"
#include "kavo_RegData.h"
#include "log_host.h"
#include "platform/device.h"
#include "platform/object_namespace.h"
#include "platform/unique_fd.h"
#include "reference_backend.h"
#include "registry_values.h"
#include "test_env.h"

namespace {

using namespace traffic_test;
using velmora::test::JsonMember;
using velmora::test::LaunchProgram;
using velmora::test::ReadFile;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;
namespace fs = std::filesystem;

// Two IRC frames between kLocal:51000 and kRemote:6667, a DNS query and an ARP frame; the expected
// CSV always comes from the analysis tool run on the same bytes.
const Bytes kBotSession = Pcap({TcpFrame(kLocal, 51000, kRemote, 6667, "NICK bob\r\n"),
                                TcpFrame(kRemote, 6667, kLocal, 51000, ":srv PRIVMSG #c :.ddos.syn 10.0.0.1\r\n"),
                                DnsQuery(kLocal, "irc.example.net"), ArpFrame()});

// Exit status, or -1 when the process did not end within the patience (it is then killed).
int WaitForExit(pid_t pid, uint32_t patienceMs) {
  int status = 0;
  // Polls until waitpid reaps this child; once the patience runs out the child is killed and
  // reaped so it does not outlive the test.
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, patienceMs)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // An end by signal also gives -1, so only a normal exit yields a real status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets an installation with a log host, the product key, an empty Pcap_input, a running
// reference backend and a config pointing at it; services started through Launch are stopped in
// TearDown.
class CaptureFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = env.MakeInstallation();
    ASSERT_EQ(::chdir(env.Root().c_str()), 0);
    logHost = std::make_unique<velmora::test::ScopedLogHost>(env.Root(), install);
    ASSERT_TRUE(logHost->Listening());
    velmora::test::PutProductKey(kProductKeyPath);
    fs::create_directories(input);
    ASSERT_TRUE(backend.Start(env.Root()));
    WriteConfig(backend.ConfigSection());
  }

  // Posts quickly; backendSection says where the backend is and whom to trust.
  void WriteConfig(const std::string& backendSection) {
    fs::create_directories(install + "Config");
    WriteFile(install + "Config/Config.ini",
              "[Operation]\nGUID=agent-it\nNetMonitorInterval=200\nSendToBackEndInterval=1000\n" + backendSection);
  }

  void TearDown() override {
    // Newest first; a process that has already ended is only reaped, and a running one gets
    // SIGTERM and is waited for.
    for (auto pid = started.rbegin(); pid != started.rend(); ++pid) {
      if (::waitpid(*pid, nullptr, WNOHANG) == 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
      }
    }
  }

  pid_t Launch(const std::string& program, const std::string& arguments) {
    pid_t pid = LaunchProgram(program, arguments);
    // Only real pids are kept, so TearDown never signals 0 or -1.
    if (pid > 0) started.push_back(pid);
    return pid;
  }

  pid_t StartService() {
    pid_t pid = Launch(install + "Corvane", "-console");
    // The service counts as started once the capture-folder monitor traces its entry; a timeout
    // only records a failure.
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
    // On failure only the last 3000 characters of the traces are shown; the condition keeps the
    // offset at 0 when the traces are shorter.
    EXPECT_EQ(status, 0) << traces.substr(traces.size() > 3000 ? traces.size() - 3000 : 0);
  }

  // Written beside the folder and renamed into it, as a finished capture arrives.
  void RenameIn(const std::string& name, const Bytes& bytes) {
    // rename is atomic within one filesystem, so the service never sees a partly written file; the
    // staged file is in the same root as the folder.
    const std::string staged = env.Root() + "/" + name;
    WriteBytes(staged, bytes);
    ASSERT_EQ(::rename(staged.c_str(), (input + name).c_str()), 0);
  }

  // velmora-analyze's output file and report for the same capture.
  struct ToolOutput {
    std::string csv;
    std::string report;
  };
  // Runs the analyser on the same bytes with the same agent id; its report goes to stdout and is
  // redirected into a file.
  ToolOutput Tool(const Bytes& bytes) {
    const std::string capture = env.Root() + "/tool.pcap";
    WriteBytes(capture, bytes);
    const std::string csv = env.Root() + "/tool.csv";
    const std::string report = env.Root() + "/tool.report";
    EXPECT_EQ(std::system(("'" + install + "velmora-analyze' '" + capture + "' --csv '" + csv +
                           "' --agent-id agent-it > '" + report + "'")
                              .c_str()),
              0);
    std::string text = ReadFile(report);
    // Drops one trailing newline so the text can equal the "report" member the agent posted.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {ReadFile(csv), text};
  }
  std::string AnalyzedByTool(const Bytes& bytes) { return Tool(bytes).csv; }

  // A bot's IRC session as the project's generator writes it.
  Bytes BotSession() {
    const std::string capture = env.Root() + "/bot.pcap";
    // Generates a fresh bot session capture and reads it back as bytes; a non-zero exit only
    // records a failure.
    EXPECT_EQ(std::system(("'" + install + "velmora-botsession' '" + capture + "'").c_str()), 0);
    const std::string bytes = ReadFile(capture);
    return Bytes(bytes.begin(), bytes.end());
  }

  RMCallbackBlock ReadBlock() const {
    RMCallbackBlock block{};
    const std::string bytes = ReadFile(platform::NamedObjectPath(kRMCallbackBlockName));
    if (bytes.size() == sizeof block) std::memcpy(&block, bytes.data(), sizeof block);
    return block;
  }

  // The reports the backend took, as the agent posted them, and the status it answered.
  std::vector<std::pair<std::string, std::string>> Posted() const {
    std::vector<std::pair<std::string, std::string>> posted;
    for (const std::string& line : backend.Reports()) {
      const size_t status = line.find("\"status\":");
      posted.emplace_back(JsonMember(line, "report"),
                          status == std::string::npos ? "" : line.substr(status + 9, line.find_first_of(",}", status) - status - 9));
    }
    return posted;
  }

  std::string Traces() const { return logHost->Traces(); }
  bool WaitForTrace(const std::string& text) const { return logHost->WaitForTrace(text); }
  size_t TraceCount(const std::string& text) const {
    const std::string traces = Traces();
    size_t count = 0;
    // Counts matches by restarting one character past each hit.
    for (size_t at = traces.find(text); at != std::string::npos; at = traces.find(text, at + 1)) ++count;
    return count;
  }

  velmora::test::ScopedTestEnvironment env;
  velmora::test::ReferenceBackend backend;
  std::string install;
  // These initialisers use env.Root(), which works only because env is declared above them and is
  // therefore built first.
  std::string input = env.Root() + "/install/Pcap_input/";
  std::string output = env.Root() + "/install/Pcap_output/";
  std::unique_ptr<velmora::test::ScopedLogHost> logHost;
  std::vector<pid_t> started;
};

TEST_F(CaptureFolderTest, CapturesAtStartAndRenamedInAreAnalysedAsTheToolDoesAndDeleted) {
  WriteBytes(input + "waiting.pcap", kBotSession);
  fs::last_write_time(input + "waiting.pcap", fs::file_time_type::clock::now() - std::chrono::minutes(1));
  WriteFile(input + "notes.txt", "not a capture");
  fs::create_directory(input + "dir.pcap");
  ASSERT_EQ(::mkfifo((input + "fifo.pcap").c_str(), 0600), 0);
  pid_t service = StartService();
  // The capture present at startup is taken by the first scan and deleted.
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(input + "waiting.pcap"); }));
  EXPECT_EQ(ReadFile(output + "waiting.csv"), AnalyzedByTool(kBotSession));

  // Two at once: one scan takes both, and the folder is scanned once more after the pause.
  const Bytes big = [] {
    Bytes file = Pcap({ArpFrame()});
    // One record of 5000 zero bytes with a captured length of 5000; its CSV must hold the "packet
    // is bigger than buffer!" line checked below.
    AppendRecord(file, Bytes(5000, 0), 5000);
    return file;
  }();
  RenameIn("irc.pcap", kBotSession);
  RenameIn("big.cap", big);
  // Both renamed files are processed in the same scan.
  ASSERT_TRUE(WaitForTrace("[ScanPcapInput] 2 files processed"));
  EXPECT_TRUE(WaitUntil([&] {
    const std::string traces = Traces();
    // Searches for the empty scan only after the two-file trace, so an earlier empty scan does not
    // count.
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
  // irc.cap would produce irc.csv, which already exists, so the output is named irc-2.csv.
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
  // Filesystems without file attributes cannot run this test, so it is skipped.
  if (::ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes here";
  const int immutable = flags | FS_IMMUTABLE_FL;
  // Setting the immutable flag usually needs privilege; without it the test is skipped.
  if (::ioctl(file.Get(), FS_IOC_SETFLAGS, &immutable) != 0) GTEST_SKIP() << "cannot make a file immutable here";
  pid_t service = StartService();
  EXPECT_TRUE(WaitForTrace("[ScanPcapInput] DeleteFile " + stuck + " failed"));
  // Later files are still taken, and the stuck one is not analysed again.
  RenameIn("later.pcap", kBotSession);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(input + "later.pcap"); }));
  // The stuck file was seen by several scans but analysed once.
  EXPECT_EQ(TraceCount("[AnalyzeCaptureFile] " + stuck), 1u);
  EXPECT_TRUE(fs::exists(stuck));
  ::ioctl(file.Get(), FS_IOC_SETFLAGS, &flags);
  StopService(service);
}

TEST_F(CaptureFolderTest, TheStopEventEndsALongAnalysisOrAStalledPostAndLeavesTheCapture) {
  // 500 MB of empty records, as a sparse file.
  const Bytes header = PcapHeader();
  struct Case {
    const char* what;
    std::string name;
    bool stallBackend;
    std::string awaited;  // traced once the file is in progress
  } cases[] = {
      {"long file", "long.pcap", false, "[AnalyzeCaptureFile] " + input + "long.pcap"},
      {"stalled post", "irc.pcap", true, "[SendToBackendServer] POST Content: "},
  };
  // Each case starts its own service on the same installation; the file is removed at the end so
  // the next case starts with an empty folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // stall=0 is sent too, so the first case does not inherit a stalled backend.
    ASSERT_TRUE(backend.Control(c.stallBackend ? "stall=1" : "stall=0"));
    pid_t service = StartService();
    const std::string staged = env.Root() + "/" + c.name;
    WriteBytes(staged, c.stallBackend ? kBotSession : header);
    if (!c.stallBackend) {
      ASSERT_EQ(::truncate(staged.c_str(), 500LL * 1024 * 1024), 0);
    }
    ASSERT_EQ(::rename(staged.c_str(), (input + c.name).c_str()), 0);
    // The awaited trace shows the file is in progress, so the stop lands during analysis or during
    // the post.
    ASSERT_TRUE(WaitForTrace(c.awaited));
    SetStopEvent();
    EXPECT_EQ(WaitForExit(service, 10000), 0);
    // A capture interrupted by the stop stays in the input folder and gets no output CSV.
    EXPECT_TRUE(fs::exists(input + c.name));
    EXPECT_FALSE(fs::exists(output + CsvFileName(c.name)));
    fs::remove(input + c.name);
  }
}

TEST_F(CaptureFolderTest, ABotsSessionIsReportedAsTheToolReportsItAndMarksTheComputerBotted) {
  const Bytes session = BotSession();
  const ToolOutput tool = Tool(session);
  // The tool's report must hold an et_3=206 entry, or comparing it with the posted report would
  // prove little.
  ASSERT_NE(tool.report.find("&et_3=206"), std::string::npos) << tool.report;
  pid_t service = StartService();
  RenameIn("irc.pcap", session);
  ASSERT_TRUE(backend.WaitForReports(1));
  // The posted report equals the tool's report for the same bytes.
  EXPECT_EQ(Posted()[0].first, tool.report);
  EXPECT_EQ(ReadFile(output + "irc.csv"), tool.csv);
  EXPECT_TRUE(WaitUntil([&] { return ReadBlock().Botted == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(input + "irc.pcap"); }));
  StopService(service);
}

TEST_F(CaptureFolderTest, ANotAcceptedPostHandsTheFindingsToTheLiveReport) {
  const Bytes session = BotSession();
  const std::string fileReport = Tool(session).report;
  struct Case {
    const char* what;
    const char* control;  // how the backend answers the file's post
    std::string traced;
    bool waitForLiveReport;  // 503 lengthens the sending interval by up to half a minute
  } cases[] = {
      {"not found", "status=404", "[AnalyzeCaptureFile] post answered 404", true},
      {"overloaded", "status=503", "[AnalyzeCaptureFile] post answered 503", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(backend.Control(c.control));
    pid_t service = StartService();
    // Records pile up across cases, so the first new one is found by index from here.
    const size_t before = backend.Reports().size();
    RenameIn("irc.pcap", session);
    ASSERT_TRUE(backend.WaitForReports(before + 1));
    EXPECT_EQ(Posted()[before].first, fileReport);
    EXPECT_TRUE(WaitForTrace(c.traced));
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(input + "irc.pcap"); }));
    ASSERT_TRUE(backend.Control("status=200"));
    // After a 503 the next periodic post can be up to half a minute away, so this case stops
    // without waiting for it.
    if (!c.waitForLiveReport) {
      StopService(service);
      continue;
    }
    // Accepted again: the file's findings go out with the next periodic report.
    ASSERT_TRUE(WaitUntil([&] {
      const auto posted = Posted();
      // A record after the file's post that the backend accepted with 200.
      return posted.size() > before + 1 && posted.back().second == "200";
    }));
    const std::string live = Posted().back().first;
    // The live report carries the file's entries, so the findings of a post that was not accepted
    // were passed on.
    EXPECT_NE(live.find("&et_2=201&d1_2="), std::string::npos) << live;
    EXPECT_NE(live.find("=206&d1_3=.ddos.syn"), std::string::npos) << live;
    StopService(service);
  }
}

TEST_F(CaptureFolderTest, WithTheBackendDownTheCaptureIsStillAnalysedAndDeleted) {
  // Nothing listens on port 1, so the post fails with -1; CAFile is set so the failure is not a
  // certificate refusal.
  WriteConfig("[Backend Server]\nServer=127.0.0.1\nPort=1\nCAFile=" + backend.CertificateFile() + "\n");
  pid_t service = StartService();
  RenameIn("irc.pcap", BotSession());
  EXPECT_TRUE(WaitForTrace("[AnalyzeCaptureFile] post answered -1"));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(input + "irc.pcap"); }));
  // The CSV is written and the input deleted even though the post failed.
  EXPECT_TRUE(fs::exists(output + "irc.csv"));
  StopService(service);
}

// Live capture replays the bot session while a DNS-only file goes through the folder; the two
// reports must not mix their findings.
TEST_F(CaptureFolderTest, AFileBesideLiveCaptureKeepsItsOwnFindings) {
  const Bytes session = BotSession();
  const std::string capture = env.Root() + "/live.pcap";
  WriteBytes(capture, session);
  Launch(install + "HVPassthru", "--replay \"" + capture + "\"");
  ASSERT_TRUE(WaitUntil([] { return fs::exists(platform::DevicePath("HVPassthru")); }));
  const Bytes file = Pcap({DnsQuery(kLocal, "file-only.example")});
  // The file's expected report, computed by the tool before the service starts.
  const std::string fileReport = Tool(file).report;
  pid_t service = StartService();
  // The live report comes first: the replayed bot.
  ASSERT_TRUE(backend.WaitForReports(1));
  RenameIn("dns.pcap", file);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [report, status] : Posted()) {
      if (report == fileReport) return true;
    }
    return false;
  }));
  for (const auto& [report, status] : Posted()) {
    if (report == fileReport) continue;
    // Live reports hold the bot and never the file's name; the file's holds only its name.
    EXPECT_EQ(report.find(fileReport.substr(fileReport.find("&et_2=601"))), std::string::npos) << report;
  }
  // The first record, the live one, holds the replayed bot's et_3 entry.
  EXPECT_NE(Posted()[0].first.find("=206&d1_"), std::string::npos) << Posted()[0].first;
  StopService(service);
}

}  // namespace
