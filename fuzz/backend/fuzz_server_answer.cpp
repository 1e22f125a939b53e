// Arbitrary backend answers through the parser; the fields it fills must be readable whatever
// the answer held.
#include <cstdint>
#include <string_view>

#include "XMLInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerResponse response;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  if (ParseServerResponse(response, answer) == 0) {
    volatile size_t length = response.description.size();
    (void)length;
  }
  return 0;
}
