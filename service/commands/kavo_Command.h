// The command handlers. Each gets the whole command message; a command with a reply carries its
// request id as the second field and is answered on "KAVOCln_<id>".
#pragma once

#include <cstdint>
#include <string>

#include "KAVOcl_Common.h"
#include "pipe_Util.h"

// A command name is at most 29 characters.
inline constexpr size_t kCommandNameChars = 30;

// 0, or -1 when the client's reply pipe could not be opened (the command's work is then not done).
using CommandHandler = int (*)(const std::u16string& command);

// A received command read field by field, with the reply pipe of a command that has one.
class CCommandRequest : public CCmdReader {
 public:
  // Reads the command name.
  explicit CCommandRequest(const std::u16string& command);

  const std::u16string& Name() const { return m_name; }

  // Reads the request id and opens the reply pipe it names: false, traced, when that fails.
  bool OpenReplyPipe();

  // A text(size) field: at most size - 1 characters, never the first half of a surrogate pair.
  // A cut is traced.
  std::u16string Text(size_t size);

  // Writes the reply with its terminator in one piece and closes the pipe: 0.
  int Reply(const CCmdProtocol& reply);
  // Closes the reply pipe without writing: the client sees an empty reply.
  int CloseWithoutReply();

 private:
  std::u16string m_name;
  CPipeClient m_replyPipe;
};

// The reply of a single status field.
CCmdProtocol StatusReply(int32_t status);

// Settings of "Config/Config.ini".
int CMD_SETTING_SetProxyInfo(const std::u16string& command);
int CMD_SETTING_GetProxyInfo(const std::u16string& command);
int CMD_SETTING_SetProxySource(const std::u16string& command);
int CMD_SETTING_GetProxySource(const std::u16string& command);
int CMD_SETTING_SetAlertMe(const std::u16string& command);
int CMD_SETTING_GetAlertMe(const std::u16string& command);
int CMD_SETTING_SetUseProxy(const std::u16string& command);
int CMD_SETTING_GetUseProxy(const std::u16string& command);
int CMD_SETTING_GetPurgeLogDay(const std::u16string& command);
int CMD_SETTING_GetSendToBackEndServerInterval(const std::u16string& command);
int CMD_SETTING_SetCheckHttpIncoming(const std::u16string& command);
int CMD_SETTING_GetCheckHttpIncoming(const std::u16string& command);
int CMD_SETTING_SetCheckSmtpOutgoing(const std::u16string& command);
int CMD_SETTING_GetCheckSmtpOutgoing(const std::u16string& command);
int CMD_SETTING_SetCheckIrcRequest(const std::u16string& command);
int CMD_SETTING_GetCheckIrcRequest(const std::u16string& command);
int CMD_SETTING_SetCheckDnsQuery(const std::u16string& command);
int CMD_SETTING_GetCheckDnsQuery(const std::u16string& command);

// The event log; only the LOG_ thread runs these.
int CMD_LOG_GetNotReportVLMURLS(const std::u16string& command);
int CMD_LOG_GetLatestResult(const std::u16string& command);
// "LOG_CLEARLOG_BYDATE" purges by age, "LOG_CLEARLOG" empties one table.
int CMD_LOG_ClearLog(const std::u16string& command);
int CMD_LOG_AddOneEvent(const std::u16string& command);
int CMD_LOG_GetPerPageRecords(const std::u16string& command);
int CMD_LOG_SetWebQueryCount(const std::u16string& command);
int CMD_LOG_SetWebThreatCount(const std::u16string& command);
int CMD_LOG_AddNonScoredURL(const std::u16string& command);
int CMD_LOG_RemoveNonScoredURL(const std::u16string& command);
int CMD_LOG_GetNonScoredURL(const std::u16string& command);
int CMD_LOG_GetInfectedCount(const std::u16string& command);

// Liveness and ending the service.
inline constexpr char16_t kLiteProgramName[] = u"CorvaneLite";
int CMD_Unload(const std::u16string& command);
int CMD_UnloadButNoLite(const std::u16string& command);
int CMD_Test_Sync(const std::u16string& command);
int CMD_EndServer(const std::u16string& command);
