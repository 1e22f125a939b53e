// CorvaneTray: the per-user status program.
#include <cstdio>

#include "HVBotAlertTray.h"
#include "TrayDesktopGtk.h"
#include "dl_DebugLog.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  // Both display failures give the same message and exit code 1.
  if (!platform::desktop::Open(&argc, &argv)) {
    std::fprintf(stderr, "CorvaneTray: no display\n");
    return 1;
  }
  CGtkTrayDesktop desktop;
  if (!desktop.Ready()) {
    std::fprintf(stderr, "CorvaneTray: no display\n");
    return 1;
  }
  // Run's result becomes the process's exit code.
  CBotAlertTray tray(desktop, platform::Utf16ToUtf8(GetModulePath()));
  return tray.Run();
}
