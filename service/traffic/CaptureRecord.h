// The pass-through driver's batch: what the monitor thread asks the driver for and the layout of
// its answer. The driver stand-in builds batches from the same definitions.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kPassthruDeviceName[] = "\\\\.\\HVPassthru";
inline constexpr char kPassthruGlobalDeviceName[] = "\\\\.\\Global\\HVPassthru";

// Device type 0x22, function 0x805, buffered, any access.
inline constexpr uint32_t kReadPacketsControlCode = 0x22u << 16 | 0x805u << 2;
static_assert(kReadPacketsControlCode == 0x222014);

inline constexpr size_t kCapturedFrameBytes = 1464;

// Integers are little-endian; a record carries no length of its own.
struct CaptureRecord {
  int32_t iIO;  // 1 sent by this computer, 0 received
  uint8_t frame[kCapturedFrameBytes];
};
static_assert(sizeof(CaptureRecord) == 1468);
static_assert(offsetof(CaptureRecord, frame) == 4);

inline constexpr size_t kBatchCountBytes = 4;  // signed record count, then the records
inline constexpr size_t kBatchBufferBytes = 204800;
inline constexpr int32_t kMaxBatchRecords = 139;
static_assert(kBatchCountBytes + kMaxBatchRecords * sizeof(CaptureRecord) <= kBatchBufferBytes);
static_assert(kBatchCountBytes + (kMaxBatchRecords + 1) * sizeof(CaptureRecord) > kBatchBufferBytes);
