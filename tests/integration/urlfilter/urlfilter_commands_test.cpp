// The URL-filter and proxy commands of a service run in console mode from an installation made
// by install.sh, asked the way the user interface asks, with their effect read from the hive and
// from the service manager.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HvProxy.h"
#include "HvpxCfg.h"
#include "KAVOcl_Common.h"
#include "command_pipe_stand_in.h"
#include "dl_DebugLog.h"
#include "SrvCtl.h"
#include "kavo_RegData.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "install_script.h"
#include "log_host.h"
#include "registry_values.h"
#include "test_env.h"

namespace {

using namespace platform;
using velmora::test::CommandPipeStandIn;
using velmora::test::IsRunning;
using velmora::test::RunInstallScript;
using velmora::test::LaunchProgram;
using velmora::test::PutDword;
using velmora::test::ReadFile;
using velmora::test::ScopedLogHost;
using velmora::test::ScopedTestEnvironment;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;
using Reply = std::vector<std::string>;

// Seconds each KAVOClient call may wait for the service's reply.
constexpr uint32_t kReplyLimitSeconds = 60;

// Reads a DWORD under HKEY_LOCAL_MACHINE; when the key cannot be opened the starting 0xDEADBEEF
// comes back rather than 0.
uint32_t ReadDword(const char16_t* keyPath, const char16_t* name) {
  RegKey key;
  uint32_t value = 0xDEADBEEF, size = sizeof(value);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(&value), &size);
  }
  return value;
}

// The value's bytes, empty when it cannot be read.
std::string ReadBinary(const char16_t* keyPath, const char16_t* name) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  // The first query with no buffer only gets the size; the second reads that many bytes, e.g. a
  // DWORD gives a 4-byte string.
  uint32_t size = 0;
  if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return {};
  std::string bytes(size, '\0');
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(bytes.data()), &size) != ERROR_SUCCESS) {
    return {};
  }
  return bytes;
}

// Filled with 0xFF first so a record of the wrong size does not read as zeros; the size check also
// records a failure.
HVPX_PROXY_SETTING StoredProxySetting() {
  HVPX_PROXY_SETTING setting;
  std::memset(&setting, 0xFF, sizeof(setting));
  std::string bytes = ReadBinary(kHvpxProxyKeyPath, kHvpxProxySettingValue);
  EXPECT_EQ(bytes.size(), sizeof(setting));
  if (bytes.size() == sizeof(setting)) std::memcpy(&setting, bytes.data(), sizeof(setting));
  return setting;
}

