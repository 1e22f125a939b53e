// The maintenance commands of a running Corvane in a temporary installation, asked through the
// client calls: manual update, version check and the network configuration's lock test. A log
// host beside the installation keeps the traces.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HvUpdate.h"
#include "KAVOcl_Common.h"
#include "RMCallbackBlock.h"
#include "cmnsrc_clientadvupdcomm.h"
#include "kavo_RegData.h"
#include "peer_process.h"
#include "platform/mutex.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "reference_backend.h"
#include "registry_values.h"
#include "test_env.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using velmora::test::PutText;
using velmora::test::ReadFile;
using velmora::test::WaitUntil;
using velmora::test::ModeOf;
using velmora::test::WriteFile;

// Result of one request: transport holds what CServiceCall::Run returned and stays -1 until it
// runs, and fields stays empty whenever transport is nonzero.
struct Reply {
  int transport = -1;
  std::vector<std::u16string> fields;
};

// Sends a request without parameters and answers the reply's first fields as texts: the status,
// then fieldCount - 1 more.
Reply Ask(const char16_t* command, size_t fieldCount = 1) {
  // A fresh call object per request, so no request or reply state carries over between two Ask
  // calls.
  CServiceCall call(command, 60);
  Reply reply;
  reply.transport = call.Run();
  // On a transport failure the caller gets no fields, so a comparison with an expected vector
  // fails instead of reading a reply that never came.
  if (reply.transport != 0) return reply;
  // The status is read as an unsigned number and turned into decimal text, so tests compare it
  // with strings such as u"0" or u"4294967295".
  reply.fields.push_back(platform::Utf8ToUtf16(std::to_string(call.Reply().ULong())));
  while (reply.fields.size() < fieldCount) reply.fields.push_back(call.Reply().String());
  return reply;
}

// Each test gets a fresh installation, a running log host and VELMORA_NETCFG_DIR set, but starts
// the service itself through StartService, so it can change files and registry values first.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation path is used with names appended directly, so it ends with a separator.
    install = env.MakeInstallation();
    // The copies keep each file's mode: two of them get modes of their own.
    fs::permissions(install + "CorvaneUI", static_cast<fs::perms>(0750));
    // Gives this file a mode of its own, which the manual update test then compares between the
    // installation and the Temp copy.
    fs::permissions(install + "SrvCtl.so", static_cast<fs::perms>(0640));
    // Only the variable is set here: the folder is not created, which the lock test relies on.
    netcfg = env.Root() + "/network";
    ::setenv("VELMORA_NETCFG_DIR", netcfg.c_str(), 1);

    // The log host runs from its own folder, with a qzdebug.ini beside it that sends its debug log
    // to traceFile at level 8.
    std::string hostFolder = env.Root() + "/loghost/";
    fs::create_directories(hostFolder);
    fs::copy_file(install + "LogHost", hostFolder + "LogHost");
    traceFile = hostFolder + "trace.log";
    WriteFile(hostFolder + "qzdebug.ini", "[debug]\ndebuglog=" + traceFile + "\ndebuglevel=8\n");
    logHost = velmora::test::LaunchProgram(hostFolder + "LogHost", "");
    // Polls the log pipe with a zero wait until it exists, so traces from the service's start are
    // not lost.
    ASSERT_TRUE(WaitUntil([] { return platform::WaitNamedPipe("Log_ServerNamePipe", 0); }));
    // The product key exists before any test writes values under it with PutText.
    velmora::test::PutProductKey(kProductKeyPath);
  }

  void TearDown() override {
    // The service's own stop is not under test here.
    Stop(service, SIGKILL);
    // The log host gets SIGTERM, and it goes down after the service.
    Stop(logHost, SIGTERM);
    ::unsetenv("VELMORA_NETCFG_DIR");
  }

  // A pid of zero or less means never launched or already reaped, and nothing is signalled.
  static void Stop(pid_t pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    // Polls a non-blocking waitpid up to the 20000 bound. If the process has not exited by then it
    // is killed and reaped with a blocking wait, so no zombie is left.
    if (!WaitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 20000)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Launches the service in console mode, then polls TestSync until it answers 0. On a timeout the
  // assertion prints the traces gathered so far.
  void StartService() {
    service = velmora::test::LaunchProgram(install + "Corvane", "-console");
    ASSERT_TRUE(WaitUntil([] { return TestSync() == 0; })) << Traces();
  }

  // Rereads the whole trace file on every call.
  std::string Traces() const { return ReadFile(traceFile); }
  // Traces reach the log host a little after the reply.
  bool Traced(const std::string& text) const {
    // Polls for up to 10000, so a text that never appears costs the whole bound.
    return WaitUntil([&] { return Traces().find(text) != std::string::npos; }, 10000);
  }
  // With the default empty name this gives the Temp folder itself.
  std::string Temp(const char* name = "") const { return install + "Temp/" + name; }
  // A Temp folder that does not exist counts as empty.
  bool TempIsEmpty() const { return !fs::exists(Temp()) || fs::is_empty(Temp()); }

  velmora::test::ScopedTestEnvironment env;
  std::string install, netcfg, traceFile;
  // -1 marks a process not launched, which Stop skips.
  pid_t service = -1, logHost = -1;
};

