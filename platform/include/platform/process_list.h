// The running processes, as the process enumeration calls see them: every numeric entry of /proc
// whose program file can be read. Kernel threads, processes that ended during the walk and other
// users' processes without the privilege to read their program file are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessEntry {
  uint32_t processId = 0;
  std::string programFile;  // full path, the target of /proc/PID/exe
};

// Every readable process, in the order /proc lists them; no cap on their number.
std::vector<ProcessEntry> ListProcesses();

// The part of a program file's path after its last '/'.
std::string_view ProgramBaseName(std::string_view programFile);

}  // namespace platform
