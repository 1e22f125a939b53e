// The proxy record is handed to the local web proxy, which reads its texts as C strings: whatever
// the request holds, every text field ends inside its field, the host is either whole or refused,
// and nothing is written outside the record.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kavo_Command.h"
#include "platform/error.h"
#include "platform/text.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

template <size_t Size>
void CheckTerminated(const char (&field)[Size], const char* what) {
  if (std::memchr(field, '\0', Size) == nullptr) Fail(what);
}

}  // namespace

// Traces of cut fields go to a runtime folder of the run's own, never to a log host that happens
// to run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string root = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) Fail("mkdtemp failed");
  ::setenv("VELMORA_RUNTIME_DIR", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = WideTextFromBytes(std::string(reinterpret_cast<const char*>(data), size));
  text.resize(std::u16string_view(text.c_str()).size());  // as the fetch thread queues it
  // The request as a handler sees it once the request id has been read.
  CCommandRequest request(text);
  request.Int();
  struct Guarded {
    uint8_t before[16];
    HVPX_PROXY_SETTING setting;
    uint8_t after[16];
  } guarded;
  std::memset(&guarded, 0xA5, sizeof(guarded));
  uint32_t result = ReadProxySetting(request, &guarded.setting);
  for (uint8_t byte : guarded.before) if (byte != 0xA5) Fail("written before the record");
  for (uint8_t byte : guarded.after) if (byte != 0xA5) Fail("written after the record");
  CheckTerminated(guarded.setting.Host, "host");
  CheckTerminated(guarded.setting.UserName, "user name");
  CheckTerminated(guarded.setting.Password, "password");
  if (result != platform::ERROR_SUCCESS && result != platform::ERROR_INSUFFICIENT_BUFFER) Fail("result");
  if (result == platform::ERROR_SUCCESS && std::strlen(guarded.setting.Host) > 255) Fail("host too long");
  return 0;
}
