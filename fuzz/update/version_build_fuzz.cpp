// Version texts reach "HvuMakeVersionBuild" from the registry and from update sources: any text
// gives a record (zeros for junk), and a record written back reads as the same version.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HvUpdate.h"

extern "C" void HvuMakeVersionBuild(HVU_VERSION* version, const char* text);
extern "C" void HvuMakeVersionBuildString(uint32_t major, uint32_t minor, uint32_t build, char* buffer,
                                          uint32_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HVU_VERSION version{1, 1, 1};
  HvuMakeVersionBuild(&version, text.c_str());
  // The buffer's size comes from the input too, so that texts that do not fit are tried.
  uint32_t bufferSize = size > 0 ? data[0] % 40 : 0;
  std::string buffer(bufferSize + 1, '\x7f');
  HvuMakeVersionBuildString(version.major, version.minor, version.build, buffer.data(), bufferSize);
  if (bufferSize > 0 && std::strlen(buffer.c_str()) >= bufferSize) std::abort();
  if (buffer[bufferSize] != '\x7f') std::abort();
  if (bufferSize > 0 && buffer[0] != '\0') {
    HVU_VERSION again{};
    HvuMakeVersionBuild(&again, buffer.c_str());
    if (again.major != version.major || again.minor != version.minor || again.build != version.build) std::abort();
  }
  return 0;
}
