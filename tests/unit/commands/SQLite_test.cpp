#include "SQLite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kavo_ProcessCmd.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

using velmora::test::ScopedTestEnvironment;

// Each test works on "kavo.db" in a folder of its own, as the service does in its program folder.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chdir(env.Root().c_str()), 0); }
  void TearDown() override { db.Close(); }

  std::u16string Value(std::u16string_view query, int32_t column = 0) {
    std::unique_ptr<SQLite::Table> table = db.GetTable(query);
    if (!table || table->GetValue(column) == nullptr) return u"<none>";
    return table->GetValue(column);
  }

  ScopedTestEnvironment env;
  SQLite::Database db;
};

TEST_F(DatabaseTest, SchemaCreatesTablesAndTriggerAndARestartKeepsRows) {
  ASSERT_EQ(db.Open(), 0);
  for (const char16_t* statement : {kCreateEventLogTable, kCreateNonScoredLogTable, kCreateLocalTimeStampTrigger}) {
    ASSERT_EQ(db.Exec(statement), 0) << db.GetLastError();
  }
  int64_t before = platform::TimeNow();
  // The insert gives no time; the trigger fills localTimeStamp, which must fall between the times
  // read before and after.
  ASSERT_EQ(db.Exec(u"INSERT INTO EventLog VALUES(NULL ,5,1,1,'x');"), 0);
  int64_t stamped = std::stoll(platform::Utf16ToUtf8(Value(u"select localTimeStamp from EventLog")));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, platform::TimeNow());
  // The schema also sets user_version to 1.
  EXPECT_EQ(Value(u"PRAGMA user_version"), u"1");
  db.Close();

  // The second start runs the same statements on the existing file.
  ASSERT_EQ(db.Open(), 0);
  // Rerunning the schema on a file that already has rows succeeds, keeps the row and leaves no
  // error behind.
  for (const char16_t* statement : {kCreateEventLogTable, kCreateNonScoredLogTable, kCreateLocalTimeStampTrigger}) {
    EXPECT_EQ(db.Exec(statement), 0);
  }
  EXPECT_EQ(Value(u"select count(*) from EventLog"), u"1");
  EXPECT_EQ(db.GetLastError(), 0);
}

TEST_F(DatabaseTest, TablesHoldTextsAndNullsAndMoveWithinTheirRows) {
  ASSERT_EQ(db.Open(), 0);
  ASSERT_EQ(db.Exec(u"create table t(a, b); insert into t values(NULL, 'one'); insert into t values(2, NULL);"), 0);
  std::unique_ptr<SQLite::Table> table = db.GetTable(u"select a, b from t order by rowid");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->GetRowCount(), 2);
  // A SQL NULL reads back as an empty string; nullptr is reserved for columns out of range and for
  // an absent row.
  EXPECT_EQ(std::u16string(table->GetValue(0)), u"");
  EXPECT_EQ(std::u16string(table->GetValue(1)), u"one");
  EXPECT_EQ(table->GetValue(2), nullptr) << "column index equal to the column count";
  EXPECT_EQ(table->GetValue(-1), nullptr);
  EXPECT_TRUE(table->MoveNext());
  EXPECT_FALSE(table->MoveNext()) << "the last row stays current";
  EXPECT_EQ(std::u16string(table->GetValue(0)), u"2");
  EXPECT_EQ(std::u16string(table->GetValue(1)), u"");

  std::unique_ptr<SQLite::Table> empty = db.GetTable(u"select a from t where a = 99");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetRowCount(), 0);
  EXPECT_EQ(empty->GetValue(0), nullptr) << "no current row";
  // MoveLast on an empty result is harmless and still yields no row.
  empty->MoveLast();
  EXPECT_EQ(empty->GetValue(0), nullptr);
}

