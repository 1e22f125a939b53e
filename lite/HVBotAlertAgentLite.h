// The reload program: keeps the product's services down after an unload and starts them again
// when the tray asks. One thread, one pipe, one stop event.
#pragma once

#include <cstdint>
#include <memory>

#include "pipe_Server.h"
#include "platform/event.h"

inline constexpr char16_t kLitePipeName[] = u"KAVOLiteNamePipe";
inline constexpr char kLiteStopEventName[] = "KAVO_SVC_LITE_STOP_EVENT";  // the session's own namespace
// Below HKEY_LOCAL_MACHINE.
inline constexpr char16_t kLiteProductKeyPath[] = u"SOFTWARE\\Halvard\\Halvard Velmora\\CurrentVersion";

// 1 when the component that carries the local web proxy is installed: its service is then
// stopped and started together with the product.
extern uint32_t g_dwInstQuor;
// Setting it ends the program; empty until the entry has made it.
extern std::unique_ptr<platform::Event> g_hLiteStopEvent;

// 0, or the registry's error code; sets g_dwInstQuor on success.
uint32_t GetInstallQuororNot();

// Receives and dispatches requests until the stop event is set.
void FetchCmd(CPipeServer& server);

// The whole program: 0 after a run ended by the stop event, -1 when another instance runs or the
// pipe cannot be served. Nothing is stopped before both have been made.
int LiteEntry();
