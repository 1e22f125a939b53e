#include "kavo_Command.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "AgentConfig.h"
#include "AgentService.h"
#include "DoInternetConnection.h"
#include "HVBotAlertAgent.h"
#include "HvUpdateLoader.h"
#include "ParsePacketResult.h"
#include "SQLite.h"
#include "SendToBackend.h"
#include "SrvCtl.h"
#include "StoredSecret.h"
#include "cmnsrc_clientadvupdcomm.h"
#include "dl_DebugLog.h"
#include "kavo_RegData.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/identity.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "snetcfg.h"

namespace {

constexpr char16_t kModule[] = u"kavo_Command";
constexpr size_t kReplyPipeNameChars = 260;
constexpr uint32_t kFailed = 0xFFFFFFFF;

// ---- settings ----

// Numbers are written through a 10-byte buffer, texts through buffers of these sizes.
constexpr size_t kNumberTextBytes = 10;
constexpr size_t kServerBytes = 256;
constexpr size_t kAccountBytes = 32;
constexpr size_t kScrambledBytes = 255;
// The local web proxy's record holds 255 bytes of host; an account field of at most 31 UTF-16
// units takes at most 93 bytes in UTF-8, which its field always holds.
constexpr size_t kProxyHostBytes = 256;
static_assert((kAccountBytes - 1) * 3 < sizeof(HVPX_PROXY_SETTING::UserName));
static_assert(kProxyHostBytes <= sizeof(HVPX_PROXY_SETTING::Host));
constexpr char kProxySection[] = "Proxy Server";
constexpr char kOperationSection[] = "Operation";

struct SingleValueSetting {
  const char16_t* setEntry;  // null for the settings that are only read
  const char16_t* getEntry;
  const char* section;
  const char* key;
  int32_t defaultValue;
  const char16_t* getTrace;
};

constexpr SingleValueSetting kProxySource{u"CMD_SETTING_SetProxySource >>>", u"CMD_SETTING_GetProxySource >>>",
                                          kProxySection, "Source", 1, u"ProxySource is %d"};
constexpr SingleValueSetting kAlertMe{u"CMD_SETTING_SetAlertMe >>>", u"CMD_SETTING_GetAlertMe >>>",
                                      kOperationSection, "AlertMe", 1, u"AlertMe is %d"};
constexpr SingleValueSetting kUseProxy{u"CMD_SETTING_SetUseProxy >>>", u"CMD_SETTING_GetUseProxy >>>",
                                       kOperationSection, "UseProxy", 0, u"UseProxy is %d"};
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

std::string ConfigFile() { return ConfigFilePath(); }

// The value as the signed decimal text the file keeps, or empty when it needs more than the
// buffer's nine characters.
std::string NumberText(int32_t value) {
  std::string text = std::to_string(value);
  return text.size() < kNumberTextBytes ? text : std::string();
}

// Refuses a value that does not fit its buffer: nothing is written and the status is -1.
int Refuse(CCommandRequest& request, int line, const char16_t* what) {
  DebugTraceW(5, kModule, line, u"[%s] %s does not fit; nothing is written", request.Name().c_str(), what);
  return request.Reply(StatusReply(-1));
}

int SetSingleValue(const std::u16string& command, const SingleValueSetting& setting) {
  DebugTraceW(8, kModule, __LINE__, setting.setEntry);
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::string text = NumberText(static_cast<int32_t>(request.ULong()));
  if (text.empty()) return Refuse(request, __LINE__, u"the value");
  platform::WritePrivateProfileStringA(setting.section, setting.key, text.c_str(), ConfigFile().c_str());
  return request.Reply(StatusReply(0));
}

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
  return std::u16string(platform::CutAtCharacterBoundary(platform::Utf8ToUtf16(text), limitUnits - 1));
}

// ---- event log ----

constexpr size_t kStatementChars = 1024;
constexpr size_t kTimeStampChars = 20;
constexpr size_t kDescriptionChars = 1024;
constexpr size_t kAddressChars = 512;
constexpr size_t kTableNameChars = 512;
constexpr int64_t kNonScoredWaitSeconds = 86400;

constexpr char16_t kCountDetections[] = u"Select count(*) from EventLog where result=1";
constexpr char16_t kPageOfDetections[] =
    u"Select localTimeStamp,description,type from EventLog where result=1 order by localTimeStamp desc,rowid "
    u"desc limit %d offset %I64d;";
