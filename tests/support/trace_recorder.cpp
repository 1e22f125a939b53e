/*
 * Reads back traced records by standing in for the log server's pipe and turning each stored
 * record into "<level> <module> <message>". Each Lines call first traces a numbered mark of its
 * own and waits until that mark comes back before reading the records.
 */
#include "trace_recorder.h"

#include <algorithm>

#include "dl_DebugLog.h"
#include "platform/text.h"
#include "test_env.h"

namespace velmora::test {
namespace {

constexpr char16_t kMarkModule[] = u"TraceRecorder";
// LOG_WRITE, time, process, thread, level, module, line, text.
constexpr size_t kLevelField = 4;
constexpr size_t kModuleField = 5;
constexpr size_t kTextField = 7;

std::string LineOf(const std::vector<std::u16string>& fields) {
  // A record with too few fields reads as an empty line, which stays in the result.
  if (fields.size() <= kTextField) return {};
  std::string text = platform::Utf16ToUtf8(fields[kTextField]);
  size_t first = text.find(']');
  // Everything up to the second ']' is cut from the message; a message with fewer than two is kept
  // whole.
  size_t second = first == std::string::npos ? first : text.find(']', first + 1);
  if (second != std::string::npos) text.erase(0, second + 1);
  return platform::Utf16ToUtf8(fields[kLevelField]) + " " + platform::Utf16ToUtf8(fields[kModuleField]) + " " +
         text;
}

}  // namespace

TraceRecorder::TraceRecorder() : m_host(nullptr, u"Log_ServerNamePipe") {}

std::vector<std::string> TraceRecorder::Lines() {
  std::string mark = "8 TraceRecorder mark " + std::to_string(++m_marks);
  DebugTraceW(8, kMarkModule, __LINE__, u"mark %d", m_marks);
  std::vector<std::string> lines;
  // The wait's answer is ignored: if the mark has not come back after 10000 ms, the lines that did
  // arrive are returned.
  WaitUntil(
      [&] {
        lines.clear();
        for (const std::u16string& request : m_host.Requests()) lines.push_back(LineOf(CommandPipeStandIn::Fields(request)));
        return std::find(lines.begin(), lines.end(), mark) != lines.end();
      },
      10000);
  // Marks from this call and earlier ones are removed, so callers see only real records.
  std::erase_if(lines, [](const std::string& line) { return line.find(" TraceRecorder mark ") != std::string::npos; });
  return lines;
}

bool TraceRecorder::Has(const std::string& line) {
  std::vector<std::string> lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> TraceRecorder::Matching(const std::string& text) {
  std::vector<std::string> lines = Lines();
  std::erase_if(lines, [&](const std::string& line) { return line.find(text) == std::string::npos; });
  return lines;
}

}  // namespace velmora::test
