// The product list's check takes any file: it answers without reading past anything, and a found
// name always fits its buffer with its terminator. The file is read in the check's own chunks,
// and the keys it names are looked up in a small hive of this run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BlackList.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

struct Setup {
  std::string folder;
  std::u16string listPath;

  Setup() {
    char pattern[] = "/tmp/velmora-blacklist-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folder = pattern;
    setenv("VELMORA_RUNTIME_DIR", (folder + "/rt").c_str(), 1);
    setenv("VELMORA_REGISTRY", (folder + "/registry.reg").c_str(), 1);
    listPath = platform::Utf8ToUtf16(folder + "/BlackList.xml");
    for (const char* key : {"SOFTWARE\\Quillmoss\\NetWarden", "SOFTWARE\\Fernbox"}) {
      platform::RegKey created;
      if (platform::RegCreateKeyExA(platform::HKEY_LOCAL_MACHINE, key, platform::KEY_ALL_ACCESS, &created,
                                    nullptr) != 0) {
        std::abort();
      }
    }
  }
  ~Setup() { std::filesystem::remove_all(folder); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  {
    std::ofstream file(platform::Utf16ToUtf8(setup.listPath), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  char16_t name[kBlackListNameChars + 1];
  name[kBlackListNameChars] = u'!';
  CBlackList list(setup.listPath);
  if (list.Check(name)) {
    if (platform::WideLength(name) >= kBlackListNameChars) std::abort();
  }
  if (name[kBlackListNameChars] != u'!') std::abort();
  return 0;
}