// ---- manual update ----

TEST_F(MaintenanceTest, ManualUpdateWaitsForNoAgentAndCopiesNothingWhileOneRuns) {
  StartService();
  // A peer process holds the update mutex. Its "owned" line is awaited so the request cannot run
  // before the mutex is taken.
  velmora::test::PeerProcess agent("platform_object_peer", {"mutex-hold", HVU_UPDATE_MUTEX_NAME});
  ASSERT_EQ(agent.ReadLine(), "owned");
  Reply reply = Ask(u"OVU_DOMANUALUPDATE");
  ASSERT_EQ(reply.transport, 0);
  // Status 2 answers an update while another agent holds the mutex, and nothing is copied to Temp.
  EXPECT_EQ(reply.fields, std::vector<std::u16string>{u"2"});
  EXPECT_TRUE(TempIsEmpty());
  EXPECT_TRUE(Traced("[CMD_OVU_DoManualUpdate] Another patch agent is running"));
}

TEST_F(MaintenanceTest, ManualUpdateCopiesTheAgentAndStartsItHoldingTheMutex) {
  // A slow https source keeps the agent at work until the test lets it go.
  velmora::test::HeldHttpsSource source;
  ASSERT_TRUE(source.Start(env.Root()));
  // The source's certificate replaces sigstore.db so the agent will accept the held https source.
  fs::copy_file(source.CertificateFile(), install + "sigstore.db", fs::copy_options::overwrite_existing);
  // Set before StartService, so the started agent downloads from the held source.
  PutText(kProductKeyPath, u"OVUSource", platform::Utf8ToUtf16(source.Address()));
  StartService();

  Reply reply = Ask(u"OVU_DOMANUALUPDATE");
  ASSERT_EQ(reply.transport, 0);
  EXPECT_EQ(reply.fields, std::vector<std::u16string>{u"0"});
  // Every module file is copied to Temp byte for byte and with its mode.
  for (const char* name : kOVUModuleFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(Temp(name)), ReadFile(install + name));
    EXPECT_EQ(ModeOf(Temp(name)), ModeOf(install + name));
  }
  // The 0750 given in SetUp survives the copy.
  EXPECT_EQ(ModeOf(Temp("CorvaneUI")), 0750u);
  // The started agent, not this test, now holds the update mutex.
  ASSERT_TRUE(WaitUntil(velmora::test::UpdateMutexHeldElsewhere));
  // The first line of updrunner.log records how the agent was started: its quoted Temp path, then
  // its arguments.
  EXPECT_EQ(ReadFile(Temp("updrunner.log")).substr(0, ReadFile(Temp("updrunner.log")).find('\n')),
            "\"" + install + "Temp/updrunner\" Temp 1 Download 0");

  // While the first agent is still held by the source, a second request meets the mutex and
  // answers 2.
  reply = Ask(u"OVU_DOMANUALUPDATE");
  EXPECT_EQ(reply.fields, std::vector<std::u16string>{u"2"});

  source.Release();
  // After the release the agent finishes and logs "result 0".
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(Temp("updrunner.log")).find("result 0") != std::string::npos; }));
}

