// Any 1064-byte status block through the tray's poll: the first bytes are the block, the next
// two answer the prompts. No service listens, so every request fails at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HVBotAlertTray.h"
#include "fake_tray_desktop.h"
#include "platform/file_mapping.h"

namespace {

platform::FileMappingView* g_block = nullptr;

bool NoRestart() { return false; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string root = [] {
    char pattern[] = "/tmp/velmora-fuzz-tray-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  ::setenv("VELMORA_RUNTIME_DIR", (root + "/rt").c_str(), 1);
  ::setenv("VELMORA_REGISTRY", (root + "/registry.reg").c_str(), 1);
  ::setenv("VELMORA_SESSION", "fuzz", 1);
  static auto mapping = platform::FileMapping::Create(kRMCallbackBlockName, sizeof(RMCallbackBlock));
  static auto view = mapping->Map(platform::FILE_MAP_ALL_ACCESS);
  g_block = view.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t blockBytes = size < sizeof(RMCallbackBlock) ? size : sizeof(RMCallbackBlock);
  std::memset(g_block->Data(), 0, sizeof(RMCallbackBlock));
  std::memcpy(g_block->Data(), data, blockBytes);
  velmora::test::FakeTrayDesktop desktop;
  for (size_t i = sizeof(RMCallbackBlock); i < size && i < sizeof(RMCallbackBlock) + 2; ++i) {
    desktop.answers.push_back(data[i] % 8);
  }
  CBotAlertTray tray(desktop, "/nonexistent/");
  tray.SetRebooter(NoRestart);
  tray.WndProc(WM_TIMER, kPollTimerId, 0);  // opens the block
  tray.WndProc(WM_TIMER, kPollTimerId, 0);  // reads it
  return 0;
}
