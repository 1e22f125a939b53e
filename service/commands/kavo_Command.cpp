/*
 * Handles the service's pipe commands against the config file, the SQLite event log and the shared
 * callback block. Each handler builds a CCommandRequest from the message and reads its fields one
 * after another in the order the message carries them. A handler that answers first reads the
 * request id and opens the client's reply pipe, then sends one CCmdProtocol reply, which also
 * closes that pipe. Setting handlers share a set/get pair driven by SingleValueSetting. Log
 * handlers share g_Database, a cached detection count and a helper that binds text values. The
 * unload handlers mark the shared block, reply, and only then signal the stop event.
 */
#include "kavo_Command.h"

#include <atomic>
#include <optional>

#include "AgentConfig.h"
#include "AgentService.h"
#include "HVBotAlertAgent.h"
#include "SQLite.h"
#include "StoredSecret.h"
#include "dl_DebugLog.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

constexpr char16_t kModule[] = u"kavo_Command";
// Size, in characters, of the buffer OpenReplyPipe copies the reply pipe's name into before
// opening it.
constexpr size_t kReplyPipeNameChars = 260;
// Status sent first by log replies that begin with an unsigned field; read as a signed 32-bit
// value it is -1.
constexpr uint32_t kFailed = 0xFFFFFFFF;

// ---- settings ----

// Numbers are written through a 10-byte buffer, texts through buffers of these sizes.
constexpr size_t kNumberTextBytes = 10;
// GetProxyInfo reads the user name and password through buffers of this size too; only
// SetProxyInfo holds them to kAccountBytes.
constexpr size_t kServerBytes = 256;
constexpr size_t kAccountBytes = 32;
// Room for the scrambled password; when ScrambleSecret returns 0, SetProxyInfo refuses the
// password.
constexpr size_t kScrambledBytes = 255;
constexpr char kProxySection[] = "Proxy Server";
constexpr char kOperationSection[] = "Operation";

// One integer entry of the config file, with the trace texts of its commands. SetSingleValue uses
// setEntry, section and key. GetSingleValue uses getEntry, section, key, defaultValue and
// getTrace, and gets defaultValue back when the file has no such key.
struct SingleValueSetting {
  const char16_t* setEntry;  // null for the settings that are only read
  const char16_t* getEntry;
  const char* section;
  const char* key;
  int32_t defaultValue;
  // Format of the traced value, filled with the number read.
  const char16_t* getTrace;
};

constexpr SingleValueSetting kProxySource{u"CMD_SETTING_SetProxySource >>>", u"CMD_SETTING_GetProxySource >>>",
                                          kProxySection, "Source", 1, u"ProxySource is %d"};
constexpr SingleValueSetting kAlertMe{u"CMD_SETTING_SetAlertMe >>>", u"CMD_SETTING_GetAlertMe >>>",
                                      kOperationSection, "AlertMe", 1, u"AlertMe is %d"};
constexpr SingleValueSetting kUseProxy{u"CMD_SETTING_SetUseProxy >>>", u"CMD_SETTING_GetUseProxy >>>",
                                       kOperationSection, "UseProxy", 0, u"UseProxy is %d"};
// These two have only a Get handler, so their setEntry is never traced.
constexpr SingleValueSetting kPurgeLogDay{nullptr, u"CMD_SETTING_GetPurgeLogDay >>>", kOperationSection,
                                          "PurgeLogDay", 45, u"Purge log days is %ld"};
constexpr SingleValueSetting kSendToBackEndInterval{
    nullptr, u"CMD_SETTING_GetSendToBackEndServerInterval >>>", kOperationSection, "SendToBackEndInterval", 10000,
    u"Send to backend server interval is %ld"};
constexpr SingleValueSetting kCheckHttpIncoming{u"CMD_SETTING_SetCheckHttpIncoming >>>",
                                                u"CMD_SETTING_GetCheckHttpIncoming>>>", kOperationSection,
                                                "CheckHttpIncoming", 1, u"CheckHttpIncoming is %d"};
constexpr SingleValueSetting kCheckSmtpOutgoing{u"CMD_SETTING_SetCheckSmtpOutgoing >>>",
                                                u"CMD_SETTING_GetCheckSmtpOutgoing>>>", kOperationSection,
                                                "CheckSmtpOutgoing", 1, u"CheckSmtpOutgoing is %d"};
