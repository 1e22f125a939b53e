// An update source's profile comes from a server: parsing any text must stay in bounds, and
// every file it accepts must be a plain name with a digest and a bounded size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "UpdateSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the product, so that both the usual id and others are searched.
  uint32_t productId = size > 0 && (data[0] & 1) ? 194 : (size > 0 ? data[0] : 0);
  std::string_view profile(reinterpret_cast<const char*>(data), size);
  if (size > 0) profile.remove_prefix(1);
  hvu::SourceEntry entry;
  hvu::SourceParse result = hvu::ParseUpdateSource(profile, productId, entry);
  if (result != hvu::SourceParse::Ok && !entry.files.empty()) std::abort();
  for (const hvu::SourceFile& file : entry.files) {
    if (!hvu::IsPlainFileName(file.name) || file.sha256.size() != 64 || file.size > hvu::kMaxFileBytes) std::abort();
  }
  return 0;
}
