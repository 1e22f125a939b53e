// The maker's service-control library: starts and stops a service by name and waits until it
// has got there. Both calls answer 0 or a Windows error code.
#pragma once

#include <cstdint>

#if defined(SRVCTL_BUILDING_LIBRARY)
#define SRVCTL_API extern "C" __attribute__((visibility("default")))
#else
#define SRVCTL_API extern "C"
#endif

// The library's file name in the installation folder.
inline constexpr char kSrvCtlLibraryFile[] = "SrvCtl.so";

// Shortens the wait for a service's new state (30 s) to this many milliseconds.
inline constexpr char kSrvCtlWaitVariable[] = "VELMORA_SRVCTL_WAIT_MS";

// manager must be null (only the local manager exists, ERROR_NOT_SUPPORTED otherwise); the
// service name is UTF-8 and compared without regard to case; the reserved values must be 0
// (ERROR_INVALID_PARAMETER otherwise).
//
// Start: ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_ALREADY_RUNNING when it runs or is starting;
// a service that is stopping is waited for first. 0 once the service reports running; a service
// that stopped instead answers its Win32 exit code, else its service-specific one, else
// ERROR_PROCESS_ABORTED; ERROR_SERVICE_REQUEST_TIMEOUT when the wait runs out.
SRVCTL_API uint32_t SCStartService(void* manager, const char* serviceName, uint32_t reserved1, uint32_t reserved2,
                                   uint32_t reserved3, uint32_t reserved4);

// Stop: ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_NOT_ACTIVE when it does not run,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL when it takes no stop now. Otherwise the stop control is sent
// (not again to a service that is stopping already) and the answer is 0 once its process has
// ended, ERROR_SERVICE_REQUEST_TIMEOUT when the wait runs out.
SRVCTL_API uint32_t SCStopService(void* manager, const char* serviceName, uint32_t reserved1, uint32_t reserved2,
                                  uint32_t reserved3, uint32_t reserved4, uint32_t reserved5);