constexpr SingleValueSetting kCheckIrcRequest{u"CMD_SETTING_SetCheckIrcRequest >>>",
                                              u"CMD_SETTING_GetCheckIrcRequest>>>", kOperationSection,
                                              "CheckIrcRequest", 1, u"CheckIrcRequest is %d"};
constexpr SingleValueSetting kCheckDnsQuery{u"CMD_SETTING_SetCheckDnsQuery >>>", u"CMD_SETTING_GetCheckDnsQuery>>>",
                                            kOperationSection, "CheckDnsQuery", 1, u"CheckDnsQuery is %d"};

// Asked for on every call, so each read and write uses the path ConfigFilePath gives at that
// moment.
std::string ConfigFile() { return ConfigFilePath(); }

// The value as the signed decimal text the file keeps, or empty when it needs more than the
// buffer's nine characters.
std::string NumberText(int32_t value) {
  std::string text = std::to_string(value);
  // E.g. -12345678 has nine characters and is kept; 1000000000 or -100000000 has ten and comes
  // back empty, which callers turn into a refusal.
  return text.size() < kNumberTextBytes ? text : std::string();
}

// Refuses a value that does not fit its buffer: nothing is written and the status is -1.
int Refuse(CCommandRequest& request, int line, const char16_t* what) {
  DebugTraceW(5, kModule, line, u"[%s] %s does not fit; nothing is written", request.Name().c_str(), what);
  // Reply closes the pipe, so the caller returns right after this.
  return request.Reply(StatusReply(-1));
}

// Reads one unsigned field, narrows it to int32 and stores its decimal text under the key. For
// example, 4294967295 is written as -1. The reply is 0, or -1 when the text needs ten or more
// characters.
int SetSingleValue(const std::u16string& command, const SingleValueSetting& setting) {
  DebugTraceW(8, kModule, __LINE__, setting.setEntry);
  CCommandRequest request(command);
  // Without a reply pipe nothing is written, and the -1 goes to the caller, not to the client.
  if (!request.OpenReplyPipe()) return -1;
  std::string text = NumberText(static_cast<int32_t>(request.ULong()));
  if (text.empty()) return Refuse(request, __LINE__, u"the value");
  platform::WritePrivateProfileStringA(setting.section, setting.key, text.c_str(), ConfigFile().c_str());
  return request.Reply(StatusReply(0));
}

// Replies 0 and the value, sent unsigned: a stored -1 reaches the client as 4294967295, and a
// missing key gives defaultValue.
int GetSingleValue(const std::u16string& command, const SingleValueSetting& setting) {
  DebugTraceW(8, kModule, __LINE__, setting.getEntry);
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  int32_t value =
      platform::GetPrivateProfileIntA(setting.section, setting.key, setting.defaultValue, ConfigFile().c_str());
  DebugTraceW(8, kModule, __LINE__, setting.getTrace, value);
  CCmdProtocol reply;
  reply.AddInt(0).AddUInt(static_cast<uint32_t>(value));
  return request.Reply(reply);
}

// A text read back from the file, in UTF-16 and cut to the reply's limit.
std::u16string ProfileText(const char* text, size_t limitUnits) {
  // At most limitUnits - 1 units, the same size - 1 rule CCommandRequest::Text keeps. With limit
  // 32, a 40-unit user name becomes 31 units, or 30 when unit 31 would begin a surrogate pair.
  return std::u16string(platform::CutAtCharacterBoundary(platform::Utf8ToUtf16(text), limitUnits - 1));
}

// ---- event log ----

constexpr size_t kStatementChars = 1024;
constexpr size_t kTimeStampChars = 20;
constexpr size_t kDescriptionChars = 1024;
constexpr size_t kAddressChars = 512;
constexpr size_t kTableNameChars = 512;
// One day in seconds: GetNonScoredURL lists an address only once its stamp is older than this.
constexpr int64_t kNonScoredWaitSeconds = 86400;