// Each test installs, starts the service in console mode, asks it through its pipe, and reads the
// effect from the registry or the service manager.
class UrlFilterCommandsTest : public ::testing::Test {
 protected:
  // Kills a service the test left running and any running hvproxy process.
  void TearDown() override {
    if (m_service > 0 && IsRunning(m_service)) {
      ::kill(m_service, SIGKILL);
      ::waitpid(m_service, nullptr, 0);
    }
    if (uint32_t pid = ProxyProcess()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  void Install(const std::string& options = "") {
    m_install = m_env.Root() + "/Velmora/";
    // The log host is started only after the install script has succeeded.
    ASSERT_EQ(RunInstallScript(m_install, options), 0);
    m_logHost = std::make_unique<ScopedLogHost>(m_env.Root(), m_install);
    ASSERT_TRUE(m_logHost->Listening());
  }

  // Commands are served before start-up has handed its settings to the proxy; the test waits for
  // that last step, which would otherwise overwrite what a command has just set. With the proxy
  // managed it ends by listening for ratings, otherwise by writing the redirect port (the
  // configuration's port 0 as 8080).
  void StartService(bool proxyManaged = true) {
    m_service = LaunchProgram(m_install + "Corvane", "-console");
    // The command pipe answering means commands are served, but start-up may still be handing on
    // settings.
    ASSERT_TRUE(WaitUntil([] { return WaitNamedPipe("KAVONamePipe", 0); }));
    if (proxyManaged) {
      ASSERT_TRUE(WaitUntil([] { return WaitNamedPipe(kHvpxNotifyPipe, 0); }));
    } else {
      ASSERT_TRUE(WaitUntil([] { return ReadDword(kProxyRedirectKeyPath, u"port") == kDefaultProxyPort; }));
    }
  }

  // m_service becomes -1 so TearDown does not kill it again; the service's traces are shown if the
  // exit code is not 0.
  void StopService() {
    ::kill(m_service, SIGTERM);
    EXPECT_EQ(WaitForExit(m_service), 0) << m_logHost->Traces();
    m_service = -1;
  }

  // The reply's fields as text.
  Reply Call(const char16_t* command, const std::vector<std::u16string>& fields = {}) {
    // A request is the command, a fresh request id, then the fields; the reply's first field is
    // the status, e.g. {"0", "1"}.
    int32_t requestId = MakeRequestId();
    CCmdProtocol request;
    request.Add(command).AddInt(requestId);
    for (const std::u16string& field : fields) request.Add(field);
    std::u16string replyText;
    EXPECT_EQ(KAVOClient(kReplyLimitSeconds).Call(request, requestId, replyText), 0) << Utf16ToUtf8(command);
    Reply reply;
    for (const std::u16string& field : CommandPipeStandIn::Fields(replyText)) reply.push_back(Utf16ToUtf8(field));
    return reply;
  }

  // The hvproxy process id from the service manager, or 0 when it is not running or the query
  // fails.
  uint32_t ProxyProcess() {
    SERVICE_STATUS_PROCESS status;
    ScHandle manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ScHandle service = OpenServiceW(manager, u"hvproxy", SERVICE_QUERY_STATUS);
    return QueryServiceStatusEx(service, &status) && status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
  }

  Reply SetProxy(const std::u16string& host, const std::u16string& port) {
    // "1", then host, port, user name and password.
    return Call(u"SETTING_SET_URLFILTERPCONF", {u"1", host, port, u"user", u"secret"});
  }

  ScopedTestEnvironment m_env;
  std::string m_install;
  std::unique_ptr<ScopedLogHost> m_logHost;
  pid_t m_service = -1;
};

TEST_F(UrlFilterCommandsTest, SwitchAndDnsQueryPairs) {
  Install();
  StartService();
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERONOFF"), (Reply{"0", "1"})) << "on until switched";
  EXPECT_EQ(Call(u"SETTING_SET_URLFILTERONOFF", {u"0"}), (Reply{"0"}));
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERONOFF"), (Reply{"0", "0"}));
  // A value of 5 is stored unchanged, yet the GET below reports 1.
  EXPECT_EQ(Call(u"SETTING_SET_URLFILTERONOFF", {u"5"}), (Reply{"0"}));
  EXPECT_EQ(ReadDword(kHvpxUrlFilterKeyPath, kHvpxUrlFilterEnabledValue), 5u) << "stored as received";
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERONOFF"), (Reply{"0", "1"}));
  EXPECT_TRUE(m_logHost->WaitForTrace("UrlFilter-OnOff is 1"));

  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERDNS"), (Reply{"0", "0"}));
  EXPECT_EQ(Call(u"SETTING_SET_URLFILTERDNS", {u"1"}), (Reply{"0"}));
  EXPECT_EQ(ReadDword(kUrlFilterConfigKeyPath, u"EnableHvufeDns"), 1u);
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERDNS"), (Reply{"0", "1"}));
  EXPECT_TRUE(m_logHost->WaitForTrace("UrlFilter-DnsQuery is 1"));

  // Without the key: the registry's code, and the value 0 rather than whatever was in the buffer.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUrlFilterConfigKeyPath), ERROR_SUCCESS);
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERDNS"), (Reply{"2", "0"}));
  EXPECT_EQ(Call(u"SETTING_SET_URLFILTERDNS", {u"1"}), (Reply{"2"}));
  StopService();
}

TEST_F(UrlFilterCommandsTest, TheThresholdHoldsAfterAFailedWriteAndTheStoredOneAfterARestart) {
  Install();
  StartService();
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERCONF"), (Reply{"0", "65"})) << "the proxy's default";
  EXPECT_EQ(Call(u"SETTING_SET_URLFILTERCONF", {u"40"}), (Reply{"0"}));
  std::string record = ReadBinary(kHvpxUrlFilterKeyPath, kHvpxUrlFilterConfigValue);
  ASSERT_EQ(record.size(), sizeof(HVPX_URLF_CONFIG));
  HVPX_URLF_CONFIG stored;
  std::memcpy(&stored, record.data(), sizeof(stored));
  EXPECT_EQ(stored.CredScrThreshold, 40u);
  EXPECT_EQ(stored.ReportOnlyPages, 0u) << "the rest of the record as start-up wrote it";

  // A folder where the hive should be makes the component's write fail, whoever else writes.
  std::string hive = ReadFile(m_env.RegistryFile());
  // The hive's bytes were read just before, so it can be restored after the failing call.
  ASSERT_TRUE(std::filesystem::remove(m_env.RegistryFile()));
  ASSERT_TRUE(std::filesystem::create_directory(m_env.RegistryFile()));
  Reply failed = Call(u"SETTING_SET_URLFILTERCONF", {u"70"});
  // Restored before any assertion, so an ASSERT that returns early still leaves a readable hive
  // for the rest of the test.
  std::filesystem::remove(m_env.RegistryFile());
  WriteFile(m_env.RegistryFile(), hive);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0], "0");
  // The value 70 is kept in memory though not stored: a restart brings back 40.
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERCONF"), (Reply{"0", "70"})) << "in effect in this process";
  EXPECT_TRUE(m_logHost->WaitForTrace("CredScrThreshold is 70"));

  StopService();
  StartService();
  EXPECT_EQ(Call(u"SETTING_GET_URLFILTERCONF"), (Reply{"0", "40"})) << "the stored one";
  StopService();
}

