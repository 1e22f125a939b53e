// Ratings from the local proxy's stand-in (hvproxy-notify) through the running Corvane to its
// command service: the counters of the status block, the alert, the event log (read with the
// system's own client call) and the unrated list (read from kavo.db by the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "HvpxCfg.h"
#include "KAVOcl_Common.h"
#include "platform/text.h"
#include "service_fixture.h"

namespace {

using velmora::test::PutDword;
using velmora::test::ReadFile;
using velmora::test::ServiceTest;
using velmora::test::WaitForExit;
using velmora::test::WaitUntil;
using velmora::test::WriteFile;

// The rows of a one-column query on the installation's kavo.db.
std::vector<std::string> Column(const std::string& database, const char* query) {
  // Answers an empty list when the database cannot be opened or the query cannot be prepared.
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        // A NULL value becomes an empty string, so the row still counts.
        values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(statement);
  }
  // The handle is closed even when opening failed, because sqlite3_open_v2 may still have
  // allocated it.
  sqlite3_close(db);
  return values;
}

// An address with a quote, as the proxy may rate one.
constexpr char kUrl[] = "http://a.example/?q='x'";

// The command names the event-log thread traces; a case's commands list them in the order they are
// sent.
const std::u16string kLog = u"LOG_ADD_ONE_EVENT";
const std::u16string kList = u"LOG_ADD_NONSCORED_URL";
const std::u16string kUnlist = u"LOG_REMOVE_NONSCORED_URL";

struct Rating {
  std::string score;
  std::string protocol = "3";
};

// queries and threats are increments over the preset 100 and 10. alerted means AlertKind is 1 and
// the AlertMe event's byte is '1'.
struct NotifyCase {
  const char* name;
  uint32_t threshold;  // written to the proxy's settings before the start
  int alertMe;
  std::vector<Rating> ratings;
  uint32_t queries, threats;
  bool alerted;
  std::vector<std::u16string> commands;  // the event-log commands sent, in order
};

// gtest prints a parameter through this, so failures and test names show only the case's name.
void PrintTo(const NotifyCase& c, std::ostream* out) { *out << c.name; }

