// The command service of a running "Corvane -console" in a temporary installation, reached over
// its real pipe with the system's own client calls. A log host beside the installation keeps the
// traces; the test reads and changes kavo.db directly where it needs the database's clock.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "KAVOcl_Common.h"
#include "RMCallbackBlock.h"
#include "SQLite.h"
#include "kavo_RegData.h"
#include "kavo_Timer.h"
#include "load_clients.h"
#include "log_host.h"
#include "platform/file_rewrite.h"
#include "platform/object_namespace.h"
#include "platform/pipe.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "registry_values.h"
#include "test_env.h"

namespace {

using velmora::test::IsRunning;
using velmora::test::LaunchProgram;
using velmora::test::ReadFile;
using velmora::test::ScopedTestEnvironment;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;

// All ones as uint32; SETTING_SET stores it in Config.ini as "-1" and reads it back as this value.
constexpr uint32_t kFailedStatus = 0xFFFFFFFF;

// UTF-16 to UTF-8, for comparisons with std::string and for failure messages.
std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }


// Each test gets an installation without the reload program, a log host and the product key, and
// runs from the installation folder so the test's kavo.db connection opens the service's file;
// TearDown closes the database before killing any service left running.
class CommandServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = env.MakeInstallation();
    // The reload program of the installation is replaced where a test needs one.
    std::filesystem::remove(install + "CorvaneLite");
    logHost = std::make_unique<velmora::test::ScopedLogHost>(env.Root(), install);
    ASSERT_TRUE(logHost->Listening());
    velmora::test::PutProductKey(kProductKeyPath);
    // The service launched later inherits this folder, so both it and Database() use the same
    // kavo.db.
    ASSERT_EQ(::chdir(install.c_str()), 0);
  }

  void TearDown() override {
    // The test's database connection is closed before the service is killed, and the log host is
    // reset last so it keeps traces until the end.
    database.Close();
    if (service > 0 && IsRunning(service)) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
    logHost.reset();
  }

  void StartService() {
    service = LaunchProgram(install + "Corvane", "-console");
    // The service counts as reachable once its command pipe accepts connections.
    ASSERT_TRUE(WaitUntil([] { return platform::WaitNamedPipe("KAVONamePipe", 0); }));
    // The LOG_ thread has created the schema once it answers.
    uint32_t count = 0;
    ASSERT_TRUE(WaitUntil([&] { return Traced("ProcessCmdThread 2 >>>"); }));
    // Its reply only shows the schema is in place; the count and the return value are ignored.
    GetInfectedCount(count);
  }

  // END_SERVER, and the service's exit code.
  int EndService() {
    // EndServer must succeed before the exit is awaited; the exit code comes from WaitForExit.
    EXPECT_EQ(EndServer(), 0);
    return WaitForExit(service);
  }

  bool Traced(const std::string& text) const { return logHost->Traced(text); }
  bool WaitForTrace(const std::string& text) { return logHost->WaitForTrace(text); }

  std::string ConfigFile() const { return install + "Config/Config.ini"; }
  std::string ConfigValue(const char* section, const char* key) const {
    char value[256];
    // "<missing>" is the default, so an absent key never equals a stored number; values longer
    // than the buffer are cut.
    platform::GetPrivateProfileStringA(section, key, "<missing>", value, sizeof(value), ConfigFile().c_str());
    return value;
  }

  RMCallbackBlock ReadBlock() const {
    RMCallbackBlock block;
    std::string bytes = ReadFile(platform::NamedObjectPath(kRMCallbackBlockName));
    // A short block is a failure, and the copy is bounded by the smaller size so it never reads
    // past the file's bytes.
    EXPECT_EQ(bytes.size(), sizeof(block));
    std::memcpy(&block, bytes.data(), std::min(bytes.size(), sizeof(block)));
    return block;
  }

  // The test's own connection to the service's kavo.db (the current directory).
  SQLite::Database& Database() {
    if (!database.IsOpen()) {
      EXPECT_EQ(database.Open(), 0);
    }
    return database;
  }
  std::u16string Value(std::u16string_view query) {
    std::unique_ptr<SQLite::Table> table = Database().GetTable(query);
    return table && table->GetValue(0) ? table->GetValue(0) : u"<none>";
  }

  // Adds events whose descriptions are prefix followed by 1 to count, each with result 1, then
  // waits until the log queue has run them.
  void AddDetections(int count, int32_t type = 1, const char* prefix = "event ") {
    for (int i = 1; i <= count; ++i) {
      KavoEvent event;
      event.type = type;
      event.result = 1;
      event.description = platform::Utf8ToUtf16(prefix + std::to_string(i));
      ASSERT_EQ(AddOneEvent(event), 0);
    }
    SyncWithLogQueue();
  }

  // A reply from the LOG_ queue: the one-way commands sent before it have run.
  void SyncWithLogQueue() {
    uint32_t count = 0;
    // Any reply from the log queue shows that the one-way adds sent earlier have already been
    // handled, since the queue runs commands in order.
    EXPECT_EQ(GetInfectedCount(count), 0);
  }

  std::vector<std::string> Page(int32_t page, int32_t perPage, uint32_t& total, int& status) {
    std::vector<LogRecord> records;
    // The status comes from GetPerPageRecords; records are turned into their descriptions.
    status = GetPerPageRecords(page, perPage, total, records);
    std::vector<std::string> descriptions;
    for (const LogRecord& record : records) descriptions.push_back(Narrow(record.description));
    return descriptions;
  }

  ScopedTestEnvironment env;
  std::string install;
  std::unique_ptr<velmora::test::ScopedLogHost> logHost;
  pid_t service = -1;
  SQLite::Database database;
};