// Detections are the EventLog rows with result 1.
constexpr char16_t kCountDetections[] = u"Select count(*) from EventLog where result=1";
// Newest first, with rowid breaking ties between equal stamps. The order is fixed, so while the
// table is unchanged, consecutive pages neither repeat nor skip a row. %I64d takes the 64-bit
// offset.
constexpr char16_t kPageOfDetections[] =
    u"Select localTimeStamp,description,type from EventLog where result=1 order by localTimeStamp desc,rowid "
    u"desc limit %d offset %I64d;";
constexpr char16_t kBotResults[] = u"Select result from EventLog where Type=0";
// Stamps are Unix seconds. A row goes when its stamp plus the given number of days lies before
// now; with 45, a row stamped 46 days ago is removed.
constexpr char16_t kPurgeByAge[] =
    u"delete from eventlog where datetime(localTimeStamp+(%d* 86400),'unixepoch') < datetime( 'now')";
// A table name cannot be a bound parameter, so it is formatted in, and EmptyTable runs the
// statement only after CheckTableName accepts the name.
constexpr char16_t kEmptyTable[] = u"DELETE FROM %s;";
// The name is bound, and compared without case as SQLite compares table names.
constexpr char16_t kTableExists[] = u"SELECT count(*) FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE";
constexpr char16_t kInsertEvent[] = u"INSERT INTO EventLog VALUES(NULL ,%d,%d,%d,'%s');";
// Type 1 rows with a stamp later than the given one.
constexpr char16_t kNotReportedAddresses[] =
    u"SELECT description,localTimeStamp from EventLog WHERE Type=1 and localTimeStamp > %d;";
constexpr char16_t kInsertNonScored[] = u"INSERT OR REPLACE INTO NonScoredLog VALUES(%I64d,'%s');";
constexpr char16_t kDeleteNonScored[] = u"DELETE FROM NonScoredLog WHERE URL == '%s';";
// Addresses whose stamp is before the given cut-off.
constexpr char16_t kWaitingNonScored[] = u"SELECT URL from NonScoredLog WHERE TimeStamp < %I64d;";

// Formatted into a stack buffer of kStatementChars units and copied out up to its first zero unit.
template <typename... Values>
std::u16string Statement(const char16_t* format, Values... values) {
  char16_t text[kStatementChars];
  platform::FormatW(text, kStatementChars, format, values...);
  return text;
}

void TraceStatement(int line, const std::u16string& statement, int32_t result) {
  DebugTraceW(8, kModule, line, u"SQL command:%s return:%d", statement.c_str(), result);
}

// Runs one of the statements whose last value is a quoted text: the numbers are formatted into
// it and the text is bound in place of its quotes, so that a quote in the text can neither end
// it nor add SQL, and the value is stored as received. The trace shows the statement as written.
template <typename... Numbers>
int32_t ExecWithText(int line, const char16_t* format, const std::u16string& text, Numbers... numbers) {
  std::u16string shape = format;
  // Replaces only the first quoted %s; each format passed here has exactly one. The numeric
  // specifiers stay, so kInsertEvent becomes "...VALUES(NULL ,%d,%d,%d,?);".
  shape.replace(shape.find(u"'%s'"), 4, u"?");
  int32_t result = g_Database.Exec(Statement(shape.c_str(), numbers...), {std::u16string_view(text)});
  TraceStatement(line, Statement(format, numbers..., text.c_str()), result);
  return result;
}

// A cell with no value reads as 0.
uint32_t NumberAt(const SQLite::Table& table, int32_t column) {
  const char16_t* value = table.GetValue(column);
  return value != nullptr ? platform::WideToULong(value) : 0;
}

// The number of detections; nothing without a database, and 0 when SQLite rejects the count.
// Counting reads every detection, so a count is kept for as long as the database is unchanged.
std::optional<uint32_t> CountDetections() {
  // Both statics are shared by every call without a lock; per the header, only the LOG_ thread
  // runs the log handlers.
  static SQLite::ChangeStamp countedAt;
  static std::optional<uint32_t> kept;
  SQLite::ChangeStamp now;
  // When the stamp cannot be read, the kept count is neither used nor refilled.
  bool known = g_Database.GetChangeStamp(now);
  if (known && kept && now == countedAt) return kept;
  // Dropped before recounting so that a failed count never leaves an old value behind.
  kept.reset();
  std::unique_ptr<SQLite::Table> table = g_Database.GetTable(kCountDetections);
  if (!table) return std::nullopt;
  uint32_t count = NumberAt(*table, 0);
  // A result without rows gives 0 and is not kept.
  if (known && table->GetRowCount() > 0) {
    countedAt = now;
    kept = count;
  }
  return count;
}

