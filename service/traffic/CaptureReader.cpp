#include "CaptureReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AgentConfig.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "TraceFile.h"
#include "dhcpl_DhcpListen.h"
#include "dl_DebugLog.h"

namespace {

// Capture files are read on behalf of the capture-file thread, whose traces these are.
constexpr const char* kModule = "PcapMonitor";
constexpr size_t kMaxReadBufferSize = 1024 * 1024;
constexpr size_t kEtherTypeOffset = 12;
constexpr size_t kIpSourceOffset = 26;
// Between two looks at the stop event while a file is read.
constexpr int64_t kStopCheckBytes = 1024 * 1024;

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

// How the record readers end.
enum class RecordsEnd { Complete, Stopped };

// Hands each frame to the classifier with its direction: the IPv4 source address of the first
// frame that holds one is taken as this computer's, and frames from it count as sent.
class FrameFeeder {
 public:
  FrameFeeder(const ClassifyTarget& target, CTraceFile* trace) : m_target(target), m_trace(trace) {}

  // frame: length bytes inside the reader's buffer, which the classifier may change.
  void Feed(uint8_t* frame, uint32_t length) {
    uint8_t source[4] = {};
    for (size_t i = 0; i < 4 && kIpSourceOffset + i < length; ++i) source[i] = frame[kIpSourceOffset + i];
    // An empty or cut record, or one that is not IPv4, names no address.
    if (!m_localKnown && length >= kIpSourceOffset + 4 && frame[kEtherTypeOffset] == 0x08 &&
        frame[kEtherTypeOffset + 1] == 0x00) {
      std::memcpy(m_localAddress, source, sizeof(source));
      m_localKnown = true;
    }
    const int32_t iIO = m_localKnown && std::memcmp(source, m_localAddress, sizeof(source)) == 0 ? 1 : 0;
    ClassifyFrame(m_target, std::span<uint8_t>(frame, length), static_cast<int32_t>(length), iIO, m_trace);
  }

  // Writes the message that ends the reading early, and keeps it for the caller.
  void Write(std::string_view message) {
    m_endedBy = message;
    if (m_trace) m_trace->Write(message);
  }
  std::string_view EndedBy() const { return m_endedBy; }

 private:
  const ClassifyTarget& m_target;
  CTraceFile* m_trace;
  std::string_view m_endedBy;
  uint8_t m_localAddress[4] = {};
  bool m_localKnown = false;
};

// Looks at the stop event once per megabyte read.
class StopCheck {
 public:
  explicit StopCheck(platform::WaitObject* stop) : m_stop(stop) {}
  bool Due(int64_t position) {
    if (m_stop == nullptr || position < m_next) return false;
    m_next = position + kStopCheckBytes;
    return StopRequested(m_stop);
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

bool StopRequested(platform::WaitObject* stop) {
  return stop != nullptr && platform::WaitForOne(*stop, 0) == platform::WAIT_OBJECT_0;
}

bool CCaptureFile::Open(const std::string& path) {
  // Non-blocking, so that a FIFO with no writer cannot hold the thread in open.
  m_fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!m_fd) return false;
  struct stat status {};
  const bool known = ::fstat(m_fd.Get(), &status) == 0;
  if (!known || !S_ISREG(status.st_mode)) {
    const int error = !known ? errno : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    m_fd.Reset();
    errno = error;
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
                                 std::string_view agentId, std::string& report, platform::WaitObject* stop,
                                 std::string_view* endedBy) {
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
  if (endedBy != nullptr) *endedBy = feeder.EndedBy();
  target.result.DumpResult(&trace, report, agentId, 0);
  return trace.Close() ? CaptureAnalysis::Analysed : CaptureAnalysis::OutputFailed;
}

CaptureAnalysis TraceCaptureFile(const std::string& capturePath, const std::string& outputPath,
                                 std::string_view agentId, std::string& report, std::string_view* endedBy) {
  CCaptureFile capture;
  if (!capture.Open(capturePath)) return CaptureAnalysis::CaptureNotOpened;
  CTraceFile trace;
  if (!trace.Create(outputPath)) return CaptureAnalysis::OutputFailed;
  const std::shared_ptr<const CConfigSettings> settings = GetConfig();
  const ClassifyTarget target{g_ParsePacketResult, g_PacketDispatcher, g_nNonIpFrames, *settings};
  return TraceCaptureFile(capture, trace, target, agentId, report, nullptr, endedBy);
}

std::string CsvFileName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  std::string result(fileName.substr(0, dot == std::string_view::npos ? fileName.size() : dot + 1));
  result += "csv";
  return result;
}
