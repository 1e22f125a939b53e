// A client process of the load test: "commands_load_client FIRST COUNT TOTAL" runs the page
// clients of load_clients.h. Exit code 0 when every reply was right, 1 otherwise.
#include <cstdio>
#include <cstdlib>

#include "load_clients.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int failures = velmora::test::RunPageClients(std::atoi(argv[1]), std::atoi(argv[2]),
                                               static_cast<uint32_t>(std::atoi(argv[3])));
  if (failures != 0) std::fprintf(stderr, "%d clients failed\n", failures);
  return failures == 0 ? 0 : 1;
}