class UrlFilterTest : public ServiceTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(UrlFilterTest, RatingsAreCountedLoggedAndAlerted) {
  const NotifyCase& c = GetParam();
  PutDword(kProductKeyPath, u"InstQuor", 1);
  HVPX_URLF_CONFIG config;
  std::memset(&config, 0, sizeof(config));
  config.CredScrThreshold = c.threshold;
  // The threshold is written before the start so the service reads it at start-up.
  ASSERT_EQ(HvpxUrlfWriteConfig(&config), 0);
  std::filesystem::create_directories(install + "Config");
  WriteFile(ConfigFile(), "[Operation]\nAlertMe=" + std::to_string(c.alertMe) +
                              "\n[URLFilter]\nWebQueryCount=100\nWebThreatCount=10\n");
  pid_t pid = StartConsoleAndWaitUntilRunning();
  ASSERT_TRUE(WaitForTrace("[Initial] call HvpxSetNotifyEx()"));
  // The counters are compared against the preset base only after they have been loaded.
  ASSERT_TRUE(WaitUntil([&] { return ReadBlock().WebQueryCount == 100; }));
  for (const Rating& rating : c.ratings) {
    EXPECT_EQ(WaitForExit(Launch(install + "hvproxy-notify", std::string("\"") + kUrl + "\" " + rating.score + " " +
                                                                 rating.protocol)),
              0);
  }
  // Every rating has reached the callback, whatever its protocol.
  ASSERT_TRUE(WaitUntil([&] {
    std::string traces = Traces();
    size_t calls = 0;
    // Every callback traces one "Type: 1" line per rating, including a rating on another protocol,
    // so the count must equal the number of ratings.
    for (size_t at = traces.find("[ RmURLFilterNotify] Type: 1"); at != std::string::npos;
         at = traces.find("[ RmURLFilterNotify] Type: 1", at + 1)) {
      ++calls;
    }
    return calls == c.ratings.size();
  }));
  ASSERT_TRUE(WaitUntil([&] { return ReadBlock().WebQueryCount == 100 + c.queries; })) << Traces();
  // The commands reach the event-log thread in the order sent; a reply from that thread comes
  // after every one of them has run.
  ASSERT_TRUE(WaitUntil([&] {
    std::string traces = Traces();
    size_t handled = 0;
    for (size_t at = traces.find("[ProcessCmdThread] Cmd: LOG_"); at != std::string::npos;
         at = traces.find("[ProcessCmdThread] Cmd: LOG_", at + 1)) {
      // A command counts only if its trace line ends with kUrl: the text just before the line's
      // newline is compared with the URL.
      if (traces.compare(traces.find('\n', at) - std::strlen(kUrl), std::strlen(kUrl), kUrl) == 0) ++handled;
    }
    return handled == c.commands.size();
  })) << Traces();
  uint32_t infected = 0;
  // The reply comes from the event-log thread, so once it arrives every command sent has run.
  ASSERT_EQ(GetInfectedCount(infected), 0);
  const bool logged = std::count(c.commands.begin(), c.commands.end(), kLog) == 1;
  // The unrated list is left non-empty only when kList is the last command; in UnratedThenRated a
  // later kUnlist empties it again.
  const bool listed = !c.commands.empty() && c.commands.back() == kList;
  uint32_t total = 0;
  std::vector<LogRecord> records;
  ASSERT_EQ(GetPerPageRecords(1, 10, total, records), 0);
  if (logged) {
    EXPECT_EQ(total, 1u);
    // The record's time is taken from the record itself, since it cannot be predicted; the URL is
    // compared in UTF-16 with result 1.
    EXPECT_EQ(records, (std::vector<LogRecord>{{records.empty() ? 0 : records[0].time, platform::Utf8ToUtf16(kUrl), 1}}));
  } else {
    EXPECT_EQ(total, 0u);
  }
  std::string database = install + "kavo.db";
  EXPECT_EQ(Column(database, "SELECT TimeStamp || ',' || Type || ',' || Result || ',' || Description FROM EventLog"),
            logged ? std::vector<std::string>{std::string("0,1,1,") + kUrl} : std::vector<std::string>{});
  // The quote in kUrl must come back as it was, which shows it was stored intact.
  EXPECT_EQ(Column(database, "SELECT URL FROM NonScoredLog"),
            listed ? std::vector<std::string>{kUrl} : std::vector<std::string>{});
  RMCallbackBlock block = ReadBlock();
  EXPECT_EQ(block.WebThreatCount, 10 + c.threats);
  EXPECT_EQ(block.AlertKind, c.alerted ? 1 : 0);
  // The event's file begins with its state byte.
  EXPECT_EQ(ReadFile(platform::NamedObjectPath(kAlertMeEventName))[0], c.alerted ? '1' : '0');
  SetStopEventByFile();
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_EQ(Counter("WebQueryCount"), static_cast<int32_t>(100 + c.queries));
  EXPECT_EQ(Counter("WebThreatCount"), static_cast<int32_t>(10 + c.threats));
}


// With threshold 65: a score of 65 is a threat (logged, alerted, unlisted), 66 only leaves the
// unrated list, and 71 is listed as unrated. With threshold 80, 71 is both a threat and unrated.
// Protocol 2 is neither counted nor logged. AlertMe=0 counts the threat but gives no alert.
INSTANTIATE_TEST_SUITE_P(
    RmURLFilterNotify, UrlFilterTest,
    ::testing::Values(NotifyCase{"OtherProtocol", 65, 1, {{"10", "2"}}, 0, 0, false, {}},
                      NotifyCase{"AtTheThreshold", 65, 1, {{"65"}}, 1, 1, true, {kLog, kUnlist}},
                      NotifyCase{"AboveTheThreshold", 65, 1, {{"66"}}, 1, 0, false, {kUnlist}},
                      NotifyCase{"Unrated", 65, 1, {{"71"}}, 1, 0, false, {kList}},
                      NotifyCase{"UnratedThenRated", 65, 1, {{"71"}, {"66"}}, 2, 0, false, {kList, kUnlist}},
                      NotifyCase{"UnratedUnderThreshold80", 80, 1, {{"71"}}, 1, 1, true, {kLog, kList}},
                      NotifyCase{"NoAlertWanted", 65, 0, {{"40"}}, 1, 1, false, {kLog, kUnlist}}),
    [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

}  // namespace
