// The local web proxy's service "hvproxy": runs under the service manager, reports running and
// accepts the stop control, and stops on it. It proxies nothing; it is there so that the product
// can stop and start it as it does the real one.
//
//   hvproxy [--stop-delay MS] [--start-delay MS] [--no-stop] [--fail-start WIN32 SPECIFIC]
//
// The switches make the service slow or difficult the way real services can be, for tests:
// --stop-delay and --start-delay stay that long in the stop-pending and start-pending states,
// --no-stop accepts no stop control, --fail-start reports stopped with the two exit codes
// instead of running.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "HvpxCfg.h"
#include "platform/error.h"
#include "platform/service_manager.h"
#include "platform/text.h"

namespace {

using namespace platform;

struct Options {
  uint32_t stopDelayMs = 0;
  uint32_t startDelayMs = 0;
  bool acceptStop = true;
  bool failStart = false;
  uint32_t win32ExitCode = 0;
  uint32_t serviceExitCode = 0;
};

Options g_options;
SERVICE_STATUS_HANDLE g_statusHandle = 0;
std::mutex g_lock;
std::condition_variable g_stopRequested;
bool g_stop = false;

bool ParseNumber(const char* text, uint32_t* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  *value = static_cast<uint32_t>(TextToInt(text));
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (word == "--stop-delay" && ParseNumber(next, &options->stopDelayMs)) {
      ++i;
    } else if (word == "--start-delay" && ParseNumber(next, &options->startDelayMs)) {
      ++i;
    } else if (word == "--no-stop") {
      options->acceptStop = false;
    } else if (word == "--fail-start" && ParseNumber(next, &options->win32ExitCode) && i + 2 < argc &&
               ParseNumber(argv[i + 2], &options->serviceExitCode)) {
      options->failStart = true;
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

void Report(uint32_t state, uint32_t waitHintMs = 0) {
  SERVICE_STATUS status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  if (state == SERVICE_RUNNING && g_options.acceptStop) {
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  }
  if (state == SERVICE_STOPPED && g_options.failStart) {
    status.dwWin32ExitCode = g_options.win32ExitCode;
    status.dwServiceSpecificExitCode = g_options.serviceExitCode;
  }
  status.dwCheckPoint = waitHintMs != 0 ? 1 : 0;
  status.dwWaitHint = waitHintMs;
  SetServiceStatus(g_statusHandle, &status);
}

void ControlHandler(uint32_t control) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
  std::lock_guard<std::mutex> lock(g_lock);
  g_stop = true;
  g_stopRequested.notify_all();
}

void ProxyServiceMain(uint32_t, char16_t** argv) {
  g_statusHandle = RegisterServiceCtrlHandlerW(argv[0], &ControlHandler);
  if (g_statusHandle == 0) return;
  Report(SERVICE_START_PENDING, g_options.startDelayMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_options.startDelayMs));
  if (g_options.failStart) {
    Report(SERVICE_STOPPED);
    return;
  }
  Report(SERVICE_RUNNING);
  {
    std::unique_lock<std::mutex> lock(g_lock);
    g_stopRequested.wait(lock, [] { return g_stop; });
  }
  Report(SERVICE_STOP_PENDING, g_options.stopDelayMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_options.stopDelayMs));
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv, &g_options)) {
    std::fprintf(stderr,
                 "usage: hvproxy [--stop-delay MS] [--start-delay MS] [--no-stop] [--fail-start WIN32 SPECIFIC]\n");
    return 2;
  }
  const std::u16string serviceName = Utf8ToUtf16(kHvpxServiceName);
  const SERVICE_TABLE_ENTRYW table[] = {{serviceName.c_str(), &ProxyServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "hvproxy: StartServiceCtrlDispatcher failed. err = %u\n", GetLastError());
    return 1;
  }
  return 0;
}