TEST_F(MaintenanceTest, ManualUpdateFailuresAnswer3) {
  StartService();
  // A copy that fails while its source is read keeps the older copy.
  fs::create_directories(Temp());
  WriteFile(Temp("mendkit.so"), "older copy");
  // The real module is moved aside and a directory put in its place, so opening it as a file for
  // the copy fails.
  fs::rename(install + "mendkit.so", env.Root() + "/mendkit.so");
  fs::create_directory(install + "mendkit.so");
  EXPECT_EQ(Ask(u"OVU_DOMANUALUPDATE").fields, std::vector<std::u16string>{u"3"});
  EXPECT_EQ(ReadFile(Temp("mendkit.so")), "older copy");
  // Copying stops at the failure, so HvUpdate.so never reaches Temp.
  EXPECT_FALSE(fs::exists(Temp("HvUpdate.so")));
  EXPECT_TRUE(Traced("Copy file " + install + "mendkit.so failed, err = "));

  // An agent that cannot be started.
  fs::remove(install + "mendkit.so");
  fs::rename(env.Root() + "/mendkit.so", install + "mendkit.so");
  // Without its execute bits the agent cannot be started, though every copy now succeeds.
  fs::permissions(install + "updrunner", static_cast<fs::perms>(0644));
  EXPECT_EQ(Ask(u"OVU_DOMANUALUPDATE").fields, std::vector<std::u16string>{u"3"});
  // This time the copy succeeded, so the older Temp copy is replaced, yet the agent never ran and
  // wrote no log.
  EXPECT_EQ(ReadFile(Temp("mendkit.so")), ReadFile(install + "mendkit.so"));
  EXPECT_FALSE(fs::exists(Temp("updrunner.log")));
}

// ---- version check ----

TEST_F(MaintenanceTest, VersionCheckAnswersStatusFlagAndServerVersion) {
  std::string source = env.Root() + "/source";
  fs::create_directory(source);
  // A local folder serves as the source, with the server version under section [194].
  WriteFile(source + "/ovuinfo.ini", "[194]\nVersion=1.10\n");
  PutText(kProductKeyPath, u"Version", u"1.9");
  StartService();

  // Without OVUSource the status is 4294967295, the flag 0 and the version empty.
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"4294967295", u"0", u""}));
  PutText(kProductKeyPath, u"OVUSource", platform::Utf8ToUtf16(source));
  // The versions are compared by number, not as text: 1.10 is read as 1.10.0 and counts as newer
  // than 1.9, so the flag is 1.
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"0", u"1", u"1.10.0"}));
  EXPECT_TRUE(Traced("[CheckOVULatestVersion] Need to update. Server side version is 1.10.0,current version is 1.9"));
  PutText(kProductKeyPath, u"Version", u"1.10.0.1");
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"0", u"0", u"1.10.0"}));

  fs::remove(install + "HvUpdate.so");
  // Without HvUpdate.so the check answers 53, and the trace names the installation folder it
  // loaded from.
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"53", u"0", u""}));
  EXPECT_TRUE(Traced("[LoadOVU] Load OVU failed \"" + install + "\""));
}

TEST_F(MaintenanceTest, VersionCheckOverHttpsTrustsOnlyTheAgentsCertificates) {
  velmora::test::TlsEchoServer server;
  // The https server answers only the ovuinfo.ini path, with version 2.0.
  ASSERT_TRUE(server.Start(env.Root(), [](httplib::SSLServer& https) {
    https.Get("/ovu/ovuinfo.ini", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("[194]\nVersion=2.0\n", "text/plain");
    });
  }));
  PutText(kProductKeyPath, u"OVUSource",
          platform::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(server.Port()) + "/ovu"));
  StartService();
  // Before its certificate is in sigstore.db, the server is not accepted and the check answers 3.
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"3", u"0", u""}));
  fs::copy_file(server.CertificateFile(), install + "sigstore.db", fs::copy_options::overwrite_existing);
  // With the certificate in place the download succeeds, and 2.0 is reported as 2.0.0, newer than
  // the stored version.
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"0", u"1", u"2.0.0"}));
}

// ---- the network configuration's lock ----

