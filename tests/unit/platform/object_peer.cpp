// Peer for the cross-process tests of named objects. One command per run:
//   event-create NAME MANUAL INITIAL  create, print "created <last error>", hold until input ends
//   event-wait NAME TIMEOUT_MS        open, print "waiting", print the wait's answer; exit 0 when signalled
//   event-set NAME                    open and set
//   mutex-hold NAME                   create or open, take ownership, print "owned", hold until input ends
//   mutex-try NAME                    open, try without waiting, print the answer
//   mapping-read NAME                 open read-only, map and read every byte; exit 0 when it could
//   pipe-send NAME TEXT               connect to the pipe and write TEXT; exit 0 when written
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/mutex.h"
#include "platform/pipe.h"

namespace {

void HoldUntilInputEnds() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Run(const std::string& command, const std::string& name, int argc, char** argv) {
  using namespace platform;
  if (command == "event-create" && argc >= 5) {
    auto event = Event::CreateNamed(name, std::atoi(argv[3]) != 0, std::atoi(argv[4]) != 0);
    Say("created " + std::to_string(event ? GetLastError() : WAIT_FAILED));
    HoldUntilInputEnds();
    return event ? 0 : 2;
  }
  if (command == "event-wait" && argc >= 4) {
    auto event = Event::OpenNamed(name);
    if (!event) return 2;
    Say("waiting");
    uint32_t result = WaitForOne(*event, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    Say(std::to_string(result));
    return result == WAIT_OBJECT_0 ? 0 : 1;
  }
  if (command == "event-set") {
    auto event = Event::OpenNamed(name);
    return event && event->Set() ? 0 : 2;
  }
  if (command == "mutex-hold") {
    auto mutex = NamedMutex::Create(name, true);
    if (!mutex) return 2;
    if (GetLastError() == ERROR_ALREADY_EXISTS && mutex->Wait(INFINITE) != WAIT_OBJECT_0) return 2;
    Say("owned");
    HoldUntilInputEnds();
    return mutex->Release() ? 0 : 2;
  }
  if (command == "mutex-try") {
    auto mutex = NamedMutex::Open(name);
    if (!mutex) return 2;
    Say(std::to_string(mutex->Wait(0)));
    return 0;
  }
  if (command == "mapping-read") {
    auto mapping = FileMapping::Open(FILE_MAP_READ, name);
    auto view = mapping ? mapping->Map(FILE_MAP_READ) : nullptr;
    if (!view) return 2;
    unsigned sum = 0;
    for (size_t i = 0; i < view->Size(); ++i) sum += static_cast<const unsigned char*>(view->Data())[i];
    Say(std::to_string(sum));
    return 0;
  }
  if (command == "pipe-send" && argc >= 4) {
    auto pipe = PipeConnection::Connect(name);
    size_t written = 0;
    return pipe && pipe->Write(argv[3], std::strlen(argv[3]), &written) ? 0 : 2;
  }
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  return Run(argv[1], argv[2], argc, argv);
}
