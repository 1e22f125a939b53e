/*
 * Wraps one SQLite connection for the command thread and copies query results into memory.
 * Database::Run converts the UTF-16 text to UTF-8, then prepares and steps each statement in turn,
 * binding the same parameters to each and appending rows to a Table as UTF-16 texts. Exec and
 * GetTable add the connection check and record the last failing code. GetChangeStamp combines the
 * count of openings, this connection's changes and SQLite's data_version into one comparable
 * value.
 */
#include "SQLite.h"

#include <sqlite3.h>

#include "platform/text.h"

SQLite::Database g_Database;

namespace SQLite {

namespace {

// Another process (a tool, a backup) may hold the file briefly.
constexpr int kBusyTimeoutMs = 5000;

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// The text is fetched before the byte count, so the count is that of the UTF-8 form; text holding
// zero bytes is kept whole.
std::u16string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return platform::Utf8ToUtf16(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))));
}

// Binds in order from place 1. Values beyond the statement's places are dropped, and places beyond
// the values stay NULL: a statement with two "?" and three values binds the first two.
int Bind(sqlite3_stmt* statement, Parameters parameters) {
  int places = sqlite3_bind_parameter_count(statement);
  int index = 1;
  for (const Parameter& parameter : parameters) {
    if (index > places) break;
    int result = SQLITE_OK;
    if (const int64_t* number = std::get_if<int64_t>(&parameter)) {
      result = sqlite3_bind_int64(statement, index, *number);
    } else {
      UTF8MBSTR text(std::get<std::u16string_view>(parameter));
      // SQLITE_TRANSIENT makes SQLite copy the text, since the UTF-8 buffer ends with this pass of
      // the loop.
      result = sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (result != SQLITE_OK) return result;
    ++index;
  }
  return SQLITE_OK;
}

}  // namespace

bool IsUnusableFile(int32_t result) { return result == SQLITE_NOTADB || result == SQLITE_CORRUPT; }

UTF8MBSTR::UTF8MBSTR(const char16_t* text) : m_text(text ? platform::Utf16ToUtf8(text) : std::string()) {}

UTF8MBSTR::UTF8MBSTR(std::u16string_view text) : m_text(platform::Utf16ToUtf8(text)) {}

// m_currentRow is -1 until a row is added.
const char16_t* Table::GetValue(int32_t column) const {
  if (m_currentRow < 0 || column < 0 || column >= m_columnCount) return nullptr;
  return m_rows[static_cast<size_t>(m_currentRow)][static_cast<size_t>(column)].c_str();
}

// After AddRow the first row is current, so a reader takes row 0 with GetValue before calling
// MoveNext.
bool Table::MoveNext() {
  if (m_currentRow + 1 >= m_rowCount) return false;
  ++m_currentRow;
  return true;
}

void Table::MoveLast() {
  if (m_rowCount > 0) m_currentRow = m_rowCount - 1;
}

void Table::AddRow(std::vector<std::u16string> row) {
  m_rows.push_back(std::move(row));
  m_rowCount = static_cast<int32_t>(m_rows.size());
  // Every add resets the cursor to the first row.
  m_currentRow = 0;
}

void Table::Clear() {
  m_rowCount = 0;
  m_columnCount = 0;
  m_columnNames.clear();
  m_rows.clear();
  m_currentRow = -1;
}

Database::~Database() { Close(); }

// Only failures are recorded, so a later success leaves the last error in place.
int32_t Database::Remember(int32_t result) {
  if (result != SQLITE_OK) m_lastError = result;
  return result;
}

int32_t Database::Open() {
  // Closing first lets Open serve as a reconnect; each success counts an opening, which changes
  // the ChangeStamp.
  Close();
  UTF8MBSTR file(kEventLogDatabaseFile);
  int32_t result = sqlite3_open(file.c_str(), &m_db);
  if (result != SQLITE_OK) {
    // A handle that failed to open still has to be released.
    sqlite3_close(m_db);
    m_db = nullptr;
  } else {
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    ++m_openings;
  }
  return Remember(result);
}

void Database::Close() {
  if (m_db == nullptr) return;
  sqlite3_close(m_db);
  m_db = nullptr;
}

int32_t Database::Run(std::u16string_view text, Parameters parameters, Table* table) {
  UTF8MBSTR sql(text);
  const char* next = sql.c_str();
  const char* end = next + sql.size();
  // next advances past each prepared statement, so the statements run one at a time. The first
  // failure stops the rest, and the statements before it stay applied.
  while (next < end) {
    sqlite3_stmt* prepared = nullptr;
    // The length counts the terminator, so SQLite reads the text in place rather than copying it.
    int result = sqlite3_prepare_v2(m_db, next, static_cast<int>(end - next) + 1, &prepared, &next);
    Statement statement(prepared);
    if (result != SQLITE_OK) return result;
    if (!statement) continue;  // only blanks or a comment were left
    // Each statement gets the same parameters, starting again from its first "?".
    result = Bind(statement.get(), parameters);
    if (result != SQLITE_OK) return result;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
      // Without a table, rows are stepped through and dropped, so the statement still runs to its
      // end.
      if (table == nullptr) continue;
      int columns = sqlite3_column_count(statement.get());
      // The first statement that returns rows fixes the column names and count.
      if (table->m_columnNames.empty()) {
        table->m_columnCount = columns;
        for (int column = 0; column < columns; ++column) {
          table->m_columnNames.push_back(platform::Utf8ToUtf16(sqlite3_column_name(statement.get(), column)));
        }
      }
      // Rows of a later statement with another shape are held in the first statement's columns.
      std::vector<std::u16string> row(static_cast<size_t>(table->m_columnCount));
      for (int column = 0; column < columns && column < table->m_columnCount; ++column) {
        row[static_cast<size_t>(column)] = ColumnText(statement.get(), column);
      }
      table->AddRow(std::move(row));
    }
    // SQLITE_DONE ends a statement normally; any other code, such as busy after the timeout, is
    // answered.
    if (result != SQLITE_DONE) return result;
  }
  return SQLITE_OK;
}

bool Database::GetChangeStamp(ChangeStamp& stamp) {
  if (m_db == nullptr) return false;
  stamp.opening = m_openings;
  // Counts the rows this connection has changed since it opened, hence the opening count beside
  // it.
  stamp.ownChanges = sqlite3_total_changes64(m_db);
  // Commits of other connections; its own are counted above.
  Table version;
  if (Run(u"PRAGMA data_version", {}, &version) != SQLITE_OK || version.GetValue(0) == nullptr) return false;
  stamp.dataVersion = platform::WideToULong(version.GetValue(0));
  return true;
}

int32_t Database::Exec(std::u16string_view statement, Parameters parameters) {
  if (m_db == nullptr) return Remember(kNoConnection);
  return Remember(Run(statement, parameters, nullptr));
}

std::unique_ptr<Table> Database::GetTable(std::u16string_view query, Parameters parameters) {
  if (m_db == nullptr) {
    Remember(kNoConnection);
    return nullptr;
  }
  auto table = std::make_unique<Table>();
  // A failure clears the table, dropping rows already read from earlier statements, so the caller
  // gets no rows rather than part of them.
  if (Remember(Run(query, parameters, table.get())) != SQLITE_OK) table->Clear();
  return table;
}

}  // namespace SQLite