TEST_F(MaintenanceTest, NetworkConfigurationLockIsOnlyTested) {
  StartService();
  EXPECT_EQ(Ask(u"CHECK_INETCFG_WRITELOCK").fields, std::vector<std::u16string>{u"0"});
  // A missing folder answers 0 and the check does not create it.
  EXPECT_FALSE(fs::exists(netcfg)) << "no folder, nothing created";

  fs::create_directory(netcfg);
  EXPECT_EQ(Ask(u"CHECK_INETCFG_WRITELOCK").fields, std::vector<std::u16string>{u"0"});
  // The probe printing "locked" shows it could take the lock, so the service released the lock
  // after its test. Closing the probe's input lets it exit 0.
  velmora::test::PeerProcess probe("netcfg_lock_peer", {netcfg + "/.ifstate.lock"});
  EXPECT_EQ(probe.ReadLine(), "locked") << "the lock was left held";
  probe.CloseInput();
  EXPECT_EQ(probe.Wait(), 0);

  // This peer holds the interface state lock, standing in for a running ifup.
  velmora::test::PeerProcess ifup("netcfg_lock_peer", {netcfg + "/ifstate.eth0"});
  ASSERT_EQ(ifup.ReadLine(), "locked");
  EXPECT_EQ(Ask(u"CHECK_INETCFG_WRITELOCK").fields, std::vector<std::u16string>{u"2147786788"});
  // The holder's name is cut to 15 characters, the process name length Linux keeps.
  EXPECT_TRUE(Traced("it is already locked by 'netcfg_lock_pee (pid " + std::to_string(ifup.Pid()) + ")'"));
  EXPECT_TRUE(Traced("[CMD_Check_INetCfg_WriteLock_Available] Write lock fail."));
  EXPECT_TRUE(Traced("[CMD_Check_INetCfg_WriteLock_Available] Get INetCfg interface fail error#=2147786788"));
}

}  // namespace

namespace {

using velmora::test::JsonMember;
using velmora::test::ReferenceBackend;

// Written as GUID into Config.ini and expected as bd_agentid in every posted report.
constexpr char kAgentId[] = "agent-it";

// The status of a request whose parameters the caller adds.
uint32_t Call(const char16_t* command, const std::function<void(CCmdProtocol&)>& parameters) {
  // The caller's lambda adds the parameters to the request before it runs.
  CServiceCall call(command, 60);
  parameters(call.Request());
  // 0xDEAD is returned when the call itself fails, so tests can tell a transport failure from a
  // status the service replied.
  return call.Run() == 0 ? call.Reply().ULong() : 0xDEADu;
}

// Reads the VLMreporttimestamp value under the product key. It answers 0 both when the key or
// value is missing and when 0 is stored.
uint32_t StoredVLMTimestamp() {
  platform::RegKey key;
  uint32_t value = 0, size = sizeof value, type = 0;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kProductKeyPath, 0, platform::KEY_READ, &key) != 0 ||
      platform::RegQueryValueExW(key, u"VLMreporttimestamp", nullptr, &type, reinterpret_cast<uint8_t*>(&value),
                                 &size) != 0) {
    return 0;
  }
  return value;
}

// Starts the reference backend before each test, and writes a Config.ini with the agent GUID, the
// intervals and the backend's own section.
class BackendCommandsTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    ASSERT_TRUE(backend.Start(env.Root()));
    fs::create_directories(install + "Config");
    // The periodic report stays out of the way: the commands post.
    WriteFile(install + "Config/Config.ini", std::string("[Operation]\nGUID=") + kAgentId +
                                                 "\nNetMonitorInterval=200\nSendToBackEndInterval=600000\n" +
                                                 backend.ConfigSection());
  }

  // The "report" member of the index-th posted body, or an empty string when fewer have been
  // posted.
  std::string Report(size_t index) const {
    std::vector<std::string> reports = backend.Reports();
    return index < reports.size() ? JsonMember(reports[index], "report") : std::string();
  }

  // Reads the shared status block as a file. If its size does not match the struct, the zeroed
  // block is kept and the answer is 0.
  int32_t Botted() const {
    RMCallbackBlock block{};
    std::string bytes = ReadFile(platform::NamedObjectPath(kRMCallbackBlockName));
    if (bytes.size() == sizeof block) std::memcpy(&block, bytes.data(), sizeof block);
    return block.Botted;
  }

  ReferenceBackend backend;
};

