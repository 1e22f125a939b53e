// The manual update and the version check: the update guard on the system-wide update mutex,
// loading the update library from the service's folder, copying the update agent with its
// companion files into "Temp" and starting it there, and asking the update source for the
// latest version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mutex.h"

// Files copied for a manual update, in this order, from the service's folder into "Temp".
inline constexpr const char* kOVUModuleFiles[] = {
    "CorvaneUI", "SrvCtl.so", "updrunner", "updprefs.ini", "sigstore.db",
    "mendtool",  "mendkit.so", "HvUpdate.so", "namestore.db",
};
inline constexpr char kOVUWorkFolder[] = "Temp";
inline constexpr char kOVUAgentFile[] = "updrunner";
inline constexpr char kOVUAgentAction[] = "Download";
// Paths of the copies and of the agent hold at most this many characters without terminator.
inline constexpr size_t kOVUCopyPathChars = 259;
// Defaults when the registry lacks the values.
inline constexpr char16_t kOVUDefaultVersion[] = u"1.0.0";
inline constexpr uint32_t kOVUDefaultId = 194;

// Keeps a manual update from starting while another update agent holds the update mutex. The
// service only opens the mutex and never waits for it.
class CUpdateGuard {
 public:
  CUpdateGuard();
  virtual ~CUpdateGuard();
  CUpdateGuard(const CUpdateGuard&) = delete;
  CUpdateGuard& operator=(const CUpdateGuard&) = delete;

  // Tries the mutex without waiting: WAIT_OBJECT_0 (now owned), WAIT_TIMEOUT (another agent runs)
  // or WAIT_FAILED (no mutex; the caller goes on).
  uint32_t CatchGuard();
  void ReleaseGuard();
  bool Owned() const { return m_owned; }

 private:
  int TraceHandle() const;

  std::unique_ptr<platform::NamedMutex> m_hUpdateMutex;
  uint32_t m_dwResult = 0;
  uint32_t m_waitMs = 0;
  bool m_owned = false;
};

// Loads the update library from the service's folder: 0, or -1 (traced).
int LoadOVU();
// Copies the nine files from folder (without trailing separator) into folder/Temp; false at the
// first that cannot be copied. Each copy keeps the source's mode and replaces the older copy
// only when complete.
bool CopyOVUModuleFile(const std::u16string& folder);
// Starts "FOLDER/Temp/updrunner" Temp LANG Download 0 hidden; false when it cannot be started.
bool LaunchUpdater(const std::u16string& folder);
// 0 with the server's version text and whether an update is needed; -1 when "OVUSource" cannot
// be read; otherwise the update library's status (53 when it cannot be loaded), outputs unchanged.
int32_t CheckOVULatestVersion(std::u16string& serverVersion, uint32_t& updateNeeded);
