// The reload program's commands: requests on "KAVOLiteNamePipe" are command messages whose first
// field names the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class CPipeClient;

inline constexpr char kDetectionServiceName[] = "corvane";
inline constexpr char16_t kLiteReplyPipeFormat[] = u"BRCln_%d";
inline constexpr size_t kLiteCommandNameChars = 30;  // with the terminator

// Each gets the whole request text.
using LiteCommandHandler = int (*)(const char16_t* request);

struct LiteCommandRow {
  const char16_t* name;
  LiteCommandHandler handler;
};

int CMD_KAVOL_EndServer(const char16_t* request);
int CMD_KAVOL_Reload(const char16_t* request);
int CMD_KAVOL_Test_Sync(const char16_t* request);

inline constexpr LiteCommandRow kLiteCommandTable[] = {
    {u"KAVOL_END_SERVER", &CMD_KAVOL_EndServer},
    {u"KAVOL_RELOAD", &CMD_KAVOL_Reload},
    {u"KAVOL_TEST_SYNC", &CMD_KAVOL_Test_Sync},
};

consteval bool NamesFit(std::span<const LiteCommandRow> rows) {
  for (const LiteCommandRow& row : rows) {
    size_t length = 0;
    while (row.name[length] != u'\0') ++length;
    if (length >= kLiteCommandNameChars) return false;
  }
  return true;
}
static_assert(NamesFit(kLiteCommandTable));

// Loads the rows into the lookup map, replacing what it held; a repeated name keeps its first row.
void LoadLiteCommandTable(std::span<const LiteCommandRow> rows = kLiteCommandTable);

// The name is the text up to the first tab (the whole text without one), matched exactly.
void DispatchLiteCommand(const char16_t* request);

// Opens the client end of "BRCln_<requestId>".
bool OpenLiteReplyPipe(CPipeClient& client, int32_t requestId);
