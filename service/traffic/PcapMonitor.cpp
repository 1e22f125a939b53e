#include "PcapMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "AgentConfig.h"
#include "DoInternetConnection.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "TraceFile.h"
#include "dhcpl_DhcpListen.h"
#include "dl_DebugLog.h"
#include "kavo_RegData.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/folder_watch.h"
#include "platform/identity.h"

namespace {

constexpr const char* kModule = "PcapMonitor";
constexpr size_t kMaxReadBufferSize = 1024 * 1024;
constexpr size_t kMaxOutputPathLength = 259;
constexpr size_t kIpSourceOffset = 26;
constexpr int32_t kHttpAccepted = 200;
// Between two looks at the stop event while a file is read.
constexpr int64_t kStopCheckBytes = 1024 * 1024;
// Files waiting to be complete are looked at again this often; those that only wait for their
// writer less often, as their writer's close wakes the thread anyway.
constexpr uint32_t kRecheckMs = 250;
constexpr uint32_t kWriterRecheckMs = 2000;
// The pause after a scan that took files, before the folder is scanned again.
constexpr uint32_t kRescanPauseMs = 1000;
// Output names tried before a capture is kept for want of one.
constexpr int kMaxOutputNames = 1000;

constexpr uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kPcapngInterfaceDescription = 1;
constexpr uint32_t kPcapngSimplePacket = 3;
constexpr uint32_t kPcapngEnhancedPacket = 6;
constexpr uint16_t kLinkTypeEthernet = 1;

uint32_t ReadLe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}
uint32_t ReadBe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

bool IsStopped(platform::WaitObject* stop) {
  return stop != nullptr && platform::WaitForOne(*stop, 0) == platform::WAIT_OBJECT_0;
}

int64_t NowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t ModifiedNs(const struct stat& status) {
  return int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
}

int LastErrno() { return errno; }

// How the record readers end.
enum class RecordsEnd { Complete, Stopped };

// Hands each frame to the classifier with its direction: the first frame's IPv4 source address
// is taken as this computer's, and frames from it count as sent.
class FrameFeeder {
 public:
  FrameFeeder(const ClassifyTarget& target, CTraceFile* trace) : m_target(target), m_trace(trace) {}

  // frame: length bytes inside the reader's buffer, which the classifier may change.
  void Feed(uint8_t* frame, uint32_t length) {
    uint8_t source[4] = {};
    for (size_t i = 0; i < 4 && kIpSourceOffset + i < length; ++i) source[i] = frame[kIpSourceOffset + i];
    if (m_first) {
      std::memcpy(m_localAddress, source, sizeof(source));
      m_first = false;
    }
    const int32_t iIO = std::memcmp(source, m_localAddress, sizeof(source)) == 0 ? 1 : 0;
    ClassifyFrame(m_target, std::span<uint8_t>(frame, length), static_cast<int32_t>(length), iIO, m_trace);
  }

  void Write(std::string_view message) {
    if (m_trace) m_trace->Write(message);
  }

 private:
  const ClassifyTarget& m_target;
  CTraceFile* m_trace;
  uint8_t m_localAddress[4] = {};
  bool m_first = true;
};

// Looks at the stop event once per megabyte read.
class StopCheck {
 public:
  explicit StopCheck(platform::WaitObject* stop) : m_stop(stop) {}
  bool Due(int64_t position) {
    if (m_stop == nullptr || position < m_next) return false;
    m_next = position + kStopCheckBytes;
    return IsStopped(m_stop);
  }

 private:
  platform::WaitObject* m_stop;
  int64_t m_next = 0;
};

constexpr std::string_view kHeadError = "Error at read block head!\n";
constexpr std::string_view kTooBig = "packet is bigger than buffer!\n";
constexpr std::string_view kContentError = "Error at read block content!\n";

