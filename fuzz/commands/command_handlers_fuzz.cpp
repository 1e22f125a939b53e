// Command messages come from any process that can open the command pipe: a message of any bytes
// must reach its handler and be read, answered or refused without a crash or a read past its end.
// An input whose first byte is even is sent to a handler of the table (chosen by its second byte)
// with a request id whose reply pipe listens, so that the handler gets past its reply pipe and
// parses the rest; an odd first byte sends the raw bytes through the receiving and dispatching path.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "AgentConfig.h"
#include "HVBotAlertAgent.h"
#include "KAVOcl_Common.h"
#include "RMCallbackBlock.h"
#include "SQLite.h"
#include "kavo_FetchCmd.h"
#include "kavo_ProcessCmd.h"
#include "platform/pipe.h"
#include "platform/text.h"

namespace {

constexpr int32_t kRequestId = 77;
constexpr char16_t kRequestIdText[] = u"77";

struct Harness {
  RMCallbackBlock block{};
  std::unique_ptr<platform::PipeListener> reply;

  Harness() {
    // A world of its own: objects, registry, configuration and kavo.db in a fresh folder.
    char folder[] = "/tmp/velmora-commands-fuzz-XXXXXX";
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr || ::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) std::abort();
    std::string root = folder;
    static std::string removeAtExit = root;
    std::atexit([] { std::filesystem::remove_all(removeAtExit); });
    ::setenv("VELMORA_RUNTIME_DIR", (root + "/rt").c_str(), 1);
    ::setenv("VELMORA_REGISTRY", (root + "/registry.reg").c_str(), 1);
    ::setenv("VELMORA_SESSION", "1", 1);
    InitConfig(root);
    OpenEventLogDatabase();
    // Inputs are not worth a disk flush each; SQLite keeps the file's full path, so the fuzzer
    // can go back to its own folder for its corpus.
    g_Database.Exec(u"PRAGMA synchronous=OFF");
    if (::chdir(here) != 0) std::abort();
    std::free(here);
    g_pRMCallbackBlock = &block;
    reply = platform::PipeListener::Create(platform::Utf16ToUtf8(ReplyPipeName(kRequestId)), false);
    if (!reply) std::abort();
  }

  // Takes and drops the replies that handlers wrote, so the listener never fills up.
  void DrainReplies() {
    while (std::unique_ptr<platform::PipeConnection> connection = reply->Accept()) {
      char buffer[4096];
      while (connection->Read(buffer, sizeof buffer) > 0) {
      }
    }
  }
};

std::u16string WideFromBytes(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  return text;
}

void Dispatch(const std::u16string& command) {
  std::u16string name = CommandName(command);
  for (const CommandEntry& entry : CommandTable()) {
    if (name == entry.name) {
      entry.handler(command);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size < 2) return 0;
  if (data[0] & 1) {
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    Dispatch(CommandFromBytes(bytes));
  } else {
    std::span<const CommandEntry> table = CommandTable();
    const CommandEntry& entry = table[data[1] % table.size()];
    std::u16string command = std::u16string(entry.name) + u"\t" + kRequestIdText + u"\t";
    command += WideFromBytes(data + 2, size - 2);
    entry.handler(command);
  }
  harness.DrainReplies();
  return 0;
}