// A name of letters, digits and underscores that does not begin with a digit.
bool IsPlainName(const std::u16string& name) {
  // E.g. "EventLog" and "_t1" pass; "1t", "a-b" and "a;b" fail.
  if (name.empty() || (name[0] >= u'0' && name[0] <= u'9')) return false;
  for (char16_t c : name) {
    bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    if (!plain) return false;
  }
  return true;
}

// 0 when the name is one plain name of an existing table; otherwise SQLite's code for a missing
// table (1), or the code of the failed look-up.
int32_t CheckTableName(const std::u16string& name) {
  // Checked before SQLite sees the name, because the name ends up in statement text.
  if (!IsPlainName(name)) return SQLite::kError;
  std::unique_ptr<SQLite::Table> table = g_Database.GetTable(kTableExists, {std::u16string_view(name)});
  if (!table) return SQLite::kError;
  // With no row there is no count to read, so the database's last error code is returned instead.
  if (table->GetRowCount() == 0) return g_Database.GetLastError();
  return NumberAt(*table, 0) > 0 ? 0 : SQLite::kError;
}

// Deletes every row of the named table once CheckTableName accepts the name, and otherwise returns
// the check's code. Either way, the statement and code are traced.
int32_t EmptyTable(const std::u16string& name) {
  std::u16string statement = Statement(kEmptyTable, name.c_str());
  int32_t result = CheckTableName(name);
  if (result != 0) {
    DebugTraceW(5, kModule, __LINE__, u"[CMD_LOG_ClearLog] \"%s\" is not a table; nothing is deleted", name.c_str());
  } else {
    result = g_Database.Exec(statement);
  }
  TraceStatement(__LINE__, statement, result);
  return result;
}

// Stores the received number in one counter of the shared callback block, chosen by the member
// pointer, and replies 0. With no block, the value is dropped and 0 is still sent.
int SetWebCounter(const std::u16string& command, const char16_t* entry, uint32_t RMCallbackBlock::*counter) {
  DebugTraceW(8, kModule, __LINE__, entry);
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  uint32_t value = request.ULong();
  // The URL-filter callback increments the same field on its own thread.
  if (g_pRMCallbackBlock != nullptr) std::atomic_ref<uint32_t>(g_pRMCallbackBlock->*counter).exchange(value);
  return request.Reply(StatusReply(0));
}

// ---- liveness and unload ----

constexpr size_t kUnloadFieldChars = 37;
// Includes the terminator, so the reload program's path may have at most 259 characters.
constexpr size_t kMaxPathChars = 260;

// Marks the block for the tray: the service unloads.
void MarkUnload() {
  if (g_pRMCallbackBlock == nullptr) return;
  // UnloadTime is stored before Command is set to 1.
  std::atomic_ref<int64_t>(g_pRMCallbackBlock->UnloadTime).store(platform::TimeNow());
  std::atomic_ref<int32_t>(g_pRMCallbackBlock->Command).store(1);
}

// Signals the event that ends FetchCmdThread's loop; does nothing while there is no event.
void SetStopEvent() {
  if (g_hSvcStopEvent) g_hSvcStopEvent->Set();
}

// 0 when the reload program was started, -1 when not.
int32_t StartReloadProgram() {
  std::u16string path = GetModulePath() + kLiteProgramName;
  DebugTraceW(8, kModule, __LINE__, u"[CMD_Unload] CorvaneLite: %s", path.c_str());
  if (path.size() >= kMaxPathChars) {
    DebugTraceW(5, kModule, __LINE__, u"[CMD_Unload] the program's path is too long");
    return -1;
  }
  // Only LaunchEXE's 1 counts as started; any other value maps to -1.
  return LaunchEXE(path.c_str()) == 1 ? 0 : -1;
}

}  // namespace

// ---- the request ----

