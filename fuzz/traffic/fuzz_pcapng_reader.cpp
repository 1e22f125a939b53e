// Arbitrary pcapng blocks after a valid section header (either byte order, chosen by the first
// input byte), through the block reader, the classifier and the summary, each input with a
// fresh store and rule list as a capture file gets.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "AgentConfig.h"
#include "Packetdispatcher.h"
#include "ParsePacketResult.h"
#include "CaptureReader.h"
#include "TraceFile.h"
#include "dhcpl_DhcpListen.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint8_t kLittleEndianSection[] = {0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0,
                                            0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 28, 0, 0, 0};
constexpr uint8_t kBigEndianSection[] = {0x0A, 0x0D, 0x0D, 0x0A, 0, 0, 0, 28, 0x1A, 0x2B, 0x3C, 0x4D, 0, 1,
                                         0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 28};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    InitIrcCommandSet();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  platform::UniqueFd file(::memfd_create("capture", MFD_CLOEXEC));
  if (!file) return 0;
  const bool bigEndian = data[0] & 1;
  if (!WriteAll(file.Get(), bigEndian ? kBigEndianSection : kLittleEndianSection, sizeof(kLittleEndianSection)) ||
      !WriteAll(file.Get(), data + 1, size - 1)) {
    return 0;
  }
  CCaptureFile capture;
  if (!capture.Open("/proc/self/fd/" + std::to_string(file.Get()))) return 0;
  CTraceFile trace;
  if (!trace.Create("/dev/null")) return 0;
  CParsePacketResult store;
  CPacketDispatcher rules;
  RegisterPermanentRules(rules);
  std::atomic<int32_t> nonIpFrames{0};
  const ClassifyTarget target{store, rules, nonIpFrames, *GetConfig()};
  std::string report;
  TraceCaptureFile(capture, trace, target, "fuzz", report);
  return 0;
}
