// The maintenance commands of a running Corvane in a temporary installation, asked through the
// client calls: manual update, version check and the network configuration's lock test. A log
// host beside the installation keeps the traces.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HvUpdate.h"
#include "KAVOcl_Common.h"
#include "cmnsrc_clientadvupdcomm.h"
#include "kavo_RegData.h"
#include "peer_process.h"
#include "platform/mutex.h"
#include "platform/pipe.h"
#include "platform/text.h"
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

struct Reply {
  int transport = -1;
  std::vector<std::u16string> fields;
};

// Sends a request without parameters and answers the reply's first fields as texts: the status,
// then fieldCount - 1 more.
Reply Ask(const char16_t* command, size_t fieldCount = 1) {
  CServiceCall call(command, 60);
  Reply reply;
  reply.transport = call.Run();
  if (reply.transport != 0) return reply;
  reply.fields.push_back(platform::Utf8ToUtf16(std::to_string(call.NextULong())));
  while (reply.fields.size() < fieldCount) reply.fields.push_back(call.NextString());
  return reply;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = env.MakeInstallation();
    // Their own issues stage these two; any file of the name serves the copy.
    WriteFile(install + "CorvaneUI", "#!/bin/sh\n");
    fs::permissions(install + "CorvaneUI", static_cast<fs::perms>(0750));
    WriteFile(install + "SrvCtl.so", "library");
    fs::permissions(install + "SrvCtl.so", static_cast<fs::perms>(0640));
    netcfg = env.Root() + "/network";
    ::setenv("VELMORA_NETCFG_DIR", netcfg.c_str(), 1);

    std::string hostFolder = env.Root() + "/loghost/";
    fs::create_directories(hostFolder);
    fs::copy_file(install + "LogHost", hostFolder + "LogHost");
    traceFile = hostFolder + "trace.log";
    WriteFile(hostFolder + "qzdebug.ini", "[debug]\ndebuglog=" + traceFile + "\ndebuglevel=8\n");
    logHost = velmora::test::LaunchProgram(hostFolder + "LogHost", "");
    ASSERT_TRUE(WaitUntil([] { return platform::WaitNamedPipe("Log_ServerNamePipe", 0); }));
    velmora::test::PutProductKey(kProductKeyPath);
  }

  void TearDown() override {
    // The service's own stop is not under test here.
    Stop(service, SIGKILL);
    Stop(logHost, SIGTERM);
    ::unsetenv("VELMORA_NETCFG_DIR");
  }

  static void Stop(pid_t pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    if (!WaitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 20000)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void StartService() {
    service = velmora::test::LaunchProgram(install + "Corvane", "-console");
    ASSERT_TRUE(WaitUntil([] { return TestSync() == 0; })) << Traces();
  }

  std::string Traces() const { return ReadFile(traceFile); }
  // Traces reach the log host a little after the reply.
  bool Traced(const std::string& text) const {
    return WaitUntil([&] { return Traces().find(text) != std::string::npos; }, 10000);
  }
  std::string Temp(const char* name = "") const { return install + "Temp/" + name; }
  bool TempIsEmpty() const { return !fs::exists(Temp()) || fs::is_empty(Temp()); }

  velmora::test::ScopedTestEnvironment env;
  std::string install, netcfg, traceFile;
  pid_t service = -1, logHost = -1;
};

// ---- manual update ----

TEST_F(MaintenanceTest, ManualUpdateWaitsForNoAgentAndCopiesNothingWhileOneRuns) {
  StartService();
  velmora::test::PeerProcess agent("platform_object_peer", {"mutex-hold", HVU_UPDATE_MUTEX_NAME});
  ASSERT_EQ(agent.ReadLine(), "owned");
  Reply reply = Ask(u"OVU_DOMANUALUPDATE");
  ASSERT_EQ(reply.transport, 0);
  EXPECT_EQ(reply.fields, std::vector<std::u16string>{u"2"});
  EXPECT_TRUE(TempIsEmpty());
  EXPECT_TRUE(Traced("[CMD_OVU_DoManualUpdate] Another patch agent is running"));
}

TEST_F(MaintenanceTest, ManualUpdateCopiesTheAgentAndStartsItHoldingTheMutex) {
  // A slow https source keeps the agent at work until the test lets it go.
  velmora::test::HeldHttpsSource source;
  ASSERT_TRUE(source.Start(env.Root()));
  fs::copy_file(source.CertificateFile(), install + "sigstore.db", fs::copy_options::overwrite_existing);
  PutText(kProductKeyPath, u"OVUSource", platform::Utf8ToUtf16(source.Address()));
  StartService();

  Reply reply = Ask(u"OVU_DOMANUALUPDATE");
  ASSERT_EQ(reply.transport, 0);
  EXPECT_EQ(reply.fields, std::vector<std::u16string>{u"0"});
  for (const char* name : kOVUModuleFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(Temp(name)), ReadFile(install + name));
    EXPECT_EQ(ModeOf(Temp(name)), ModeOf(install + name));
  }
  EXPECT_EQ(ModeOf(Temp("CorvaneUI")), 0750u);
  ASSERT_TRUE(WaitUntil(velmora::test::UpdateMutexHeldElsewhere));
  EXPECT_EQ(ReadFile(Temp("updrunner.log")).substr(0, ReadFile(Temp("updrunner.log")).find('\n')),
            "\"" + install + "Temp/updrunner\" Temp 1 Download 0");

  reply = Ask(u"OVU_DOMANUALUPDATE");
  EXPECT_EQ(reply.fields, std::vector<std::u16string>{u"2"});

  source.Release();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(Temp("updrunner.log")).find("result 0") != std::string::npos; }));
}

