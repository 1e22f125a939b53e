/*
 * Polls a pass-through driver for captured frames and hands each one to the classifier.
 * MonitorThread waits on the stop event, using the configured interval as the timeout. Each
 * timeout runs one ReadDriverPackets. That call opens the device if needed, trying the plain name
 * and then the Global name. It sends the read control code with the handle value as its four-byte
 * input and passes the returned bytes to ClassifyDriverBatch. The connection lives only in the
 * static behind Driver(); a failed read or a stop resets it, so the next poll opens the device
 * again.
 */
#include "NetworkMonitor.h"

#include <algorithm>
#include <memory>

#include "AgentConfig.h"
#include "HVBotAlertAgent.h"
#include "dhcpl_DhcpListen.h"
#include "dl_DebugLog.h"
#include "platform/device.h"
#include "platform/error.h"

namespace {

constexpr char16_t kMonitorModule[] = u"NetworkMonitor";
constexpr char16_t kDriverModule[] = u"dhcpl_DhcpListen";

// Bytes are assembled least significant first, so the result is the same on any host; for example,
// 02 00 00 00 gives 2 and FF FF FF FF gives -1.
int32_t ReadLe32(const uint8_t* bytes) {
  return static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                              uint32_t{bytes[3]} << 24);
}

// Only the monitor thread touches the connection.
std::unique_ptr<platform::Device>& Driver() {
  static std::unique_ptr<platform::Device> driver;
  return driver;
}

bool OpenDriver() {
  std::unique_ptr<platform::Device>& driver = Driver();
  driver = platform::Device::Open(kPassthruDeviceName);
  if (!driver) driver = platform::Device::Open(kPassthruGlobalDeviceName);
  if (driver) return true;
  uint32_t error = platform::GetLastError();
  DebugTraceW(2, kDriverModule, __LINE__, u"CreateFile fail (%d).", static_cast<int>(error));
  // Only a missing device sets LastErrorCode, and only when the callback block exists; any other
  // open failure is just traced.
  if (error == platform::ERROR_FILE_NOT_FOUND && g_pRMCallbackBlock != nullptr) {
    g_pRMCallbackBlock->LastErrorCode = 1;
  }
  return false;
}

int32_t CurrentMonitorInterval() {
  int32_t interval = GetConfig()->NetMonitorInterval;
  // A zero or negative setting falls back to kDefaultNetMonitorInterval; for example, 0 or -5
  // becomes 3000.
  if (interval > 0) return interval;
  DebugTraceW(8, kMonitorModule, __LINE__,
              u"[MonitorThread] Monitor interval is NULL or less than 0,use default interval instead.");
  return kDefaultNetMonitorInterval;
}

}  // namespace

int32_t ClassifyDriverBatch(std::span<uint8_t> answer) {
  // An answer too short to hold the count classifies nothing.
  if (answer.size() < kBatchCountBytes) return 0;
  const int32_t claimed = ReadLe32(answer.data());
  const size_t whole = (answer.size() - kBatchCountBytes) / sizeof(CaptureRecord);
  // Example: a 3040-byte answer holds (3040-4)/1468 = 2 whole records, so a claimed 5 becomes 2
  // and is traced. A claimed -3 clamps to 0 without a trace, and trailing partial bytes are
  // ignored.
  const int32_t count = static_cast<int32_t>(std::min<size_t>(std::max(claimed, 0), whole));
  if (count < claimed) {
    DebugTraceW(5, kDriverModule, __LINE__,
                u"[ReadDriverPackets] the driver counts %d records but returned %d whole ones; only those are used",
                claimed, count);
  }
  for (int32_t i = 0; i < count; ++i) {
    std::span<uint8_t> record = answer.subspan(kBatchCountBytes + static_cast<size_t>(i) * sizeof(CaptureRecord),
                                               sizeof(CaptureRecord));
    // The record's first four bytes give the direction passed along with the frame.
    ClassifyFrame(record.subspan(offsetof(CaptureRecord, frame)), kLiveFrameLength, ReadLe32(record.data()), nullptr);
  }
  return count;
}

int32_t ReadDriverPackets() {
  // The open is tried only when there is no connection; if it fails, this poll does nothing.
  if (!Driver() && !OpenDriver()) return 0;
  platform::Device& driver = *Driver();
  auto batch = std::make_unique_for_overwrite<uint8_t[]>(kBatchBufferBytes);
  // The buffer starts uninitialised; the records are read only within the returned length.
  std::fill_n(batch.get(), kBatchCountBytes, 0);
  // The driver takes the handle's value as its input.
  const int32_t handleValue = driver.Handle();
  uint8_t input[4];
  // The handle value is written little-endian; for example, 0x1A4 becomes A4 01 00 00.
  for (int i = 0; i < 4; ++i) input[i] = static_cast<uint8_t>(static_cast<uint32_t>(handleValue) >> (8 * i));
  uint32_t returned = 0;
  if (!driver.IoControl(kReadPacketsControlCode, input, sizeof input, batch.get(), kBatchBufferBytes, &returned)) {
    DebugTraceW(5, kDriverModule, __LINE__, u"[ReadDriverPackets] DeviceIoControl failed. err = %d",
                static_cast<int>(platform::GetLastError()));
    CloseDriver();
    return 0;
  }
  // Only the prefix the driver reported writing is classified.
  ClassifyDriverBatch(std::span<uint8_t>(batch.get(), returned));
  return 0;
}

void CloseDriver() { Driver().reset(); }

int MonitorThread(platform::WaitObject* stopEvent) {
  for (;;) {
    // The interval is read again on every pass, so a changed setting applies from the next wait. A
    // timeout falls through to a poll.
    const uint32_t fired = platform::WaitForOne(*stopEvent, static_cast<uint32_t>(CurrentMonitorInterval()));
    if (fired == platform::WAIT_OBJECT_0) {
      DebugTraceW(8, kMonitorModule, __LINE__, u"[MonitorThread] g_hSvcStopEvent happened");
      CloseDriver();
      return 0;
    }
    if (fired == platform::WAIT_FAILED) {
      // Without a working stop event the thread could never be ended.
      DebugTraceW(5, kMonitorModule, __LINE__, u"[MonitorThread] wait failed. err = %d",
                  static_cast<int>(platform::GetLastError()));
      CloseDriver();
      return -1;
    }
    // Any result other than the stop event or a failed wait, including a timeout, polls once.
    ReadDriverPackets();
  }
}