TEST_F(UrlFilterCommandsTest, TheProxyRecordAndItsPort) {
  Install();
  StartService();
  EXPECT_EQ(SetProxy(u"proxy.example", u"3128"), (Reply{"0"}));
  EXPECT_EQ(ReadDword(kProxyRedirectKeyPath, u"port"), 3128u);
  // An empty string stored as one UTF-16 zero: 2 bytes.
  EXPECT_EQ(ReadBinary(kProxyRedirectKeyPath, u"process"), std::string(sizeof(char16_t), '\0')) << "empty";
  HVPX_PROXY_SETTING setting = StoredProxySetting();
  EXPECT_EQ(setting.UseProxy, 1u);
  EXPECT_STREQ(setting.Host, "proxy.example");
  EXPECT_EQ(setting.Port, 3128u);
  EXPECT_STREQ(setting.UserName, "user");
  EXPECT_LT(strnlen(setting.Password, sizeof(setting.Password)), sizeof(setting.Password)) << "terminated";

  // A port of 0 is written as the default port.
  EXPECT_EQ(SetProxy(u"proxy.example", u"0"), (Reply{"0"}));
  EXPECT_EQ(ReadDword(kProxyRedirectKeyPath, u"port"), kDefaultProxyPort);

  // Host lengths in UTF-8 bytes: 'h' takes 1, 'é' 2 and '€' 3, so 255 and 254 bytes are accepted
  // while 256 and 300 are refused.
  const struct {
    std::u16string host;
    std::string reply;
  } hosts[] = {
      {std::u16string(255, u'h'), "0"},
      {std::u16string(127, u'\u00e9'), "0"},   // 254 bytes
      {std::u16string(256, u'h'), "122"},
      {std::u16string(128, u'\u00e9'), "122"},  // 256 bytes
      {std::u16string(100, u'\u20ac'), "122"},  // 100 characters, 300 bytes
  };
  for (const auto& entry : hosts) {
    // The stored record before the call, to check that a refused host leaves it unchanged.
    std::string before = ReadBinary(kHvpxProxyKeyPath, kHvpxProxySettingValue);
    EXPECT_EQ(SetProxy(entry.host, u"9999"), (Reply{entry.reply})) << entry.host.size();
    if (entry.reply == "0") {
      EXPECT_EQ(StoredProxySetting().Host, Utf16ToUtf8(entry.host));
      EXPECT_EQ(ReadDword(kProxyRedirectKeyPath, u"port"), 9999u);
    } else {
      EXPECT_EQ(ReadBinary(kHvpxProxyKeyPath, kHvpxProxySettingValue), before) << "nothing handed on";
    }
    // Resets to a known host between entries, so each snapshot starts from the same record.
    ASSERT_TRUE(SetProxy(u"proxy.example", u"3128") == Reply{"0"});
  }
  StopService();
}

TEST_F(UrlFilterCommandsTest, WithoutTheProxyComponentOnlyThePortIsWritten) {
  Install("--no-proxy");
  // The proxy's keys exist, but the product does not manage the proxy.
  PutDword(kProxyRedirectKeyPath, u"port", 1);
  StartService(false);
  EXPECT_EQ(SetProxy(u"proxy.example", u"3128"), (Reply{"0"}));
  EXPECT_EQ(ReadDword(kProxyRedirectKeyPath, u"port"), 3128u);
  EXPECT_EQ(ReadBinary(kHvpxProxyKeyPath, kHvpxProxySettingValue), "") << "nothing reaches the proxy";

  // With the redirect key deleted, the SET no longer answers 0.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProxyRedirectKeyPath), ERROR_SUCCESS);
  EXPECT_EQ(SetProxy(u"proxy.example", u"3128"), (Reply{"4294967295"}));
  StopService();
}

TEST_F(UrlFilterCommandsTest, RestartingTheProxy) {
  Install();
  StartService();
  EXPECT_EQ(Call(u"SETTING_RESTART_HVPROXY"), (Reply{"1062"})) << "a stopped proxy";
  EXPECT_EQ(ProxyProcess(), 0u) << "is not started";
  EXPECT_TRUE(m_logHost->WaitForTrace("SCStopService fail 1062"));

  // Starts hvproxy so the restart has a running process to replace; the process id must change.
  ASSERT_EQ(SCStartService(nullptr, kHvpxServiceName, 0, 0, 0, 0), ERROR_SUCCESS);
  uint32_t before = ProxyProcess();
  EXPECT_EQ(Call(u"SETTING_RESTART_HVPROXY"), (Reply{"0"}));
  uint32_t after = ProxyProcess();
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);

  ASSERT_EQ(SCStopService(nullptr, kHvpxServiceName, 0, 0, 0, 0, 0), ERROR_SUCCESS);
  // Deleting the service's key leaves hvproxy uninstalled for the last call.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\hvproxy"), ERROR_SUCCESS);
  EXPECT_EQ(Call(u"SETTING_RESTART_HVPROXY"), (Reply{"1060"})) << "not installed";
  StopService();
}

}  // namespace