// Classic records from the file's position on, until its size is reached or a record cannot
// be read whole (which writes its message line to the trace).
RecordsEnd ReadPcapRecords(CCaptureFile& file, FrameFeeder& feeder, StopCheck& stop) {
  const int64_t size = file.Size();
  while (file.Position() < size) {
    if (stop.Due(file.Position())) return RecordsEnd::Stopped;
    const uint8_t* head = file.Peek(kPcapRecordHeaderSize);
    if (head == nullptr) {
      feeder.Write(kHeadError);
      break;
    }
    const uint32_t captured = ReadLe32(head + 8);
    if (captured >= kCaptureFrameBufferSize) {
      feeder.Write(kTooBig);
      break;
    }
    uint8_t* record = file.Peek(kPcapRecordHeaderSize + captured);
    if (record == nullptr) {
      feeder.Write(kContentError);
      break;
    }
    feeder.Feed(record + kPcapRecordHeaderSize, captured);
    file.Skip(kPcapRecordHeaderSize + captured);
  }
  return RecordsEnd::Complete;
}

// The blocks of a pcapng file: each section header sets the byte order and starts a new list of
// interfaces; packets of Ethernet interfaces are classified, other blocks skipped.
class PcapngReader {
 public:
  PcapngReader(CCaptureFile& file, FrameFeeder& feeder) : m_file(file), m_feeder(feeder) {}

  RecordsEnd Read(StopCheck& stop) {
    while (m_file.Position() < m_file.Size()) {
      if (stop.Due(m_file.Position())) return RecordsEnd::Stopped;
      if (!ReadBlock()) break;
    }
    return RecordsEnd::Complete;
  }

 private:
  struct Interface {
    uint16_t linkType;
    uint32_t snapLength;  // 0: no limit
  };

  uint32_t U32(const uint8_t* bytes) const { return m_bigEndian ? ReadBe32(bytes) : ReadLe32(bytes); }
  uint16_t U16(const uint8_t* bytes) const {
    return m_bigEndian ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  }

  bool Fail(std::string_view message) {
    m_feeder.Write(message);
    return false;
  }

  // False when reading ends here (its message written).
  bool ReadBlock() {
    const uint8_t* head = m_file.Peek(8);
    if (head == nullptr) return Fail(kHeadError);
    const uint32_t type = ReadLe32(head);  // the section header's type reads the same both ways
    if (type == kPcapngSectionHeader) {
      const uint8_t* section = m_file.Peek(12);
      if (section == nullptr) return Fail(kHeadError);
      const uint32_t order = ReadLe32(section + 8);
      if (order != kPcapngByteOrderMagic && ReadBe32(section + 8) != kPcapngByteOrderMagic) return Fail(kHeadError);
      m_bigEndian = order != kPcapngByteOrderMagic;
      m_interfaces.clear();
      head = section;
    }
    const uint32_t length = U32(head + 4);
    if (length < 12 || length % 4 != 0) return Fail(kHeadError);
    switch (type == kPcapngSectionHeader ? 0 : U32(head)) {
      case kPcapngInterfaceDescription:
        if (!ReadInterface(length)) return false;
        break;
      case kPcapngEnhancedPacket:
        if (!ReadPacket(length, 28, 8, 20)) return false;
        break;
      case kPcapngSimplePacket:
        if (!ReadPacket(length, 12, 0, 8)) return false;
        break;
      default:
        if (m_file.Position() + int64_t{length} > m_file.Size()) return Fail(kContentError);
        break;
    }
    return m_file.Skip(length) || Fail(kContentError);
  }

  bool ReadInterface(uint32_t length) {
    if (length < 20) return Fail(kContentError);
    const uint8_t* block = m_file.Peek(16);
    if (block == nullptr) return Fail(kContentError);
    m_interfaces.push_back({U16(block + 8), U32(block + 12)});
    return true;
  }