constexpr char16_t kBotResults[] = u"Select result from EventLog where Type=0";
constexpr char16_t kPurgeByAge[] =
    u"delete from eventlog where datetime(localTimeStamp+(%d* 86400),'unixepoch') < datetime( 'now')";
constexpr char16_t kEmptyTable[] = u"DELETE FROM %s;";
constexpr char16_t kTableExists[] = u"SELECT count(*) FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE";
constexpr char16_t kInsertEvent[] = u"INSERT INTO EventLog VALUES(NULL ,%d,%d,%d,'%s');";
constexpr char16_t kNotReportedAddresses[] =
    u"SELECT description,localTimeStamp from EventLog WHERE Type=1 and localTimeStamp > %d;";
constexpr char16_t kInsertNonScored[] = u"INSERT OR REPLACE INTO NonScoredLog VALUES(%I64d,'%s');";
constexpr char16_t kDeleteNonScored[] = u"DELETE FROM NonScoredLog WHERE URL == '%s';";
constexpr char16_t kWaitingNonScored[] = u"SELECT URL from NonScoredLog WHERE TimeStamp < %I64d;";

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
  // Built piece by piece: GCC 12 warns of a false overlap in the optimised replace.
  const std::u16string_view whole(format);
  const size_t quoted = whole.find(u"'%s'");
  std::u16string shape(whole.substr(0, quoted));
  shape += u'?';
  shape.append(whole.substr(quoted + 4));
  int32_t result = g_Database.Exec(Statement(shape.c_str(), numbers...), {std::u16string_view(text)});
  TraceStatement(line, Statement(format, numbers..., text.c_str()), result);
  return result;
}

uint32_t NumberAt(const SQLite::Table& table, int32_t column) {
  const char16_t* value = table.GetValue(column);
  return value != nullptr ? platform::WideToULong(value) : 0;
}

// The number of detections; nothing without a database, and 0 when SQLite rejects the count.
// Counting reads every detection, so a count is kept for as long as the database is unchanged.
std::optional<uint32_t> CountDetections() {
  static SQLite::ChangeStamp countedAt;
  static std::optional<uint32_t> kept;
  SQLite::ChangeStamp now;
  bool known = g_Database.GetChangeStamp(now);
  if (known && kept && now == countedAt) return kept;
  kept.reset();
  std::unique_ptr<SQLite::Table> table = g_Database.GetTable(kCountDetections);
  if (!table) return std::nullopt;
  uint32_t count = NumberAt(*table, 0);
  if (known && table->GetRowCount() > 0) {
    countedAt = now;
    kept = count;
  }
  return count;
}

// A name of letters, digits and underscores that does not begin with a digit.
bool IsPlainName(const std::u16string& name) {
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
  if (!IsPlainName(name)) return SQLite::kError;
  std::unique_ptr<SQLite::Table> table = g_Database.GetTable(kTableExists, {std::u16string_view(name)});
  if (!table) return SQLite::kError;
  if (table->GetRowCount() == 0) return g_Database.GetLastError();
  return NumberAt(*table, 0) > 0 ? 0 : SQLite::kError;
}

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
constexpr size_t kMaxPathChars = 260;

// Marks the block for the tray: the service unloads.
void MarkUnload() {
  if (g_pRMCallbackBlock == nullptr) return;
  std::atomic_ref<int64_t>(g_pRMCallbackBlock->UnloadTime).store(platform::TimeNow());
  std::atomic_ref<int32_t>(g_pRMCallbackBlock->Command).store(1);
}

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
  return LaunchEXE(path.c_str()) == 1 ? 0 : -1;
}

}  // namespace

// ---- the request ----

// The received text ends at its first zero character, as a message taken from the pipe does.
CCommandRequest::CCommandRequest(const std::u16string& command) : CCmdReader(command.c_str(), -1) {
  m_name = Text(kCommandNameChars);
}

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
    field.resize(platform::CutAtCharacterBoundary(field, size - 1).size());
    DebugTraceW(5, kModule, __LINE__, u"[%s] a field is cut to %d characters", m_name.c_str(),
                static_cast<int>(field.size()));
  }
  return field;
}

int CCommandRequest::Reply(const CCmdProtocol& reply) {
  const std::u16string& text = reply.GetText();
  size_t count = (text.size() + 1) * sizeof(char16_t);
  m_replyPipe.Send(text.c_str(), count);
  m_replyPipe.Close();
  return 0;
}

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

