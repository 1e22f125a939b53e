// The thin wrapper through which the LOG_ command thread reaches SQLite 3: the connection, a
// query result held in memory, and the UTF-16 to UTF-8 conversion of statements. Texts that come
// from requests are bound as parameters of the statement, never pasted into it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

inline constexpr char16_t kEventLogDatabaseFile[] = u"kavo.db";

// The schema, run in this order by the LOG_ thread at every start.
inline constexpr char16_t kCreateEventLogTable[] =
    u"PRAGMA user_version=1;CREATE TABLE IF NOT EXISTS EventLog(localTimeStamp INTEGER,TimeStamp "
    u"INTEGER,Type INTEGER,Result INTEGER,Description TEXT);";
inline constexpr char16_t kCreateNonScoredLogTable[] =
    u"PRAGMA user_version=1;CREATE TABLE IF NOT EXISTS NonScoredLog(TimeStamp INTEGER, URL TEXT UNIQUE);";
inline constexpr char16_t kCreateLocalTimeStampTrigger[] =
    u"CREATE TRIGGER IF NOT EXISTS insert_EventLog_localTimeStamp AFTER INSERT ON EventLog "
    u"\t\t\t\tBEGIN \t\t\t\tUPDATE EventLog SET localTimeStamp = strftime('%s','now') WHERE rowid = "
    u"new.rowid;\t\t\t\tEND;";

// Beside the schema: the listing of detections counts and pages by result and insertion time,
// which without an index scans and sorts the whole log for every page.
inline constexpr char16_t kCreateDetectionIndex[] =
    u"CREATE INDEX IF NOT EXISTS EventLog_Result_localTimeStamp ON EventLog(Result, localTimeStamp);";

namespace SQLite {

inline constexpr int32_t kError = 1;         // SQLITE_ERROR
inline constexpr int32_t kNoConnection = kError;  // answered while no connection is open

// Whether a result code says that the file is not a usable database.
bool IsUnusableFile(int32_t result);

// A value bound to the next "?" of a statement.
using Parameter = std::variant<int64_t, std::u16string_view>;
using Parameters = std::initializer_list<Parameter>;

class UTF8MBSTR {
 public:
  explicit UTF8MBSTR(const char16_t* text);
  explicit UTF8MBSTR(std::u16string_view text);
  virtual ~UTF8MBSTR() = default;
  const char* c_str() const { return m_text.c_str(); }
  size_t size() const { return m_text.size(); }

 private:
  std::string m_text;
};

// A query's whole result, converted to UTF-16; NULL values are empty texts.
class Table {
 public:
  virtual ~Table() = default;

  int32_t GetRowCount() const { return m_rowCount; }
  int32_t GetColumnCount() const { return m_columnCount; }
  // The column's text in the current row; null past the last column or without a current row.
  const char16_t* GetValue(int32_t column) const;
  // Moves to the next row when there is one; the last row stays current.
  bool MoveNext();
  void MoveLast();

 private:
  friend class Database;
  void AddRow(std::vector<std::u16string> row);
  void Clear();

  int32_t m_rowCount = 0;
  int32_t m_columnCount = 0;
  std::vector<std::u16string> m_columnNames;
  std::vector<std::vector<std::u16string>> m_rows;
  int32_t m_currentRow = -1;
};

// Differs whenever the database's content may have changed since it was taken: through this
// connection, through another one, or by a reopening.
struct ChangeStamp {
  int64_t opening = 0;
  int64_t ownChanges = 0;
  int64_t dataVersion = 0;
  bool operator==(const ChangeStamp&) const = default;
};

class Database {
 public:
  Database() = default;
  virtual ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens "kavo.db" in the current directory (created when missing): SQLite's result code.
  int32_t Open();
  // Runs one or more statements separated by ";", binding the parameters to each statement that
  // has "?" places: SQLite's result code, or 1 without a connection.
  int32_t Exec(std::u16string_view statement, Parameters parameters = {});
  // The rows of the query; a rejected query gives a table without rows or columns. Null without
  // a connection.
  std::unique_ptr<Table> GetTable(std::u16string_view query, Parameters parameters = {});
  void Close();
  bool IsOpen() const { return m_db != nullptr; }
  // false when it cannot be told (no connection, or a file that cannot be read).
  bool GetChangeStamp(ChangeStamp& stamp);
  // The most recent nonzero result code (1 after a call without a connection).
  int32_t GetLastError() const { return m_lastError; }

 private:
  int32_t Run(std::u16string_view text, Parameters parameters, Table* table);
  int32_t Remember(int32_t result);

  sqlite3* m_db = nullptr;
  int32_t m_lastError = 0;
  int64_t m_openings = 0;
};

// Reads of one command in one transaction: the file is locked and checked once, not per query.
class ReadTransaction {
 public:
  explicit ReadTransaction(Database& database)
      : m_database(database), m_begun(database.Exec(u"BEGIN") == 0) {}
  ~ReadTransaction() {
    if (m_begun) m_database.Exec(u"COMMIT");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Database& m_database;
  bool m_begun;
};

}  // namespace SQLite

// The LOG_ thread's connection.
extern SQLite::Database g_Database;