// The received text ends at its first zero character, as a message taken from the pipe does.
CCommandRequest::CCommandRequest(const std::u16string& command) : CCmdReader(command.c_str(), -1) {
  // The name is the first field; later calls read the fields after it in order.
  m_name = Text(kCommandNameChars);
}

// The request id is the field after the name. ReplyPipeName turns it into the pipe name, which is
// copied into a fixed buffer and opened.
bool CCommandRequest::OpenReplyPipe() {
  int32_t requestId = Int();
  char16_t pipeName[kReplyPipeNameChars];
  platform::CopyBounded(pipeName, kReplyPipeNameChars, ReplyPipeName(requestId));
  if (m_replyPipe.Open(pipeName)) return true;
  DebugTraceW(2, kModule, __LINE__, u"Initial pipe client(%s) failed! err=%d", pipeName, platform::GetLastError());
  return false;
}

std::u16string CCommandRequest::Text(size_t size) {
  std::u16string field = String();
  if (field.size() >= size) {
    // E.g. size 20 and a 25-unit field: kept to 19 units, or 18 when unit 19 is a high surrogate,
    // and the new length is traced.
    field.resize(platform::CutAtCharacterBoundary(field, size - 1).size());
    DebugTraceW(5, kModule, __LINE__, u"[%s] a field is cut to %d characters", m_name.c_str(),
                static_cast<int>(field.size()));
  }
  return field;
}

int CCommandRequest::Reply(const CCmdProtocol& reply) {
  const std::u16string& text = reply.GetText();
  // Bytes including the zero terminator: a 5-character reply goes as 12 bytes. Whether the send
  // succeeds is not checked, and the result is 0.
  size_t count = (text.size() + 1) * sizeof(char16_t);
  m_replyPipe.Send(text.c_str(), count);
  m_replyPipe.Close();
  return 0;
}

// Returns -1, as a failed pipe open does, even though the pipe was open.
int CCommandRequest::CloseWithoutReply() {
  m_replyPipe.Close();
  return -1;
}

CCmdProtocol StatusReply(int32_t status) {
  CCmdProtocol reply;
  reply.AddInt(status);
  return reply;
}

// ---- settings ----

int CMD_SETTING_SetProxySource(const std::u16string& command) { return SetSingleValue(command, kProxySource); }
int CMD_SETTING_GetProxySource(const std::u16string& command) { return GetSingleValue(command, kProxySource); }
int CMD_SETTING_SetAlertMe(const std::u16string& command) { return SetSingleValue(command, kAlertMe); }
int CMD_SETTING_GetAlertMe(const std::u16string& command) { return GetSingleValue(command, kAlertMe); }
int CMD_SETTING_SetUseProxy(const std::u16string& command) { return SetSingleValue(command, kUseProxy); }
int CMD_SETTING_GetUseProxy(const std::u16string& command) { return GetSingleValue(command, kUseProxy); }
// PurgeLogDay and SendToBackEndInterval can only be read through these commands.
int CMD_SETTING_GetPurgeLogDay(const std::u16string& command) { return GetSingleValue(command, kPurgeLogDay); }
int CMD_SETTING_GetSendToBackEndServerInterval(const std::u16string& command) {
  return GetSingleValue(command, kSendToBackEndInterval);
}
int CMD_SETTING_SetCheckHttpIncoming(const std::u16string& command) {
  return SetSingleValue(command, kCheckHttpIncoming);
}
int CMD_SETTING_GetCheckHttpIncoming(const std::u16string& command) {
  return GetSingleValue(command, kCheckHttpIncoming);
}
int CMD_SETTING_SetCheckSmtpOutgoing(const std::u16string& command) {
  return SetSingleValue(command, kCheckSmtpOutgoing);
}
int CMD_SETTING_GetCheckSmtpOutgoing(const std::u16string& command) {
  return GetSingleValue(command, kCheckSmtpOutgoing);
}
int CMD_SETTING_SetCheckIrcRequest(const std::u16string& command) { return SetSingleValue(command, kCheckIrcRequest); }
int CMD_SETTING_GetCheckIrcRequest(const std::u16string& command) { return GetSingleValue(command, kCheckIrcRequest); }
int CMD_SETTING_SetCheckDnsQuery(const std::u16string& command) { return SetSingleValue(command, kCheckDnsQuery); }
int CMD_SETTING_GetCheckDnsQuery(const std::u16string& command) { return GetSingleValue(command, kCheckDnsQuery); }

