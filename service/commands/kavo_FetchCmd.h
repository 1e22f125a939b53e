// The receiving end of the command pipe "KAVONamePipe" and the four command queues it fills.
#pragma once

#include <deque>
#include <string>

#include "HVBotAlertAgent.h"

inline constexpr char16_t kCommandPipeName[] = u"KAVONamePipe";

// The queues, guarded by g_CommandQueueLock; a queue's event in g_hQueueEvents is set exactly
// while the queue holds a command.
extern std::deque<std::u16string> g_CommandQueues[kCommandQueueCount];

// Thread body: receives messages until the service stop event is signalled and queues each one.
// When the pipe cannot be created it sets the stop event, so the whole service ends.
int FetchCmdThread();

// The queue a command name's prefix selects: 0 "OVU_", 1 "SETTING_", 2 "LOG_", 3 the rest.
int CommandQueueIndex(const std::u16string& command);

// Appends the command to its queue and signals the queue's event.
void QueueCommand(const std::u16string& command);

// The received bytes as the wide text they carry, up to the sender's terminator.
std::u16string CommandFromBytes(const std::string& bytes);
