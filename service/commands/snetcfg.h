// The network configuration's write lock. On this platform it is ifupdown's: ifup and ifdown hold
// an open-file-description write lock on ".ifstate.lock" in the configuration folder while they
// read or write interface state, and a lock on "ifstate.IFACE" while they change that interface.
// The folder is $VELMORA_NETCFG_DIR, by default /run/network; without it no tool takes the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

// Answers keep the component-object numbers that callers reply and trace.
inline constexpr uint32_t NETCFG_S_OK = 0;
inline constexpr uint32_t NETCFG_S_FALSE = 1;                  // the lock is held elsewhere
inline constexpr uint32_t NETCFG_E_NO_WRITE_LOCK = 0x8004A024;  // 2147786788
// How long AcquireINetCfgWriteLock tries for the lock.
inline constexpr uint32_t kNetCfgLockTimeoutMs = 30000;

// The folder of the locks.
std::string NetCfgFolder();

// A failure number for a Windows error: 0x8007xxxx.
uint32_t HResultFromWin32(uint32_t error);

class CNetCfg {
 public:
  // Takes the write lock, trying for up to timeoutMs. NETCFG_S_OK when taken (also when there is
  // no configuration folder: nothing to lock, nothing created), NETCFG_S_FALSE with the holder's
  // description ("ifup (pid 812)") when another process holds the lock or changes an interface,
  // otherwise a failure number.
  uint32_t AcquireWriteLock(uint32_t timeoutMs, const char16_t* clientDescription, std::u16string& holder);
  uint32_t ReleaseWriteLock();
  // Reads the interfaces (if_nameindex).
  uint32_t Initialize();
  uint32_t Uninitialize();

  const std::vector<std::string>& Interfaces() const { return m_interfaces; }
  bool HoldsLock() const { return m_lock.Valid(); }

 private:
  platform::UniqueFd m_lock;
  std::vector<std::string> m_interfaces;
};

// Takes the write lock and initialises the configuration: 0 with netCfg set, NETCFG_E_NO_WRITE_LOCK
// (the holder traced) or another failure with netCfg empty.
uint32_t AcquireINetCfgWriteLock(std::unique_ptr<CNetCfg>& netCfg);
// Uninitialises the configuration, gives the lock back and releases netCfg.
uint32_t ReleaseINetCfgWriteLock(std::unique_ptr<CNetCfg>& netCfg);