// Reads server, port, user name and password in that order and checks all four before writing any.
// The password is stored only scrambled, and the reply is 0. A refusal replies -1 and leaves the
// file unchanged.
int CMD_SETTING_SetProxyInfo(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_SetProxyInfo >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  // Each value is checked whole against its buffer: a value that does not fit is refused, never
  // stored cut.
  std::string server = platform::Utf16ToUtf8(request.String());
  // A port such as 8080 is kept; one needing ten or more characters comes back empty and is
  // refused below.
  std::string port = NumberText(request.Int());
  std::string userName = platform::Utf16ToUtf8(request.String());
  std::string password = platform::Utf16ToUtf8(request.String());
  // Sizes are in UTF-8 bytes: an account field of up to 31 bytes is taken, so ten three-byte
  // characters fit but eleven do not.
  if (server.size() >= kServerBytes) return Refuse(request, __LINE__, u"the server");
  if (port.empty()) return Refuse(request, __LINE__, u"the port");
  if (userName.size() >= kAccountBytes) return Refuse(request, __LINE__, u"the user name");
  if (password.size() >= kAccountBytes) return Refuse(request, __LINE__, u"the password");
  char scrambled[kScrambledBytes];
  // A zero return from ScrambleSecret is taken as failure.
  if (ScrambleSecret(password.c_str(), scrambled, sizeof(scrambled)) == 0) {
    return Refuse(request, __LINE__, u"the password");
  }
  std::string file = ConfigFile();
  platform::WritePrivateProfileStringA(kProxySection, "Server", server.c_str(), file.c_str());
  platform::WritePrivateProfileStringA(kProxySection, "Port", port.c_str(), file.c_str());
  platform::WritePrivateProfileStringA(kProxySection, "UserName", userName.c_str(), file.c_str());
  platform::WritePrivateProfileStringA(kProxySection, "Password", scrambled, file.c_str());
  return request.Reply(StatusReply(0));
}

// Replies status 0, then server, port, user name and password, in the order SetProxyInfo reads
// them, with the password unscrambled.
int CMD_SETTING_GetProxyInfo(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_GetProxyInfo >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::string file = ConfigFile();
  char server[kServerBytes];
  // User name and password are read with server-sized buffers and cut to kAccountBytes only when
  // put into the reply.
  char userName[kServerBytes];
  char password[kServerBytes];
  platform::GetPrivateProfileStringA(kProxySection, "Server", "", server, sizeof(server), file.c_str());
  // A missing port reads as 0.
  int32_t port = platform::GetPrivateProfileIntA(kProxySection, "Port", 0, file.c_str());
  platform::GetPrivateProfileStringA(kProxySection, "UserName", "", userName, sizeof(userName), file.c_str());
  platform::GetPrivateProfileStringA(kProxySection, "Password", "", password, sizeof(password), file.c_str());
  UnscrambleSecret(password);
  CCmdProtocol reply;
  reply.AddInt(0)
      .Add(ProfileText(server, kServerBytes))
      .AddInt(port)
      .Add(ProfileText(userName, kAccountBytes))
      .Add(ProfileText(password, kAccountBytes));
  return request.Reply(reply);
}

// ---- event log ----

int CMD_LOG_GetInfectedCount(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_GetInfectedCount >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  // Only a missing database gives status -1 here.
  std::optional<uint32_t> count = CountDetections();
  if (!count) return request.Reply(StatusReply(-1));
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetInfectedCount]totalrows:%d", *count);
  CCmdProtocol reply;
  reply.AddUInt(0).AddUInt(*count);
  return request.Reply(reply);
}

