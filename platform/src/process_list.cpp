/*
 * Lists running processes with the program file each one runs, taken from /proc. Numeric entries
 * give the process id and the exe link gives the program path. Entries whose link cannot be read,
 * such as kernel threads, other users' processes or processes that just exited, are left out
 * silently. Only a failure to open /proc sets the last error.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "platform/error.h"

namespace platform {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The process id a /proc entry names, or 0 for any other entry.
uint32_t ProcessIdOf(const char* entryName) {
  std::string_view name(entryName);
  uint32_t id = 0;
  // from_chars accepts no sign or blank and the whole name must be digits that fit 32 bits: "self"
  // and "12a" give 0.
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  return error == std::errc() && end == name.data() + name.size() ? id : 0;
}

bool ReadProgramFile(uint32_t processId, std::string& programFile) {
  std::string link = "/proc/" + std::to_string(processId) + "/exe";
  std::string target(256, '\0');
  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut. The buffer doubles (256, 512, and so on) until the result is strictly shorter.
  for (;;) {
    ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      programFile = std::move(target);
      return true;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) {
    SetLastErrorFromErrno();
    return processes;
  }
  while (const dirent* entry = readdir(proc.get())) {
    ProcessEntry process;
    process.processId = ProcessIdOf(entry->d_name);
    if (process.processId == 0 || !ReadProgramFile(process.processId, process.programFile)) continue;
    processes.push_back(std::move(process));
  }
  return processes;
}

// "/usr/bin/tool" gives "tool"; a name with no slash is returned whole and a trailing slash gives
// an empty name.
std::string_view ProgramBaseName(std::string_view programFile) {
  size_t slash = programFile.rfind('/');
  return slash == std::string_view::npos ? programFile : programFile.substr(slash + 1);
}

}  // namespace platform
