/*
 * LiteEntry reads the install flag from the registry, makes the named stop event and opens the
 * lite pipe. Only when the event and the pipe both exist does it stop the proxy service (flag 1),
 * load the command table and run FetchCmd. FetchCmd receives raw bytes, turns them into wide text
 * cut at the first terminator, and hands each non-empty request to DispatchLiteCommand. The stop
 * event is the shared state: the end and reload handlers set it to end the loop, and LiteEntry
 * releases it once the pipe server is gone.
 */
#include "HVBotAlertAgentLite.h"

#include <string>

#include "HvpxCfg.h"
#include "KAVOL_Command.h"
#include "KAVOcl_Common.h"
#include "SrvCtl.h"
#include "dl_DebugLog.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/wait.h"

// Stays 0 when the registry read fails, so a missing key or value leaves the proxy service alone.
uint32_t g_dwInstQuor = 0;
std::unique_ptr<platform::Event> g_hLiteStopEvent;

namespace {

constexpr char16_t kModule[] = u"HVBotAlertAgentLite";

int AsInt(uint32_t value) { return static_cast<int>(value); }

bool StopEventSet() {
  // A zero timeout only polls. Before the event exists the pointer is empty, which counts as not
  // set.
  return g_hLiteStopEvent && platform::WaitForOne(*g_hLiteStopEvent, 0) == platform::WAIT_OBJECT_0;
}

// An event that exists already belongs to a running instance, which must not be disturbed.
bool CreateLiteStopEvent() {
  g_hLiteStopEvent = platform::Event::CreateNamed(kLiteStopEventName, true, false);
  // Read at once, because the already-exists case still returns a usable handle.
  uint32_t error = platform::GetLastError();
  if (g_hLiteStopEvent && error != platform::ERROR_ALREADY_EXISTS) return true;
  // The handle to another instance's event is dropped, so this process neither holds it nor can
  // set it.
  g_hLiteStopEvent.reset();
  DebugTraceW(5, kModule, __LINE__, u"[Initial] CreateEvent failed. err = %d", AsInt(error));
  // The second trace appears only with a real error code; a failed create that reports success
  // gets just the first.
  if (error != platform::ERROR_SUCCESS) DebugTraceW(5, kModule, __LINE__, u"Initial failed. err = %d", AsInt(error));
  return false;
}

bool OpenLitePipe(CPipeServer& server) {
  if (server.InitialWithEvent(kLitePipeName, g_hLiteStopEvent.get())) return true;
  DebugTraceW(2, kModule, __LINE__, u"Initial PipeServer Failed! err = %d", AsInt(platform::GetLastError()));
  return false;
}

void StopProxyWhenManaged() {
  if (g_dwInstQuor != 1) return;
  uint32_t result = SCStopService(nullptr, kHvpxServiceName, 0, 0, 0, 0, 0);
  if (result != platform::ERROR_SUCCESS) DebugTraceW(5, kModule, __LINE__, u"SCStopService fail %d", AsInt(result));
}

// The request as the handlers take it: the text up to the sender's terminator.
std::u16string RequestText(const std::string& bytes) {
  std::u16string text = WideTextFromBytes(bytes);
  text.resize(std::u16string_view(text.c_str()).size());
  return text;
}

}  // namespace

uint32_t GetInstallQuororNot() {
  platform::RegKey key;
  // On failure the registry's code is returned and g_dwInstQuor keeps its value.
  uint32_t error = platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kLiteProductKeyPath, 0, platform::KEY_READ, &key);
  if (error != platform::ERROR_SUCCESS) {
    DebugTraceW(5, kModule, __LINE__, u"RegOpenKey failed. err = %d", AsInt(error));
    return error;
  }
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  error = platform::RegQueryValueExW(key, u"InstQuor", nullptr, nullptr, reinterpret_cast<uint8_t*>(&value), &size);
  if (error != platform::ERROR_SUCCESS) {
    DebugTraceW(5, kModule, __LINE__, u"[GetInstallQuororNot] RegQueryValueEx failed. err = %d", AsInt(error));
    return error;
  }
  g_dwInstQuor = value;
  return platform::ERROR_SUCCESS;
}

void FetchCmd(CPipeServer& server) {
  DebugTraceW(8, kModule, __LINE__, u"FetchCmd >>>");
  while (!StopEventSet()) {
    std::string bytes;
    // A receive that fails after the stop event was set falls through; the loop condition then
    // ends the loop.
    if (!server.FetchCmd(bytes) && !StopEventSet()) {
      // A receive that fails without the stop event would fail again at once.
      DebugTraceW(5, kModule, __LINE__, u"FetchCmd failed. err = %d", AsInt(platform::GetLastError()));
      break;
    }
    std::u16string request = RequestText(bytes);
    // A message that begins with a terminator gives empty text and is skipped rather than traced
    // as an unknown command.
    if (request.empty()) continue;
    DebugTraceW(8, kModule, __LINE__, u"FetchCmd: %s", request.c_str());
    DispatchLiteCommand(request.c_str());
  }
  DebugTraceW(8, kModule, __LINE__, u"FetchCmd <<<");
}

int LiteEntry() {
  // The result is ignored: a failed read only means the proxy service is neither stopped nor
  // started.
  GetInstallQuororNot();
  if (!CreateLiteStopEvent()) return -1;
  int exitCode = -1;
  {
    CPipeServer server;
    if (OpenLitePipe(server)) {
      StopProxyWhenManaged();
      LoadLiteCommandTable();
      FetchCmd(server);
      // Set after any return from FetchCmd, including the break on a failed receive.
      exitCode = 0;
    }
  }
  g_hLiteStopEvent.reset();
  return exitCode;
}