TEST_F(BackendCommandsTest, DangerousAddressesAreReportedWithIndexZeroAndTheirLastTimeKept) {
  StartService();
  const std::u16string address = u"http://bad.example/get?a=1&b=2";
  // The count claims more records than the message carries: only the one it carries is posted.
  EXPECT_EQ(Call(u"OVU_REPORT_VLMURLS", [&](CCmdProtocol& r) { r.AddUInt(4294967295u).Add(address).Add(u"1700000000"); }), 0u);
  ASSERT_TRUE(backend.WaitForReports(1));
  // Each record is posted as et_0=100, d1_0 with the address unescaped, and d2_0 with its time.
  EXPECT_EQ(Report(0), "bd_agentid=agent-it&et_0=100&d1_0=http://bad.example/get?a=1&b=2&d2_0=1700000000");
  EXPECT_EQ(StoredVLMTimestamp(), 1700000000u);

  EXPECT_EQ(Call(u"OVU_REPORT_VLMURLS", [](CCmdProtocol& r) {
              r.AddUInt(2).Add(u"http://one.example/").Add(u"1700000100").Add(u"http://two.example/").Add(u"1700000200");
            }),
            0u);
  ASSERT_TRUE(backend.WaitForReports(2));
  // Both records reuse the same _0 keys, in the order sent.
  EXPECT_EQ(Report(1),
            "bd_agentid=agent-it&et_0=100&d1_0=http://one.example/&d2_0=1700000100&et_0=100&d1_0=http://two.example/"
            "&d2_0=1700000200");
  // The stored time becomes the last record's time, 1700000200.
  EXPECT_EQ(StoredVLMTimestamp(), 1700000200u);

  // No records: only the agent, and the stored time stays.
  EXPECT_EQ(Call(u"OVU_REPORT_VLMURLS", [](CCmdProtocol& r) { r.AddUInt(0); }), 0u);
  ASSERT_TRUE(backend.WaitForReports(3));
  EXPECT_EQ(Report(2), "bd_agentid=agent-it");
  EXPECT_EQ(StoredVLMTimestamp(), 1700000200u);

  // Refused: the status is replied and the stored time stays, so the events are offered again.
  ASSERT_TRUE(backend.Control("status=404"));
  EXPECT_EQ(Call(u"OVU_REPORT_VLMURLS", [](CCmdProtocol& r) { r.AddUInt(1).Add(u"http://x.example/").Add(u"1800000000"); }),
            404u);
  EXPECT_EQ(StoredVLMTimestamp(), 1700000200u);
}

// The Config.ini from SetUp is replaced with one that points at port 1 on the loopback address.
TEST_F(BackendCommandsTest, AFailedTransferRepliesNonzero) {
  // Nobody listens on the configured port.
  WriteFile(install + "Config/Config.ini", std::string("[Operation]\nGUID=") + kAgentId +
                                               "\nSendToBackEndInterval=600000\n[Backend Server]\nServer=127.0.0.1\n"
                                               "Port=1\nCAFile=" + backend.CertificateFile() + "\n");
  StartService();
  uint32_t result = Call(u"OVU_REPORT_VLMURLS", [](CCmdProtocol& r) { r.AddUInt(1).Add(u"http://x.example/").Add(u"5"); });
  EXPECT_NE(result, 0u);
  // A result other than 0 and 0xDEAD means the service answered but its transfer failed. The
  // stored time stays unset.
  EXPECT_NE(result, 0xDEADu);
  EXPECT_EQ(StoredVLMTimestamp(), 0u);
}

TEST_F(BackendCommandsTest, TheReportMarkGoesOutWithTheNextReportOnly) {
  velmora::test::PutDword(kProductKeyPath, u"Lang", 2);
  std::string capture = env.Root() + "/bot.pcap";
  // The tool must exit 0 and leave the capture that the driver replays below.
  ASSERT_EQ(std::system((install + "velmora-botsession '" + capture + "'").c_str()), 0);
  StartService();
  EXPECT_EQ(Ask(u"OVU_REPORT_DORRIN").fields, std::vector<std::u16string>{u"0"});
  // Before anything has been observed, a send answers 0.
  EXPECT_EQ(Ask(u"OVU_DO_SEND").fields, std::vector<std::u16string>{u"0"});  // nothing found yet
  // Two rounds: the first report starts with one d1_1 value and the next with another, so the mark
  // rides on one report only.
  for (const char* expected : {"bd_agentid=agent-it&et_1=0&d1_1=65537&", "bd_agentid=agent-it&et_1=0&d1_1=1&"}) {
    SCOPED_TRACE(expected);
    size_t before = backend.Reports().size();
    // The driver replays the capture, feeding frames to the running monitor.
    pid_t driver = velmora::test::LaunchProgram(install + "HVPassthru", "--replay \"" + capture + "\"");
    // Once the monitor has read the replayed frames there is something to send.
    ASSERT_TRUE(WaitUntil([&] { return Ask(u"OVU_DO_SEND").fields == std::vector<std::u16string>{u"200"}; }));
    // Exactly one report was posted in this round.
    ASSERT_EQ(backend.Reports().size(), before + 1);
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(Report(before).rfind(expected, 0), 0u) << Report(before);
    // Stopping the driver each round lets the next round replay the capture afresh.
    Stop(driver, SIGTERM);
  }
  EXPECT_TRUE(Traced("Do Send returncode=200"));
}

