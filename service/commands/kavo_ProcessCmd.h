// The four command-processing threads and the command table they dispatch by.
#pragma once

#include <span>
#include <string>

#include "HVBotAlertAgent.h"
#include "kavo_Command.h"

struct CommandEntry {
  char16_t name[kCommandNameChars];
  CommandHandler handler;
};

// Every command the service knows, in groups by queue.
std::span<const CommandEntry> CommandTable();

// Thread body for queue index 0 to 3: runs the queue's commands in arrival order until the
// service stop event is signalled; commands still queued then are dropped.
int ProcessCmdThread(int index);

// Moves the queue's oldest command into command: false when the queue is empty.
bool TakeCommand(int index, std::u16string& command);

// The LOG_ thread's set-up: opens "kavo.db" and creates its schema. Every step is tried and a
// failure is only traced; the log commands then answer their own failures. A file that is not a
// database is closed again, so that they answer as without a database.
void OpenEventLogDatabase();

// The command name: the text up to its first tab, or all of it.
std::u16string CommandName(const std::u16string& command);
