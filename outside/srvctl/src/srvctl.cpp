// srvctl start|stop NAME: starts or stops a service through the service-control library and
// prints the library's answer. Exit code 0 when the answer is 0, 1 for any other answer, 2 for
// a wrong command line.
#include <cstdio>
#include <cstring>

#include "SrvCtl.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::fprintf(stderr, "usage: srvctl start|stop NAME\n");
    return 2;
  }
  const bool start = std::strcmp(argv[1], "start") == 0;
  uint32_t result = start ? SCStartService(nullptr, argv[2], 0, 0, 0, 0) : SCStopService(nullptr, argv[2], 0, 0, 0, 0, 0);
  std::printf("%s %s: %u\n", argv[1], argv[2], result);
  return result == 0 ? 0 : 1;
}