TEST_F(MaintenanceTest, ManualUpdateFailuresAnswer3) {
  StartService();
  // A copy that fails while its source is read keeps the older copy.
  fs::create_directories(Temp());
  WriteFile(Temp("mendkit.so"), "older copy");
  fs::rename(install + "mendkit.so", env.Root() + "/mendkit.so");
  fs::create_directory(install + "mendkit.so");
  EXPECT_EQ(Ask(u"OVU_DOMANUALUPDATE").fields, std::vector<std::u16string>{u"3"});
  EXPECT_EQ(ReadFile(Temp("mendkit.so")), "older copy");
  EXPECT_FALSE(fs::exists(Temp("HvUpdate.so")));
  EXPECT_TRUE(Traced("Copy file " + install + "mendkit.so failed, err = "));

  // An agent that cannot be started.
  fs::remove(install + "mendkit.so");
  fs::rename(env.Root() + "/mendkit.so", install + "mendkit.so");
  fs::permissions(install + "updrunner", static_cast<fs::perms>(0644));
  EXPECT_EQ(Ask(u"OVU_DOMANUALUPDATE").fields, std::vector<std::u16string>{u"3"});
  EXPECT_EQ(ReadFile(Temp("mendkit.so")), ReadFile(install + "mendkit.so"));
  EXPECT_FALSE(fs::exists(Temp("updrunner.log")));
}

// ---- version check ----

TEST_F(MaintenanceTest, VersionCheckAnswersStatusFlagAndServerVersion) {
  std::string source = env.Root() + "/source";
  fs::create_directory(source);
  WriteFile(source + "/ovuinfo.ini", "[194]\nVersion=1.10\n");
  PutText(kProductKeyPath, u"Version", u"1.9");
  StartService();

  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"4294967295", u"0", u""}));
  PutText(kProductKeyPath, u"OVUSource", platform::Utf8ToUtf16(source));
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"0", u"1", u"1.10.0"}));
  EXPECT_TRUE(Traced("[CheckOVULatestVersion] Need to update. Server side version is 1.10.0,current version is 1.9"));
  PutText(kProductKeyPath, u"Version", u"1.10.0.1");
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"0", u"0", u"1.10.0"}));

  fs::remove(install + "HvUpdate.so");
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"53", u"0", u""}));
  EXPECT_TRUE(Traced("[LoadOVU] Load OVU failed \"" + install + "\""));
}

TEST_F(MaintenanceTest, VersionCheckOverHttpsTrustsOnlyTheAgentsCertificates) {
  velmora::test::TlsEchoServer server;
  ASSERT_TRUE(server.Start(env.Root(), [](httplib::SSLServer& https) {
    https.Get("/ovu/ovuinfo.ini", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("[194]\nVersion=2.0\n", "text/plain");
    });
  }));
  PutText(kProductKeyPath, u"OVUSource",
          platform::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(server.Port()) + "/ovu"));
  StartService();
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"3", u"0", u""}));
  fs::copy_file(server.CertificateFile(), install + "sigstore.db", fs::copy_options::overwrite_existing);
  EXPECT_EQ(Ask(u"OVU_CHECKLATESTVERSION", 3).fields, (std::vector<std::u16string>{u"0", u"1", u"2.0.0"}));
}

// ---- the network configuration's lock ----

TEST_F(MaintenanceTest, NetworkConfigurationLockIsOnlyTested) {
  StartService();
  EXPECT_EQ(Ask(u"CHECK_INETCFG_WRITELOCK").fields, std::vector<std::u16string>{u"0"});
  EXPECT_FALSE(fs::exists(netcfg)) << "no folder, nothing created";

  fs::create_directory(netcfg);
  EXPECT_EQ(Ask(u"CHECK_INETCFG_WRITELOCK").fields, std::vector<std::u16string>{u"0"});
  velmora::test::PeerProcess probe("netcfg_lock_peer", {netcfg + "/.ifstate.lock"});
  EXPECT_EQ(probe.ReadLine(), "locked") << "the lock was left held";
  probe.CloseInput();
  EXPECT_EQ(probe.Wait(), 0);

  velmora::test::PeerProcess ifup("netcfg_lock_peer", {netcfg + "/ifstate.eth0"});
  ASSERT_EQ(ifup.ReadLine(), "locked");
  EXPECT_EQ(Ask(u"CHECK_INETCFG_WRITELOCK").fields, std::vector<std::u16string>{u"2147786788"});
  EXPECT_TRUE(Traced("it is already locked by 'netcfg_lock_pee (pid " + std::to_string(ifup.Pid()) + ")'"));
  EXPECT_TRUE(Traced("[CMD_Check_INetCfg_WriteLock_Available] Write lock fail."));
  EXPECT_TRUE(Traced("[CMD_Check_INetCfg_WriteLock_Available] Get INetCfg interface fail error#=2147786788"));
}

}  // namespace
