#include "PcapMonitor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "AgentConfig.h"
#include "DoInternetConnection.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "TraceFile.h"
#include "dhcpl_DhcpListen.h"
#include "dl_DebugLog.h"
#include "kavo_RegData.h"
#include "platform/error.h"
#include "platform/folder_watch.h"
#include "platform/identity.h"

namespace {

constexpr const char* kModule = "PcapMonitor";
constexpr size_t kMaxOutputPathLength = 259;
constexpr int32_t kHttpAccepted = 200;
// Files waiting to be complete are looked at again this often; those that only wait for their
// writer less often, as their writer's close wakes the thread anyway.
constexpr uint32_t kRecheckMs = 250;
constexpr uint32_t kWriterRecheckMs = 2000;
// The pause after a scan that took files, before the folder is scanned again.
constexpr uint32_t kRescanPauseMs = 1000;
// Output names tried before a capture is kept for want of one.
constexpr int kMaxOutputNames = 1000;

int64_t NowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t ModifiedNs(const struct stat& status) {
  return int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
}

int LastErrno() { return errno; }

}  // namespace

// ---- names ----

bool IsCaptureFileName(std::string_view fileName) {
  // "*.*cap": a dot somewhere, and the name ends in "cap" after it.
  if (fileName.size() < 4) return false;
  const std::string_view tail = fileName.substr(fileName.size() - 3);
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  if (lower(tail[0]) != 'c' || lower(tail[1]) != 'a' || lower(tail[2]) != 'p') return false;
  return fileName.substr(0, fileName.size() - 3).find('.') != std::string_view::npos;
}

std::optional<std::string> MakePcapOutputPath(std::string_view capturePath) {
  const size_t nameStart = capturePath.rfind('/');
  if (nameStart == std::string_view::npos || nameStart == 0) return std::nullopt;
  const size_t folderStart = capturePath.rfind('/', nameStart - 1);
  if (folderStart == std::string_view::npos) return std::nullopt;
  std::string result(capturePath.substr(0, folderStart + 1));
  result += "Pcap_output/";
  result += CsvFileName(capturePath.substr(nameStart + 1));
  if (result.size() > kMaxOutputPathLength) return std::nullopt;
  return result;
}

std::optional<std::string> AlternativeOutputPath(std::string_view outputPath, int n) {
  std::string result(outputPath);
  if (n > 1) {
    constexpr std::string_view kExtension = ".csv";
    const size_t nameStart = outputPath.rfind('/') + 1;
    const bool hasExtension =
        outputPath.ends_with(kExtension) && outputPath.size() - kExtension.size() > nameStart;
    const size_t at = hasExtension ? outputPath.size() - kExtension.size() : outputPath.size();
    result = std::string(outputPath.substr(0, at)).append("-").append(std::to_string(n)).append(outputPath.substr(at));
  }
  if (result.size() > kMaxOutputPathLength) return std::nullopt;
  return result;
}

// ---- the folder ----