int CMD_SETTING_SetProxyInfo(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_SetProxyInfo >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  // Each value is checked whole against its buffer: a value that does not fit is refused, never
  // stored cut.
  std::string server = platform::Utf16ToUtf8(request.String());
  std::string port = NumberText(request.Int());
  std::string userName = platform::Utf16ToUtf8(request.String());
  std::string password = platform::Utf16ToUtf8(request.String());
  if (server.size() >= kServerBytes) return Refuse(request, __LINE__, u"the server");
  if (port.empty()) return Refuse(request, __LINE__, u"the port");
  if (userName.size() >= kAccountBytes) return Refuse(request, __LINE__, u"the user name");
  if (password.size() >= kAccountBytes) return Refuse(request, __LINE__, u"the password");
  char scrambled[kScrambledBytes];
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

int CMD_SETTING_GetProxyInfo(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_GetProxyInfo >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::string file = ConfigFile();
  char server[kServerBytes];
  char userName[kServerBytes];
  char password[kServerBytes];
  platform::GetPrivateProfileStringA(kProxySection, "Server", "", server, sizeof(server), file.c_str());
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

// ---- URL filter and the local web proxy ----

uint32_t ReadProxySetting(CCommandRequest& request, HVPX_PROXY_SETTING* setting) {
  std::memset(setting, 0, sizeof(*setting));
  setting->UseProxy = request.ULong();
  std::string host = platform::Utf16ToUtf8(request.String());
  setting->Port = request.ULong();
  std::string userName = platform::Utf16ToUtf8(request.Text(kAccountBytes));
  std::string password = platform::Utf16ToUtf8(request.Text(kAccountBytes));
  if (host.size() >= kProxyHostBytes) return platform::ERROR_INSUFFICIENT_BUFFER;
  platform::CopyBounded(setting->Host, kProxyHostBytes, host);
  platform::CopyBounded(setting->UserName, sizeof(setting->UserName), userName);
  platform::CopyBounded(setting->Password, sizeof(setting->Password), password);
  return platform::ERROR_SUCCESS;
}

int CMD_SETTING_SetURLFilterOnOff(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_SetURLFilterOnOff >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  return request.Reply(StatusReply(HvpxUrlfEnable(request.ULong())));
}

int CMD_SETTING_GetURLFilterOnOff(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_GetURLFilterOnOff >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  uint32_t on = HvpxUrlfIsEnabled() != 0 ? 1 : 0;
  DebugTraceW(8, kModule, __LINE__, u"UrlFilter-OnOff is %d", static_cast<int>(on));
  CCmdProtocol reply;
  reply.AddInt(0).AddUInt(on);
  return request.Reply(reply);
}

int CMD_SETTING_SetURLFilterDnsquery(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_SetURLFilterDnsquery >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  CCmdProtocol reply;
  reply.AddUInt(g_RegData.SetURLDNSQuery(request.ULong()));
  return request.Reply(reply);
}

// A value that could not be read is answered as 0, never as whatever the buffer held.
int CMD_SETTING_GetURLFilterDnsQuery(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_GetURLFilterDnsQuery >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  uint32_t value = 0;
  uint32_t result = g_RegData.GetURLDNSQuery(value);
  if (result != platform::ERROR_SUCCESS) value = 0;
  DebugTraceW(8, kModule, __LINE__, u"UrlFilter-DnsQuery is %d", static_cast<int>(value));
  CCmdProtocol reply;
  reply.AddUInt(result).AddInt(static_cast<int32_t>(value));
  return request.Reply(reply);
}

// The new threshold holds in this process whatever the write gives; the notification callback
// reads it on the proxy's threads, so it is stored atomically.
int CMD_SETTING_SetURLFilterConf(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_SetURLFilterConf >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::atomic_ref<uint32_t>(g_UrlFilterConfig.CredScrThreshold).store(request.ULong());
  CCmdProtocol reply;
  reply.AddUInt(static_cast<uint32_t>(WriteUrlFilterConfig(g_UrlFilterConfig)));
  return request.Reply(reply);
}

int CMD_SETTING_GetURLFilterConf(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_GetURLFilterConf >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  uint32_t threshold = std::atomic_ref<uint32_t>(g_UrlFilterConfig.CredScrThreshold).load();
  DebugTraceW(8, kModule, __LINE__, u"CredScrThreshold is %d", static_cast<int>(threshold));
  CCmdProtocol reply;
  reply.AddUInt(0).AddUInt(threshold);
  return request.Reply(reply);
}

// A host that does not fit its field is refused rather than cut, which would name another host:
// nothing reaches the proxy and its port stays as it was.
int CMD_SETTING_SetURLFilterPConf(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING_SetURLFilterPConf >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  HVPX_PROXY_SETTING setting;
  uint32_t result = ReadProxySetting(request, &setting);
  if (result == platform::ERROR_SUCCESS) {
    result = static_cast<uint32_t>(SetUrlFilterProxySetting(setting));
  } else {
    DebugTraceW(5, kModule, __LINE__, u"[CMD_SETTING_SetURLFilterPConf] the host does not fit; nothing is set");
  }
  CCmdProtocol reply;
  reply.AddUInt(result);
  return request.Reply(reply);
}

// The proxy is started again only when it stopped.
int CMD_SETTING__RestartHvProxy(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_SETTING__RestartHvProxy >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  uint32_t result = SCStopService(nullptr, kHvpxServiceName, 0, 0, 0, 0, 0);
  if (result != platform::ERROR_SUCCESS) {
    DebugTraceW(5, kModule, __LINE__, u"SCStopService fail %d", static_cast<int>(result));
  } else {
    result = SCStartService(nullptr, kHvpxServiceName, 0, 0, 0, 0);
    if (result != platform::ERROR_SUCCESS) DebugTraceW(5, kModule, __LINE__, u"SCStartService fail %d", static_cast<int>(result));
  }
  CCmdProtocol reply;
  reply.AddUInt(result);
  return request.Reply(reply);
}

// ---- event log ----

int CMD_LOG_GetInfectedCount(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_GetInfectedCount >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::optional<uint32_t> count = CountDetections();
  if (!count) return request.Reply(StatusReply(-1));
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetInfectedCount]totalrows:%d", *count);
  CCmdProtocol reply;
  reply.AddUInt(0).AddUInt(*count);
  return request.Reply(reply);
}

int CMD_LOG_GetPerPageRecords(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords] >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  int32_t page = request.Int();
  int32_t perPage = request.Int();
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords]pageumber:%d,recordsperpage:%d", page, perPage);
  CCmdProtocol failed;
  failed.AddUInt(kFailed);
  if (page < 1 || perPage < 1) return request.Reply(failed);
  SQLite::ReadTransaction transaction(g_Database);
  std::optional<uint32_t> total = CountDetections();
  if (!total) return request.Reply(failed);
  DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords]totalrows:%d", *total);

  std::u16string query = Statement(kPageOfDetections, perPage, int64_t{perPage} * (page - 1));
  std::unique_ptr<SQLite::Table> rows = g_Database.GetTable(query);
  if (!rows) {
    request.Reply(failed);
    TraceStatement(__LINE__, query, -1);
    return 0;
  }
  CCmdProtocol reply;
  reply.AddUInt(0).AddUInt(*total).AddInt(rows->GetRowCount());
  if (rows->GetRowCount() > 0) {
    DebugTraceW(8, kModule, __LINE__, u"[CMD_LOG_GetPerPageRecords]Prepare append data");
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
  if (request.Name() == u"LOG_CLEARLOG_BYDATE") {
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

int CMD_LOG_AddOneEvent(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_AddOneEvent >>>");
  CCommandRequest request(command);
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

int CMD_LOG_GetNotReportVLMURLS(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_GetNotReportVLMURLS >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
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

int CMD_LOG_AddNonScoredURL(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_AddNonScoredURL >>>");
  CCommandRequest request(command);
  ExecWithText(__LINE__, kInsertNonScored, request.Text(kAddressChars), platform::TimeNow());
  return 0;
}

int CMD_LOG_RemoveNonScoredURL(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_LOG_RemoveNonScoredURL >>>");
  CCommandRequest request(command);
  ExecWithText(__LINE__, kDeleteNonScored, request.Text(kAddressChars));
  return 0;
}

int CMD_LOG_GetNonScoredURL(const std::u16string& command) {
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::unique_ptr<SQLite::Table> table =
      g_Database.GetTable(Statement(kWaitingNonScored, platform::TimeNow() - kNonScoredWaitSeconds));
  if (!table) {
    DebugTraceW(5, kModule, __LINE__, u"Query NonScored URL failed.");
    return request.CloseWithoutReply();
  }
  CCmdProtocol reply;
  reply.AddInt(table->GetRowCount());
  for (int32_t row = 0; row < table->GetRowCount(); ++row, table->MoveNext()) reply.Add(table->GetValue(0));
  return request.Reply(reply);
}

// ---- liveness and unload ----

int CMD_Test_Sync(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_Test_Sync >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  return request.Reply(StatusReply(0));
}

int CMD_Unload(const std::u16string& command) {
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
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

int CMD_EndServer(const std::u16string&) {
  SetStopEvent();
  return 0;
}

// ---- maintenance ----

namespace {

constexpr uint32_t kUpdateStarted = 0;
constexpr uint32_t kAnotherAgentRunning = 2;
constexpr uint32_t kUpdateFailed = 3;
// Set in the report flags, it marks the next report.
constexpr uint32_t kReportMark = 0x10000;
constexpr size_t kProgramPathChars = 260;

// The reply of one unsigned result.
int ReplyResult(CCommandRequest& request, uint32_t result) {
  CCmdProtocol reply;
  reply.AddUInt(result);
  return request.Reply(reply);
}

// The program's folder without its trailing separator; empty when the program's path does not
// fit its buffer.
std::u16string ProgramFolder() {
  std::u16string path = platform::Utf8ToUtf16(platform::ModuleFileName());
  size_t lastSeparator = path.rfind(u'/');
  if (path.size() >= kProgramPathChars || lastSeparator == std::u16string::npos) return {};
  return path.substr(0, lastSeparator);
}

}  // namespace

int CMD_OVU_DoManualUpdate(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_OVU_DoManualUpdate >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  // Only a reference this command took is given back: another command's stays.
  bool loaded = LoadOVU() == 0;
  CUpdateGuard guard;
  uint32_t result = kUpdateFailed;
  if (guard.CatchGuard() == platform::WAIT_TIMEOUT) {
    DebugTraceW(8, kModule, __LINE__, u"[CMD_OVU_DoManualUpdate] Another patch agent is running");
    result = kAnotherAgentRunning;
  } else {
    std::u16string folder = ProgramFolder();
    if (!folder.empty() && CopyOVUModuleFile(folder) && LaunchUpdater(folder)) result = kUpdateStarted;
  }
  if (loaded) ReleaseUpdateLibrary();
  // The guard lets the update mutex go only after the reply.
  return ReplyResult(request, result);
}

int OVU_CheckLatestVersion(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"OVU_CheckLatestVersion >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  bool loaded = LoadOVU() == 0;
  std::u16string serverVersion;
  uint32_t updateNeeded = 0;
  int32_t result = CheckOVULatestVersion(serverVersion, updateNeeded);
  if (loaded) ReleaseUpdateLibrary();
  CCmdProtocol reply;
  reply.AddUInt(static_cast<uint32_t>(result));
  reply.AddUInt(result == 0 ? updateNeeded : 0);
  reply.Add(result == 0 ? serverVersion : std::u16string());
  return request.Reply(reply);
}

int CMD_OVU_Report_Dorrin(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_OVU_Report_Dorrin >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  g_ParsePacketResult.SetReportFlags(static_cast<int32_t>(g_RegData.BackendLanguageID() | kReportMark));
  return request.Reply(StatusReply(0));
}

int CMD_Check_INetCfg_WriteLock_Available(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_Check_INetCfg_WriteLock_Available >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::unique_ptr<CNetCfg> netCfg;
  uint32_t result = AcquireINetCfgWriteLock(netCfg);
  if (result != NETCFG_S_OK) {
    if (result == NETCFG_E_NO_WRITE_LOCK) {
      DebugTraceW(8, kModule, __LINE__,
                  u"[CMD_Check_INetCfg_WriteLock_Available] Write lock fail. Need to close the program which lock "
                  u"INetCfg interface.");
    }
    DebugTraceW(2, kModule, __LINE__, u"[CMD_Check_INetCfg_WriteLock_Available] Get INetCfg interface fail error#=%ld",
                static_cast<long>(result));
    return ReplyResult(request, result);
  }
  ReleaseINetCfgWriteLock(netCfg);
  return request.Reply(StatusReply(0));
}

namespace {

// Dangerous addresses are reported with record code 100; every record carries index 0.
constexpr char kAddressRecord[] = "&et_%d=100&d1_%d=%s&d2_%d=%u";
constexpr size_t kReportAddressChars = 1024;
constexpr size_t kReportAddressBytes = 1024;
constexpr size_t kReportTimeChars = 20;
constexpr size_t kInjectedAnswerBytes = 1024;

// A handle for the commands' own transfers: the product's settings, the proxy, the bounds and
// the stop event, and no answer kept.
CURLcode MakeCommandHandle(CurlHandle& handle, bool post) {
  std::string unused;
  CURLcode code = static_cast<CURLcode>(CreateCurlHandle(handle, post, unused));
  if (code != CURLE_OK) return code;
  curl_easy_setproxy(handle.get());
  code = SetTransferBounds(handle.get(), g_hSvcStopEvent.get());
  if (code == CURLE_OK) code = curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, nullptr);
  if (code != CURLE_OK) handle.reset();
  return code;
}

// Fetches of public addresses trust the system's store, and the backend's "CAFile" beside it.
CURLcode TrustSystemStoreToo(CURL* handle) {
  std::shared_ptr<const CConfigSettings> config = GetConfig();
  if (config->CAFile.empty()) return CURLE_OK;
  char* systemFolder = nullptr;
  CURLcode code = CURLE_OK;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &systemFolder) == CURLE_OK && systemFolder != nullptr) {
    code = curl_easy_setopt(handle, CURLOPT_CAPATH, systemFolder);
  }
  return code;
}

}  // namespace

int CMD_OVU_Do_Send(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_OVU_Do_Send >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  CurlHandle handle;
  std::string unused;
  int result = CreateCurlHandle(handle, true, unused);
  if (result == CURLE_OK) {
    curl_easy_setproxy(handle.get());
    std::lock_guard guard(g_SendLock);
    result = DoSend(handle.get());
  }
  DebugTraceW(8, kModule, __LINE__, u"Do Send returncode=%d", result);
  return ReplyResult(request, static_cast<uint32_t>(result));
}

int CMD_OVU_Report_VLMURLS(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_OVU_Report_VLMURLS >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  std::string body = "bd_agentid=" + GetConfig()->GUID;
  // Only the records the message carries are read, whatever its count says.
  uint32_t count = request.ULong();
  uint32_t records = 0;
  uint32_t lastTime = 0;
  for (; records < count && request.HasMore(); ++records) {
    std::string address = NarrowCut(platform::Utf16ToUtf8(request.Text(kReportAddressChars)), kReportAddressBytes);
    lastTime = platform::WideToULong(request.Text(kReportTimeChars));
    body += platform::StringFormatA(kAddressRecord, 0, 0, address.c_str(), 0, lastTime);
  }
  CurlHandle handle;
  CURLcode code = MakeCommandHandle(handle, true);
  const std::string url = BackendUrl(*GetConfig());
  if (code == CURLE_OK) code = curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(handle.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
  DebugTraceA(8, "kavo_Command", __LINE__, "[CMD_OVU_Report_VLMURLS] POST Content: %s", body.c_str());
  if (code == CURLE_OK) code = curl_easy_perform(handle.get());
  // A failed transfer replies its libcurl code, never 0.
  uint32_t result = static_cast<uint32_t>(code);
  long status = 0;
  if (code == CURLE_OK && curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    result = status == 200 ? 0 : static_cast<uint32_t>(status);
    if (status == 200 && records > 0) g_RegData.SetLastVLMtimestamp(lastTime);
  }
  return ReplyResult(request, result);
}

int CMD_OVU_DUMMY_BACKRESPONSE(const std::u16string& command) {
  DebugTraceW(8, kModule, __LINE__, u"CMD_OVU_DUMMY_BACKRESPONSE >>>");
  CCommandRequest request(command);
  if (!request.OpenReplyPipe()) return -1;
  // An answer cut to its buffer could read as another verdict: one that does not fit is refused.
  std::string answer = platform::Utf16ToUtf8(request.String());
  if (answer.size() >= kInjectedAnswerBytes) return Refuse(request, __LINE__, u"the answer");
  {
    std::lock_guard guard(g_SendLock);
    HandleServerAnswer(answer);
  }
  return request.Reply(StatusReply(0));
}

int CMD_Get_URL(const std::u16string& command) {
  CCommandRequest request(command);
  std::string address = platform::Utf16ToUtf8(request.String());
  CurlHandle handle;
  CURLcode code = MakeCommandHandle(handle, false);
  if (code == CURLE_OK) code = curl_easy_setopt(handle.get(), CURLOPT_URL, address.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  if (code == CURLE_OK) code = curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 0L);
  if (code == CURLE_OK) code = TrustSystemStoreToo(handle.get());
  if (code == CURLE_OK) code = curl_easy_perform(handle.get());
  long status = 0;
  if (code == CURLE_OK && curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
      status != 200) {
    DebugTraceW(5, kModule, __LINE__, u"[CMD_Get_URL] get url fail error code %d", static_cast<int>(status));
  }
  return 0;
}