TEST_F(CommandServiceTest, EverySettingIsSetIntoConfigIniAndReadBack) {
  StartService();
  const struct {
    const char16_t* set;
    const char16_t* get;
    const char* section;
    const char* key;
  } settings[] = {
      {u"SETTING_SET_PROXYSOURCE", u"SETTING_GET_PROXYSOURCE", "Proxy Server", "Source"},
      {u"SETTING_SET_ALERTME", u"SETTING_GET_ALERTME", "Operation", "AlertMe"},
      {u"SETTING_SET_USEPROXY", u"SETTING_GET_USEPROXY", "Operation", "UseProxy"},
      {u"SETTING_SET_CHECKHTTPINCOMING", u"SETTING_GET_CHECKHTTPINCOMING", "Operation", "CheckHttpIncoming"},
      {u"SETTING_SET_CHECKSMTPOUTGOING", u"SETTING_GET_CHECKSMTPOUTGOING", "Operation", "CheckSmtpOutgoing"},
      {u"SETTING_SET_CHECKIRCREQUEST", u"SETTING_GET_CHECKIRCREQUEST", "Operation", "CheckIrcRequest"},
      {u"SETTING_SET_CHECKDNSQUERY", u"SETTING_GET_CHECKDNSQUERY", "Operation", "CheckDnsQuery"},
  };
  const struct {
    uint32_t sent;
    const char* stored;
  } values[] = {{0, "0"}, {7, "7"}, {kFailedStatus, "-1"}, {999999999, "999999999"}};
  for (const auto& setting : settings) {
    for (const auto& value : values) {
      SCOPED_TRACE(Narrow(setting.set) + " " + value.stored);
      EXPECT_EQ(SetValue(setting.set, value.sent), 0);
      EXPECT_EQ(ConfigValue(setting.section, setting.key), value.stored);
      uint32_t read = 12345;
      EXPECT_EQ(QueryValue(setting.get, read), 0);
      EXPECT_EQ(read, value.sent);
    }
    // A value whose decimal text needs more than nine characters is refused and nothing changes.
    EXPECT_EQ(SetValue(setting.set, 1234567890), -1);
    EXPECT_EQ(SetValue(setting.set, static_cast<uint32_t>(-123456789)), -1);
    EXPECT_EQ(ConfigValue(setting.section, setting.key), "999999999");
  }

  // The two read-only values, from the file and as their defaults when the key is missing.
  const struct {
    const char16_t* get;
    const char* key;
    uint32_t defaultValue;
  } readOnly[] = {{u"SETTING_GET_PURGELOGDAY", "PurgeLogDay", 45},
                  {u"SETTING_GET_SENDBACKENDINTR", "SendToBackEndInterval", 10000}};
  for (const auto& setting : readOnly) {
    // 31 is written straight into the file, and the query must return what the file holds.
    ASSERT_TRUE(platform::WritePrivateProfileStringA("Operation", setting.key, "31", ConfigFile().c_str()));
    uint32_t value = 0;
    EXPECT_EQ(QueryValue(setting.get, value), 0);
    EXPECT_EQ(value, 31u);
    // A null value deletes the key, so the query falls back to the default: 45 for PurgeLogDay and
    // 10000 for SendToBackEndInterval.
    ASSERT_TRUE(platform::WritePrivateProfileStringA("Operation", setting.key, nullptr, ConfigFile().c_str()));
    EXPECT_EQ(QueryValue(setting.get, value), 0);
    EXPECT_EQ(value, setting.defaultValue);
  }
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, ProxyInfoIsStoredScrambledAndValuesThatDoNotFitAreRefused) {
  StartService();
  // The password holds both quote kinds and must come back unchanged.
  ProxyInfo info{u"proxy.example", 8080, u"user", u"pa'ss\"word"};
  EXPECT_EQ(SetProxyInfo(info), 0);
  ProxyInfo read;
  EXPECT_EQ(GetProxyInfo(read), 0);
  EXPECT_EQ(read, info);
  EXPECT_EQ(ConfigValue("Proxy Server", "Server"), "proxy.example");
  EXPECT_EQ(ConfigValue("Proxy Server", "Port"), "8080");
  // rfind at position 0 returning 0 means the stored value starts with "!CRYPT!".
  EXPECT_EQ(ConfigValue("Proxy Server", "Password").rfind("!CRYPT!", 0), 0u) << "not in plain text";

  // Longest values that fit: 255 bytes of server, 31 of user name and password.
  ProxyInfo longest{std::u16string(255, u's'), -12345678, std::u16string(31, u'u'), std::u16string(31, u'p')};
  EXPECT_EQ(SetProxyInfo(longest), 0);
  EXPECT_EQ(GetProxyInfo(read), 0);
  EXPECT_EQ(read, longest);

  // Each entry is one step over a limit; the é string is 128 characters but 256 bytes in UTF-8.
  const ProxyInfo tooLong[] = {
      {std::u16string(256, u's'), 1, u"u", u"p"},
      {std::u16string(128, u'\u00e9'), 1, u"u", u"p"},  // 256 bytes in UTF-8
      {u"s", 1234567890, u"u", u"p"},
      {u"s", 1, std::u16string(32, u'u'), u"p"},
      {u"s", 1, u"u", std::u16string(32, u'p')},
  };
  for (const ProxyInfo& value : tooLong) {
    EXPECT_EQ(SetProxyInfo(value), -1);
    EXPECT_EQ(GetProxyInfo(read), 0);
    // The stored values still read back as the longest set, so a refused request writes nothing at
    // all.
    EXPECT_EQ(read, longest) << "nothing of a refused request is written";
  }
  EXPECT_TRUE(WaitForTrace("does not fit; nothing is written"));
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, AnEmptyLogAndDetectionsPagedTenByTen) {
  StartService();
  uint32_t count = 99;
  EXPECT_EQ(GetInfectedCount(count), 0);
  EXPECT_EQ(count, 0u);
  uint32_t total = 99;
  int status = -2;
  EXPECT_TRUE(Page(1, 10, total, status).empty());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(total, 0u);
  int32_t rows = 99;
  uint32_t latest = 99;
  EXPECT_EQ(GetLatestResult(rows, latest), 0);
  EXPECT_EQ(rows, 0);
  // Page 0, a page size of 0 and a negative page are refused with status -1.
  for (auto [page, perPage] : {std::pair{0, 10}, {1, 0}, {-1, 10}}) {
    Page(page, perPage, total, status);
    EXPECT_EQ(status, -1) << page << " " << perPage;
  }

  AddDetections(25);
  EXPECT_EQ(GetInfectedCount(count), 0);
  EXPECT_EQ(count, 25u);
  // Newest first, ten per page: 25 detections give pages of 10, 10 and 5.
  EXPECT_EQ(Page(1, 10, total, status),
            (std::vector<std::string>{"event 25", "event 24", "event 23", "event 22", "event 21", "event 20",
                                      "event 19", "event 18", "event 17", "event 16"}));
  EXPECT_EQ(total, 25u);
  EXPECT_EQ(Page(3, 10, total, status),
            (std::vector<std::string>{"event 5", "event 4", "event 3", "event 2", "event 1"}));
  // A page past the end is empty with status 0, not an error.
  EXPECT_TRUE(Page(4, 10, total, status).empty());
  EXPECT_EQ(status, 0);

  // Bot-detection events: the newest one's result.
  KavoEvent botted{1700000000, 0, 1, u"botted"};
  ASSERT_EQ(AddOneEvent(botted), 0);
  KavoEvent clean{1700000001, 0, 0, u"clean"};
  ASSERT_EQ(AddOneEvent(clean), 0);
  EXPECT_EQ(GetLatestResult(rows, latest), 0);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(latest, 0u);

  // Texts with quotes, SQL and characters beyond ASCII are stored as received.
  const std::u16string description = u"it's \"quoted\"'); DROP TABLE EventLog; -- \u00e9\U0001F600";
  ASSERT_EQ(AddOneEvent(KavoEvent{5, 1, 1, description}), 0);
  std::vector<LogRecord> records;
  EXPECT_EQ(GetPerPageRecords(1, 1, total, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description, description);
  EXPECT_EQ(records[0].type, 1u);
  // The stored TimeStamp is the one the event was sent with.
  EXPECT_EQ(Value(u"select TimeStamp from EventLog where Description like 'botted'"), u"1700000000");
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, PurgeByAgeGoesByTheDatabaseClock) {
  StartService();
  AddDetections(3);
  constexpr int64_t kDay = 86400;
  // Inserted 45 days and a minute short of it, 45 days and one second ago, and 100 days ago.
  ASSERT_EQ(Database().Exec(u"update EventLog set localTimeStamp = strftime('%s','now') - ? where Description = ?",
                            {int64_t{45 * kDay - 60}, u"event 1"}),
            0);
  ASSERT_EQ(Database().Exec(u"update EventLog set localTimeStamp = strftime('%s','now') - ? where Description = ?",
                            {int64_t{45 * kDay + 1}, u"event 2"}),
            0);
  ASSERT_EQ(Database().Exec(u"update EventLog set localTimeStamp = strftime('%s','now') - ? where Description = ?",
                            {int64_t{100 * kDay}, u"event 3"}),
            0);
  EXPECT_EQ(ClearLogByDate(45), 0);
  // Only event 1 is left after purging with 45 days.
  EXPECT_EQ(Value(u"select group_concat(Description) from EventLog"), u"event 1");
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, UnratedAddressesWaitADayAndReportedAddressesComeWithTheirTimes) {
  StartService();
  ASSERT_EQ(AddNonScoredURL(u"http://a.example/it's"), 0);
  ASSERT_EQ(AddNonScoredURL(u"http://b.example/"), 0);
  SyncWithLogQueue();
  std::vector<std::u16string> waiting;
  EXPECT_EQ(GetNonScoredURL(waiting), 0);
  EXPECT_TRUE(waiting.empty()) << "not a day old yet";

  // 86401 s is one second more than a day, so both addresses now count as waiting.
  ASSERT_EQ(Database().Exec(u"update NonScoredLog set TimeStamp = TimeStamp - 86401"), 0);
  EXPECT_EQ(GetNonScoredURL(waiting), 0);
  EXPECT_EQ(waiting, (std::vector<std::u16string>{u"http://a.example/it's", u"http://b.example/"}));

  // A second report of an address moves its time forward; a removal takes it away.
  ASSERT_EQ(AddNonScoredURL(u"http://a.example/it's"), 0);
  ASSERT_EQ(RemoveNonScoredURL(u"http://b.example/"), 0);
  waiting.clear();
  EXPECT_EQ(GetNonScoredURL(waiting), 0);
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(Value(u"select count(*) from NonScoredLog"), u"1");

  AddDetections(2, 1, "http://bad.example/");
  AddDetections(1, 0, "bot ");
  std::vector<VLMURLRecord> reported;
  // Only events of type 1 are returned; the bot event added with type 0 is left out.
  EXPECT_EQ(GetNotReportVLMURLS(0, reported), 0);
  ASSERT_EQ(reported.size(), 2u) << "type 1 only";
  EXPECT_EQ(std::u16string(reported[0].URL), u"http://bad.example/1");
  // The newest returned record carries the largest localTimeStamp of the type 1 events.
  EXPECT_EQ(std::to_string(reported[1].Time), Narrow(Value(u"select max(localTimeStamp) from EventLog where Type=1")));
  uint32_t newest = reported[1].Time;
  reported.clear();
  // With the newest time as the bound nothing is returned, so the bound itself is excluded.
  EXPECT_EQ(GetNotReportVLMURLS(newest, reported), 0);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, ClearLogEmptiesOnlyOneExistingTable) {
  StartService();
  AddDetections(2);
  ASSERT_EQ(AddNonScoredURL(u"http://a.example/"), 0);
  // Injected text, an unknown name, an empty name, a trailing comment and the schema table are all
  // refused.
  for (const char16_t* name : {u"EventLog; DROP TABLE NonScoredLog", u"NoSuchTable", u"", u"EventLog --",
                               u"sqlite_master"}) {
    EXPECT_NE(ClearLog(name), 0) << Narrow(name);
  }
  // The injected name gives SQLite's error code 1, and no table is dropped.
  EXPECT_EQ(ClearLog(u"EventLog; DROP TABLE NonScoredLog"), 1) << "SQLite's error code";
  EXPECT_EQ(Value(u"select count(*) from sqlite_master where type='table'"), u"2");
  EXPECT_EQ(Value(u"select count(*) from EventLog"), u"2");
  EXPECT_EQ(Value(u"select count(*) from NonScoredLog"), u"1");

  // Table names match regardless of case.
  EXPECT_EQ(ClearLog(u"nonscoredlog"), 0);
  EXPECT_EQ(Value(u"select count(*) from NonScoredLog"), u"0");
  EXPECT_EQ(Value(u"select count(*) from EventLog"), u"2");
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, WebCountersAreWrittenIntoTheStatusBlock) {
  StartService();
  EXPECT_EQ(SetValue(u"LOG_SET_WEB_QUERY_COUNT", 77), 0);
  // The full uint32 range reaches the status block unchanged.
  EXPECT_EQ(SetValue(u"LOG_SET_WEB_THREAT_COUNT", 4294967295u), 0);
  RMCallbackBlock block = ReadBlock();
  EXPECT_EQ(block.WebQueryCount, 77u);
  EXPECT_EQ(block.WebThreatCount, 4294967295u);
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, LogCommandsRunInArrivalOrderBesideASlowSettingsCommand) {
  StartService();
  // Holding the writers' lock of Config.ini keeps the set handler waiting in its write.
  auto config = std::make_unique<platform::FileRewrite>();
  // Holding the writers' lock of Config.ini keeps the set handler blocked inside its write.
  ASSERT_EQ(config->Lock(ConfigFile()), 0u);
  auto slowSet = std::async(std::launch::async, [] { return SetValue(u"SETTING_SET_ALERTME", 0); });
  ASSERT_TRUE(WaitForTrace("CMD_SETTING_SetAlertMe >>>"));

  ASSERT_EQ(AddOneEvent(KavoEvent{0, 1, 1, u"first"}), 0);
  ASSERT_EQ(AddOneEvent(KavoEvent{0, 1, 1, u"second"}), 0);
  uint32_t total = 0;
  int status = -2;
  // The log commands are answered in order while the set is blocked, newest first as in any page.
  EXPECT_EQ(Page(1, 10, total, status), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(slowSet.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still in its write";

  // Releasing the lock lets the blocked set finish and return.
  config.reset();
  EXPECT_EQ(slowSet.get(), 0);
  EXPECT_EQ(ConfigValue("Operation", "AlertMe"), "0");
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, ALowerCaseNameIsUnknown) {
  StartService();
  CCmdProtocol request;
  // The request is built by hand because the lower-case name is sent as given, with no check by a
  // client call.
  request.Add(u"setting_get_alertme").AddInt(5);
  ASSERT_EQ(KAVOClient().Send(request.GetText()), 0);
  EXPECT_TRUE(WaitForTrace("\"setting_get_alertme\" Unknown command."));
  EXPECT_EQ(TestSync(), 0) << "and the service goes on";
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, UnloadWithoutTheReloadProgramKeepsTheServiceRunning) {
  StartService();
  EXPECT_EQ(TestSync(), 0);
  // The reply 4294967295 comes back as -1 because no reload program is installed.
  EXPECT_EQ(Unload(), -1) << "4294967295";
  EXPECT_EQ(TestSync(), 0);
  EXPECT_TRUE(IsRunning(service));
  RMCallbackBlock block = ReadBlock();
  EXPECT_EQ(block.Command, 0) << "the tray must not close while the service runs";
  // The unload attempt is still recorded with a time in the status block.
  EXPECT_GT(block.UnloadTime, 0);
  EXPECT_EQ(EndService(), 0);
  EXPECT_NE(TestSync(), 0) << "no pipe once the service has ended";
}

TEST_F(CommandServiceTest, UnloadStartsTheReloadProgramAndEndsTheService) {
  std::string marker = env.Root() + "/lite-started";
  // The reload program is a script that only creates the marker, showing that it was started.
  WriteFile(install + "CorvaneLite", "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(::chmod((install + "CorvaneLite").c_str(), 0755), 0);
  StartService();
  EXPECT_EQ(Unload(), 0);
  EXPECT_EQ(WaitForExit(service), 0);
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }));
  // Command 1 in the block tells the tray to close once the service has ended.
  EXPECT_EQ(ReadBlock().Command, 1);
}

TEST_F(CommandServiceTest, UnloadButNoLiteAndEndServerEndTheService) {
  StartService();
  EXPECT_EQ(UnloadButNoLite(), 0);
  EXPECT_EQ(WaitForExit(service), 0);
  EXPECT_EQ(ReadBlock().Command, 1);

  StartService();
  EXPECT_EQ(EndService(), 0);
  EXPECT_EQ(ReadBlock().Command, 0) << "END_SERVER leaves the block alone";
}

TEST_F(CommandServiceTest, ARestartKeepsEveryRow) {
  StartService();
  AddDetections(3);
  ASSERT_EQ(AddNonScoredURL(u"http://a.example/"), 0);
  uint32_t count = 0;
  ASSERT_EQ(GetInfectedCount(count), 0);
  EXPECT_EQ(EndService(), 0);
  StartService();
  EXPECT_EQ(GetInfectedCount(count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Value(u"select count(*) from NonScoredLog"), u"1");
  EXPECT_EQ(EndService(), 0);
}

TEST_F(CommandServiceTest, AFileThatIsNotADatabaseGivesFailureRepliesAndIsKept) {
  // 8192 bytes that SQLite refuses as a database; error 26 in the traces is SQLite's code for a
  // file that is not a database.
  const std::string garbage(8192, '\x5a');
  WriteFile(install + "kavo.db", garbage);
  StartService();
  EXPECT_TRUE(WaitForTrace("[ProcessCmdThread] Can't create table: error#:26"));
  EXPECT_TRUE(Traced("[ProcessCmdThread] Can't create table NonScoredLog: error#:26"));
  EXPECT_TRUE(Traced("[ProcessCmdThread] Can't create trigger: error#:26"));
  uint32_t count = 0;
  // Queries that need a reply answer -1, while the purge and clear commands return SQLite's code
  // 1.
  EXPECT_EQ(GetInfectedCount(count), -1);
  uint32_t total = 0;
  int status = 0;
  Page(1, 10, total, status);
  EXPECT_EQ(status, -1);
  int32_t rows = 0;
  uint32_t latest = 0;
  EXPECT_EQ(GetLatestResult(rows, latest), -1);
  std::vector<VLMURLRecord> reported;
  EXPECT_EQ(GetNotReportVLMURLS(0, reported), -1);
  EXPECT_EQ(ClearLogByDate(45), 1);
  EXPECT_EQ(ClearLog(u"EventLog"), 1);
  // A one-way add is accepted by the client even though the service cannot store it.
  ASSERT_EQ(AddOneEvent(KavoEvent{0, 1, 1, u"x"}), 0);
  std::vector<std::u16string> waiting;
  EXPECT_EQ(GetNonScoredURL(waiting), 0) << "the reply pipe closes without a reply";
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(TestSync(), 0);
  EXPECT_EQ(EndService(), 0);
  // The service leaves the unusable file exactly as it was.
  EXPECT_EQ(ReadFile(install + "kavo.db"), garbage);
}

// A thousand clients at once: threads of this process and of three client processes. Every
// client waits for its reply within its reply limit and checks that the reply is its own.
TEST_F(CommandServiceTest, AThousandClientsAtOnceEachGetTheirOwnReply) {
  constexpr int kTotal = 1000;
  constexpr int kPerProcess = 250;
  StartService();
  // The detections are put in place directly, in one transaction.
  std::u16string insert = u"BEGIN;";
  for (int i = 1; i <= kTotal; ++i) {
    insert += platform::Utf8ToUtf16("INSERT INTO EventLog VALUES(NULL,0,1,1,'event " + std::to_string(i) + "');");
  }
  insert += u"COMMIT;";
  ASSERT_EQ(Database().Exec(insert), 0);
  // The test's connection is closed before the clients start.
  database.Close();

  std::vector<pid_t> processes;
  // first takes the values 251, 501 and 751, so three processes of 250 clients each cover events
  // 251 to 1000.
  for (int first = kPerProcess + 1; first <= kTotal; first += kPerProcess) {
    processes.push_back(LaunchProgram(VELMORA_TEST_BIN_DIR "/commands_load_client",
                                      std::to_string(first) + " " + std::to_string(kPerProcess) + " " +
                                          std::to_string(kTotal)));
  }
  // This process runs clients 1 to 250 itself.
  EXPECT_EQ(velmora::test::RunPageClients(1, kPerProcess, kTotal), 0);
  // Each client process gets up to 600000 ms, ten minutes, to finish.
  for (pid_t pid : processes) EXPECT_EQ(WaitForExit(pid, 600000), 0);
  // The service still answers after the load.
  EXPECT_EQ(TestSync(), 0);
  EXPECT_EQ(EndService(), 0);
}

}  // namespace