namespace {

// Creates the first output name that no file holds yet; the chosen path is left in path.
bool CreateNewOutput(CTraceFile& trace, const std::string& firstName, std::string& path) {
  for (int n = 1; n <= kMaxOutputNames; ++n) {
    const std::optional<std::string> candidate = AlternativeOutputPath(firstName, n);
    if (!candidate) return false;
    if (trace.CreateNew(*candidate)) {
      path = *candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

CPcapInput::CPcapInput(std::string folder, platform::WaitObject* stop, CaptureReportPoster post)
    : m_folder(std::move(folder)), m_stop(stop), m_post(std::move(post)) {}

bool CPcapInput::Kept::Is(const struct stat& status) const {
  return identity == platform::FileIdentity{status.st_dev, status.st_ino} && size == status.st_size &&
         modified == ModifiedNs(status);
}

bool CPcapInput::IsKept(const struct stat& status) const {
  return std::any_of(m_kept.begin(), m_kept.end(), [&](const Kept& kept) { return kept.Is(status); });
}

void CPcapInput::Keep(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  m_kept.push_back({{status.st_dev, status.st_ino}, status.st_size, ModifiedNs(status)});
}

bool CPcapInput::IsComplete(const std::string& name, const struct stat& status, int64_t now) {
  const int64_t modified = ModifiedNs(status);
  const auto known = m_waiting.find(name);
  const bool unchanged = known != m_waiting.end() && known->second.size == status.st_size &&
                         known->second.modified == modified;
  // The file's own time says how long it has been still; a time ahead of the clock counts from
  // the first look.
  Seen seen{status.st_size, modified, unchanged ? known->second.stillSince : std::min(modified, now), false};
  const bool settled = now - seen.stillSince >= int64_t{kSettleMs} * 1000000;
  if (settled) {
    seen.heldOpen = platform::IsOpenForWriting({status.st_dev, status.st_ino});
    if (!seen.heldOpen) {
      m_waiting.erase(name);
      return true;
    }
  }
  m_waiting[name] = seen;
  return false;
}

uint32_t CPcapInput::RecheckMs() const {
  if (m_waiting.empty()) return platform::INFINITE;
  const bool settling = std::any_of(m_waiting.begin(), m_waiting.end(), [](const auto& waiting) { return !waiting.second.heldOpen; });
  return settling ? kRecheckMs : kWriterRecheckMs;
}

std::optional<std::string> CPcapInput::NextCompleteFile() {
  std::vector<std::string> names;
  {
    DIR* folder = ::opendir(m_folder.c_str());
    if (folder == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(folder)) {
      if (IsCaptureFileName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
  }
  std::sort(names.begin(), names.end());
  // Names that went away are forgotten.
  std::erase_if(m_waiting, [&](const auto& waiting) { return !std::binary_search(names.begin(), names.end(), waiting.first); });
  const int64_t now = NowNs();
  std::vector<struct stat> present;
  std::optional<std::string> complete;
  for (const std::string& name : names) {
    struct stat status {};
    // Only regular files: a folder, FIFO or device so named is never opened.
    if (::lstat((m_folder + "/" + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    present.push_back(status);
    if (complete || IsKept(status)) continue;
    if (IsComplete(name, status, now)) complete = name;
  }
  // Kept files that are gone, or were changed since, are forgotten.
  std::erase_if(m_kept, [&](const Kept& kept) {
    return std::none_of(present.begin(), present.end(), [&](const struct stat& status) { return kept.Is(status); });
  });
  return complete;
}

int32_t CPcapInput::ScanPcapInput() {
  DebugTraceA(8, kModule, __LINE__, "[ScanPcapInput] >>>");
  if (::access(m_folder.c_str(), F_OK) != 0) {
    DebugTraceA(5, kModule, __LINE__, "[ScanPcapInput] cannot read %s. err = %d", m_folder.c_str(), LastErrno());
    return -1;
  }
  int32_t count = 0;
  while (!StopRequested(m_stop)) {
    const std::optional<std::string> name = NextCompleteFile();
    if (!name) break;
    const std::string path = m_folder + "/" + *name;
    const Outcome outcome = AnalyzeCaptureFile(path);
    if (outcome == Outcome::Stopped) break;
    if (outcome == Outcome::Keep) {
      Keep(path);
    } else if (::unlink(path.c_str()) != 0) {
      DebugTraceA(5, kModule, __LINE__, "[ScanPcapInput] DeleteFile %s failed. err = %d; it is not taken again",
                  path.c_str(), LastErrno());
      Keep(path);
    }
    ++count;
  }
  DebugTraceA(8, kModule, __LINE__, "[ScanPcapInput] %d files processed", count);
  return count;
}

CPcapInput::Outcome CPcapInput::PostReport(const std::string& report, CParsePacketResult& store) {
  const int32_t status = m_post(report, store, m_stop);
  if (status == kHttpAccepted) return Outcome::Done;
  // A post that the stop event cut short is made again with the file at the next start.
  if (StopRequested(m_stop)) return Outcome::Stopped;
  // Not accepted: the findings go out with the next periodic report instead.
  DebugTraceA(5, kModule, __LINE__, "[AnalyzeCaptureFile] post answered %d; findings kept for the next report",
              status);
  store.AddFindingsTo(g_ParsePacketResult);
  return Outcome::Done;
}

CPcapInput::Outcome CPcapInput::AnalyzeCaptureFile(const std::string& path) {
  DebugTraceA(8, kModule, __LINE__, "[AnalyzeCaptureFile] %s", path.c_str());
  // The file's own store, rule list and non-IP counter: live findings are neither discarded
  // nor reported with it, and its IRC servers do not steer live traffic.
  CParsePacketResult store;
  store.SetReportFlags(g_ParsePacketResult.ReportFlags() & 0xFF);
  CPacketDispatcher rules;
  RegisterPermanentRules(rules);
  std::atomic<int32_t> nonIpFrames{0};
  const std::shared_ptr<const CConfigSettings> settings = GetConfig();
  const ClassifyTarget target{store, rules, nonIpFrames, *settings};

  std::string report;
  std::string outputPath;
  CaptureAnalysis analysis;
  {
    CCaptureFile capture;
    if (!capture.Open(path)) {
      DebugTraceA(5, kModule, __LINE__, "[AnalyzeCaptureFile] cannot open %s. err = %d", path.c_str(), LastErrno());
      return Outcome::Done;
    }
    const std::optional<std::string> firstName = MakePcapOutputPath(path);
    CTraceFile trace;
    if (!firstName || !CreateNewOutput(trace, *firstName, outputPath)) {
      DebugTraceA(5, kModule, __LINE__, "[AnalyzeCaptureFile] no output file for %s. err = %d; the capture is kept",
                  path.c_str(), firstName ? LastErrno() : ENAMETOOLONG);
      return Outcome::Keep;
    }
    analysis = TraceCaptureFile(capture, trace, target, settings->GUID, report, m_stop);
    if (analysis == CaptureAnalysis::HeaderMissing) {
      DebugTraceA(5, kModule, __LINE__, "[AnalyzeCaptureFile] %s is shorter than a capture header", path.c_str());
    }
  }
  switch (analysis) {
    case CaptureAnalysis::Analysed:
      break;
    case CaptureAnalysis::HeaderMissing:
    case CaptureAnalysis::HeaderRejected:
      return Outcome::Done;
    case CaptureAnalysis::OutputFailed:
      DebugTraceA(5, kModule, __LINE__, "[AnalyzeCaptureFile] writing %s failed; the capture is kept",
                  outputPath.c_str());
      ::unlink(outputPath.c_str());
      return Outcome::Keep;
    case CaptureAnalysis::Stopped:
    case CaptureAnalysis::CaptureNotOpened:
      DebugTraceA(8, kModule, __LINE__, "[AnalyzeCaptureFile] stopped; %s stays", path.c_str());
      ::unlink(outputPath.c_str());
      return Outcome::Stopped;
  }
  const Outcome outcome = PostReport(report, store);
  if (outcome == Outcome::Stopped) {
    DebugTraceA(8, kModule, __LINE__, "[AnalyzeCaptureFile] stopped during the post; %s stays", path.c_str());
    ::unlink(outputPath.c_str());
  }
  return outcome;
}

// ---- the thread ----

int MonitorPcapDirectory(platform::WaitObject* stop, const std::string& folder, CaptureReportPoster post) {
  DebugTraceA(8, kModule, __LINE__, "[MonitorPcapDirectory] >>>");
  // Creations and renames, and writes and closes, so that a file still being written is looked
  // at again when its writer closes it.
  std::unique_ptr<platform::FolderWatch> watch = platform::FolderWatch::Create(
      folder, platform::FILE_NOTIFY_CHANGE_FILE_NAME | platform::FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (!watch) {
    DebugTraceA(5, kModule, __LINE__, "[MonitorPcapDirectory] FindFirstChangeNotification failed. err = %d",
                static_cast<int>(platform::GetLastError()));
    return -1;
  }
  CPcapInput input(folder, stop, std::move(post));
  constexpr uint32_t kChanged = platform::WAIT_OBJECT_0 + 1;
  // Files already waiting are taken at start, as if they had just arrived.
  uint32_t fired = kChanged;
  for (;;) {
    if (fired == platform::WAIT_OBJECT_0) {
      DebugTraceA(8, kModule, __LINE__, "[MonitorPcapDirectory] g_hSvcStopEvent happened");
      return 0;
    }
    if (fired == kChanged || fired == platform::WAIT_TIMEOUT) {
      int32_t taken;
      while ((taken = input.ScanPcapInput()) > 0) {
        if (platform::WaitForOne(*stop, kRescanPauseMs) == platform::WAIT_OBJECT_0) break;
      }
      if (taken < 0) {
        DebugTraceA(5, kModule, __LINE__, "[MonitorPcapDirectory] the folder %s is gone", folder.c_str());
        return -1;
      }
    } else if (fired == platform::WAIT_FAILED) {
      DebugTraceA(5, kModule, __LINE__, "[MonitorPcapDirectory] WaitForAny failed. err = %d",
                  static_cast<int>(platform::GetLastError()));
      return -1;
    }
    fired = platform::WaitForAny({stop, watch.get()}, input.RecheckMs());
  }
}

int MonitorPcapDirectory(platform::WaitObject* stop) {
  const std::string programFolder = platform::ModuleFolder();
  if (programFolder.empty()) return -1;
  return MonitorPcapDirectory(stop, programFolder + "Pcap_input", &PostCaptureReport);
}

int32_t PostCaptureReport(const std::string& report, CParsePacketResult& store, platform::WaitObject*) {
  // A handle of this post's own, outside the send lock: the post empties only the file's store,
  // and its transfer ends on the service's stop event like every other.
  std::string received;
  CurlHandle handle;
  const int created = CreateCurlHandle(handle, true, received);
  if (created != CURLE_OK) {
    DebugTraceA(5, kModule, __LINE__, "[AnalyzeCaptureFile] CreateCurlHandle failed. err = %d", created);
    return -1;
  }
  std::string answer;
  return SendToBackendServer(handle.get(), report, answer, store);
}