// Pages are numbered from 1: page 3 with 10 per page asks for offset 20, rows 21 to 30. The reply
// is status 0, the total detection count and the number of rows sent, then time, description and
// type for each row.
int CMD_LOG_GetPerPageRecords(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords] >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  int32_t page = request.Int();
  int32_t perPage = request.Int();
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords]pageumber:%d,recordsperpage:%d", page, perPage);
  CCmdProtocol failed;
  failed.AddUInt(kFailed);
  // A zero or negative page or size replies kFailed without touching the database.
  if (page < 1 || perPage < 1) return request.Reply(failed);
  // Lives until the handler returns, so it covers both the count and the page query.
  SQLite::ReadTransaction transaction(g_Database);
  std::optional<uint32_t> total = CountDetections();
  if (!total) return request.Reply(failed);
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords]totalrows:%d", *total);

  // The offset is multiplied in 64 bits: page 2147483647 with 1000 per page needs an offset far
  // above the int32 range.
  std::u16string query = Statement(kPageOfDetections, perPage, int64_t{perPage} * (page - 1));
  std::unique_ptr<SQLite::Table> rows = g_Database.GetTable(query);
  if (!rows) {
    request.Reply(failed);
    TraceStatement(__LINE__, query, -1);
    // Returns 0 even so; -1 is kept for a reply pipe that did not open.
    return 0;
  }
  CCmdProtocol reply;
  reply.AddUInt(0).AddUInt(*total).AddInt(rows->GetRowCount());
  if (rows->GetRowCount() > 0) {
    DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords]Prepare append data");
    // LIMIT already caps the rows at perPage, and the loop also stops once MoveNext finds no
    // further row.
    for (int32_t written = 0; written < perPage; ++written) {
      uint32_t time = NumberAt(*rows, 0);
      const char16_t* description = rows->GetValue(1);
      reply.AddUInt(time).Add(description).AddUInt(NumberAt(*rows, 2));
      DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords]Append data %d,%s", time, description);
      if (!rows->MoveNext()) break;
    }
  }
  request.Reply(reply);
  TraceStatement(__LINE__, query, 0);
  return 0;
}

// Replies status 0 and the number of bot rows and, when there is at least one, the result of the
// last row.
int CMD_LOG_GetLatestResult(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_GetLatestResult >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::unique_ptr<SQLite::Table> table = g_Database.GetTable(kBotResults);
  if (!table) {
    DebugTraceW(8, kModule, __LINE__, u"SQL command:%s fail:%d", kBotResults, g_Database.GetLastError());
    return request.Reply(StatusReply(-1));
  }
  CCmdProtocol reply;
  reply.AddInt(0).AddInt(table->GetRowCount());
  if (table->GetRowCount() > 0) {
    // Rows come in insertion order: the last is the newest bot-detection event.
    table->MoveLast();
    reply.AddUInt(NumberAt(*table, 0));
  }
  return request.Reply(reply);
}

int CMD_LOG_ClearLog(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_ClearLog >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  int32_t result = 0;
  // The command name picks the action; any other name reaching this handler empties a table.
  if (request.Name() == u"LOG_CLEARLOG_BYDATE") {
    // The age in days is formatted as a number, so it cannot carry SQL.
    std::u16string statement = Statement(kPurgeByAge, request.Int());
    result = g_Database.Exec(statement);
    TraceStatement(__LINE__, statement, result);
  } else {
    result = EmptyTable(request.Text(kTableNameChars));
  }
  CCmdProtocol reply;
  reply.AddUInt(static_cast<uint32_t>(result));
  return request.Reply(reply);
}

// Has no reply pipe and reads no request id, so after the name come the stamp as text, the type,
// the result and the description. The insert's result is only traced.
int CMD_LOG_AddOneEvent(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_AddOneEvent >>>");
  CCommandRequest request(command);
  // The stamp arrives as decimal text, e.g. "1700000000" becomes 1700000000; at most 19 characters
  // are read.
  auto timeStamp = static_cast<int32_t>(platform::WideToULong(request.Text(kTimeStampChars)));
  int32_t type = request.Int();
  int32_t result = request.Int();
  std::u16string description = request.Text(kDescriptionChars);
  ExecWithText(__LINE__, kInsertEvent, description, timeStamp, type, result);
  return 0;
}

int CMD_LOG_SetWebQueryCount(const std::u16string& command) {
  return SetWebCounter(command, u"CMD_LOG_SetWebQueryCount >>>", &RMCallbackBlock::WebQueryCount);
}

int CMD_LOG_SetWebThreatCount(const std::u16string& command) {
  return SetWebCounter(command, u"CMD_LOG_SetWebThreatCount >>>", &RMCallbackBlock::WebThreatCount);
}