TEST_F(DatabaseTest, BoundTextsAreStoredAsReceived) {
  ASSERT_EQ(db.Open(), 0);
  ASSERT_EQ(db.Exec(u"create table t(a);"), 0);
  // A quote, a statement-ending text, non-ASCII text with a character outside the BMP, and the
  // empty string; binding stores each of them unchanged.
  const std::u16string texts[] = {u"it's", u"'); DROP TABLE t; --", u"Gr\u00fc\u00dfe \U0001F600", u""};
  for (const std::u16string& text : texts) EXPECT_EQ(db.Exec(u"insert into t values(?)", {std::u16string_view(text)}), 0);
  // The bound comparison excludes the empty string, which leaves three rows in insertion order.
  std::unique_ptr<SQLite::Table> table = db.GetTable(u"select a from t where a <> ? order by rowid", {std::u16string_view(u"")});
  ASSERT_TRUE(table);
  ASSERT_EQ(table->GetRowCount(), 3);
  for (int i = 0; i < 3; ++i, table->MoveNext()) EXPECT_EQ(std::u16string(table->GetValue(0)), texts[i]);
}

TEST_F(DatabaseTest, FailuresAnswerCodesAndKeepTheLastError) {
  // Without a connection.
  EXPECT_EQ(db.GetTable(u"select 1"), nullptr);
  // Without a connection, Exec returns 1 and records it as the last error.
  EXPECT_EQ(db.Exec(u"select 1"), 1);
  EXPECT_EQ(db.GetLastError(), 1);

  ASSERT_EQ(db.Open(), 0);
  std::unique_ptr<SQLite::Table> rejected = db.GetTable(u"select * from missing");
  // A query the engine rejects still yields an empty table with no columns and records code 1.
  ASSERT_TRUE(rejected) << "a rejected query still gives a table";
  EXPECT_EQ(rejected->GetRowCount(), 0);
  EXPECT_EQ(rejected->GetColumnCount(), 0);
  EXPECT_EQ(db.GetLastError(), 1);
  // The second insert breaks the UNIQUE column, so the batch returns 19.
  EXPECT_EQ(db.Exec(u"create table t(a UNIQUE); insert into t values(1); insert into t values(1);"), 19);
  EXPECT_EQ(db.GetLastError(), 19) << "SQLITE_CONSTRAINT";
  // A later success returns 0 but leaves GetLastError as it was.
  EXPECT_EQ(db.Exec(u"select 1"), 0);
  EXPECT_EQ(db.GetLastError(), 19) << "a success leaves the last error";
}

TEST_F(DatabaseTest, TheChangeStampMovesWithEveryChangeWhoeverMadeIt) {
  SQLite::ChangeStamp before, after;
  EXPECT_FALSE(db.GetChangeStamp(before)) << "no connection";
  ASSERT_EQ(db.Open(), 0);
  ASSERT_EQ(db.Exec(u"create table t(a);"), 0);
  ASSERT_TRUE(db.GetChangeStamp(before));
  ASSERT_TRUE(db.GetChangeStamp(after));
  EXPECT_EQ(before, after) << "nothing changed";

  ASSERT_EQ(db.Exec(u"insert into t values(1)"), 0);
  ASSERT_TRUE(db.GetChangeStamp(after));
  EXPECT_NE(before, after) << "this connection's change";

  before = after;
  // A second connection to the same file; its insert must also show in db's stamp.
  SQLite::Database other;
  ASSERT_EQ(other.Open(), 0);
  ASSERT_EQ(other.Exec(u"insert into t values(2)"), 0);
  ASSERT_TRUE(db.GetChangeStamp(after));
  EXPECT_NE(before, after) << "another connection's change";

  before = after;
  // Reopening alone changes the stamp, even with no new rows.
  db.Close();
  ASSERT_EQ(db.Open(), 0);
  ASSERT_TRUE(db.GetChangeStamp(after));
  EXPECT_NE(before, after) << "a reopening";
}

TEST_F(DatabaseTest, AFileThatIsNotADatabaseIsTracedLeftAloneAndNotUsed) {
  const std::string garbage(4096, '\x5a');
  velmora::test::WriteFile("kavo.db", garbage);
  // OpenEventLogDatabase neither opens the file nor rewrites it.
  OpenEventLogDatabase();
  EXPECT_FALSE(g_Database.IsOpen()) << "the log commands answer their failures";
  EXPECT_EQ(velmora::test::ReadFile("kavo.db"), garbage);
}

}  // namespace