  // fixed: the block's bytes before its packet data (and after them, its trailing length).
  // interfaceAt: where the interface number stands (0: a simple packet, interface 0).
  // lengthAt: where the captured length stands (a simple packet's is its original length).
  bool ReadPacket(uint32_t length, uint32_t fixed, uint32_t interfaceAt, uint32_t lengthAt) {
    if (length < fixed + 4) return Fail(kContentError);
    const uint32_t room = length - fixed - 4;
    const uint8_t* block = m_file.Peek(fixed);
    if (block == nullptr) return Fail(kHeadError);
    const uint32_t number = interfaceAt == 0 ? 0 : U32(block + interfaceAt);
    const Interface* interface = number < m_interfaces.size() ? &m_interfaces[number] : nullptr;
    uint32_t captured = U32(block + lengthAt);
    if (interfaceAt == 0) {
      captured = std::min(captured, room);
      if (interface != nullptr && interface->snapLength != 0) captured = std::min(captured, interface->snapLength);
    }
    if (captured >= kCaptureFrameBufferSize) return Fail(kTooBig);
    if (captured > room) return Fail(kContentError);
    uint8_t* packet = m_file.Peek(fixed + captured);
    if (packet == nullptr) return Fail(kContentError);
    if (interface != nullptr && interface->linkType == kLinkTypeEthernet) m_feeder.Feed(packet + fixed, captured);
    return true;
  }

  CCaptureFile& m_file;
  FrameFeeder& m_feeder;
  bool m_bigEndian = false;
  std::vector<Interface> m_interfaces;
};

enum class CaptureFormat { Classic, Pcapng };

// The format of the file's first 24 bytes, or the message that refuses them.
const char* CaptureHeaderProblem(const uint8_t* header, CaptureFormat& format) {
  if (ReadLe32(header) != kPcapngSectionHeader) {
    format = CaptureFormat::Classic;
    return PcapHeaderProblem(header);
  }
  format = CaptureFormat::Pcapng;
  const uint32_t order = ReadLe32(header + 8);
  const bool bigEndian = order != kPcapngByteOrderMagic;
  if (bigEndian && ReadBe32(header + 8) != kPcapngByteOrderMagic) return "Magic number error";
  const uint16_t major = bigEndian ? static_cast<uint16_t>(header[12] << 8 | header[13])
                                   : static_cast<uint16_t>(header[12] | header[13] << 8);
  if (major != 1) return "Wrong Version";
  return nullptr;
}

bool RejectHeader(const char* message) {
  std::printf("%s!\n", message);
  std::fflush(stdout);
  return false;
}

}  // namespace

// ---- reading ----

bool CCaptureFile::Open(const std::string& path) {
  // Non-blocking, so that a FIFO with no writer cannot hold the thread in open.
  m_fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!m_fd) return false;
  struct stat status {};
  if (::fstat(m_fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    const int error = errno == 0 || S_ISREG(status.st_mode) ? errno : EINVAL;
    m_fd.Reset();
    errno = error == 0 ? EINVAL : error;
    return false;
  }
  m_size = status.st_size;
  m_position = 0;
  // Small files get a small buffer; nothing is cleared, every byte used is read first.
  m_capacity = std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(m_size, 0)), 2 * kMaxPeek, kMaxReadBufferSize);
  m_buffer = std::make_unique_for_overwrite<uint8_t[]>(m_capacity);
  m_begin = m_end = 0;
  return true;
}

bool CCaptureFile::Fill(size_t count) {
  if (m_begin + count > m_capacity) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
  }
  while (m_end - m_begin < count) {
    const ssize_t n = ::read(m_fd.Get(), m_buffer.get() + m_end, m_capacity - m_end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    m_end += static_cast<size_t>(n);
  }
  return true;
}

uint8_t* CCaptureFile::Peek(size_t count) {
  if (count > kMaxPeek || !m_fd) return nullptr;
  if (m_end - m_begin < count && !Fill(count)) return nullptr;
  return m_buffer.get() + m_begin;
}