// Replies status 0 and the row count, then description and stamp for each Type 1 row newer than
// the received stamp. A failed query replies kFailed alone.
int CMD_LOG_GetNotReportVLMURLS(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_GetNotReportVLMURLS >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  // Narrowed to int32 because the statement formats it with %d.
  auto since = static_cast<int32_t>(request.ULong());
  std::unique_ptr<SQLite::Table> table = g_Database.GetTable(Statement(kNotReportedAddresses, since));
  CCmdProtocol reply;
  if (!table) {
    reply.AddUInt(kFailed);
    DebugTraceW(5, kModule, __LINE__, u"Query Not Report VLM URLS  failed.");
    return request.Reply(reply);
  }
  reply.AddUInt(0).AddInt(table->GetRowCount());
  for (int32_t row = 0; row < table->GetRowCount(); ++row, table->MoveNext()) {
    reply.Add(table->GetValue(0)).AddUInt(NumberAt(*table, 1));
  }
  return request.Reply(reply);
}

// Stamps the address with the current time; no reply.
int CMD_LOG_AddNonScoredURL(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_AddNonScoredURL >>>");
  CCommandRequest request(command);
  ExecWithText(__LINE__, kInsertNonScored, request.Text(kAddressChars), platform::TimeNow());
  return 0;
}

// Deletes by exact address; no reply, and deleting an absent address is no error for SQL.
int CMD_LOG_RemoveNonScoredURL(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_RemoveNonScoredURL >>>");
  CCommandRequest request(command);
  ExecWithText(__LINE__, kDeleteNonScored, request.Text(kAddressChars));
  return 0;
}

// Lists addresses added more than a day ago. One stamped 90000 seconds ago is listed, one stamped
// 3600 seconds ago is not. The reply has no status field, only the count and the addresses.
int CMD_LOG_GetNonScoredURL(const std::u16string& command) {
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::unique_ptr<SQLite::Table> table =
      g_Database.GetTable(Statement(kWaitingNonScored, platform::TimeNow() - kNonScoredWaitSeconds));
  if (!table) {
    DebugTraceW(5, kModule, __LINE__, u"Query NonScored URL failed.");
    // The client reads an empty reply as the failure.
    return request.CloseWithoutReply();
  }
  CCmdProtocol reply;
  reply.AddInt(table->GetRowCount());
  for (int32_t row = 0; row < table->GetRowCount(); ++row, table->MoveNext()) reply.Add(table->GetValue(0));
  return request.Reply(reply);
}

// ---- liveness and unload ----

int CMD_Test_Sync(const std::u16string& command) {
  // Replies 0 so a client can check that the service answers.
  DebugTraceW(8, kModule, __LINE__, u"CMD_Test_Sync >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  return request.Reply(StatusReply(0));
}

// Marks the block and tries to start the reload program. The reply is 0 when it started and
// 4294967295 otherwise, and the service stops only when the program started.
int CMD_Unload(const std::u16string& command) {
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  // Read only to move past it; the unload goes ahead whatever it holds.
  request.Text(kUnloadFieldChars);
  MarkUnload();
  int32_t started = StartReloadProgram();
  if (started != 0 && g_pRMCallbackBlock != nullptr) {
    // The tray closes on Command 1, but without the reload program the service runs on.
    std::atomic_ref<int32_t>(g_pRMCallbackBlock->Command).store(0);
  }
  CCmdProtocol reply;
  reply.AddUInt(static_cast<uint32_t>(started));
  request.Reply(reply);
  // Only after the reply: the client has its answer before the service begins to stop.
  if (started == 0) SetStopEvent();
  return 0;
}

// Like CMD_Unload but starts no program, so it replies 0 and stops the service every time.
int CMD_UnloadButNoLite(const std::u16string& command) {
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  request.Text(kUnloadFieldChars);
  MarkUnload();
  CCmdProtocol reply;
  reply.AddUInt(0);
  request.Reply(reply);
  SetStopEvent();
  return 0;
}

// Opens no reply pipe and reads nothing from the message.
int CMD_EndServer(const std::u16string&) {
  SetStopEvent();
  return 0;
}
