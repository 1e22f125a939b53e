// Finding a running process by its program file's name. Two lookups that match differently:
// the process-status one compares whole base names without regard to case; the snapshot one
// accepts the wanted name as any part of the lower-cased program name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t kProcessNameChars = 260;

class CEnumProcess {
 public:
  // Chooses the lookup from the operating system's family: the snapshot walk on the old family,
  // the process-status walk on the NT family (none on a version below 4). On any other family
  // no lookup is prepared and every lookup answers "not running".
  CEnumProcess();
  virtual ~CEnumProcess() = default;
  CEnumProcess(const CEnumProcess&) = delete;
  CEnumProcess& operator=(const CEnumProcess&) = delete;

  virtual bool IsProcessRunning(const char16_t* programName);
  virtual bool IsRunningToolhelp(const char16_t* programName);
  virtual bool IsRunningPsapi(const char16_t* programName);
  // The process id, or 0 (also for an empty name). The process-status walk answers the last
  // match, the snapshot walk the first; both walk every process whose program file can be read.
  virtual uint32_t FindProcessPsapi(const char16_t* programName);
  virtual uint32_t FindProcessToolhelp(const char16_t* programName);

 private:
  enum class Method { None, Psapi, Toolhelp };
  Method m_method = Method::None;
  bool m_tooOld = false;
};