bool CCaptureFile::Skip(uint64_t count) {
  const size_t buffered = m_end - m_begin;
  if (count <= buffered) {
    m_begin += count;
    m_position += static_cast<int64_t>(count);
    return true;
  }
  m_begin = m_end = 0;
  const auto beyond = static_cast<off_t>(count - buffered);
  if (::lseek(m_fd.Get(), beyond, SEEK_CUR) < 0) return false;
  m_position += static_cast<int64_t>(count);
  return true;
}

const char* PcapHeaderProblem(const uint8_t* header) {
  if (ReadLe32(header) != 0xA1B2C3D4) return "Magic number error";
  if (ReadLe32(header + 4) != 0x00040002) return "Wrong Version";
  if (std::any_of(header + 8, header + 14, [](uint8_t b) { return b != 0; })) return "Wrong 6 zeros";
  if (ReadLe32(header + 16) != 65535) return "Wrong Check 1";
  if (ReadLe32(header + 20) != 1) return "Wrong Check 2";
  return nullptr;
}

bool CheckPcapHeader(const uint8_t* header) {
  const char* problem = PcapHeaderProblem(header);
  return problem == nullptr || RejectHeader(problem);
}

CaptureAnalysis TraceCaptureFile(CCaptureFile& capture, CTraceFile& trace, const ClassifyTarget& target,
                                 std::string_view agentId, std::string& report, platform::WaitObject* stop) {
  const uint8_t* header = capture.Peek(kPcapHeaderSize);
  if (header == nullptr) return CaptureAnalysis::HeaderMissing;
  CaptureFormat format;
  if (const char* problem = CaptureHeaderProblem(header, format)) {
    RejectHeader(problem);
    DebugTraceA(5, kModule, __LINE__, "[AnalyzeCaptureFile] %s!", problem);
    return CaptureAnalysis::HeaderRejected;
  }
  FrameFeeder feeder(target, &trace);
  StopCheck stopCheck(stop);
  RecordsEnd end;
  if (format == CaptureFormat::Classic) {
    capture.Skip(kPcapHeaderSize);
    end = ReadPcapRecords(capture, feeder, stopCheck);
  } else {
    end = PcapngReader(capture, feeder).Read(stopCheck);
  }
  if (end == RecordsEnd::Stopped) return CaptureAnalysis::Stopped;
  target.result.DumpResult(&trace, report, agentId, 0);
  return trace.Close() ? CaptureAnalysis::Analysed : CaptureAnalysis::OutputFailed;
}

CaptureAnalysis TraceCaptureFile(const std::string& capturePath, const std::string& outputPath,
                                 std::string_view agentId, std::string& report) {
  CCaptureFile capture;
  if (!capture.Open(capturePath)) return CaptureAnalysis::CaptureNotOpened;
  CTraceFile trace;
  if (!trace.Create(outputPath)) return CaptureAnalysis::OutputFailed;
  const std::shared_ptr<const CConfigSettings> settings = GetConfig();
  const ClassifyTarget target{g_ParsePacketResult, g_PacketDispatcher, g_nNonIpFrames, *settings};
  return TraceCaptureFile(capture, trace, target, agentId, report);
}

// ---- names ----

bool IsCaptureFileName(std::string_view fileName) {
  // "*.*cap": a dot somewhere, and the name ends in "cap" after it.
  if (fileName.size() < 4) return false;
  const std::string_view tail = fileName.substr(fileName.size() - 3);
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  if (lower(tail[0]) != 'c' || lower(tail[1]) != 'a' || lower(tail[2]) != 'p') return false;
  return fileName.substr(0, fileName.size() - 3).find('.') != std::string_view::npos;
}

std::string CsvFileName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  std::string result(fileName.substr(0, dot == std::string_view::npos ? fileName.size() : dot + 1));
  result += "csv";
  return result;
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
  while (!IsStopped(m_stop)) {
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
  if (IsStopped(m_stop)) return Outcome::Stopped;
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