TEST_F(BackendCommandsTest, AnInjectedAnswerActsAsTheBackendsOnlyWhenItFits) {
  StartService();
  const std::u16string botted =
      u"<analysis><result value=\"1\"/><description value=\"injected\"/><timestamp value=\"1700000000\"/></analysis>";
  // Cut to its buffer the answer would still read as a verdict: it is refused whole.
  std::u16string tooLong = botted + u"<!--" + std::u16string(1000, u'x') + u"-->";
  // The all-ones status refuses the oversized answer, and the status block stays unmarked.
  EXPECT_EQ(Call(u"OVU_DUMMY_BACKRESPONSE", [&](CCmdProtocol& r) { r.Add(tooLong); }), 4294967295u);
  EXPECT_EQ(Botted(), 0);
  EXPECT_EQ(Call(u"OVU_DUMMY_BACKRESPONSE", [&](CCmdProtocol& r) { r.Add(botted); }), 0u);
  EXPECT_TRUE(WaitUntil([&] { return Botted() == 1; }));
  uint32_t infected = 0;
  // The infected count also reaches 1, with GetInfectedCount itself answering 0.
  EXPECT_TRUE(WaitUntil([&] { return GetInfectedCount(infected) == 0 && infected == 1; }));
}

// ---- fetching one address ----

class GetUrlTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    // The redirect target is on the same server, so a followed redirect would show as a second hit
    // on /target.
    server.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/target", 302);
    });
    server.Get("/target", [this](const httplib::Request&, httplib::Response& response) {
      ++targetHits;
      response.set_content("reached", "text/plain");
    });
    // Flags that the request arrived, then blocks the server thread until TearDown sets released.
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
      stalling = true;
      std::unique_lock guard(lock);
      releasedCondition.wait(guard, [this] { return released; });
      response.set_content("late", "text/plain");
    });
    // Binds an ephemeral loopback port; a non-positive port means the bind failed.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
  }

  // Stalled handlers are released before server.stop, so they finish and thread.join does not
  // hang. The base TearDown then kills the service.
  void TearDown() override {
    {
      std::lock_guard guard(lock);
      released = true;
    }
    releasedCondition.notify_all();
    server.stop();
    thread.join();
    MaintenanceTest::TearDown();
  }

  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Sends GET_URL and checks only that sending succeeded; no reply is read.
  static void GetUrl(const std::string& address) {
    CCmdProtocol request;
    request.Add(u"GET_URL").Add(platform::Utf8ToUtf16(address));
    ASSERT_EQ(KAVOClient().Send(request.GetText()), 0);
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Touched from server threads, hence atomic.
  std::atomic<int> targetHits{0};
  std::atomic<bool> stalling{false};
  std::mutex lock;
  std::condition_variable releasedCondition;
  // Guarded by lock and signalled through releasedCondition.
  bool released = false;
};

TEST_F(GetUrlTest, FetchesOnlyHttpAndFollowsNoRedirect) {
  StartService();
  GetUrl(Url("/moved"));
  GetUrl(Url("/target"));
  GetUrl("file:///etc/hostname");
  // The same queue answers in arrival order: the fetches are done when the liveness test is.
  EXPECT_EQ(TestSync(), 0);
  // The 302 is taken as the result and not followed, so /target is reached only by the direct
  // request.
  EXPECT_TRUE(Traced("[CMD_Get_URL] get url fail error code 302"));
  EXPECT_EQ(targetHits, 1);
  // The file scheme is refused before any fetch, so no error code 0 is traced.
  EXPECT_EQ(Traces().find("get url fail error code 0"), std::string::npos) << "a refused scheme is no answer";
}

TEST_F(GetUrlTest, AStalledServerDoesNotHoldTheServiceStop) {
  StartService();
  GetUrl(Url("/stall"));
  // Waits until the fetch is actually blocked in the server.
  ASSERT_TRUE(WaitUntil([&] { return stalling.load(); }));
  // The fetch is abandoned on the stop event, well inside its transfer bound.
  ::kill(service, SIGTERM);
  // The service must exit within the 20000 bound while the fetch is still stalled.
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(service, nullptr, WNOHANG) == service; }, 20000));
  // The process is reaped already, so TearDown's Stop skips it.
  service = -1;
}

}  // namespace
