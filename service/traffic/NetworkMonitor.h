// Live capture: the monitor thread asks the pass-through driver for one batch of frames every
// "NetMonitorInterval" milliseconds and hands each frame to the classifier.
#pragma once

#include <cstdint>
#include <span>

#include "CaptureRecord.h"
#include "platform/wait.h"

inline constexpr int32_t kDefaultNetMonitorInterval = 3000;

// Thread body: polls until stopEvent is signalled and then answers 0 (-1 when the wait fails).
int MonitorThread(platform::WaitObject* stopEvent);

// One poll: opens the driver when it is not open, reads a batch and classifies it. A failed read
// closes the driver so that the next poll opens it again. Always 0.
int32_t ReadDriverPackets();

// Classifies the whole records of a driver answer (its count first) and answers how many there
// were: a count that claims more records than the answer holds is cut to the whole ones.
int32_t ClassifyDriverBatch(std::span<uint8_t> answer);

// Forgets the driver connection (the next poll opens the device again).
void CloseDriver();
